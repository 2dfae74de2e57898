# JSON-RPC calls per second against the stand-in service (host_getObjects by id, 2,000 clients),
# per wire variant, from a bare libcurl loop with keep-alive; and the per-call cost of each call the
# daemon makes, with 2,000 and 20,000 pending clients.
if(TARGET mirt_standin_support)
  mirt_bench(standin SOURCES ${CMAKE_CURRENT_LIST_DIR}/standin_bench.cc
             DEPS mirt_standin_support mirt_utils CURL::libcurl)
  add_dependencies(bench_standin mirtconfd-standin)
endif()
