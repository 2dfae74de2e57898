#pragma once
// Equality of two values down to how each number is stored (nlohmann's == calls 1u, 1 and 1.0
// equal, and 0.0 and -0.0) and to member order.

#include <cstring>

#include "common/types/value.h"

namespace mirt::utils::testing {

inline bool same_json(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      auto j = b.items().begin();
      for (const auto& item : a.items()) {
        if (item.key() != j.key() || !same_json(item.value(), j.value())) return false;
        ++j;
      }
      return true;
    }
    case Value::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i])) return false;
      }
      return true;
    case Value::value_t::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

}  // namespace mirt::utils::testing
