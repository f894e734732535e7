# norv_add_fuzz_target(NAME n SOURCES a.cpp ... LIBS lib ...)
#
# The sources define LLVMFuzzerTestOneInput (and may define
# LLVMFuzzerInitialize). In every build with tests this gives `n_replay`, the
# target with a plain main that feeds it files, and the CTest test
# `n_replay` (label fuzz-replay): the target's seeds (made by
# fuzz/n/seeds.sh when there is one) and every input in
# fuzz/regressions/n/, the inputs that once found a fault. With NORV_FUZZ
# (clang) it also gives `n_fuzzer`, the libFuzzer executable that
# scripts/fuzz.sh runs.
function(norv_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  set(regressions ${PROJECT_SOURCE_DIR}/fuzz/regressions/${F_NAME})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/seeds.sh)
  if(NORV_BUILD_TESTS)
    add_executable(${F_NAME}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS} norv_fuzz_support)
    add_test(NAME ${F_NAME}_replay
      COMMAND ${PROJECT_SOURCE_DIR}/fuzz/replay.sh $<TARGET_FILE:${F_NAME}_replay>
              ${seeds} ${regressions} ${PROJECT_BINARY_DIR})
    set_tests_properties(${F_NAME}_replay PROPERTIES LABELS fuzz-replay TIMEOUT 600)
  endif()
  if(NORV_FUZZ)
    add_executable(${F_NAME}_fuzzer ${F_SOURCES})
    target_link_libraries(${F_NAME}_fuzzer PRIVATE ${F_LIBS} norv_fuzz_support)
    target_link_options(${F_NAME}_fuzzer PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()
