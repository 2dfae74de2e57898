#pragma once
// The suite's formats are Perl-style regular expressions whose \w, \d and \s are meant in the
// Unicode sense (letters and digits of any script). std::regex knows only the C locale's
// classes and is slow, so the patterns run on PCRE2 with UTF and Unicode properties, compiled
// once and JIT-compiled; each thread keeps its own match data.

#include <array>
#include <optional>
#include <string_view>

namespace mirt::types {

class Pattern {
 public:
  static constexpr std::size_t kMaxGroups = 15;
  using Groups = std::array<std::optional<std::string_view>, kMaxGroups + 1>;

  // `regex` in PCRE2 syntax; "$" matches only at the very end (never before a final line
  // break). Matching is anchored at the start of the text.
  explicit Pattern(std::string_view regex);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // True when the pattern matches at the start of `text`; fills `groups` (group 0 is the whole
  // match, unset groups stay empty). Text that is not valid UTF-8 never matches.
  bool match(std::string_view text, Groups* groups = nullptr) const;

 private:
  void* code_;  // pcre2_code_8
};

}  // namespace mirt::types
