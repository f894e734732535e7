# norv_add_test(NAME name SOURCES a_test.cpp ... LIBS lib ... [LABEL label])
# Builds one GoogleTest executable and registers its cases with CTest.
# One label per executable (a label list does not survive test discovery);
# `ctest -L` matches labels as regular expressions, so "e2e-upgrade" is
# selected by both -L e2e and -L upgrade.
function(norv_add_test)
  if(NOT NORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}")
endfunction()
