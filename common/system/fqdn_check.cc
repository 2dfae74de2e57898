#include "common/system/fqdn_check.h"

#include <regex>
#include <stdexcept>

namespace mirt::system {

// Kept here, not taken from the value coercions, so that this layer builds on its own; the
// pattern is the suite's FQDN pattern with ASCII word characters (host names are ASCII).
std::string check_fqdn(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::regex kFqdn(
      R"(^[a-z0-9][a-z0-9\-]{0,63}\.((\w+\-+)|(\w+\.))*\w{1,63}\.\w{2,16}\.?$)");
  if (lower.size() > 1024 || !std::regex_match(lower, kFqdn)) {
    throw std::invalid_argument("Bad fqdn: '" + std::string(name) + "'");
  }
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower;
}

}  // namespace mirt::system
