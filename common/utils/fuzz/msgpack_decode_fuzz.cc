// msgpack_decode on arbitrary bytes: a value or a ValueError, and what it decoded encodes and
// decodes to the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/exceptions/value_error.h"
#include "common/utils/serialization.h"

namespace {

// nlohmann's ==, except that a NaN equals a NaN: the round trip must keep it.
bool same(const mirt::Value& a, const mirt::Value& b) {
  if (a.is_number_float() && b.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    auto j = b.items().begin();
    for (const auto& item : a.items()) {
      if (item.key() != j.key() || !same(item.value(), j.value())) return false;
      ++j;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  mirt::Value value;
  try {
    value = mirt::utils::msgpack_decode(input);
  } catch (const mirt::ValueError&) {
    return 0;
  }
  std::string again = mirt::utils::msgpack_encode(value);
  if (!same(mirt::utils::msgpack_decode(again), value)) std::abort();
  if (mirt::utils::msgpack_encode(mirt::utils::msgpack_decode(again)) != again) std::abort();
  return 0;
}
