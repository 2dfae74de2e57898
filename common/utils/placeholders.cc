/*
 * Rebuilds the text once per entry, copying the stretches between matches and inserting the
 * replacement.
 */
#include "common/utils/placeholders.h"

namespace mirt::utils {

std::string replace_placeholders(
    std::string text, const std::vector<std::pair<std::string, std::string>>& replacements) {
  for (const auto& [placeholder, replacement] : replacements) {
    if (placeholder.empty()) continue;  // it would "occur" between every two characters
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t found = text.find(placeholder, pos);
      if (found == std::string::npos) break;
      out.append(text, pos, found - pos);
      out += replacement;
      // Continues behind the match in the old text, so a replacement containing its own
      // placeholder cannot loop forever.
      pos = found + placeholder.size();
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return text;
}

}  // namespace mirt::utils
