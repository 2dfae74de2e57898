# The daemon at depot scale against the stand-in: start-up with 2,000 to 50,000 pending clients
# against its bulk-call floor, update and status with thousands set, read-to-report under load.
if(TARGET mirt_standin_support)
  mirt_bench(engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cc
             DEPS mirt_daemon mirt_standin_support)
  add_dependencies(bench_engine mirtpxeconfd mirtconfd-standin)
  target_compile_definitions(bench_engine PRIVATE
    MIRT_DEFAULT_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    MIRT_BOOT_TEMPLATES="${CMAKE_BINARY_DIR}/daemon/boot/templates")
endif()
