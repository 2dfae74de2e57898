# Objects from a productOnClient_getObjects-like result of 10,000 hashes, and back.
if(TARGET mirt_objects)
  mirt_bench(objects SOURCES ${CMAKE_CURRENT_LIST_DIR}/objects_bench.cc DEPS mirt_objects)
endif()
