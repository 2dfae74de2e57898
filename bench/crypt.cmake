# Crypt schemes and boot password hashes against libxcrypt and OpenSSL on the same input.
mirt_bench(crypt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypt_bench.cc ${PROJECT_SOURCE_DIR}/daemon/password_hash.cc
  DEPS mirt_crypt crypt OpenSSL::Crypto nlohmann_json::nlohmann_json)
