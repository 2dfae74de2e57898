#pragma once
// Proxy preparation for the service client: the process environment and the HTTP session's
// proxy table. Changes process-wide environment variables, so call it from one thread at a time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/proxy_settings.h"

namespace mirt::utils {

// Environment variables through which the HTTP client's TLS layer would take its CA bundle;
// the preparation removes them.
inline constexpr const char* kCaBundleEnvironmentVariables[] = {"CURL_CA_BUNDLE", "SSL_CERT_FILE"};

// Used when no no-proxy addresses are given.
std::vector<std::string> default_no_proxy_addresses();

// Prepares the environment and `session` (a new table when none is given, which is returned)
// for requests to `hostname`. `proxy_url` "system" (any case) follows the environment, another
// URL is used for both schemes (hosts among `no_proxy_addresses` excepted), and none or "" means
// no proxy at all.
ProxySettings prepare_proxy_environment(
    std::string_view hostname, const std::optional<std::string>& proxy_url = "system",
    const std::optional<std::vector<std::string>>& no_proxy_addresses = std::nullopt,
    ProxySettings* session = nullptr);

// Sets http_proxy, https_proxy and no_proxy from system files where the environment has no
// non-empty value yet; an earlier file wins. Default files: /etc/environment,
// /etc/sysconfig/proxy, /etc/default (under the suite's root directory); files that do not
// exist or are no regular files are skipped.
void update_environment_from_config_files(
    const std::optional<std::vector<std::string>>& files = std::nullopt);

}  // namespace mirt::utils
