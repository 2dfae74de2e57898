#include "daemon/service_connection.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "common/client/mirtconfd_config.h"
#include "common/config/mirt_config.h"
#include "common/exceptions/errors.h"
#include "common/logging/logger.h"
#include "common/paths/paths.h"
#include "common/ssl/ca_certs.h"
#include "common/sync/mutex.h"
#include "daemon/boot/constants.h"
#include "daemon/metrics.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.service");

constexpr const char* kMirtconfdKeys[] = {"ssl_server_key", "ssl_server_cert",
                                          "ssl_server_key_passphrase"};

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string config_text(std::string_view category, std::string_view key) {
  Value value = mirt::config::MirtConfig::instance().get(category, key);
  // A value that is not text, such as a number, yields "" here instead of a JSON type error.
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Guards the process-wide connection and the options it is made with.
mirt::Mutex connection_mutex;
std::shared_ptr<client::ServiceClient> connection GUARDED_BY(connection_mutex);
ServiceConnectionOptions connection_options GUARDED_BY(connection_mutex);

}  // namespace

const std::vector<std::string>& netboot_event_channels() {
  static const std::vector<std::string> channels = {
      "event:config_created",      "event:config_updated",      "event:config_deleted",
      "event:configState_created", "event:configState_updated", "event:configState_deleted"};
  return channels;
}

Value get_mirtconfd_config() {
  Value config = Value::object();
  // Every key gets a text first, because create_service_connection() reads all three with
  // get<std::string>(), which throws on a null.
  for (const char* key : kMirtconfdKeys) config[key] = "";
  try {
    Value printed = client::run_mirtconfd_get_config(
        [](std::string_view name) { return name == "ssl_server_key_passphrase"; });
    for (const char* key : kMirtconfdKeys) {
      auto it = printed.find(key);
      // A missing or null setting keeps its "", while any other non-text value discards the whole
      // result through the handler below.
      if (it == printed.end() || it->is_null()) continue;
      if (!it->is_string()) throw std::runtime_error(std::string("bad value for ") + key);
      config[key] = *it;
    }
  } catch (const std::exception& e) {
    // The loop may have stored some values before it threw: with a good key and a numeric
    // certificate, the key is already set. Clearing all three avoids a half-filled result.
    for (const char* key : kMirtconfdKeys) config[key] = "";
    logger.debug("Failed to get mirtconfd config %s", e.what());
  }
  return config;
}

std::shared_ptr<client::ServiceClient> create_service_connection(
    const ServiceConnectionOptions& options) {
  Value mirtconfd = get_mirtconfd_config();
  logger.debug("mirtconfd config: %r", mirtconfd.dump());

  client::ServiceClientOptions client_options;
  std::string key_file = mirtconfd["ssl_server_key"].get<std::string>();
  std::string cert_file = mirtconfd["ssl_server_cert"].get<std::string>();
  if (!key_file.empty() && !cert_file.empty() && is_file(key_file) && is_file(cert_file)) {
    client_options.client_cert_file = cert_file;
    client_options.client_key_file = key_file;
    client_options.client_key_password = mirtconfd["ssl_server_key_passphrase"].get<std::string>();
  }
  client_options.address = {config_text("service", "url")};
  client_options.username = get_depot_id();
  client_options.password = config_text("host", "key");
  client_options.user_agent = std::string("mirtpxeconfd ") + VERSION;
  client_options.ca_cert_file = mirt::system::fixed_path(mirt::ssl::MIRT_CA_CERT_FILE);
  client_options.jsonrpc_create_objects = true;
  client_options.jsonrpc_create_methods = true;
  if (options.attach_messagebus) {
    client_options.messagebus_factory = [bus = options.messagebus](client::ServiceClient& c) {
      return std::make_unique<client::Messagebus>(c, bus);
    };
  }
  auto service = std::make_shared<client::ServiceClient>(std::move(client_options));
  service->set_rpc_observer(&Metrics::instance());

  for (int attempt = 1;; ++attempt) {
    logger.notice("Connecting to mirt service at %r (attempt %d)", service->base_url(), attempt);
    try {
      service->connect();
      break;
    } catch (const MirtServiceAuthenticationError&) {
      throw;
    } catch (const MirtServiceVerificationError&) {
      throw;
    } catch (const MirtServiceError& e) {
      std::string message =
          "Failed to connect to mirt service at '" + service->base_url() + "': " + e.what();
      if (attempt >= options.attempts) throw std::runtime_error(message);
      logger.warning("%s", message + ", retry in " +
                               std::to_string(options.retry_wait.count() / 1000) + " seconds.");
      std::this_thread::sleep_for(options.retry_wait);
    }
  }
  if (options.attach_messagebus) {
    options.attach_messagebus(*service);
  } else {
    logger.info("No messagebus: netboot config events are not received");
  }
  return service;
}

std::shared_ptr<client::ServiceClient> get_service_connection() {
  mirt::MutexLock lock(connection_mutex);
  if (!connection) connection = create_service_connection(connection_options);
  return connection;
}

void set_service_connection_options(ServiceConnectionOptions options) {
  mirt::MutexLock lock(connection_mutex);
  connection_options = std::move(options);
}

void reset_service_connection() {
  mirt::MutexLock lock(connection_mutex);
  connection.reset();
}

void ClientServiceConnection::disconnect() {
  get_messagebus_listener()->stop();
  client_->disconnect();
}

}  // namespace mirt::daemon
