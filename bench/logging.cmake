mirt_bench(logging SOURCES ${CMAKE_CURRENT_LIST_DIR}/logging_bench.cc DEPS mirt_logging)
