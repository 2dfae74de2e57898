/*
 * Turns the host configuration and the caller's options into a ready ServiceClient. The host
 * settings are read first and give the address and credentials that the caller left unset. The
 * host's role then decides on CA file, verification and client certificate, and the certificate
 * may come from the local mirtconfd. The completed options go to the client, which is connected on
 * request. BackendManager skips the role rules and always uses one fixed strict setup.
 */
#include "common/client/client_factory.h"

#include <errno.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/client/address.h"
#include "common/client/mirtconfd_config.h"
#include "common/config/mirt_config.h"
#include "common/config/toml_document.h"
#include "common/logging/logger.h"
#include "common/paths/paths.h"
#include "common/ssl/ca_certs.h"

namespace mirt::client {
namespace {

using Flag = ssl::ServiceVerificationFlags;

auto& logger = mirt::logging::get_logger("mirt.client.factory");

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The values of the host configuration used here.
struct HostSettings {
  std::string id;
  std::string key;
  std::string role;
  std::string url;
};

// A missing table, a missing key and a value that is not a string all give "", so callers have
// only the empty case to handle.
std::string text_of(const Value& settings, const char* category, const char* key) {
  auto table = settings.find(category);
  if (table == settings.end() || !table->is_object()) return "";
  auto value = table->find(key);
  return value != table->end() && value->is_string() ? value->get<std::string>() : "";
}

// Tools read the file as it is; upgrading it is the business of the suite's own services.
HostSettings read_host_settings(const std::optional<std::string>& config_file) {
  Value settings;
  if (config_file) {
    std::ifstream in(*config_file, std::ios::binary);
    if (!in.is_open()) {
      throw std::runtime_error("Failed to read host configuration file '" + *config_file +
                               "': " + std::generic_category().message(errno));
    }
    std::stringstream text;
    text << in.rdbuf();
    // The defaults go in first and the file is merged over them, so a setting the file leaves out
    // keeps its default.
    settings = config::default_settings();
    config::merge_settings(settings, config::parse_toml(text.str(), *config_file));
  } else {
    auto& host_config = config::MirtConfig::instance(false);
    settings = {{"host", host_config.get("host")}, {"service", host_config.get("service")}};
  }
  return {text_of(settings, "host", "id"), text_of(settings, "host", "key"),
          text_of(settings, "host", "server-role"), text_of(settings, "service", "url")};
}

// Turns an empty host setting into an unset option, so the client is not given an empty username,
// password or passphrase.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::string program_user_agent(const char* prefix) {
  return std::string(prefix) + "/" + kCommonLibraryVersion + "/" + program_invocation_short_name;
}

// An empty address stays empty and is not normalized; get_service_client() tests for that to
// recognise a host without a service URL.
std::string base_url_of(const std::string& address) {
  return address.empty() ? address : normalize_service_address(address).base_url;
}

}  // namespace

