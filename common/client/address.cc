#include "common/client/address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <map>
#include <set>

#include "common/base/ascii.h"
#include "common/exceptions/value_error.h"
#include "common/sync/mutex.h"
#include "common/system/hostname.h"
#include "common/system/network.h"
#include "common/types/text.h"

namespace mirt::client {
namespace {

int parse_port(std::string_view text) {
  std::string trimmed(mirt::base::trim(mirt::base::trim(text, " "), "\t"));
  if (trimmed.empty()) throw ValueError("Invalid port: '" + std::string(text) + "'");
  size_t i = (trimmed[0] == '+' || trimmed[0] == '-') ? 1 : 0;
  if (i == trimmed.size()) throw ValueError("Invalid port: '" + std::string(text) + "'");
  long long value = 0;
  for (; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    if (c < '0' || c > '9') throw ValueError("Invalid port: '" + std::string(text) + "'");
    value = value * 10 + (c - '0');
    if (value > 1'000'000) throw ValueError("Invalid port: '" + std::string(text) + "'");
  }
  return static_cast<int>(trimmed[0] == '-' ? -value : value);
}

}  // namespace

std::string expand_ipv6(std::string_view text) {
  std::string host(text);
  in6_addr addr{};
  if (inet_pton(AF_INET6, host.c_str(), &addr) != 1) return {};
  std::string out;
  char group[5];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(group, sizeof group, "%02x%02x", addr.s6_addr[2 * i], addr.s6_addr[2 * i + 1]);
    if (i) out += ':';
    out += group;
  }
  return out;
}

ServiceAddress normalize_service_address(std::string_view address) {
  std::string scheme = "https";
  std::string credentials;
  std::string port = std::to_string(kServiceDefaultPort);
  std::string path;
  std::string rest(address);

  if (size_t sep = rest.find("://"); sep != std::string::npos) {
    scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
    if (size_t slash = rest.find('/'); slash != std::string::npos) {
      path = "/" + std::string(mirt::base::trim(std::string_view(rest).substr(slash), "/"));
      rest.resize(slash);
    }
  }
  if (scheme != "https") throw ValueError("Protocol " + scheme + " not supported");
  if (size_t at = rest.find('@'); at != std::string::npos) {
    credentials = rest.substr(0, at + 1);
    rest = rest.substr(at + 1);
  }

  std::string host;
  size_t colons = 0;
  for (char c : rest) colons += c == ':';
  bool bracketed = rest.find('[') != std::string::npos && rest.find(']') != std::string::npos;
  if (colons > 1 || bracketed) {
    std::string hostpart = rest;
    if (size_t p = rest.find("]:"); p != std::string::npos) {
      port = rest.substr(p + 2);
      hostpart = rest.substr(0, p);
    }
    for (char c : hostpart) {
      if (c != '[' && c != ']') host += c;
    }
  } else if (colons == 1) {
    size_t p = rest.find(':');
    host = rest.substr(0, p);
    port = rest.substr(p + 1);
  } else {
    host = rest;
  }
  if (std::string expanded = expand_ipv6(host); !expanded.empty()) host = "[" + expanded + "]";
  int port_number = parse_port(port);
  return {scheme + "://" + credentials + host + ":" + std::to_string(port_number), path};
}

UrlParts split_base_url(std::string_view base_url) {
  UrlParts parts;
  std::string_view rest = base_url;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) rest = rest.substr(sep + 3);
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = credentials.find(':');
    parts.has_username = true;
    parts.username = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) {
      parts.has_password = true;
      parts.password = std::string(credentials.substr(colon + 1));
    }
  }
  std::string_view hostport = rest;
  size_t colon = hostport.rfind(':');
  size_t bracket = hostport.rfind(']');
  std::string_view host = hostport;
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = hostport.substr(0, colon);
    try {
      parts.port = parse_port(hostport.substr(colon + 1));
    } catch (const ValueError&) {
      parts.port = 0;
    }
  }
  for (char c : types::ascii_lower(host)) {
    if (c != '[' && c != ']') parts.host += c;
  }
  return parts;
}

bool is_local_address(std::string_view address) {
  static mirt::Mutex mutex;
  static std::map<std::string, bool, std::less<>> cache GUARDED_BY(mutex);
  {
    mirt::MutexLock lock(mutex);
    if (auto it = cache.find(address); it != cache.end()) return it->second;
  }
  UrlParts parts = split_base_url(normalize_service_address(address).base_url);
  if (parts.host.empty()) throw ValueError("Invalid service address: " + std::string(address));
  static const std::set<std::string> kLoopback = {"0000:0000:0000:0000:0000:0000:0000:0001",
                                                  "127.0.0.1", "localhost", "ip6-localhost",
                                                  "ip6-loopback"};
  bool local = kLoopback.contains(parts.host);
  if (!local) {
    for (const auto& interface : system::get_network_info().interfaces) {
      std::string bare = interface.address.substr(0, interface.address.find('%'));
      std::string expanded = expand_ipv6(bare);
      if (types::ascii_lower(expanded.empty() ? bare : expanded) == parts.host) {
        local = true;
        break;
      }
    }
  }
  if (!local) {
    for (const auto& name : system::get_hostnames()) {
      if (types::ascii_lower(name) == parts.host) {
        local = true;
        break;
      }
    }
  }
  mirt::MutexLock lock(mutex);
  cache.emplace(std::string(address), local);
  return local;
}

}  // namespace mirt::client
