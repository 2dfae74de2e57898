#include "common/client/service_session.h"

#include <algorithm>

#include "common/client/address.h"
#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/utils/proxy.h"

namespace mirt::client {
namespace {

auto& logger = mirt::logging::get_logger("mirt.client");

// Addresses that never go through a proxy, in this order.
const std::vector<std::string> kNoProxyAddresses = {"localhost", "127.0.0.1", "ip6-localhost",
                                                    "ip6-loopback", "::1"};

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

ServiceSession::ServiceSession(std::optional<std::string> proxy_url)
    : proxy_url_(std::move(proxy_url)) {}

std::vector<std::string> ServiceSession::addresses() const {
  mirt::MutexLock lock(mutex_);
  return addresses_;
}

int ServiceSession::address_index() const {
  mirt::MutexLock lock(mutex_);
  return address_index_;
}

std::optional<std::string> ServiceSession::select_address(int index, bool force_notify) {
  std::string address;
  bool changed = false;
  {
    mirt::MutexLock lock(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= addresses_.size()) index = 0;
    int old = address_index_;
    address_index_ = index;
    update_base_urls();
    if (addresses_.empty()) return std::nullopt;
    address = addresses_[static_cast<size_t>(index)];
    changed = force_notify || old != index;
  }
  logger.debug("Now using service address: %r", address);
  ServiceAddress normalized = normalize_service_address(address);
  std::string path = normalized.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  UrlParts parts = split_base_url(normalized.base_url);
  {
    mirt::MutexLock lock(mutex_);
    if (!path.empty() && path != "/rpc") jsonrpc_path_ = path;
  }
  http_.set_proxy(
      utils::prepare_proxy_environment(parts.host, proxy_url_, kNoProxyAddresses, nullptr));
  if (!changed) return std::nullopt;
  return address;
}

bool ServiceSession::set_addresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> list;
  for (const auto& address : addresses) {
    ServiceAddress normalized = normalize_service_address(address);
    UrlParts parts = split_base_url(normalized.base_url);
    if (parts.has_username) {
      auto current = username();
      if (current && !current->empty() && *current != parts.username) {
        throw ValueError("Different usernames supplied");
      }
      set_username(parts.username);
    }
    if (parts.has_password) {
      auto current = password();
      if (current && !current->empty() && *current != parts.password) {
        throw ValueError("Different passwords supplied");
      }
      set_password(parts.password);
    }
    list.push_back(normalized.base_url + normalized.path);
  }
  mirt::MutexLock lock(mutex_);
  if (list == addresses_) return false;
  addresses_ = std::move(list);
  address_index_ = -1;
  update_base_urls();
  return true;
}

void ServiceSession::update_base_urls() {
  base_url_.clear();
  request_base_url_.clear();
  if (addresses_.empty()) return;
  size_t index = address_index_ < 0 ? 0 : static_cast<size_t>(address_index_);
  base_url_ =
      normalize_service_address(addresses_[std::min(index, addresses_.size() - 1)]).base_url;
  // Credentials of an address reach the service as Basic authorization only: in the URL they
  // would show in error texts, which travel further than log lines.
  request_base_url_ = base_url_;
  size_t start = request_base_url_.find("://");
  size_t at = request_base_url_.find('@', start == std::string::npos ? 0 : start + 3);
  if (start != std::string::npos && at != std::string::npos) {
    request_base_url_.erase(start + 3, at - start - 2);
  }
}

std::string ServiceSession::base_url() const {
  mirt::MutexLock lock(mutex_);
  if (addresses_.empty()) throw ValueError("Service address undefined");
  return base_url_;
}

std::string ServiceSession::request_base_url() const {
  mirt::MutexLock lock(mutex_);
  if (addresses_.empty()) throw ValueError("Service address undefined");
  return request_base_url_;
}

std::optional<std::string> ServiceSession::current_base_url() const {
  mirt::MutexLock lock(mutex_);
  if (addresses_.empty()) return std::nullopt;
  return base_url_;
}

std::string ServiceSession::jsonrpc_path() const {
  mirt::MutexLock lock(mutex_);
  return jsonrpc_path_;
}

std::optional<std::string> ServiceSession::username() const {
  mirt::MutexLock lock(mutex_);
  return username_;
}

std::optional<std::string> ServiceSession::password() const {
  mirt::MutexLock lock(mutex_);
  return password_;
}

std::optional<std::string> ServiceSession::totp() const {
  mirt::MutexLock lock(mutex_);
  return totp_;
}

void ServiceSession::set_username(std::optional<std::string> username) {
  {
    mirt::MutexLock lock(mutex_);
    username_ = std::move(username);
  }
  update_auth();
}

void ServiceSession::set_password(std::optional<std::string> password) {
  if (password && !password->empty()) mirt::logging::secret_filter().add_secrets({*password});
  {
    mirt::MutexLock lock(mutex_);
    password_ = std::move(password);
  }
  update_auth();
}

void ServiceSession::set_totp(std::optional<std::string> totp) {
  mirt::MutexLock lock(mutex_);
  totp_ = non_empty(std::move(totp));
}

void ServiceSession::update_auth() {
  std::optional<std::string> user, pass;
  {
    mirt::MutexLock lock(mutex_);
    user = username_;
    pass = password_;
  }
  if (!user && !pass) {
    http_.set_basic_auth(std::nullopt, std::nullopt);
  } else {
    http_.set_basic_auth(user.value_or(""), pass.value_or(""));
  }
}

std::optional<std::string> ServiceSession::session_cookie() const {
  auto cookies = http_.cookies();
  if (cookies.empty()) return std::nullopt;
  return cookies.back().first + "=" + cookies.back().second;
}

void ServiceSession::set_session_cookie(const std::optional<std::string>& cookie) {
  http_.clear_cookies();
  if (!cookie || cookie->empty()) return;
  size_t eq = cookie->find('=');
  if (eq == std::string::npos) {
    throw ValueError("Invalid session cookie, <name>=<value> is needed");
  }
  std::string value = cookie->substr(eq + 1);
  if (!value.empty()) mirt::logging::secret_filter().add_secrets({value});
  logger.confidential("Setting session cookie: %s", *cookie);
  http_.set_cookie(cookie->substr(0, eq), value);
}

Verification ServiceSession::verification() const {
  mirt::MutexLock lock(mutex_);
  return verify_;
}

void ServiceSession::set_verification(Verification verify) {
  mirt::MutexLock lock(mutex_);
  verify_ = std::move(verify);
}

ServiceSession::Target ServiceSession::target(std::string_view path,
                                              std::optional<Verification> verify) const {
  Target target;
  {
    mirt::MutexLock lock(mutex_);
    if (addresses_.empty()) throw ValueError("Service address undefined");
    target.url = request_base_url_;
    target.verify = verify ? std::move(*verify) : verify_;
  }
  if (!path.starts_with('/')) target.url += '/';
  target.url += path;
  return target;
}

}  // namespace mirt::client
