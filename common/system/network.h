#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirt::system {

struct NetworkInterface {
  int family = 0;  // AF_INET or AF_INET6
  std::string name;
  std::string address;
  std::optional<std::string> netmask;
  std::optional<std::string> broadcast;
  std::optional<int> prefixlen;
  std::optional<std::string> mac_address;
  bool is_loopback = false;
  bool is_link_local = false;
};

struct NetworkRoute {
  int family = 0;
  std::string interface_name;
  std::string gateway;
  std::optional<std::string> destination;
  bool is_default = false;
};

struct DNSNameserver {
  int family = 0;
  std::string address;
};

struct NetworkInfo {
  std::vector<NetworkInterface> interfaces;
  std::vector<NetworkRoute> routes;
  std::vector<DNSNameserver> dns_nameservers;
  std::vector<std::string> search_domains;
};

// Snapshot of interfaces (IPv4 before IPv6 per interface), default routes
// (fixed_path("/proc/net/route"), fixed_path("/proc/net/ipv6_route")) and the resolver
// configuration (fixed_path("/etc/resolv.conf")). Never fails on odd entries: it leaves them out.
NetworkInfo get_network_info(bool include_link_local = true);

// One interface address as the system reports it ("fe80::1%eth0"; netmask possibly
// "ffff:ffff::/32"): the entry, or nothing when the address is not valid or is link-local and
// not wanted.
std::optional<NetworkInterface> make_interface_entry(const std::string& name,
                                                     const std::string& address,
                                                     const std::optional<std::string>& netmask,
                                                     const std::optional<std::string>& mac,
                                                     bool include_link_local);

// Default routes from the kernel's route tables (text of /proc/net/route and ipv6_route).
std::vector<NetworkRoute> parse_default_routes(const std::string& ipv4_table,
                                               const std::string& ipv6_table);

// Name servers and search domains from resolv.conf text.
void parse_resolv_conf(const std::string& text, NetworkInfo& info);

}  // namespace mirt::system
