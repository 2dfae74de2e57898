#pragma once
// A parsed salt setting: "$<type>$[<params>$]<salt>[$<anything>]".

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace mirt::crypt {

class Salt {
 public:
  // Parses a setting (a full crypt string is accepted too); ValueError with the exact message
  // on a malformed one.
  explicit Salt(std::string_view setting);

  int type;                           // the method id
  std::optional<std::string> params;  // e.g. "rounds=10000"
  std::string text;                   // the salt characters

  // The salt text (UTF-8) cut to at most max_length bytes.
  std::string bytes(size_t max_length = std::numeric_limits<size_t>::max()) const;
};

// A decimal integer: optional sign, ASCII digits. Values beyond the range of long long saturate;
// nullopt when the text is not such a number.
std::optional<long long> parse_decimal(std::string_view text);

}  // namespace mirt::crypt
