#pragma once

#include <string_view>

namespace mirt::utils {

// Whether the address lies in the network. An IPv4-mapped IPv6 address counts as its IPv4
// address; addresses and networks of different IP versions are never contained. The network is
// "<address>[/<prefix length or IPv4 mask>]" and must not have host bits set. Malformed input
// is a ValueError.
bool ip_address_in_network(std::string_view address, std::string_view network);

}  // namespace mirt::utils
