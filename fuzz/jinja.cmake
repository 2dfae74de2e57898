mirt_fuzz(jinja SOURCES ${PROJECT_SOURCE_DIR}/jinja/fuzz/template_fuzz.cc DEPS mirt_jinja)
if(MIRT_FUZZ)
  # Coverage feedback from the engine itself, not only from the entry point.
  target_compile_options(mirt_jinja PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
