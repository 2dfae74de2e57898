# Every library, without the programs and tests that link them: what the lock check compiles.
add_custom_target(mirt_libraries)

# mirt_library(NAME SOURCES ... DEPS ...): one static library per subsystem directory.
function(mirt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_dependencies(mirt_libraries ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# mirt_test(NAME SOURCES ... DEPS ...): one GoogleTest binary per library, every case in CTest.
function(mirt_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    # One variable only: a list here would be split into properties. Tests run in the source
    # directory, so they find their data relative to it.
    PROPERTIES ENVIRONMENT "MIRT_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    DISCOVERY_TIMEOUT 60)
endfunction()

# mirt_fuzz(SHORT SOURCES ... DEPS ...): the libFuzzer target fuzz_SHORT when MIRT_FUZZ is on;
# otherwise fuzz_SHORT_replay, which runs the kept inputs of fuzz/corpus/SHORT and
# fuzz/crashes/SHORT as a test.
function(mirt_fuzz short)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(name fuzz_${short})
  if(MIRT_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    # Undefined behaviour must stop the run, or a finding is only a line in the output.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
                                           -fno-sanitize-recover=undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  else()
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    add_test(NAME ${name}_replay COMMAND ${name}_replay
             ${PROJECT_SOURCE_DIR}/fuzz/corpus/${short} ${PROJECT_SOURCE_DIR}/fuzz/crashes/${short})
  endif()
endfunction()

# mirt_bench(NAME SOURCES ... DEPS ...): a Google Benchmark binary bench_NAME (figures only).
function(mirt_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
