# Decoders of outside input: JSON, MessagePack and each compression name. The codec sources are
# compiled into each target so that they carry the fuzzer's coverage instrumentation.
set(utils_dir ${PROJECT_SOURCE_DIR}/common/utils)
foreach(short json_decode msgpack_decode)
  mirt_fuzz(${short}
    SOURCES ${utils_dir}/fuzz/${short}_fuzz.cc ${utils_dir}/serialization.cc
            ${utils_dir}/json_reader.cc ${utils_dir}/json_writer.cc
    DEPS mirt_types nlohmann_json::nlohmann_json)
  foreach(target fuzz_${short} fuzz_${short}_replay)
    if(TARGET ${target})
      target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    endif()
  endforeach()
endforeach()
foreach(name lz4 deflate gz gzip)
  mirt_fuzz(decompress_${name}
    SOURCES ${utils_dir}/fuzz/decompress_fuzz.cc ${utils_dir}/compression.cc
    DEPS mirt_logging PkgConfig::LZ4 ZLIB::ZLIB)
  foreach(target fuzz_decompress_${name} fuzz_decompress_${name}_replay)
    if(TARGET ${target})
      target_compile_definitions(${target} PRIVATE MIRT_COMPRESSION="${name}")
    endif()
  endforeach()
endforeach()
# The service's Date header, read at connect to set the clock.
mirt_fuzz(http_time SOURCES ${utils_dir}/fuzz/http_time_fuzz.cc ${utils_dir}/timestamp.cc)
foreach(target fuzz_http_time fuzz_http_time_replay)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
endforeach()
