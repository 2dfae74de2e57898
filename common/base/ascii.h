#pragma once
// ASCII text helpers for protocol and system text (command output, header fields, file
// lines), where Unicode rules (types::strip) would be wrong. No locale is involved.

#include <string_view>

namespace mirt::base {

// What isspace() matches in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// Blanks and line ends, without the rarely meant vertical tab and form feed.
inline constexpr std::string_view kBlanksAndLineEnds = " \t\r\n";

// `text` without the characters of `chars` at both ends.
constexpr std::string_view trim(std::string_view text, std::string_view chars = kAsciiSpace) {
  size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

}  // namespace mirt::base
