# Host configuration reader and backend-file literal reader. The configuration sources are
# compiled into each target itself, so that they carry the fuzzer's coverage instrumentation.
get_target_property(config_sources mirt_config SOURCES)
list(TRANSFORM config_sources PREPEND ${PROJECT_SOURCE_DIR}/common/config/)
get_target_property(config_deps mirt_config LINK_LIBRARIES)
mirt_fuzz(mirt_conf
  SOURCES ${PROJECT_SOURCE_DIR}/common/config/fuzz_mirt_conf.cc ${config_sources}
  DEPS ${config_deps})
mirt_fuzz(backend_conf
  SOURCES ${PROJECT_SOURCE_DIR}/common/config/fuzz_backend_conf.cc ${config_sources}
  DEPS ${config_deps})
