# set_rights over a tree of 100,000 files against chmod -R + chown -R doing the same.
mirt_bench(server SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_bench.cc DEPS mirt_server)
