/*
 * Decides whether an address lies in a network by comparing the leading bits of both. Text is
 * first parsed into a family and a byte array in network order, which the bit helpers then index
 * from the most significant bit. The network's suffix, a number or an IPv4 mask, is reduced to one
 * prefix length before any comparison. Malformed input ends in a ValueError.
 */
#include "common/utils/network.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/exceptions/value_error.h"

namespace mirt::utils {
namespace {

struct Address {
  // An IPv4 address fills the first 4 bytes and leaves the rest zero; bits() keeps the bit loops
  // within the used part.
  int family = 0;  // 4 or 6
  std::array<std::uint8_t, 16> bytes{};
  int bits() const { return family == 4 ? 32 : 128; }
};

std::optional<Address> parse_address(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = 4;
    return a;
  }
  // A zone ("fe80::1%eth0") does not change which network the address lies in.
  if (auto zone = s.find('%'); zone != std::string::npos && zone + 1 < s.size()) {
    s.resize(zone);
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = 6;
    return a;
  }
  return std::nullopt;
}

bool is_decimal(std::string_view s) {
  // Three digits are enough for 128 and keep std::stoi from overflowing; the caller checks the
  // range.
  if (s.empty() || s.size() > 3) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Bit 0 is the top bit of the first byte: i = 9 reads byte 1 shifted right by 6.
bool bit_set(const Address& a, int i) { return (a.bytes[i / 8] >> (7 - i % 8)) & 1; }

// Prefix length of a contiguous IPv4 netmask (ones first) or host mask (zeros first).
std::optional<int> prefix_of_mask(const Address& mask) {
  for (bool host_mask : {false, true}) {
    int ones = 0;
    while (ones < 32 && bit_set(mask, ones) != host_mask) ++ones;
    bool contiguous = true;
    for (int i = ones; i < 32; ++i) contiguous = contiguous && bit_set(mask, i) == host_mask;
    if (contiguous) return ones;
  }
  return std::nullopt;
}

[[noreturn]] void bad_network(std::string_view text) {
  throw ValueError("'" + std::string(text) + "' does not appear to be an IPv4 or IPv6 network");
}

}  // namespace

bool ip_address_in_network(std::string_view address, std::string_view network) {
  auto addr = parse_address(address);
  if (!addr) {
    throw ValueError("'" + std::string(address) +
                     "' does not appear to be an IPv4 or IPv6 address");
  }
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (addr->family == 6 && std::equal(kMappedPrefix, kMappedPrefix + 12, addr->bytes.begin())) {
    Address v4;
    v4.family = 4;
    std::copy(addr->bytes.begin() + 12, addr->bytes.end(), v4.bytes.begin());
    addr = v4;
  }

  size_t slash = network.find('/');
  auto net = parse_address(network.substr(0, slash));
  if (!net) bad_network(network);
  // Without a suffix the full length applies, so the network is that single address.
  int prefix = net->bits();
  if (slash != std::string_view::npos) {
    std::string_view suffix = network.substr(slash + 1);
    if (is_decimal(suffix)) {
      prefix = std::stoi(std::string(suffix));
      if (prefix > net->bits()) bad_network(network);
    } else if (auto mask = parse_address(suffix); net->family == 4 && mask && mask->family == 4) {
      auto from_mask = prefix_of_mask(*mask);
      if (!from_mask) bad_network(network);
      prefix = *from_mask;
    } else {
      bad_network(network);
    }
  }
  // Runs before the versions are compared, so a network with host bits set throws even for an
  // address of the other version.
  for (int i = prefix; i < net->bits(); ++i) {
    if (bit_set(*net, i)) throw ValueError(std::string(network) + " has host bits set");
  }
  if (addr->family != net->family) return false;
  // Prefix 0 compares nothing and accepts each address of the same version.
  for (int i = 0; i < prefix; ++i) {
    if (bit_set(*addr, i) != bit_set(*net, i)) return false;
  }
  return true;
}

}  // namespace mirt::utils
