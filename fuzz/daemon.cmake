# The control socket's request parser and command dispatch.
mirt_fuzz(daemon SOURCES ${PROJECT_SOURCE_DIR}/daemon/fuzz/request_fuzz.cc DEPS mirt_daemon)
