mirt_bench(jinja SOURCES jinja_render_bench.cc DEPS mirt_jinja nlohmann_json::nlohmann_json)
target_compile_definitions(bench_jinja PRIVATE MIRT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# A plain program, not a Google Benchmark one: it runs itself under callgrind.
add_executable(bench_jinja_instructions jinja_instructions.cc)
target_link_libraries(bench_jinja_instructions PRIVATE mirt_jinja nlohmann_json::nlohmann_json)
target_compile_definitions(bench_jinja_instructions PRIVATE MIRT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
