/*
 * Splits a setting at its "$" signs, from left to right, into type, optional parameters and salt
 * text, and throws ValueError at the first part that is missing or malformed. Whatever follows the
 * salt's closing "$" is ignored. parse_decimal reads the id here and the rounds for SHA-crypt.
 */
#include "crypt/salt.h"

#include <limits>

#include "common/exceptions/value_error.h"

namespace mirt::crypt {

std::optional<long long> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr long long kMax = std::numeric_limits<long long>::max();
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined. After 922337203685477580 a 7
    // still fits exactly, while an 8 gives kMax, and later digits leave it there.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

namespace {

[[noreturn]] void invalid_format() { throw ValueError("invalid salt format"); }

}  // namespace

Salt::Salt(std::string_view setting) {
  if (setting.empty()) throw ValueError("salt must be a non-empty string");
  if (setting.front() != '$') throw ValueError("salt string must start with '$'");

  std::string_view rest = setting.substr(1);
  size_t end = rest.find('$');
  if (end == std::string_view::npos) invalid_format();
  std::optional<long long> id = parse_decimal(rest.substr(0, end));
  if (!id) invalid_format();
  if (*id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) {
    // No method has such an id; say which one was asked for rather than clip it.
    throw ValueError("unrecognized salt type: " + std::string(rest.substr(0, end)));
  }
  type = static_cast<int>(*id);

  rest.remove_prefix(end + 1);
  if (rest.empty()) invalid_format();

  end = rest.find('$');
  // A segment counts as parameters only with both an "=" and a closing "$"; in "$6$abc$hash" there
  // is no "=" before the "$", so abc is the salt.
  if (end != std::string_view::npos && rest.substr(0, end).find('=') != std::string_view::npos) {
    params = std::string(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    if (rest.empty()) invalid_format();
    end = rest.find('$');
  }
  // Without a closing "$", end is npos and substr takes all that is left.
  text = std::string(rest.substr(0, end));
}

std::string Salt::bytes(size_t max_length) const { return text.substr(0, max_length); }

}  // namespace mirt::crypt
