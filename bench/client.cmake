# JSON-RPC calls per second against the stand-in, beside a bare libcurl loop.
if(TARGET mirt_client AND EXISTS ${PROJECT_SOURCE_DIR}/tools/standin/standin_process.h)
  mirt_bench(client SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_bench.cc
             DEPS mirt_client mirt_standin_support CURL::libcurl)
endif()
