# Control socket round trips.
mirt_bench(daemon SOURCES ${PROJECT_SOURCE_DIR}/bench/daemon_status.cc DEPS mirt_daemon)
