if(TARGET mirt_boot)
  mirt_bench(boot SOURCES boot_render_bench.cc DEPS mirt_boot)
  target_compile_definitions(bench_boot PRIVATE
    MIRT_BOOT_TEMPLATES="${CMAKE_BINARY_DIR}/daemon/boot/templates")
endif()
