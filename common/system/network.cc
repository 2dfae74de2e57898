/*
 * Collects the host's default routes, DNS settings and interface addresses into one NetworkInfo.
 * Routes and DNS come from parsing text files, while interfaces come from getifaddrs, whose
 * entries are turned into text and passed on to be parsed, classified and completed with mask and
 * broadcast. The parsers take plain strings, so they work without a live system. Input that can't
 * be read or parsed is skipped, so the result may be partial.
 */
#include "common/system/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "common/logging/logger.h"
#include "common/paths/paths.h"

namespace mirt::system {
namespace {

auto& logger = mirt::logging::get_logger("mirt.system.network");

// Nothing means the file could not be opened; an empty file gives empty text.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Bytes are in network order, and IPv4 uses only the first four.
struct Address {
  int family = 0;
  unsigned char bytes[16] = {};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<Address> parse_address(std::string text) {
  // inet_pton rejects a zone, so "fe80::1%eth0" becomes "fe80::1"; without a '%' the whole text
  // stays.
  text = text.substr(0, text.find('%'));
  Address a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// Parsing and formatting again gives one spelling per address: "2001:DB8:0:0::1" becomes
// "2001:db8::1".
std::string format_address(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.family, a.bytes, buf, sizeof buf);
  return buf;
}

// Prefix length of a contiguous mask, or nothing for a mask with holes.
std::optional<int> mask_prefix(const Address& mask) {
  int bits = 0;
  bool ended = false;
  for (size_t i = 0; i < mask.size(); ++i) {
    for (int b = 7; b >= 0; --b) {
      bool set = (mask.bytes[i] >> b) & 1;
      if (set && ended) return std::nullopt;
      if (set)
        ++bits;
      else
        ended = true;
    }
  }
  return bits;
}

std::string format_mac(const unsigned char* bytes, size_t len) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // Two digits per byte, so 0x02 0x0a becomes "02:0a".
  for (size_t i = 0; i < len; ++i) {
    if (i) out += ':';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

std::string sockaddr_text(const sockaddr* sa) {
  // Stays empty for other families, which parse_address then rejects. An IPv6 scope id is not
  // written.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

// Gives nothing for an address that doesn't parse or an unwanted link-local one. A netmask that
// can't be used doesn't drop the entry; its netmask, broadcast and prefixlen are just not filled
// in.
std::optional<NetworkInterface> make_interface_entry(const std::string& name,
                                                     const std::string& address,
                                                     const std::optional<std::string>& netmask,
                                                     const std::optional<std::string>& mac,
                                                     bool include_link_local) {
  auto addr = parse_address(address);
  if (!addr) return std::nullopt;
  NetworkInterface entry;
  entry.family = addr->family;
  entry.name = name;
  entry.address = format_address(*addr);
  entry.mac_address = mac;
  const unsigned char* b = addr->bytes;
  if (addr->family == AF_INET) {
    entry.is_loopback = b[0] == 127;
    entry.is_link_local = b[0] == 169 && b[1] == 254;
  } else {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    entry.is_loopback = std::memcmp(b, kLoopback, 16) == 0;
    // fe80::/10 fixes ten bits, so only the top two of the second byte count: febf:: matches (0xbf
    // & 0xc0 is 0x80), fec0:: does not.
    entry.is_link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  }
  if (entry.is_link_local && !include_link_local) return std::nullopt;
  if (netmask && !netmask->empty()) {
    std::string mask_text = *netmask;
    std::optional<int> prefix;
    // With a slash, only the number after the last one is used; otherwise the text must be a mask
    // of the address's own family.
    if (size_t slash = mask_text.rfind('/'); slash != std::string::npos) {
      try {
        prefix = std::stoi(mask_text.substr(slash + 1));
      } catch (const std::exception&) {
        prefix.reset();
      }
      // Limits the prefix to 0..32 for IPv4 and 0..128 for IPv6.
      if (prefix && (*prefix < 0 || *prefix > static_cast<int>(addr->size() * 8))) prefix.reset();
    } else if (auto mask = parse_address(mask_text); mask && mask->family == addr->family) {
      prefix = mask_prefix(*mask);
    }
    if (prefix) {
      Address mask_addr{addr->family};
      Address broadcast{addr->family};
      for (size_t i = 0; i < addr->size(); ++i) {
        int bits = std::clamp(*prefix - static_cast<int>(i) * 8, 0, 8);
        mask_addr.bytes[i] = static_cast<unsigned char>(0xff << (8 - bits));
        broadcast.bytes[i] = static_cast<unsigned char>(addr->bytes[i] | ~mask_addr.bytes[i]);
      }
      entry.netmask = format_address(mask_addr);
      entry.broadcast = format_address(broadcast);
      entry.prefixlen = *prefix;
    }
  }
  return entry;
}

// Returns at most one route per family, IPv4 first: the first line in table order that is a
// default route with a gateway. Metrics are read only to reach the columns after them.
std::vector<NetworkRoute> parse_default_routes(const std::string& ipv4_table,
                                               const std::string& ipv6_table) {
  std::vector<NetworkRoute> routes;
  {
    std::istringstream lines(ipv4_table);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
      if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
      if (dest != "00000000" || mask != "00000000") continue;
      unsigned long gw = 0;
      try {
        // On a little-endian host "0101A8C0" parses to 0x0101A8C0, which lies in memory as C0 A8
        // 01 01, that is 192.168.1.1.
        gw = std::stoul(gateway, nullptr, 16);
      } catch (const std::exception&) {
        continue;
      }
      // A zero gateway marks a route straight onto the link, with no router to report.
      if (gw == 0) continue;
      in_addr a{};
      a.s_addr = static_cast<in_addr_t>(gw);  // the table holds it in network order already
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &a, buf, sizeof buf);
      routes.push_back({AF_INET, iface, buf, std::nullopt, true});
      break;
    }
  }
  {
    std::istringstream lines(ipv6_table);
    std::string line;
    // Unlike the IPv4 table, this one has no header line to skip.
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string dest, dest_len, src, src_len, next_hop, metric, refcnt, use, flags, iface;
      if (!(f >> dest >> dest_len >> src >> src_len >> next_hop >> metric >> refcnt >> use >>
            flags >> iface)) {
        continue;
      }
      // The length test also keeps the sixteen two-digit slices below inside the string. An
      // all-zero next hop means no gateway.
      if (dest != std::string(32, '0') || dest_len != "00" || next_hop.size() != 32 ||
          next_hop == std::string(32, '0')) {
        continue;
      }
      Address gw{AF_INET6};
      bool ok = true;
      for (size_t i = 0; i < 16 && ok; ++i) {
        try {
          // The digits are already in address order, so "fe80..." gives 0xfe, then 0x80.
          gw.bytes[i] =
              static_cast<unsigned char>(std::stoul(next_hop.substr(i * 2, 2), nullptr, 16));
        } catch (const std::exception&) {
          ok = false;
        }
      }
      if (!ok) continue;
      routes.push_back({AF_INET6, iface, format_address(gw), std::nullopt, true});
      break;
    }
  }
  return routes;
}

// Appends to info without clearing it. File order is kept, since resolvers try entries in that
// order; repeated search domains are dropped, repeated nameservers are not.
void parse_resolv_conf(const std::string& text, NetworkInfo& info) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Cuts a comment wherever it starts; a line without one stays whole.
    line = line.substr(0, line.find_first_of("#;"));
    std::istringstream f(line);
    std::string keyword;
    if (!(f >> keyword)) continue;
    if (keyword == "nameserver") {
      std::string server;
      if (!(f >> server)) continue;
      if (auto a = parse_address(server)) {
        info.dns_nameservers.push_back({a->family, format_address(*a)});
      }
    } else if (keyword == "search" || keyword == "domain") {
      std::string domain;
      while (f >> domain) {
        size_t b = domain.find_first_not_of(". ");
        if (b == std::string::npos) continue;
        // ".example.org." has b = 1 and its last kept character at 11, so 11 characters remain:
        // "example.org". A lone "." was skipped above.
        domain = domain.substr(b, domain.find_last_not_of(". ") - b + 1);
        if (std::find(info.search_domains.begin(), info.search_domains.end(), domain) ==
            info.search_domains.end()) {
          info.search_domains.push_back(domain);
        }
      }
    }
  }
}

