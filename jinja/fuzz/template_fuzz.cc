// Fuzz target: arbitrary template text rendered against a fixed context, with tight limits so
// that every input finishes quickly and in bounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jinja/template.h"

namespace {

const mirt::jinja::Vars& context() {
  using mirt::jinja::Value;
  static const mirt::jinja::Vars vars = {
      {"host",
       Value::dict({{"id", Value("pc1.example.org")}, {"mac", Value("aa:bb:cc:dd:ee:ff")}})},
      {"entries", Value::list({Value::dict({{"name", Value("a")}, {"n", Value(1)}}),
                               Value::dict({{"name", Value("B")}, {"n", Value(2.5)}})})},
      {"words", Value::list({Value("x"), Value("Y"), Value("")})},
      {"n", Value(7)},
      {"none", Value(nullptr)},
  };
  return vars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view source(reinterpret_cast<const char*>(data), size);
  mirt::jinja::RenderOptions options;
  options.max_iterations = 20000;
  options.max_output = 1 << 20;
  options.max_range = 10000;
  options.max_stack = 256 * 1024;
  try {
    auto tmpl = mirt::jinja::Template::compile(source);
    tmpl.render(context(), options);
  } catch (const mirt::jinja::TemplateError&) {
  }
  return 0;
}
