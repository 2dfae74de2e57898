# Compression by name and the codecs on a 1 MB JSON-RPC-like body.
mirt_bench(utils SOURCES ${CMAKE_CURRENT_LIST_DIR}/utils_codecs_bench.cc DEPS mirt_utils)
