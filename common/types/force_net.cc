// Addresses: IP addresses and networks, hardware addresses, host addresses.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdio>
#include <optional>

#include "common/types/force.h"
#include "common/types/force_internal.h"

namespace mirt::types {

using detail::fail;
using detail::TextOf;

namespace {

// The bytes are in network order, most significant first, as inet_pton writes them; the bit and
// group arithmetic below depends on it.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

  int bits() const { return v6 ? 128 : 32; }
  // Tests for ::ffff:0:0/96, that is ten zero bytes followed by two of 0xFF.
  bool ipv4_mapped() const {
    if (!v6) return false;
    for (int i = 0; i < 10; ++i) {
      if (bytes[i] != 0) return false;
    }
    return bytes[10] == 0xFF && bytes[11] == 0xFF;
  }
  // Takes the last four bytes without checking the prefix; callers ask ipv4_mapped first.
  IpAddress mapped_ipv4() const {
    IpAddress v4;
    for (int i = 0; i < 4; ++i) v4.bytes[i] = bytes[12 + i];
    return v4;
  }
};

std::optional<IpAddress> parse_address(std::string_view text) {
  // inet_pton reads up to a NUL; a NUL inside the text must not cut it short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  IpAddress address;
  // A colon decides the family, since no dotted IPv4 address has one and each IPv6 text does. Only
  // a return of 1 means success.
  if (s.find(':') != std::string::npos) {
    address.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), address.bytes.data()) != 1) return std::nullopt;
  } else if (inet_pton(AF_INET, s.c_str(), address.bytes.data()) != 1) {
    return std::nullopt;
  }
  return address;
}

