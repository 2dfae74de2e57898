#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mirt::utils {

// Replaces, entry by entry in order, every occurrence of the placeholder by its replacement;
// later entries see the result of earlier ones.
std::string replace_placeholders(
    std::string text, const std::vector<std::pair<std::string, std::string>>& replacements);

}  // namespace mirt::utils
