#pragma once

#include <string>
#include <string_view>

namespace mirt::system {

// The host name as an FQDN (lower case, one final dot removed); std::invalid_argument
// "Bad fqdn: '{name}'" otherwise. Same rule as the value coercions' forceFqdn.
std::string check_fqdn(std::string_view name);

}  // namespace mirt::system
