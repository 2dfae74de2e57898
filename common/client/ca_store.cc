#include "common/client/ca_store.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/client/address.h"
#include "common/client/request_errors.h"
#include "common/client/service_session.h"
#include "common/exceptions/errors.h"
#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/paths/paths.h"
#include "common/ssl/ca_certs.h"
#include "common/system/host_info.h"

namespace mirt::client {
namespace {

using Flag = ssl::ServiceVerificationFlags;
auto& logger = mirt::logging::get_logger("mirt.client");

bool is_server_ca_file(const std::string& path) {
  return path == ssl::MIRT_CA_CERT_FILE || path == system::fixed_path(ssl::MIRT_CA_CERT_FILE);
}

// Holds the file's lock unless the caller already does.
std::unique_lock<mirt::Mutex> file_lock(mirt::Mutex& mutex, bool with_lock) {
  std::unique_lock<mirt::Mutex> lock(mutex, std::defer_lock);
  if (with_lock) lock.lock();
  return lock;
}

}  // namespace

CaStore::CaStore(ServiceSession& session, std::optional<std::string> explicit_file,
                 std::vector<ssl::ServiceVerificationFlags> verify)
    : session_(session), explicit_file_(std::move(explicit_file)), verify_(std::move(verify)) {}

std::string CaStore::file_path(std::string_view address) {
  static mirt::Mutex mutex;
  static std::map<std::string, std::string, std::less<>> cache GUARDED_BY(mutex);
  {
    mirt::MutexLock lock(mutex);
    if (auto it = cache.find(address); it != cache.end()) return it->second;
  }
  UrlParts parts = split_base_url(normalize_service_address(address).base_url);
  if (parts.host.empty()) throw ValueError("Invalid service address: " + std::string(address));
  std::string host = is_local_address(address) ? "localhost" : parts.host;
  std::string dir = host + "_" + std::to_string(parts.port);
  std::replace(dir.begin(), dir.end(), ':', '.');
  std::string path = (std::filesystem::path(system::home_directory()) / ".config" / "mirt" /
                      "services" / dir / "ca-certs.pem")
                         .string();
  mirt::MutexLock lock(mutex);
  cache.emplace(std::string(address), path);
  return path;
}

std::optional<std::string> CaStore::file() const {
  if (explicit_file_) return explicit_file_;
  if (!ssl::has_flag(verify_, Flag::MIRT_CA)) return std::nullopt;
  auto base_url = session_.current_base_url();
  if (!base_url) return std::nullopt;
  return file_path(*base_url);
}

std::vector<ssl::Certificate> CaStore::read(bool with_lock) {
  auto path = file();
  if (!path) throw MirtServiceError("No CA cert file defined");
  auto lock = file_lock(file_mutex_, with_lock);
  return ssl::read_ca_cert_file(*path);
}

void CaStore::write(const std::vector<ssl::Certificate>& certs, bool force, bool with_lock) {
  auto path = file();
  if (!force && path && is_server_ca_file(*path)) {
    logger.info("Not writing to mirtconfd CA file");
    return;
  }
  if (!path) throw MirtServiceError("No CA cert file defined");
  auto lock = file_lock(file_mutex_, with_lock);
  ssl::write_ca_cert_file(*path, certs);
  logger.info("CA cert file '%s' successfully updated (%d certificates total)", *path,
              certs.size());
}

void CaStore::fetch(const Verification& verify, const ServerVersion& server_version,
                    double connect_timeout, bool force_write) {
  logger.info("Fetching mirt CA from service (verify=%s)", verify.str());
  std::string name = server_version >= kCaCertsVersion ? "ca-certs.pem" : "mirt-ca-cert.pem";
  HttpRequest request;
  request.method = "GET";
  request.url = session_.request_base_url() + "/ssl/" + name;
  request.connect_timeout = connect_timeout;
  request.read_timeout = 5.0;
  request.verify = verify;
  Response response;
  try {
    response = session_.http().perform(request);
  } catch (const TransportError& err) {
    throw MirtServiceError("Failed to fetch " + name + ": " + err.what());
  }
  if (response.status_code >= 400 && response.status_code <= 599) {
    throw MirtServiceError("Failed to fetch " + name + ": " +
                           http_error_text(response, request.url));
  }
  auto certs = ssl::certs_from_pem(response.content);
  if (certs.empty())
    throw MirtServiceError("Failed to fetch " + name + ": No certificates in response");
  if (ssl::has_flag(verify_, Flag::KAZ_MIRT_CA)) certs.push_back(ssl::builtin_ca_cert());
  write(certs, force_write);
}

void CaStore::handle_builtin_ca(std::string_view action) {
  mirt::MutexLock lock(file_mutex_);
  auto path = file();
  if (!path) throw MirtServiceError("No CA cert file defined");
  std::vector<ssl::Certificate> kept;
  bool found = false;
  for (auto& cert : certs(false)) {
    if (ssl::is_builtin_ca(cert)) {
      found = true;
    } else {
      kept.push_back(std::move(cert));
    }
  }
  if (action == "remove") {
    if (!found) {
      logger.info(
          "kaz mirt CA not found in cert file '%s', nothing to remove (%d certificates total)",
          *path, kept.size());
      return;
    }
    logger.info("Removing kaz mirt CA from cert file '%s' (%d certificates total)", *path,
                kept.size());
  } else if (action == "add") {
    kept.push_back(ssl::builtin_ca_cert());
    if (found) {
      logger.info("Updating kaz mirt CA in cert file '%s' (%d certificates total)", *path,
                  kept.size());
    } else {
      logger.info("Adding kaz mirt CA to cert file '%s' (%d certificates total)", *path,
                  kept.size());
    }
  } else {
    throw ValueError("Invalid action " + std::string(action));
  }
  write(kept, false, false);
}

std::vector<ssl::Certificate> CaStore::certs(bool with_lock) {
  auto path = file();
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec) || std::filesystem::file_size(*path, ec) == 0) {
    return {};
  }
  try {
    return read(with_lock);
  } catch (const std::exception& err) {
    logger.log_exc(mirt::logging::WARNING, "%s", err.what());
    return {};
  }
}

ssl::MirtCaState CaStore::state() { return ssl::ca_certs_state(certs(), std::time(nullptr)); }

}  // namespace mirt::client
