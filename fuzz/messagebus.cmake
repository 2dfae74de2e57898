# A received messagebus frame: decompression, MessagePack and the message classes.
if(TARGET mirt_messagebus)
  mirt_fuzz(messagebus_frame
            SOURCES ${PROJECT_SOURCE_DIR}/common/messagebus/fuzz/frame_fuzz.cc
            DEPS mirt_messagebus)
  if(MIRT_FUZZ)
    # Coverage feedback from the message model itself, not only from the entry point.
    target_compile_options(mirt_messagebus PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endif()
endif()
