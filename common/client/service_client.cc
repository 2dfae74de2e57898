#include "common/client/service_client.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "common/client/address.h"
#include "common/client/callback_pool.h"
#include "common/client/request_errors.h"
#include "common/logging/logger.h"
#include "common/paths/paths.h"
#include "common/ssl/ca_certs.h"
#include "common/system/host_info.h"
#include "common/types/force.h"
#include "common/utils/execute.h"
#include "common/utils/host_key.h"
#include "common/utils/proxy.h"

namespace mirt::client {
namespace {

using Flag = ssl::ServiceVerificationFlags;
auto& logger = mirt::logging::get_logger("mirt.client");

// Addresses that never go through a proxy, in this order.
const std::vector<std::string> kNoProxyAddresses = {"localhost", "127.0.0.1", "ip6-localhost",
                                                    "ip6-loopback", "::1"};
const std::vector<int> kDefaultAllowed = {200, 201, 202, 203, 204, 206, 207, 208};

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> normalize_proxy_url(const std::optional<std::string>& url) {
  if (!url || url->empty() || *url == "none") return std::nullopt;
  return url;
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir) {
    return entry->pw_dir;
  }
  throw std::runtime_error("Failed to get the home directory");
}

std::string format_utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return out;
}

// "Tue, 15 Dec 2026 18:45:07" read as UTC, English names whatever the locale.
std::optional<std::time_t> parse_http_time(const std::string& text) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  char day[4] = {}, month[4] = {};
  int mday = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  // The comma after the day name is matched as such: %3s stops before it.
  if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d%n", day, &mday, month, &year, &hour,
                  &minute, &second, &consumed) != 7 ||
      static_cast<size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  std::string day_name(day);
  if (std::find_if(std::begin(kDays), std::end(kDays),
                   [&](const char* d) { return day_name.starts_with(d); }) == std::end(kDays)) {
    return std::nullopt;
  }
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(month) == kMonths[i]) mon = i;
  }
  if (mon < 0 || mday < 1 || mday > 31 || hour > 23 || minute > 59 || second > 61) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

void default_open_browser(const std::string& url) {
  std::vector<std::string> cmd = {"xdg-open", url};
  if (::geteuid() == 0) {
    const char* sudo_user = std::getenv("SUDO_USER");
    if (sudo_user != nullptr && *sudo_user != '\0') {
      cmd = {"sudo", "-u", sudo_user, "xdg-open", url};
    } else {
      logger.warning(
          "Could not get SUDO_USER environment variable, running as root and may not be allowed "
          "to open browser");
    }
  }
  utils::ExecuteOptions options;
  options.timeout = 30.0;
  auto result = utils::run_process(cmd, options);
  if (result.returncode != 0) {
    throw std::runtime_error("Command failed: " + std::to_string(result.returncode) + " - " +
                             result.output());
  }
}

MessagebusFactory& messagebus_factory_slot() {
  static MessagebusFactory factory;
  return factory;
}
std::mutex& messagebus_factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Until a messagebus client is installed, the bus refuses to connect.
class UnavailableMessagebus : public MessagebusConnection {
 public:
  void connect() override { throw std::runtime_error("No messagebus client in this program"); }
  void disconnect() override {}
  void restart() override {}
  bool connected() const override { return false; }
  void stop(double) override {}
};

// Query text with everything but unreserved characters percent-encoded.
std::string url_quote(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool is_server_ca_file(const std::string& path) {
  return path == ssl::MIRT_CA_CERT_FILE || path == system::fixed_path(ssl::MIRT_CA_CERT_FILE);
}

}  // namespace

void set_messagebus_factory(MessagebusFactory factory) {
  std::lock_guard lock(messagebus_factory_mutex());
  messagebus_factory_slot() = std::move(factory);
}

ListenerRegistration::ListenerRegistration(ServiceClient& client,
                                           std::shared_ptr<ServiceConnectionListener> listener)
    : client_(client), listener_(std::move(listener)) {
  client_.register_connection_listener(listener_);
}

ListenerRegistration::~ListenerRegistration() { client_.unregister_connection_listener(listener_); }

// --- Construction ----------------------------------------------------------------------------

