# The logging sources are compiled into the target itself, so that they carry the fuzzer's
# coverage instrumentation.
get_target_property(logging_sources mirt_logging SOURCES)
list(TRANSFORM logging_sources PREPEND ${PROJECT_SOURCE_DIR}/common/logging/)
mirt_fuzz(logging
  SOURCES ${PROJECT_SOURCE_DIR}/common/logging/logging_fuzz.cc ${logging_sources}
  DEPS mirt_base Threads::Threads)
mirt_fuzz(secret_mask
  SOURCES ${PROJECT_SOURCE_DIR}/common/logging/secret_mask_fuzz.cc
          ${PROJECT_SOURCE_DIR}/common/logging/secret_matcher.cc)
foreach(target fuzz_logging fuzz_logging_replay fuzz_secret_mask fuzz_secret_mask_replay)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
endforeach()