std::string format_ipv4(const std::uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// RFC 5952: lower case, no leading zeros, the longest run (first of equals) of two or more
// zero groups as "::"; an IPv4-mapped address keeps its last 32 bits in dotted form.
// (glibc's inet_ntop also prints IPv4-compatible addresses dotted, which RFC 5952 does not.)
std::string format_ipv6(const std::array<std::uint8_t, 16>& b, bool mapped) {
  // For a mapped address the last two groups are left to the dotted part, so the search for zeros
  // must not reach them.
  int groups = mapped ? 6 : 8;
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (b[2 * i] << 8) | b[2 * i + 1];
  int best_start = -1, best_len = 0;
  // The loop moves i itself, past one non-zero group or a whole run of zeros. In
  // 2001:0:0:1:0:0:0:1 it finds runs of 2 at group 1 and 3 at group 4, and keeps the second.
  for (int i = 0; i < groups;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < groups && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  // A single zero group is written as "0", so a run of one is discarded.
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < groups; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment skips the last group of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there; adding another would give ":::".
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  if (mapped) {
    if (out.back() != ':') out += ':';
    out += format_ipv4(b.data() + 12);
  }
  return out;
}

std::string format_address(const IpAddress& a) {
  return a.v6 ? format_ipv6(a.bytes, a.ipv4_mapped()) : format_ipv4(a.bytes.data());
}

// The canonical text of an IP address; an IPv4-mapped IPv6 address gives its IPv4 address.
std::optional<std::string> canonical_ip(std::string_view text) {
  auto address = parse_address(text);
  if (!address) return std::nullopt;
  if (address->ipv4_mapped()) return format_address(address->mapped_ipv4());
  return format_address(*address);
}

std::string ip_address(std::string_view text) {
  auto result = canonical_ip(text);
  if (!result) fail(repr(text) + " does not appear to be an IPv4 or IPv6 address");
  return *result;
}

std::string network_address(std::string_view text) {
  auto slash = text.find('/');
  // Without a slash the position is npos and substr takes the whole text.
  auto address = parse_address(text.substr(0, slash));
  if (!address) fail(repr(text) + " does not appear to be an IPv4 or IPv6 network");
  int prefix = address->bits();
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // The limit of three digits is checked before the sum is built, so the prefix cannot overflow;
    // "/7994995720" fails here.
    bool ok = !digits.empty() && digits.size() <= 3;
    prefix = 0;
    for (std::size_t i = 0; ok && i < digits.size(); ++i) {
      ok = digits[i] >= '0' && digits[i] <= '9';
      prefix = prefix * 10 + (digits[i] - '0');
    }
    if (!ok || prefix > address->bits()) {
      fail(repr(text) + " does not appear to be an IPv4 or IPv6 network");
    }
  }
  for (int bit = prefix; bit < address->bits(); ++bit) {
    if (address->bytes[bit / 8] & (0x80 >> (bit % 8))) {
      fail(std::string(text) + " has host bits set");
    }
  }
  return format_address(*address) + "/" + std::to_string(prefix);
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Six pairs of hexadecimal digits, each pair followed by ":", "-" or nothing; written by hand
// because the format is fixed ASCII and this is on every boot configuration's path.
std::optional<std::string> hardware_address(std::string_view text) {
  std::string out;
  // Twelve digits and five colons.
  out.reserve(17);
  std::size_t pos = 0;
  for (int pair = 0; pair < 6; ++pair) {
    // The length is tested first so that neither index can pass the end.
    if (pos + 2 > text.size() || !is_hex_lower(text[pos]) || !is_hex_lower(text[pos + 1])) {
      return std::nullopt;
    }
    if (pair > 0) out += ':';
    out.append(text.substr(pos, 2));
    pos += 2;
    // At most one separator is skipped, and none after the last pair, so a doubled or trailing one
    // is left over and fails.
    if (pair < 5 && pos < text.size() && (text[pos] == ':' || text[pos] == '-')) ++pos;
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string forceIPAddress(std::string_view value) { return ip_address(value); }
// Numbers, null and lists are refused here instead of being turned into text, as most other
// coercions do.
std::string forceIPAddress(const Value& value) {
  if (!value.is_string()) fail("Invalid ip address: '" + to_text(value) + "'");
  return ip_address(value.get_ref<const std::string&>());
}
std::string forceIPAddress(const in_addr& value) {
  // s_addr is in network byte order, so its bytes in memory are already in dotted order.
  return format_ipv4(reinterpret_cast<const std::uint8_t*>(&value.s_addr));
}
std::string forceIPAddress(const in6_addr& value) {
  IpAddress address;
  address.v6 = true;
  std::copy(value.s6_addr, value.s6_addr + 16, address.bytes.begin());
  if (address.ipv4_mapped()) return format_address(address.mapped_ipv4());
  return format_address(address);
}
std::string forceIpAddress(std::string_view value) { return forceIPAddress(value); }
std::string forceIpAddress(const Value& value) { return forceIPAddress(value); }

std::string forceNetworkAddress(std::string_view value) { return network_address(value); }
std::string forceNetworkAddress(const Value& value) {
  if (!value.is_string()) fail("Invalid network address: '" + to_text(value) + "'");
  return network_address(value.get_ref<const std::string&>());
}

std::string forceHardwareAddress(std::string_view value) {
  if (value.empty()) return {};
  // The digit test in hardware_address accepts lower case only.
  std::string text = to_lower(value);
  auto result = hardware_address(text);
  if (!result) fail("Invalid hardware address: " + text);
  return *result;
}
std::string forceHardwareAddress(const Value& value) {
  return forceHardwareAddress(std::string_view(TextOf(value)));
}

// Tries an IP address, then a full name, then a plain host name. "client.org" fails in all three:
// too few labels for forceFqdn, and a dot that forceHostname refuses.
std::string forceHostAddress(std::string_view value) {
  std::string text = to_lower(value);
  if (auto ip = canonical_ip(text)) return *ip;
  // A failure here only means that the next form is tried; the message is dropped in favour of the
  // general one at the end.
  try {
    return forceFqdn(text);
  } catch (const ValueError&) {
  }
  try {
    return forceHostname(text);
  } catch (const ValueError&) {
  }
  fail("Invalid host address: '" + text + "'");
}
std::string forceHostAddress(const Value& value) {
  return forceHostAddress(std::string_view(TextOf(value)));
}

}  // namespace mirt::types
