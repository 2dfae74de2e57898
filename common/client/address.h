#pragma once
// Service addresses: normalisation into (base URL, path), the local-host test and the ports
// that mean something to the client. Usable without a client; safe from any thread.

#include <string>
#include <string_view>
#include <utility>

namespace mirt::client {

inline constexpr int kServiceDefaultPort = 4447;
// An address on the local host with this port is the client agent (mirtclientd).
inline constexpr int kClientAgentPort = 4441;

struct ServiceAddress {
  std::string base_url;  // "https://" [credentials "@"] host ":" port
  std::string path;      // "" or "/" followed by the path without leading/trailing "/"
};

// "10.0.0.1" -> ("https://10.0.0.1:4447", ""); IPv6 hosts are written fully expanded in
// brackets. ValueError "Protocol {scheme} not supported" for another scheme, a ValueError for a
// port that is no integer.
ServiceAddress normalize_service_address(std::string_view address);

// The parts of a normalised base URL.
struct UrlParts {
  std::string username;  // from the credentials, when there are any
  std::string password;
  bool has_username = false;
  bool has_password = false;
  std::string host;  // lower case, without brackets
  int port = 0;
};
UrlParts split_base_url(std::string_view base_url);

// Whether the host of the address is this host (loopback names and addresses, the addresses of
// the network interfaces, the host's names). Cached per address text for the process lifetime.
// ValueError "Invalid service address: {address}" when the address has no host.
bool is_local_address(std::string_view address);

// Fully expanded IPv6 text (eight groups of four lower-case hex digits), or "" when `text` is
// no IPv6 address.
std::string expand_ipv6(std::string_view text);

}  // namespace mirt::client