ServiceClient::ServiceClient(ServiceClientOptions options)
    : sso_(options.sso),
      client_cert_file_(non_empty(options.client_cert_file)),
      client_key_file_(non_empty(options.client_key_file)),
      client_key_password_(non_empty(options.client_key_password)),
      explicit_ca_cert_file_(non_empty(options.ca_cert_file)),
      verify_(ssl::normalize_verification_flags(options.verify)),
      session_lifetime_(std::max(1L, options.session_lifetime)),
      proxy_url_(normalize_proxy_url(options.proxy_url)),
      user_agent_(options.user_agent && !options.user_agent->empty()
                      ? *options.user_agent
                      : std::string("mirt-service-client/") + kCommonLibraryVersion),
      connect_timeout_(std::max(0.0, options.connect_timeout)),
      max_time_diff_(options.max_time_diff),
      jsonrpc_create_objects_(options.jsonrpc_create_objects),
      jsonrpc_create_methods_(options.jsonrpc_create_methods),
      set_system_time_(options.set_system_time ? options.set_system_time
                                               : system::set_system_datetime),
      open_browser_(options.open_browser ? options.open_browser : default_open_browser) {
  ssl::builtin_ca_cert();  // a broken build setting shows at once
  set_username(options.username);
  set_password(options.password);
  set_totp(options.totp);
  if (client_key_password_) mirt::logging::secret_filter().add_secrets({*client_key_password_});
  if (client_cert_file_) {
    logger.info("Using client certificate file '%s' and key file '%s'", *client_cert_file_,
                client_key_file_.value_or(*client_cert_file_));
    logger.debug("Trying to load private key");
    ssl::load_key(client_key_file_.value_or(*client_cert_file_), client_key_password_);
    session_.set_client_certificate(client_cert_file_, client_key_file_, client_key_password_);
  }
  session_.set_default_headers({{"User-Agent", user_agent_},
                                {"X-mirt-version", kCommonLibraryVersion},
                                {"X-mirt-session-lifetime", std::to_string(session_lifetime_)}});
  set_session_cookie(options.session_cookie);
  for (const char* name : utils::kCaBundleEnvironmentVariables) {
    if (const char* value = std::getenv(name); value != nullptr) {
      logger.warning("Environment variable %s is set to %r, it is not used for verification", name,
                     value);
    }
  }
  set_addresses(options.address);
  {
    std::lock_guard lock(state_mutex_);
    if (ssl::has_flag(verify_, Flag::ACCEPT_ALL)) {
      session_verify_ = Verification::off();
    } else if (auto ca = !addresses_.empty() ? ca_cert_file_locked() : std::nullopt) {
      session_verify_ = Verification::file(*ca);
    } else {
      session_verify_ = Verification::system();
    }
  }
  MessagebusFactory factory = options.messagebus_factory;
  if (!factory) {
    std::lock_guard lock(messagebus_factory_mutex());
    factory = messagebus_factory_slot();
  }
  messagebus_ = factory ? factory(*this) : nullptr;
  if (!messagebus_) messagebus_ = std::make_unique<UnavailableMessagebus>();
}

ServiceClient::~ServiceClient() { stop(); }

// --- Addresses -------------------------------------------------------------------------------

std::vector<std::string> ServiceClient::addresses() const {
  std::lock_guard lock(state_mutex_);
  return addresses_;
}

int ServiceClient::address_index() const {
  std::lock_guard lock(state_mutex_);
  return address_index_;
}

void ServiceClient::set_address_index(int index) { select_address(index, false); }

void ServiceClient::select_address(int index, bool force_notify) {
  std::string address;
  bool changed = false;
  {
    std::lock_guard lock(state_mutex_);
    if (index < 0 || static_cast<size_t>(index) >= addresses_.size()) index = 0;
    int old = address_index_;
    address_index_ = index;
    update_base_urls_locked();
    if (addresses_.empty()) return;
    address = addresses_[static_cast<size_t>(index)];
    changed = force_notify || old != index;
  }
  logger.debug("Now using service address: %r", address);
  ServiceAddress normalized = normalize_service_address(address);
  std::string path = normalized.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  UrlParts parts = split_base_url(normalized.base_url);
  {
    std::lock_guard lock(state_mutex_);
    if (!path.empty() && path != "/rpc") jsonrpc_path_ = path;
  }
  session_.set_proxy(
      utils::prepare_proxy_environment(parts.host, proxy_url_, kNoProxyAddresses, nullptr));
  if (changed) {
    for (const auto& listener : listeners_copy()) listener->address_changed(*this, address);
  }
}

void ServiceClient::set_addresses(const std::vector<std::string>& addresses) {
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
  {
    std::lock_guard lock(state_mutex_);
    if (list == addresses_) return;
    addresses_ = std::move(list);
    address_index_ = -1;
    update_base_urls_locked();
  }
  select_address(0, true);
}

