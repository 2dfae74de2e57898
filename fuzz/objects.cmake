# Arbitrary JSON into deserialize and into fromHash of every class.
if(TARGET mirt_objects)
  mirt_fuzz(objects SOURCES ${PROJECT_SOURCE_DIR}/common/objects/fuzz/objects_fuzz.cc
            DEPS mirt_objects)
  if(MIRT_FUZZ)
    # Coverage feedback from the object model itself, not only from the entry point.
    target_compile_options(mirt_objects PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endif()
endif()
