# The coercion sources are compiled into the target itself, so that they carry the fuzzer's
# coverage instrumentation.
get_target_property(types_sources mirt_types SOURCES)
list(TRANSFORM types_sources PREPEND ${PROJECT_SOURCE_DIR}/common/types/)
mirt_fuzz(types
  SOURCES ${PROJECT_SOURCE_DIR}/common/types/types_fuzz.cc ${types_sources}
  DEPS mirt_logging mirt_exceptions PkgConfig::PCRE2 nlohmann_json::nlohmann_json)
foreach(target fuzz_types fuzz_types_replay)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
endforeach()