void ServiceClient::update_base_urls_locked() {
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

std::string ServiceClient::base_url() const {
  std::lock_guard lock(state_mutex_);
  if (addresses_.empty()) throw ValueError("Service address undefined");
  return base_url_;
}

std::string ServiceClient::request_base_url() const {
  std::lock_guard lock(state_mutex_);
  if (addresses_.empty()) throw ValueError("Service address undefined");
  return request_base_url_;
}

std::string ServiceClient::jsonrpc_path() const {
  std::lock_guard lock(state_mutex_);
  return jsonrpc_path_;
}

bool ServiceClient::service_is_mirtclientd() const {
  std::string url;
  try {
    url = base_url();
  } catch (const ValueError&) {
    return false;
  }
  return is_local_address(url) && split_base_url(url).port == kClientAgentPort;
}

// --- Credentials ------------------------------------------------------------------------------

std::optional<std::string> ServiceClient::username() const {
  std::lock_guard lock(state_mutex_);
  return username_;
}

std::optional<std::string> ServiceClient::password() const {
  std::lock_guard lock(state_mutex_);
  return password_;
}

std::optional<std::string> ServiceClient::totp() const {
  std::lock_guard lock(state_mutex_);
  return totp_;
}

void ServiceClient::set_username(std::optional<std::string> username) {
  {
    std::lock_guard lock(state_mutex_);
    username_ = std::move(username);
  }
  update_session_auth();
}

void ServiceClient::set_password(std::optional<std::string> password) {
  if (password && !password->empty()) mirt::logging::secret_filter().add_secrets({*password});
  {
    std::lock_guard lock(state_mutex_);
    password_ = std::move(password);
  }
  update_session_auth();
}

void ServiceClient::set_totp(std::optional<std::string> totp) {
  std::lock_guard lock(state_mutex_);
  totp_ = non_empty(std::move(totp));
}

void ServiceClient::update_session_auth() {
  std::optional<std::string> user, pass;
  {
    std::lock_guard lock(state_mutex_);
    user = username_;
    pass = password_;
  }
  if (!user && !pass) {
    session_.set_basic_auth(std::nullopt, std::nullopt);
  } else {
    session_.set_basic_auth(user.value_or(""), pass.value_or(""));
  }
}

std::optional<std::string> ServiceClient::session_cookie() const {
  auto cookies = session_.cookies();
  if (cookies.empty()) return std::nullopt;
  return cookies.back().first + "=" + cookies.back().second;
}

void ServiceClient::set_session_cookie(const std::optional<std::string>& cookie) {
  session_.clear_cookies();
  if (!cookie || cookie->empty()) return;
  size_t eq = cookie->find('=');
  if (eq == std::string::npos) {
    throw ValueError("Invalid session cookie, <name>=<value> is needed");
  }
  std::string value = cookie->substr(eq + 1);
  if (!value.empty()) mirt::logging::secret_filter().add_secrets({value});
  logger.confidential("Setting session cookie: %s", *cookie);
  session_.set_cookie(cookie->substr(0, eq), value);
}

// --- State learnt at connect -------------------------------------------------------------------

std::string ServiceClient::server_name() const {
  std::lock_guard lock(state_mutex_);
  return server_name_;
}

ServerVersion ServiceClient::server_version() const {
  std::lock_guard lock(state_mutex_);
  return server_version_;
}

std::optional<std::string> ServiceClient::new_host_id() const {
  std::lock_guard lock(state_mutex_);
  return new_host_id_;
}

std::optional<std::string> ServiceClient::new_host_key() const {
  std::lock_guard lock(state_mutex_);
  return new_host_key_;
}

Verification ServiceClient::session_verification() const {
  std::lock_guard lock(state_mutex_);
  return session_verify_;
}

// --- Listeners --------------------------------------------------------------------------------

void ServiceClient::register_connection_listener(
    std::shared_ptr<ServiceConnectionListener> listener) {
  std::lock_guard lock(listener_mutex_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
    listeners_.push_back(std::move(listener));
  }
}

void ServiceClient::unregister_connection_listener(
    const std::shared_ptr<ServiceConnectionListener>& listener) {
  std::lock_guard lock(listener_mutex_);
  std::erase(listeners_, listener);
}

std::vector<std::shared_ptr<ServiceConnectionListener>> ServiceClient::listeners_copy() const {
  std::lock_guard lock(listener_mutex_);
  return listeners_;
}

void ServiceClient::notify(const std::function<void(ServiceConnectionListener&)>& call) {
  for (auto& listener : listeners_copy()) {
    try {
      callbacks_.post(listener.get(), [listener, call] { call(*listener); });
    } catch (const std::exception& err) {
      logger.error_exc("Error running callback on listener: %s", err.what());
    }
  }
}

void ServiceClient::set_connected(bool connected) {
  bool old = connected_.exchange(connected);
  if (!connected) {
    std::lock_guard lock(state_mutex_);
    server_version_ = ServerVersion();
    wire_variant_ = wire_variant(server_version_);
    server_name_.clear();
    messagebus_available_ = false;
  }
  if (old != connected) {
    if (connected) {
      notify([this](ServiceConnectionListener& l) { l.connection_established(*this); });
    } else {
      notify([this](ServiceConnectionListener& l) { l.connection_closed(*this); });
    }
  }
}

// --- Connect and disconnect -------------------------------------------------------------------

Response ServiceClient::handshake(const Headers& headers, const Verification& verify,
                                  const std::vector<int>& allowed) {
  LayerRequest request;
  request.method = "HEAD";
  request.path = jsonrpc_path();
  request.headers = headers;
  request.connect_timeout = connect_timeout_;
  request.read_timeout = connect_timeout_;
  request.verify = verify;
  request.allowed = allowed;
  return send(std::move(request));
}

Response ServiceClient::sso_sign_on(const Verification& verify, const Headers& headers) {
  auto json_request = [&](const std::string& method, const std::string& path,
                          std::optional<std::string> body, const Headers& extra,
                          double read_timeout) {
    LayerRequest request;
    request.method = method;
    request.path = path;
    request.headers = extra;
    request.connect_timeout = connect_timeout_;
    request.read_timeout = read_timeout;
    request.verify = verify;
    request.allowed = std::vector<int>{200};
    request.body = std::move(body);
    return send(std::move(request));
  };
  bool signed_on = false;
  Response response;
  if (session_cookie()) {
    try {
      response =
          json_request("GET", "/auth/authenticated", std::nullopt, headers, connect_timeout_);
      Value answer = Value::parse(response.content);
      signed_on = answer.is_boolean() && answer.get<bool>();
    } catch (const MirtServiceAuthenticationError&) {
      signed_on = false;
    }
  }
  if (signed_on) return response;
  set_session_cookie(std::nullopt);
  response = json_request("GET", "/auth/session_id", std::nullopt, headers, connect_timeout_);
  Value session_id = Value::parse(response.content);
  std::string id = session_id.is_string() ? session_id.get<std::string>() : session_id.dump();
  std::string url = request_base_url() + "/auth/saml/login?session_id=" + url_quote(id) +
                    "&redirect=close_window";
  try {
    open_browser_(url);
  } catch (const std::exception& err) {
    throw MirtServiceAuthenticationError(std::string("SSO failed: failed to open browser: ") +
                                         err.what());
  }
  Headers json_type{{"Content-Type", "application/json"}};
  response =
      json_request("POST", "/auth/wait_authenticated", R"({"wait_time": 60})", json_type, 65.0);
  Value answer = Value::parse(response.content);
  if (answer.is_boolean() && !answer.get<bool>())
    throw MirtServiceAuthenticationError("SSO failed");
  return response;
}

void ServiceClient::read_server_headers(const Response& response) {
  if (auto server = response.headers.get("Server")) {
    auto version = server_version_from_header(*server);
    std::lock_guard lock(state_mutex_);
    server_name_ = *server;
    if (version) {
      server_version_ = *version;
      wire_variant_ = wire_variant(server_version_);
      messagebus_available_ = server_version_ >= kMessagebusVersion;
    }
  }
  if (auto id = response.headers.get("x-mirt-new-host-id")) {
    try {
      std::string host_id = types::forceHostId(*id);
      std::lock_guard lock(state_mutex_);
      new_host_id_ = host_id;
    } catch (const std::exception& err) {
      logger.error_exc("Could not get HostId from header: %s", err.what());
    }
  }
  if (auto key = response.headers.get("x-mirt-new-host-key")) {
    try {
      std::string host_key = types::forceMirtHostKey(*key);
      mirt::logging::secret_filter().add_secrets({host_key});
      std::lock_guard lock(state_mutex_);
      new_host_key_ = host_key;
    } catch (const std::exception& err) {
      logger.error_exc("Could not get MirtHostKey from header: %s", err.what());
    }
  }
}

void ServiceClient::synchronise_clock(const Response& response) {
  std::string date = response.headers.get("date").value_or("");
  try {
    auto unix_ts = response.headers.get("x-date-unix-timestamp");
    logger.debug("uxts_hdr: %r, date_hdr: %r",
                 unix_ts ? logging::LogArg(*unix_ts) : logging::LogArg(nullptr),
                 response.headers.get("date") ? logging::LogArg(date) : logging::LogArg(nullptr));
    std::optional<std::time_t> server_time;
    if (unix_ts) {
      server_time = static_cast<std::time_t>(types::forceInt(*unix_ts));
    } else if (!date.empty()) {
      size_t blank = date.rfind(' ');
      if (blank != std::string::npos && date.substr(blank + 1) == "UTC") {
        server_time = parse_http_time(date.substr(0, blank));
        if (!server_time) throw ValueError("time data '" + date + "' does not match format");
      }
    }
    if (!server_time) {
      logger.debug("Not parsing non UTC date header: %s", date);
      return;
    }
    auto local = std::chrono::system_clock::now();
    double local_seconds = std::chrono::duration<double>(local.time_since_epoch()).count();
    double diff = static_cast<double>(*server_time) - local_seconds;
    std::time_t local_t = std::chrono::system_clock::to_time_t(local);
    logger.debug("server_dt: %r, local_dt: %r, diff: %r", format_utc(*server_time),
                 format_utc(local_t), diff);
    if (std::fabs(diff) > max_time_diff_) {
      logger.warning(
          "Local time %r differs from server time (max diff: %0.3f), setting system time to %r",
          format_utc(local_t), max_time_diff_, format_utc(*server_time));
      set_system_time_(std::chrono::system_clock::from_time_t(*server_time));
    }
  } catch (const std::exception& err) {
    logger.log_exc(mirt::logging::WARNING, "Failed to process date header %r: %r", date,
                   err.what());
  }
}

void ServiceClient::connect(bool connect_messagebus) {
  if (addresses().empty()) throw MirtServiceConnectionError("Service address undefined");
  std::unique_lock connect_lock(connect_mutex_, std::try_to_lock);
  if (!connect_lock.owns_lock()) return;
  end_session(/*restart_messagebus=*/true);
  notify([this](ServiceConnectionListener& l) { l.connection_open(*this); });

  Headers headers;
  if (auto otp = totp()) headers.set("x-mirt-mfa-otp", *otp);

  size_t count = addresses().size();
  Response response;
  Verification verify;
  bool agent = false;
  for (size_t i = 0; i < count; ++i) {
    select_address(static_cast<int>(i), false);
    agent = service_is_mirtclientd();
    logger.info("Connecting to service %r (mirtclientd: %r)", base_url(), agent);
    auto ca_file = ca_cert_file();
    bool ca_exists = ca_file && std::filesystem::exists(*ca_file);
    Verification session_verify;
    if (ssl::has_flag(verify_, Flag::ACCEPT_ALL) || agent) {
      session_verify = Verification::off();
    } else if (ca_file) {
      session_verify = Verification::file(*ca_file);
    } else {
      session_verify = Verification::system();
    }
    {
      std::lock_guard lock(state_mutex_);
      session_verify_ = session_verify;
    }
    verify = session_verify;
    logger.debug("ca_cert_file: '%s', exists: %r, verify_flags: %r, session.verify: %r, verify: %r",
                 ca_file.value_or("None"), ca_exists, ssl::flags_repr(verify_),
                 session_verify.str(), verify.str());
    if (ssl::has_flag(verify_, Flag::MIRT_CA)) {
      auto state = get_mirt_ca_certs_state();
      if (state == ssl::MirtCaState::UNAVAILABLE) {
        logger.info(
            "Service verification enabled, but '%s' does not contain CA certs, skipping "
            "verification",
            ca_file.value_or("None"));
        verify = Verification::off();
      } else if (state == ssl::MirtCaState::EXPIRED &&
                 ssl::has_flag(verify_, Flag::REPLACE_EXPIRED_CA)) {
        logger.info(
            "Service verification enabled, but a certificate from CA cert file '%s' is expired, "
            "skipping verification",
            ca_file.value_or("None"));
        verify = Verification::off();
      }
    }
    if (verify.enabled()) {
      if (ca_exists) {
        if (ssl::has_flag(verify_, Flag::KAZ_MIRT_CA)) {
          handle_kaz_mirt_ca_in_cert_file("add");
        } else if (ssl::has_flag(verify_, Flag::MIRT_CA)) {
          handle_kaz_mirt_ca_in_cert_file("remove");
        }
      } else {
        verify = Verification::system();
      }
    }
    std::vector<int> allowed = {200, 405};
    if (agent) {
      if (sso_) throw std::runtime_error("SSO not supported for mirtclientd");
      logger.notice(
          "Connecting to local mirtclientd, skipping verification and allowing error 500");
      allowed.push_back(500);
      verify = Verification::off();
    }
    try {
      response = sso_ ? sso_sign_on(verify, headers) : handshake(headers, verify, allowed);
      break;
    } catch (const MirtServiceError&) {
      if (i + 1 == count) {
        auto error = std::current_exception();
        notify([this, error](ServiceConnectionListener& l) { l.connection_failed(*this, error); });
        throw;
      }
    }
  }

  if (auto cookies = session_.cookies(); cookies.size() > 1) {
    std::string last = cookies.back().first + "=" + cookies.back().second;
    logger.debug("Multiple cookies stored, using the last one: %s", last);
    set_session_cookie(last);
  }
  read_server_headers(response);
  logger.debug("max_time_diff: %r", max_time_diff_);
  if (max_time_diff_ > 0 && !agent) synchronise_clock(response);

  if (ssl::has_flag(verify_, Flag::MIRT_CA) && !agent) {
    try {
      fetch_ca_certs(!verify.enabled());
    } catch (const std::exception& err) {
      logger.error_exc("Failed to fetch CA certs: %s", err.what());
      throw MirtServiceVerificationError(std::string("Failed to fetch CA certs: ") + err.what());
    }
  }

  {
    std::lock_guard lock(state_mutex_);
    interface_.reset();
  }
  if (jsonrpc_create_methods_) {
    try {
      fetch_interface();
    } catch (const std::exception& err) {
      logger.error_exc("Failed to get interface description: %s", err.what());
    }
    create_jsonrpc_methods();
  }
  // Set before the lock is released, so that callers waiting in assert_connected find the
  // client connected instead of starting another connect.
  set_connected(true);
  connect_lock.unlock();
  if (connect_messagebus) this->connect_messagebus();
}

void ServiceClient::assert_connected() {
  while (true) {
    {
      std::lock_guard lock(connect_mutex_);
      if (connected_.load()) return;
    }
    connect();
    if (connected_.load()) return;
    // Another thread's connect held the lock: wait for it above.
    std::this_thread::yield();
  }
}

void ServiceClient::disconnect() noexcept { end_session(/*restart_messagebus=*/false); }

void ServiceClient::end_session(bool restart_messagebus) noexcept {
  try {
    // A connect keeps a wanted messagebus wanted: it comes back by itself with the new session
    // (or once the service is back), not only when someone connects it again.
    if (restart_messagebus) {
      messagebus_->restart();
    } else {
      messagebus_->disconnect();
    }
  } catch (...) {
  }
  if (connected_.load()) {
    try {
      if (server_version() >= kSessionApiVersion) {
        LayerRequest request;
        request.method = "POST";
        request.path = "/session/logout";
        request.connect_timeout = 3.0;
        request.read_timeout = 3.0;
        send(std::move(request));
      } else {
        JsonRpcOptions options;
        options.connect_timeout = 3.0;
        options.read_timeout = 3.0;
        options.assert_connected = false;
        call_remote("backend_exit", Value::array(), options);
      }
    } catch (...) {
    }
  }
  try {
    session_.close_connections();
  } catch (...) {
  }
  try {
    set_connected(false);
  } catch (...) {
  }
}

void ServiceClient::stop() noexcept {
  disconnect();
  try {
    messagebus_->stop(7.0);
  } catch (...) {
  }
  callbacks_.stop();
}

ServiceClient::ConnectionScope ServiceClient::connection(bool connect_messagebus) {
  connect(connect_messagebus);
  return ConnectionScope(*this);
}

// --- Request layer ----------------------------------------------------------------------------

Response ServiceClient::send(LayerRequest layer) {
  HttpRequest request;
  {
    std::lock_guard lock(state_mutex_);
    if (unavailable_error_ && unavailable_until_ >= monotonic()) {
      std::rethrow_exception(unavailable_error_);
    }
    unavailable_error_ = nullptr;
    if (addresses_.empty()) throw ValueError("Service address undefined");
    request.url = request_base_url_;
    request.verify = layer.verify ? std::move(*layer.verify) : session_verify_;
  }
  if (!layer.path.starts_with('/')) request.url += '/';
  request.url += layer.path;
  request.method = std::move(layer.method);
  request.headers = std::move(layer.headers);
  if (layer.body) {
    request.body = std::move(*layer.body);
    request.has_body = true;
  }
  request.body_source = layer.body_source;
  request.connect_timeout = layer.connect_timeout.value_or(connect_timeout_) + layer.write_timeout;
  request.read_timeout = layer.read_timeout.value_or(read_timeout_);
  request.on_data = std::move(layer.on_data);

  static thread_local std::mt19937 random{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    Response response;
    try {
      response = session_.perform(request);
    } catch (const TransportError& err) {
      if (attempt < 3 && is_retryable_tls_failure(err.failure())) {
        double wait = std::uniform_int_distribution<int>(500, 3000)(random) / 1000.0;
        logger.warning("%s, retrying in %0.3f seconds", err.what(), wait);
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        if (request.body_source != nullptr) request.body_source->rewind();
        continue;
      }
      std::rethrow_exception(map_transport_failure(err.failure()));
    }
    int status = response.status_code;
    if (status >= 400 && status <= 599 && !layer.allow_all) {
      const auto& allowed = layer.allowed ? *layer.allowed : kDefaultAllowed;
      if (std::find(allowed.begin(), allowed.end(), status) == allowed.end()) {
        auto error = map_http_error(response, request.url, monotonic());
        if (status == 503) {
          std::lock_guard lock(state_mutex_);
          unavailable_error_ = error;
          try {
            std::rethrow_exception(error);
          } catch (const MirtServiceUnavailableError& unavailable) {
            unavailable_until_ = unavailable.until().value_or(0.0);
          }
        }
        std::rethrow_exception(error);
      }
    }
    return response;
  }
}

Response ServiceClient::request(std::string_view method, std::string_view path,
                                RequestOptions options) {
  if (options.assert_connected) assert_connected();
  LayerRequest layer;
  layer.method = std::string(method);
  layer.path = std::string(path);
  layer.headers = std::move(options.headers);
  layer.connect_timeout = options.connect_timeout;
  layer.read_timeout = options.read_timeout;
  layer.body = std::move(options.data);
  layer.allowed = std::move(options.allow_status_codes);
  layer.allow_all = options.allow_all_status_codes;
  layer.on_data = std::move(options.on_data);
  return send(std::move(layer));
}

Response ServiceClient::get(std::string_view path, RequestOptions options) {
  options.data.reset();
  return request("GET", path, std::move(options));
}

Response ServiceClient::post(std::string_view path, std::optional<std::string> data,
                             RequestOptions options) {
  options.data = std::move(data);
  return request("POST", path, std::move(options));
}

void ServiceClient::delete_(std::string_view path) {
  logger.info("Deleting '%s'", path);
  RequestOptions options;
  options.allow_status_codes = std::vector<int>{204};
  request("DELETE", path, std::move(options));
}

// --- JSON-RPC ---------------------------------------------------------------------------------

std::shared_ptr<const ServiceClient::InterfaceState> ServiceClient::interface_state() const {
  std::lock_guard lock(state_mutex_);
  return interface_;
}

objects::Item ServiceClient::jsonrpc(std::string_view method, const objects::Item& params,
                                     const JsonRpcOptions& options) {
  Value positional = Value::array();
  if (params.is_map()) {
    if (!params.map().empty()) {
      auto state = interface_state();
      static const JsonRpcInterface kEmpty;
      positional = (state ? state->interface : kEmpty)
                       .named_to_positional(method, objects::serialize(params));
    }
  } else if (params.is_value() && params.value().is_object()) {
    if (!params.value().empty()) {
      auto state = interface_state();
      static const JsonRpcInterface kEmpty;
      positional = (state ? state->interface : kEmpty).named_to_positional(method, params.value());
    }
  } else if (!(params.is_value() && params.value().is_null())) {
    positional = objects::serialize(params);
    if (!positional.is_array()) positional = Value::array({positional});
  }
  return call_remote(method, std::move(positional), options);
}

objects::Item ServiceClient::call_remote(std::string_view method, Value params,
                                         const JsonRpcOptions& options) {
  RpcObserver* observer = rpc_observer_.load();
  if (observer == nullptr) return call_remote_unobserved(method, std::move(params), options);
  const auto start = std::chrono::steady_clock::now();
  auto finished = [&](RpcObserver::Outcome outcome) {
    observer->rpc_finished(method, outcome, std::chrono::steady_clock::now() - start);
  };
  try {
    objects::Item result = call_remote_unobserved(method, std::move(params), options);
    finished(RpcObserver::Outcome::kOk);
    return result;
  } catch (const MirtRpcError&) {
    finished(RpcObserver::Outcome::kError);
    throw;
  } catch (...) {
    finished(RpcObserver::Outcome::kFailed);
    throw;
  }
}

objects::Item ServiceClient::call_remote_unobserved(std::string_view method, Value params,
                                                    const JsonRpcOptions& options) {
  std::string id = utils::new_uuid4();
  Value body = make_request(id, method, std::move(params));
  if (logger.is_enabled_for(mirt::logging::TRACE)) logger.trace("RPC: %s", body.dump());
  WireVariant variant = wire_variant_.load();
  if (variant == WireVariant::kLz4Msgpack) logger.trace("Compressing data with lz4");
  if (variant == WireVariant::kGzipJson) logger.trace("Compressing data with gzip");
  EncodedRequest encoded = encode_request(body, variant);

  double read_timeout = options.read_timeout && *options.read_timeout > 0 ? *options.read_timeout
                                                                          : get_rpc_timeout(method);
  bool info = logger.is_enabled_for(mirt::logging::INFO);
  if (info) {
    std::string url;
    try {
      url = base_url();
    } catch (const ValueError&) {
    }
    logger.info(
        "JSON-RPC request to %s: id=%r, method=%s, Content-Type=%s, Content-Encoding=%s, "
        "timeout=%r",
        url, id, method, encoded.headers.get("Content-Type").value_or(""),
        encoded.headers.get("Content-Encoding").value_or(""), read_timeout);
  }
  RequestOptions request_options;
  request_options.headers = std::move(encoded.headers);
  request_options.connect_timeout = options.connect_timeout;
  request_options.read_timeout = read_timeout;
  request_options.data = std::move(encoded.body);
  request_options.allow_status_codes = std::vector<int>{200, 500};
  request_options.allow_all_status_codes = !options.return_result_only;
  request_options.assert_connected = options.assert_connected;
  double start = info ? monotonic() : 0.0;
  Response response = request("POST", jsonrpc_path(), std::move(request_options));
  if (info) {
    logger.info(
        "Got response status=%s, id=%r, method=%s, Content-Type=%s, Content-Encoding=%s, "
        "duration=%0.3fs",
        response.status_code, id, method, response.headers.get("Content-Type").value_or(""),
        response.headers.get("Content-Encoding").value_or(""), monotonic() - start);
  }
  if (logger.is_enabled_for(mirt::logging::TRACE)) {
    const std::string* encoding = response.headers.find("Content-Encoding");
    if (encoding != nullptr && encoding->find("lz4") != std::string::npos) {
      logger.trace("Decompressing data with lz4");
    }
  }
  Value result;
  try {
    result = decode_response(response.status_code, response.reason, response.headers,
                             response.content, options.return_result_only);
  } catch (const MirtRpcError& err) {
    if (err.response() != nullptr) logger.debug("JSONRPC-response contains error");
    throw;
  }
  if (!options.return_result_only) return objects::Item(std::move(result));
  bool create =
      options.create_objects.value_or(creates_objects_by_default(method, jsonrpc_create_objects_));
  if (create) return objects::deserialize(std::move(result));
  return objects::Item(std::move(result));
}

void ServiceClient::fetch_interface() {
  JsonRpcOptions options;
  options.assert_connected = false;
  options.create_objects = false;
  objects::Item result = call_remote("backend_getInterface", Value::array(), options);
  auto state = std::make_shared<InterfaceState>();
  state->interface = JsonRpcInterface::from_result(result.is_value() ? result.value() : Value());
  std::lock_guard lock(state_mutex_);
  interface_ = std::move(state);
}

void ServiceClient::create_jsonrpc_methods() {
  auto current = interface_state();
  auto state = std::make_shared<InterfaceState>();
  if (current) state->interface = current->interface;
  bool get_interface = false, exit = false;
  for (const auto& method : state->interface.methods()) {
    if (method.name == "backend_getInterface") {
      get_interface = true;
      continue;
    }
    if (method.name == "backend_exit") {
      exit = true;
      continue;
    }
    logger.debug("Creating instance method: %s", method.name);
    state->operations.push_back(method.name);
  }
  if (get_interface) state->operations.push_back("backend_getInterface");
  if (exit) state->operations.push_back("backend_exit");
  std::lock_guard lock(state_mutex_);
  interface_ = std::move(state);
}

bool ServiceClient::has_operation(std::string_view method) const {
  auto state = interface_state();
  return state && std::find(state->operations.begin(), state->operations.end(), method) !=
                      state->operations.end();
}

std::vector<std::string> ServiceClient::operation_names() const {
  auto state = interface_state();
  return state ? state->operations : std::vector<std::string>{};
}

Value ServiceClient::jsonrpc_interface() const {
  auto state = interface_state();
  return state ? state->interface.descriptions() : Value::array();
}

Value ServiceClient::get_jsonrpc_method(std::string_view method) const {
  auto state = interface_state();
  const MethodDescription* description = state ? state->interface.find(method) : nullptr;
  if (description == nullptr) {
    throw ValueError("Method '" + std::string(method) + "' not found in JSON-RPC interface");
  }
  return description->description;
}

objects::Item ServiceClient::call(std::string_view method, const Value& args, const Value& kwargs) {
  auto state = interface_state();
  const MethodDescription* description = state ? state->interface.find(method) : nullptr;
  if (description == nullptr || std::find(state->operations.begin(), state->operations.end(),
                                          method) == state->operations.end()) {
    throw ValueError("Method '" + std::string(method) + "' not found in JSON-RPC interface");
  }
  Value params = bind_arguments(*description, args, kwargs);
  if (method == "backend_getInterface") return objects::Item(jsonrpc_interface());
  if (method == "backend_exit") {
    disconnect();
    return objects::Item();
  }
  return call_remote(method, std::move(params), {});
}

// --- CA certificates --------------------------------------------------------------------------

std::string ServiceClient::get_ca_cert_file_path(std::string_view address) {
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> cache;  // guarded by mutex
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(address); it != cache.end()) return it->second;
  }
  UrlParts parts = split_base_url(normalize_service_address(address).base_url);
  if (parts.host.empty()) throw ValueError("Invalid service address: " + std::string(address));
  std::string host = is_local_address(address) ? "localhost" : parts.host;
  std::string dir = host + "_" + std::to_string(parts.port);
  std::replace(dir.begin(), dir.end(), ':', '.');
  std::string path = (std::filesystem::path(home_directory()) / ".config" / "mirt" / "services" /
                      dir / "ca-certs.pem")
                         .string();
  std::lock_guard lock(mutex);
  cache.emplace(std::string(address), path);
  return path;
}

