# The boot configuration manager in the daemon process against the stand-in: update round trip
# against its bare JSON-RPC calls, read-to-report, start-up with 2,000 clients pending, and
# gathering 2,000 clients one by one against chunks through PrefetchedBootService.
if(TARGET mirt_standin_support)
  mirt_bench(manager SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_bench.cc
             DEPS mirt_daemon mirt_standin_support)
  add_dependencies(bench_manager mirtpxeconfd mirtconfd-standin)
  target_compile_definitions(bench_manager PRIVATE
    MIRT_DEFAULT_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    MIRT_BOOT_TEMPLATES="${CMAKE_BINARY_DIR}/daemon/boot/templates")
endif()
