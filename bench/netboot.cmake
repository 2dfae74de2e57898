# A netboot config event at the stand-in to the depot's new GRUB menu, 1-second interval.
if(TARGET mirt_standin_support)
  mirt_bench(netboot SOURCES ${PROJECT_SOURCE_DIR}/bench/netboot_bench.cc
             DEPS mirt_daemon mirt_standin_support)
  add_dependencies(bench_netboot mirtconfd-standin)
  target_compile_definitions(bench_netboot PRIVATE
    MIRT_BOOT_TEMPLATES="${CMAKE_BINARY_DIR}/daemon/boot/templates")
endif()