std::optional<std::string> ServiceClient::ca_cert_file_locked() const {
  if (explicit_ca_cert_file_) return explicit_ca_cert_file_;
  if (!ssl::has_flag(verify_, Flag::MIRT_CA) || addresses_.empty()) return std::nullopt;
  return get_ca_cert_file_path(base_url_);
}

std::optional<std::string> ServiceClient::ca_cert_file() const {
  std::lock_guard lock(state_mutex_);
  return ca_cert_file_locked();
}

std::vector<ssl::Certificate> ServiceClient::read_ca_cert_file(bool with_lock) {
  auto file = ca_cert_file();
  if (!file) throw MirtServiceError("No CA cert file defined");
  std::unique_lock lock(ca_mutex_, std::defer_lock);
  if (with_lock) lock.lock();
  return ssl::read_ca_cert_file(*file);
}

void ServiceClient::write_ca_cert_file(const std::vector<ssl::Certificate>& certs, bool force,
                                       bool with_lock) {
  auto file = ca_cert_file();
  if (!force && file && is_server_ca_file(*file)) {
    logger.info("Not writing to mirtconfd CA file");
    return;
  }
  if (!file) throw MirtServiceError("No CA cert file defined");
  std::unique_lock lock(ca_mutex_, std::defer_lock);
  if (with_lock) lock.lock();
  ssl::write_ca_cert_file(*file, certs);
  logger.info("CA cert file '%s' successfully updated (%d certificates total)", *file,
              certs.size());
}

