# Arbitrary JSON into deserialize and into fromHash of every class.
if(TARGET mirt_objects)
  mirt_fuzz(objects SOURCES ${PROJECT_SOURCE_DIR}/common/objects/fuzz/objects_fuzz.cc
            DEPS mirt_objects)
endif()
