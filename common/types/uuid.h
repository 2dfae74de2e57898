#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mirt::types {

// A UUID by its 16 bytes; str() is the lower-case 8-4-4-4-12 form.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  std::string str() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace mirt::types