std::unique_ptr<ServiceClient> get_service_client(GetServiceClientOptions options) {
  if (!options.user_agent) options.user_agent = program_user_agent("service-client");
  const HostSettings host = read_host_settings(options.config_file);
  const std::string service_url = base_url_of(host.url);
  const std::string address = options.address ? base_url_of(*options.address) : service_url;
  std::vector<ssl::VerifyFlag> verify =
      options.verify ? *options.verify : std::vector<ssl::VerifyFlag>{Flag::MIRT_CA};

  // Only a server talking to its own service gets these rules. A depot that addresses another
  // server keeps the caller's verification and gets no certificate from here.
  if ((host.role == "configserver" || host.role == "depotserver") && !address.empty() &&
      (address == service_url || is_local_address(address))) {
    const std::string mirt_ca = system::fixed_path(ssl::MIRT_CA_CERT_FILE);
    if (!options.ca_cert_file && is_file(mirt_ca)) options.ca_cert_file = mirt_ca;
    // Also holds when the caller named this very file. Strict replaces the whole list, but
    // accept_all is left as the caller asked; with another CA file the flags stay too.
    if (options.ca_cert_file == mirt_ca &&
        !ssl::has_flag(ssl::normalize_verification_flags(verify), Flag::ACCEPT_ALL)) {
      verify = {Flag::STRICT_CHECK};
    }
    // Fills in only an unset option: an explicit false still turns the certificate off.
    if (!options.client_cert_auth) options.client_cert_auth = true;
  }
  if (options.client_key_file && options.ca_cert_file && !options.client_cert_auth) {
    options.client_cert_auth = true;
  }
  // One file alone is not enough: unless both are given, the pair is looked up.
  if (options.client_cert_auth.value_or(false) &&
      !(options.client_cert_file && options.client_key_file)) {
    // These empty strings are the defaults that come back when mirtconfd gives no answer; the
    // checks below then find nothing to use.
    Value mirtconfd = get_mirtconfd_config(
        Value{{"ssl_server_key", ""}, {"ssl_server_cert", ""}, {"ssl_server_key_passphrase", ""}});
    logger.debug("mirtconfd config: %r", mirtconfd.dump());
    const Value& key = mirtconfd["ssl_server_key"];
    const Value& cert = mirtconfd["ssl_server_cert"];
    const Value& passphrase = mirtconfd["ssl_server_key_passphrase"];
    if (key.is_string() && cert.is_string() && !key.get<std::string>().empty() &&
        !cert.get<std::string>().empty() && is_file(key.get<std::string>()) &&
        is_file(cert.get<std::string>())) {
      // Certificate, key and passphrase are replaced together, so a key the caller gave alone is
      // not paired with a foreign certificate. When a check above fails, the caller's options stay
      // as they were and no error is raised.
      options.client_cert_file = cert.get<std::string>();
      options.client_key_file = key.get<std::string>();
      options.client_key_password =
          passphrase.is_string() ? non_empty(passphrase.get<std::string>()) : std::nullopt;
    }
  }

  ServiceClientOptions client_options;
  if (!address.empty()) client_options.address = {address};
  client_options.username = options.username ? options.username : non_empty(host.id);
  client_options.password = options.password ? options.password : non_empty(host.key);
  client_options.totp = std::move(options.totp);
  client_options.sso = options.sso;
  client_options.client_cert_file = std::move(options.client_cert_file);
  client_options.client_key_file = std::move(options.client_key_file);
  client_options.client_key_password = std::move(options.client_key_password);
  client_options.ca_cert_file = std::move(options.ca_cert_file);
  client_options.verify = std::move(verify);
  client_options.session_cookie = std::move(options.session_cookie);
  client_options.session_lifetime = options.session_lifetime;
  client_options.proxy_url = std::move(options.proxy_url);
  client_options.user_agent = std::move(options.user_agent);
  client_options.connect_timeout = options.connect_timeout;
  client_options.max_time_diff = options.max_time_diff;
  client_options.jsonrpc_create_objects = options.jsonrpc_create_objects;
  client_options.jsonrpc_create_methods = options.jsonrpc_create_methods;
  auto client = std::make_unique<ServiceClient>(std::move(client_options));
  // An error from connect() passes to the caller, and the unique_ptr frees the client. The server
  // name is logged only after connecting.
  if (options.auto_connect) {
    client->connect();
    logger.info("Connected to %s", client->server_name());
  }
  return client;
}

namespace {

// A free function, because it runs before the ServiceClient base exists. The CA file and strict
// checking are set whatever the host's role.
ServiceClientOptions backend_manager_options(std::optional<std::string> username,
                                             std::optional<std::string> password) {
  logger.warning("BackendManager is deprecated, use get_service_client() instead");
  const HostSettings host = read_host_settings(std::nullopt);
  ServiceClientOptions options;
  if (!host.url.empty()) options.address = {host.url};
  options.username = username ? username : non_empty(host.id);
  options.password = password ? password : non_empty(host.key);
  options.user_agent = program_user_agent("BackendManager");
  options.ca_cert_file = system::fixed_path(ssl::MIRT_CA_CERT_FILE);
  options.verify = {Flag::STRICT_CHECK};
  options.jsonrpc_create_objects = true;
  options.jsonrpc_create_methods = true;
  return options;
}

}  // namespace

BackendManager::BackendManager(std::optional<std::string> username,
                               std::optional<std::string> password)
    : ServiceClient(backend_manager_options(std::move(username), std::move(password))) {
  // A failed connection throws out of the constructor, so an existing BackendManager has connected
  // once.
  connect();
}

}  // namespace mirt::client