void ServiceClient::fetch_ca_certs(bool skip_verify, bool force_write_ca_cert_file) {
  Verification verify = skip_verify ? Verification::off() : session_verification();
  logger.info("Fetching mirt CA from service (verify=%s)", verify.str());
  std::string name = server_version() >= kCaCertsVersion ? "ca-certs.pem" : "mirt-ca-cert.pem";
  HttpRequest request;
  request.method = "GET";
  request.url = request_base_url() + "/ssl/" + name;
  request.connect_timeout = connect_timeout_;
  request.read_timeout = 5.0;
  request.verify = verify;
  Response response;
  try {
    response = session_.perform(request);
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
  write_ca_cert_file(certs, force_write_ca_cert_file);
}

void ServiceClient::handle_kaz_mirt_ca_in_cert_file(std::string_view action) {
  std::lock_guard lock(ca_mutex_);
  auto file = ca_cert_file();
  if (!file) throw MirtServiceError("No CA cert file defined");
  std::vector<ssl::Certificate> kept;
  bool found = false;
  for (auto& cert : get_mirt_ca_certs(false)) {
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
          *file, kept.size());
      return;
    }
    logger.info("Removing kaz mirt CA from cert file '%s' (%d certificates total)", *file,
                kept.size());
  } else if (action == "add") {
    kept.push_back(ssl::builtin_ca_cert());
    if (found) {
      logger.info("Updating kaz mirt CA in cert file '%s' (%d certificates total)", *file,
                  kept.size());
    } else {
      logger.info("Adding kaz mirt CA to cert file '%s' (%d certificates total)", *file,
                  kept.size());
    }
  } else {
    throw ValueError("Invalid action " + std::string(action));
  }
  write_ca_cert_file(kept, false, false);
}

