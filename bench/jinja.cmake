mirt_bench(jinja SOURCES jinja_render_bench.cc DEPS mirt_jinja nlohmann_json::nlohmann_json)
target_compile_definitions(bench_jinja PRIVATE MIRT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
