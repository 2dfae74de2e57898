mirt_fuzz(jinja SOURCES ${PROJECT_SOURCE_DIR}/jinja/fuzz/template_fuzz.cc DEPS mirt_jinja)
