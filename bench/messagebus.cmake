# Messagebus frames against Python msgpack + lz4 in the same run.
if(TARGET mirt_messagebus)
  mirt_bench(messagebus SOURCES ${CMAKE_CURRENT_LIST_DIR}/messagebus_bench.cc DEPS mirt_messagebus)
endif()
# Event delivery from the stand-in to a listener of the messagebus client.
if(TARGET mirt_messagebus_client AND TARGET mirt_standin_support)
  mirt_bench(messagebus_events SOURCES ${CMAKE_CURRENT_LIST_DIR}/messagebus_events_bench.cc
             DEPS mirt_messagebus_client mirt_standin_support)
  add_dependencies(bench_messagebus_events mirtconfd-standin)
endif()
# The bus coming back after a close, a JSON-RPC call meanwhile: to the restored subscription.
if(TARGET mirt_messagebus_client AND TARGET mirt_standin_support)
  mirt_bench(messagebus_reconnect SOURCES ${CMAKE_CURRENT_LIST_DIR}/messagebus_reconnect_bench.cc
             DEPS mirt_messagebus_client mirt_standin_support)
  add_dependencies(bench_messagebus_reconnect mirtconfd-standin)
endif()
