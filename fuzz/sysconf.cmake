# Host configuration reader and backend-file literal reader.
mirt_fuzz(mirt_conf
  SOURCES ${PROJECT_SOURCE_DIR}/common/config/fuzz_mirt_conf.cc
  DEPS mirt_config)
mirt_fuzz(backend_conf
  SOURCES ${PROJECT_SOURCE_DIR}/common/config/fuzz_backend_conf.cc
  DEPS mirt_config)
