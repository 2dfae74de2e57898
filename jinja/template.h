#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "jinja/error.h"
#include "jinja/value.h"

namespace mirt::jinja {

struct Program;

// Bounds on one render, so that no template text can exhaust the process.
struct RenderOptions {
  size_t max_stack = 512 * 1024;
  size_t max_output = 256u << 20;
  uint64_t max_iterations = UINT64_MAX;
  size_t max_range = 10'000'000;
};

// A compiled template. Compiling parses once; the result is immutable and may be rendered by
// many threads at once. Rendering follows the default settings of the Jinja syntax: no
// escaping, tags keep the line feeds around them, one final line feed of the source is dropped,
// undefined names render as empty text.
class Template {
 public:
  // Throws TemplateSyntaxError.
  static Template compile(std::string_view source);

  // Top-level variables: named values, or the members of a dict value. Throws TemplateError.
  std::string render(const Vars& vars, const RenderOptions& options = {}) const;
  std::string render(const Value& dict, const RenderOptions& options = {}) const;
  void render_to(std::string& out, const Vars& vars, const RenderOptions& options = {}) const;

 private:
  explicit Template(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  void run(std::string& out, const Vars* vars, const Dict* dict,
           const RenderOptions& options) const;
  std::shared_ptr<const Program> program_;
};

}  // namespace mirt::jinja
