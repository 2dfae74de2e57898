# The stand-in's request path: headers + body -> JSON-RPC call -> answer. The wire and router
# sources are compiled into the target so that they carry the fuzzer's coverage instrumentation.
if(TARGET mirt_standin)
  set(standin_dir ${PROJECT_SOURCE_DIR}/tools/standin)
  mirt_fuzz(standin_request
    SOURCES ${standin_dir}/fuzz/request_fuzz.cc ${standin_dir}/wire.cc ${standin_dir}/router.cc
    DEPS mirt_standin)
endif()
