// Fuzz target: the backend-file literal reader.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/config/literal.h"
#include "common/exceptions/value_error.h"

// ValueError is the one exception the readers may throw on bad input; another type escapes and
// ends the run. The second reader runs even after the first has thrown.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    mirt::config::parse_backend_config(text);
  } catch (const mirt::ValueError&) {
  }
  try {
    size_t end = 0;
    mirt::config::parse_literal(text, end);
  } catch (const mirt::ValueError&) {
  }
  return 0;
}
