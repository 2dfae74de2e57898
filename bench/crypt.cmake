# Crypt schemes and boot password hashes against libxcrypt and OpenSSL on the same input.
mirt_bench(crypt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypt_bench.cc
  DEPS mirt_boot crypt OpenSSL::Crypto nlohmann_json::nlohmann_json)
