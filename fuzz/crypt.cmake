# The crypt sources are compiled into the target itself, so that they carry the fuzzer's
# coverage instrumentation.
get_target_property(crypt_sources mirt_crypt SOURCES)
list(TRANSFORM crypt_sources PREPEND ${PROJECT_SOURCE_DIR}/crypt/)
mirt_fuzz(crypt
  SOURCES ${PROJECT_SOURCE_DIR}/crypt/crypt_fuzz.cc ${crypt_sources}
  DEPS OpenSSL::Crypto)
foreach(target fuzz_crypt fuzz_crypt_replay)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
endforeach()
