# WebDAV transfers of a 100 MB file against the stand-in on loopback: ServiceClient in this
# process and the mirt-dav program beside the curl program, with peak memory of each.
if(TARGET mirt_standin_support AND TARGET mirt-dav)
  mirt_bench(dav SOURCES ${CMAKE_CURRENT_LIST_DIR}/dav_bench.cc
             DEPS mirt_client mirt_standin_support)
  add_dependencies(bench_dav mirtconfd-standin mirt-dav)
  target_compile_definitions(bench_dav PRIVATE MIRT_DEFAULT_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
endif()
