// jinja-render TEMPLATE_FILE [CONTEXT_JSON_FILE]: renders a template the way the daemon does, so
// that template authors can try a template. Writes exactly the rendered text to stdout.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "jinja/template.h"
#include "jinja/tool/json_value.h"

namespace {

// Renders one template file from the command line, with variables taken from an optional JSON
// file. main reads the source, parses the context into Vars, then compiles and renders.
// Diagnostics go to stderr, so stdout carries nothing but the result. The exit status is 2 for bad
// usage or unusable input files, and 1 when the template or the final write fails.
bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s TEMPLATE_FILE [CONTEXT_JSON_FILE]\n", argv[0]);
    return 2;
  }
  std::string source;
  if (!read_file(argv[1], source)) {
    std::fprintf(stderr, "cannot read template file '%s'\n", argv[1]);
    return 2;
  }
  mirt::jinja::Vars vars;
  if (argc == 3) {
    std::string json;
    if (!read_file(argv[2], json)) {
      std::fprintf(stderr, "cannot read context file '%s'\n", argv[2]);
      return 2;
    }
    try {
      auto parsed = nlohmann::ordered_json::parse(json);
      // Variables need names, so an array or a bare value can't serve as context.
      if (!parsed.is_object()) {
        std::fprintf(stderr, "context file '%s' does not hold a JSON object\n", argv[2]);
        return 2;
      }
      vars = mirt::jinja::json_to_vars(parsed);
    } catch (const nlohmann::json::exception& e) {
      std::fprintf(stderr, "context file '%s' is not valid JSON: %s\n", argv[2], e.what());
      return 2;
    }
  }
  try {
    auto tmpl = mirt::jinja::Template::compile(source);
    std::string out = tmpl.render(vars);
    // Writing by size keeps NUL bytes in the output and adds no newline.
    std::fwrite(out.data(), 1, out.size(), stdout);
    // stdout is buffered, so a write error such as a full disk may show up only on flushing.
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const mirt::jinja::TemplateError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
