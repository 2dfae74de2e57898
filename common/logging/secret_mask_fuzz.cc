// The secret matcher against the straightforward filter. Input: texts separated by "\n"; the
// last one is the line, the others are registered in order ("-" before a text removes it
// instead). Both must give the same order and the same masked line, or the run aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/logger.h"
#include "common/logging/secret_matcher.h"

namespace {

std::string reference_mask(const std::vector<std::string>& secrets, std::string text) {
  const std::string replacement = mirt::logging::SECRET_REPLACEMENT_STRING;
  for (const std::string& secret : secrets) {
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), replacement);
      pos += replacement.size();
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = input.find('\n', start);
    parts.push_back(input.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() > 200) return 0;
  mirt::logging::detail::SecretMatcher matcher(mirt::logging::SECRET_REPLACEMENT_STRING);
  std::vector<std::string> reference;  // longest first, ties in order of addition
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string_view text = parts[i];
    if (text.starts_with('-')) {
      text.remove_prefix(1);
      matcher.remove(text);
      std::erase(reference, std::string(text));
      continue;
    }
    matcher.add(text);
    if (text.empty() || std::find(reference.begin(), reference.end(), text) != reference.end())
      continue;
    reference.emplace_back(text);
    std::stable_sort(
        reference.begin(), reference.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  const std::string line(parts.back());
  if (matcher.texts() != reference) std::abort();
  if (matcher.mask(line) != reference_mask(reference, line)) std::abort();
  return 0;
}