NetworkInfo get_network_info(bool include_link_local) {
  NetworkInfo info;
  // A table that can't be read counts as empty and gives no routes, as on a host without IPv6.
  info.routes = parse_default_routes(read_file(fixed_path("/proc/net/route")).value_or(""),
                                     read_file(fixed_path("/proc/net/ipv6_route")).value_or(""));
  const std::string resolv = fixed_path("/etc/resolv.conf");
  if (auto text = read_file(resolv)) {
    parse_resolv_conf(*text, info);
  } else {
    logger.warning("Failed to get nameservers from Resolver: %s", "cannot read " + resolv);
  }

  ifaddrs* list = nullptr;
  // Without the interface list, the routes and DNS settings found so far are still returned.
  if (::getifaddrs(&list) != 0) return info;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  // Keeps the system's interface order, which the map of MACs, sorted by name, would lose.
  std::vector<std::string> order;
  std::map<std::string, std::string> macs;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    if (std::find(order.begin(), order.end(), ifa->ifa_name) == order.end()) {
      order.push_back(ifa->ifa_name);
    }
    // Hardware addresses come as separate AF_PACKET entries, so they are gathered before any IP
    // entry is built. The first one that isn't empty is kept for each name.
    if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_PACKET && !macs.count(ifa->ifa_name)) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      if (ll->sll_halen > 0) macs[ifa->ifa_name] = format_mac(ll->sll_addr, ll->sll_halen);
    }
  }
  for (const std::string& name : order) {
    std::optional<std::string> mac;
    if (auto it = macs.find(name); it != macs.end()) mac = it->second;
    // Lists an interface's IPv4 addresses before its IPv6 ones, whatever order getifaddrs gave.
    for (int family : {AF_INET, AF_INET6}) {
      for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name || name != ifa->ifa_name || !ifa->ifa_addr ||
            ifa->ifa_addr->sa_family != family) {
          continue;
        }
        std::optional<std::string> netmask;
        if (ifa->ifa_netmask) netmask = sockaddr_text(ifa->ifa_netmask);
        if (auto entry = make_interface_entry(name, sockaddr_text(ifa->ifa_addr), netmask, mac,
                                              include_link_local)) {
          info.interfaces.push_back(std::move(*entry));
        }
      }
    }
  }
  return info;
}

}  // namespace mirt::system
