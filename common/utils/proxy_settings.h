#pragma once
// The proxy table of the service client's HTTP session, as the proxy preparation leaves it.

#include <optional>
#include <string>

namespace mirt::utils {

struct ProxySettings {
  // Proxy URL for "http://" and for "https://" requests. When neither is set the session
  // follows the process environment (http_proxy, https_proxy, no_proxy), which libcurl reads
  // by itself when CURLOPT_PROXY is left unset.
  std::optional<std::string> http = std::nullopt;
  std::optional<std::string> https = std::nullopt;

  bool follows_environment() const { return !http && !https; }
  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

}  // namespace mirt::utils
