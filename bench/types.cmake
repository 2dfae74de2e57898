# Coercions on the hot paths: host ids and hardware addresses, from text and from Values.
mirt_bench(types SOURCES ${CMAKE_CURRENT_LIST_DIR}/types_force_bench.cc DEPS mirt_types)
