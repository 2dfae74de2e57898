#pragma once
// Fixed absolute paths of this library, moved under the root directory named by MIRT_ROOT as
// the system library's fixed_path() does (that library sits above this one).

#include <cstdlib>
#include <string>
#include <string_view>

namespace mirt::utils::detail {

inline std::string rooted_path(std::string_view absolute) {
  const char* root = std::getenv("MIRT_ROOT");
  std::string prefix = root ? root : "";
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + std::string(absolute);
}

}  // namespace mirt::utils::detail
