# The service client's decoders of outside input: JSON-RPC responses, WebDAV listings and PEM
# certificate lists.
if(TARGET mirt_client)
  mirt_fuzz(jsonrpc_response
    SOURCES ${PROJECT_SOURCE_DIR}/common/client/fuzz/jsonrpc_response_fuzz.cc
    DEPS mirt_client)
  mirt_fuzz(dav_listing
    SOURCES ${PROJECT_SOURCE_DIR}/common/client/fuzz/dav_listing_fuzz.cc
    DEPS mirt_client)
  mirt_fuzz(certs_from_pem
    SOURCES ${PROJECT_SOURCE_DIR}/common/ssl/fuzz/certs_from_pem_fuzz.cc
    DEPS mirt_ssl)
  if(MIRT_FUZZ)
    target_compile_options(mirt_client PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    target_compile_options(mirt_ssl PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endif()
endif()