std::vector<ssl::Certificate> ServiceClient::get_mirt_ca_certs(bool with_lock) {
  auto file = ca_cert_file();
  std::error_code ec;
  if (!file || !std::filesystem::exists(*file, ec) || std::filesystem::file_size(*file, ec) == 0) {
    return {};
  }
  try {
    return read_ca_cert_file(with_lock);
  } catch (const std::exception& err) {
    logger.log_exc(mirt::logging::WARNING, "%s", err.what());
    return {};
  }
}

ssl::MirtCaState ServiceClient::get_mirt_ca_certs_state() {
  return ssl::ca_certs_state(get_mirt_ca_certs(), std::time(nullptr));
}

// --- Messagebus -------------------------------------------------------------------------------

bool ServiceClient::messagebus_available() {
  assert_connected();
  return messagebus_available_.load();
}

MessagebusConnection& ServiceClient::connect_messagebus() {
  if (!messagebus_available()) {
    throw std::runtime_error("Messagebus not available (connected to: " + server_name() + ")");
  }
  std::lock_guard lock(messagebus_connect_mutex_);
  if (!messagebus_->connected()) messagebus_->connect();
  return *messagebus_;
}

void ServiceClient::disconnect_messagebus() { messagebus_->disconnect(); }

}  // namespace mirt::client
