/*
 * Turns source text into a shared Program and sends each public render call through run, which
 * builds a new Renderer for that call and sizes the output from what the program's last successful
 * render appended.
 */
#include "jinja/template.h"

#include <algorithm>

#include "jinja/parser.h"
#include "jinja/render.h"

namespace mirt::jinja {

Template Template::compile(std::string_view source) {
  return Template(std::shared_ptr<const Program>(parse(source)));
}

void Template::run(std::string& out, const Vars* vars, const Dict* dict,
                   const RenderOptions& options) const {
  RenderLimits limits;
  limits.max_stack = options.max_stack;
  limits.max_output = options.max_output;
  limits.max_iterations = options.max_iterations;
  limits.max_range = options.max_range;
  Renderer r(*program_, vars, dict, limits);
  const size_t start = out.size();
  size_t hint = program_->output_hint.load(std::memory_order_relaxed);
  // An eighth is added for slightly longer results: after 8000 bytes the next render reserves 9000
  // past start, capped at max_output. The hint only sizes a buffer, so relaxed order is enough.
  out.reserve(start + std::min(hint + hint / 8, options.max_output));
  r.render(out);
  program_->output_hint.store(out.size() - start, std::memory_order_relaxed);
}

std::string Template::render(const Vars& vars, const RenderOptions& options) const {
  std::string out;
  run(out, &vars, nullptr, options);
  return out;
}

std::string Template::render(const Value& dict, const RenderOptions& options) const {
  std::string out;
  run(out, nullptr, dict.is_dict() ? &dict.as_dict() : nullptr, options);
  return out;
}

void Template::render_to(std::string& out, const Vars& vars, const RenderOptions& options) const {
  run(out, &vars, nullptr, options);
}

}  // namespace mirt::jinja
