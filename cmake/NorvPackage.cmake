# What `cmake --install` installs and `cpack -G DEB` packs. A build for this
# machine gives the host tools (fwpkg, and boardsim with the stand-in tool
# and kill-point library it takes from its own directory); a build for the
# board (scripts/cross-build.sh) gives the board programs (fwinstall and
# treecheck). Each program comes with its manual page: fwpkg's and
# boardsim's are made from their --help texts at build time, fwinstall and
# treecheck (which take no options, and no --help) have theirs in docs/man/.

if(CMAKE_CROSSCOMPILING)
  set(NORV_INSTALL_DEFAULT board-programs)
else()
  set(NORV_INSTALL_DEFAULT host-tools)
endif()
set(NORV_INSTALL "${NORV_INSTALL_DEFAULT}" CACHE STRING
    "What cmake --install installs and cpack packs: host-tools or board-programs")
set_property(CACHE NORV_INSTALL PROPERTY STRINGS host-tools board-programs)

set(NORV_MAN_DIR "${PROJECT_BINARY_DIR}/man")

# The gzipped manual page NAME.SECTION.gz of TARGET, from its --help.
function(norv_help_man_page TARGET SECTION)
  set(page "${NORV_MAN_DIR}/${TARGET}.${SECTION}.gz")
  add_custom_command(OUTPUT "${page}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${NORV_MAN_DIR}"
    COMMAND "${PROJECT_SOURCE_DIR}/cmake/help-to-man.sh" "${page}" ${SECTION} ${PROJECT_VERSION}
            "$<TARGET_FILE:${TARGET}>" ${ARGN}
    DEPENDS ${TARGET} "${PROJECT_SOURCE_DIR}/cmake/help-to-man.sh"
    COMMENT "Manual page of ${TARGET} from its --help"
    VERBATIM)
  add_custom_target(${TARGET}-man ALL DEPENDS "${page}")
  install(FILES "${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${SECTION}")
endfunction()

# The gzipped copy of the manual page docs/man/NAME.SECTION.
function(norv_written_man_page NAME SECTION)
  set(source "${PROJECT_SOURCE_DIR}/docs/man/${NAME}.${SECTION}")
  set(page "${NORV_MAN_DIR}/${NAME}.${SECTION}.gz")
  add_custom_command(OUTPUT "${page}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${NORV_MAN_DIR}"
    COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" "${source}" "${page}"
    DEPENDS "${source}"
    VERBATIM)
  add_custom_target(${NAME}-man ALL DEPENDS "${page}")
  install(FILES "${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${SECTION}")
endfunction()

set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Norv")
set(CPACK_PACKAGE_CONTACT "Norv firmware team <firmware@norv.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the programs link, found by dpkg-shlibdeps (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)

if(NORV_INSTALL STREQUAL "host-tools")
  install(TARGETS fwpkg RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  set(boardsim_dir "${CMAKE_INSTALL_LIBEXECDIR}/norv/boardsim")
  install(TARGETS boardsim boardsim-tool RUNTIME DESTINATION "${boardsim_dir}")
  install(TARGETS boardsim-killshim LIBRARY DESTINATION "${boardsim_dir}")
  # boardsim finds its tool and library beside the program that
  # /proc/self/exe names, the link's target.
  file(RELATIVE_PATH boardsim_link "/${CMAKE_INSTALL_BINDIR}" "/${boardsim_dir}/boardsim")
  install(CODE "
    set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(MAKE_DIRECTORY \"\${bin}\")
    file(CREATE_LINK \"${boardsim_link}\" \"\${bin}/boardsim\" SYMBOLIC)
    message(STATUS \"Installing: \${bin}/boardsim -> ${boardsim_link}\")")
  norv_help_man_page(fwpkg 1 "boardsim(1)" "fwinstall(8)" "treecheck(8)")
  norv_help_man_page(boardsim 1 "fwpkg(1)" "fwinstall(8)" "treecheck(8)")

  set(CPACK_PACKAGE_NAME norv-host-tools)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "firmware upgrade packages for i.MX6ULL boards: fwpkg and the board simulator")
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "fwpkg builds, inspects, verifies and signs the upgrade packages that fwinstall\n"
      "installs on the board, writes their filesystem databases and tells what a\n"
      "package would change on a root filesystem. boardsim runs a command as on the\n"
      "board, in private namespaces over this machine's root, which it never changes.")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  # The simulated board runs this machine's touch, ln, rm and pkill.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps, coreutils")
  # Signing with a key on a PKCS#11 token.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libengine-pkcs11-openssl")
elseif(NORV_INSTALL STREQUAL "board-programs")
  install(TARGETS fwinstall treecheck RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
  norv_written_man_page(fwinstall 8)
  norv_written_man_page(treecheck 8)

  set(CPACK_PACKAGE_NAME norv-board-programs)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware upgrade for i.MX6ULL boards: fwinstall and treecheck")
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "fwinstall installs an upgrade package on the board; treecheck, which it runs,\n"
      "brings the root filesystem into line with the package's filesystem database\n"
      "and writes the kernel to flash. fwpkg build takes treecheck from a root\n"
      "filesystem that holds this package. Never run them on a workstation.")
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  # What fwinstall and treecheck start on the board.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mtd-utils, procps")
  # In the package they sit in NORV_BOARD_PROGRAM_DIR, /usr/sbin.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  endif()
else()
  message(FATAL_ERROR "NORV_INSTALL is host-tools or board-programs, not '${NORV_INSTALL}'")
endif()

include(CPack)

# The package made and checked, without a network (scripts/package-check.sh);
# scripts/package-test.sh installs both into fresh Debian roots.
if(NORV_BUILD_TESTS)
  add_test(NAME package_check COMMAND "${PROJECT_SOURCE_DIR}/scripts/package-check.sh" "${PROJECT_BINARY_DIR}")
  set_tests_properties(package_check PROPERTIES LABELS package TIMEOUT 300)
endif()
