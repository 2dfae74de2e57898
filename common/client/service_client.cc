/*
 * Manages a client's session with a service: it picks an address, performs the handshake, keeps
 * the connected state and routes plain requests, JSON-RPC calls, CA handling and the messagebus to
 * the members that do the work. connect() ends the old session, tries the addresses in order and
 * completes the setup before it marks the client connected. Requests that ask for it go through
 * assert_connected() first, which connects on demand or waits for a connect in another thread.
 * connect_mutex_ is held for the whole handshake, so code that runs inside it must not assert the
 * connection again.
 */
#include "common/client/service_client.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/client/address.h"
#include "common/exceptions/value_error.h"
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

// Makes an empty string equal to an absent one, so the rest of the class only has to test whether
// a value is set.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> normalize_proxy_url(const std::optional<std::string>& url) {
  if (!url || url->empty() || *url == "none") return std::nullopt;
  return url;
}

}  // namespace

// --- Construction ----------------------------------------------------------------------------

ServiceClient::ServiceClient(ServiceClientOptions options)
    : sso_(options.sso),
      client_cert_file_(non_empty(options.client_cert_file)),
      client_key_file_(non_empty(options.client_key_file)),
      client_key_password_(non_empty(options.client_key_password)),
      verify_(ssl::normalize_verification_flags(options.verify)),
      session_lifetime_(std::max(1L, options.session_lifetime)),
      proxy_url_(normalize_proxy_url(options.proxy_url)),
      user_agent_(options.user_agent && !options.user_agent->empty()
                      ? *options.user_agent
                      : std::string("mirt-service-client/") + kCommonLibraryVersion),
      connect_timeout_(std::max(0.0, options.connect_timeout)),
      max_time_diff_(options.max_time_diff),
      jsonrpc_create_methods_(options.jsonrpc_create_methods),
      set_system_time_(options.set_system_time ? options.set_system_time
                                               : system::set_system_datetime),
      open_browser_(options.open_browser ? options.open_browser : default_open_browser),
      session_(proxy_url_),
      requests_(session_, connect_timeout_, /*read_timeout=*/60.0),
      jsonrpc_({.post =
                    [this](RequestOptions request_options) {
                      // JSON-RPC posts go through request(), so they connect on demand unless
                      // their options switch that off.
                      return request("POST", session_.jsonrpc_path(), std::move(request_options));
                    },
                .url = [this] { return session_.current_base_url().value_or(""); },
                .wire_variant = [this] { return server_.wire_variant(); }},
               options.jsonrpc_create_objects),
      ca_(session_, non_empty(options.ca_cert_file), verify_) {
  ssl::builtin_ca_cert();  // a broken build setting shows at once
  set_username(options.username);
  set_password(options.password);
  set_totp(options.totp);
  // Registered before the key is loaded below, so that a message logged from there on cannot show
  // the password.
  if (client_key_password_) mirt::logging::secret_filter().add_secrets({*client_key_password_});
  if (client_cert_file_) {
    logger.info("Using client certificate file '%s' and key file '%s'", *client_cert_file_,
                client_key_file_.value_or(*client_cert_file_));
    logger.debug("Trying to load private key");
    // The loaded key is not kept; the call is there so that a key that cannot be loaded shows up
    // at construction and not at the first handshake. Without a key file the certificate file has
    // to contain the key too.
    ssl::load_key(client_key_file_.value_or(*client_cert_file_), client_key_password_);
    session_.http().set_client_certificate(client_cert_file_, client_key_file_,
                                           client_key_password_);
  }
  session_.http().set_default_headers(
      {{"User-Agent", user_agent_},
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
  if (ssl::has_flag(verify_, Flag::ACCEPT_ALL)) {
    // The CA file is looked up only once an address is selected. This choice covers requests made
    // before the first connect(), which works out the verification again for each address it
    // tries.
    session_.set_verification(Verification::off());
  } else if (auto ca = session_.current_base_url() ? ca_.file() : std::nullopt) {
    session_.set_verification(Verification::file(*ca));
  } else {
    session_.set_verification(Verification::system());
  }
  // Made last because it receives this client, whose addresses, headers and verification are set
  // by now.
  messagebus_ = make_messagebus(*this, std::move(options.messagebus_factory));
}

ServiceClient::~ServiceClient() { stop(); }

// --- Addresses and settings ------------------------------------------------------------------

std::vector<std::string> ServiceClient::addresses() const { return session_.addresses(); }
int ServiceClient::address_index() const { return session_.address_index(); }
void ServiceClient::set_address_index(int index) { select_address(index, false); }

void ServiceClient::select_address(int index, bool force_notify) {
  if (auto address = session_.select_address(index, force_notify)) {
    // The loop walks a copy, so a listener that registers or unregisters during its callback does
    // not disturb it.
    for (const auto& listener : listeners_.copy()) listener->address_changed(*this, *address);
  }
}

void ServiceClient::set_addresses(const std::vector<std::string>& addresses) {
  // The notification is forced because index 0 may have been selected before while the address
  // behind it is a different one now.
  if (session_.set_addresses(addresses)) select_address(0, true);
}

std::string ServiceClient::base_url() const { return session_.base_url(); }
std::string ServiceClient::jsonrpc_path() const { return session_.jsonrpc_path(); }

bool ServiceClient::service_is_mirtclientd() const {
  auto url = session_.current_base_url();
  // Both conditions must hold: a remote host on the agent's port, or another port on this machine,
  // is treated as an ordinary service. The answer decides whether connect() verifies the peer,
  // accepts a 500, sets the clock and fetches CA certificates.
  return url && is_local_address(*url) && split_base_url(*url).port == kClientAgentPort;
}

std::optional<std::string> ServiceClient::ca_cert_file() const { return ca_.file(); }
std::optional<std::string> ServiceClient::username() const { return session_.username(); }
std::optional<std::string> ServiceClient::password() const { return session_.password(); }
std::optional<std::string> ServiceClient::totp() const { return session_.totp(); }
void ServiceClient::set_username(std::optional<std::string> username) {
  session_.set_username(std::move(username));
}
void ServiceClient::set_password(std::optional<std::string> password) {
  session_.set_password(std::move(password));
}
void ServiceClient::set_totp(std::optional<std::string> totp) {
  session_.set_totp(std::move(totp));
}
std::optional<std::string> ServiceClient::session_cookie() const {
  return session_.session_cookie();
}
void ServiceClient::set_session_cookie(const std::optional<std::string>& cookie) {
  session_.set_session_cookie(cookie);
}

std::string ServiceClient::server_name() const { return server_.name(); }
ServerVersion ServiceClient::server_version() const { return server_.version(); }
std::optional<std::string> ServiceClient::new_host_id() const { return server_.new_host_id(); }
std::optional<std::string> ServiceClient::new_host_key() const { return server_.new_host_key(); }
Verification ServiceClient::session_verification() const { return session_.verification(); }

// --- Listeners --------------------------------------------------------------------------------

void ServiceClient::register_connection_listener(
    std::shared_ptr<ServiceConnectionListener> listener) {
  listeners_.add(std::move(listener));
}

void ServiceClient::unregister_connection_listener(
    const std::shared_ptr<ServiceConnectionListener>& listener) {
  listeners_.remove(listener);
}

void ServiceClient::set_connected(bool connected) {
  // The exchange yields the old state in one atomic step, so of two threads that report the same
  // change only one notifies the listeners. The server data is reset on each call with false, even
  // when the client was not connected.
  bool old = connected_.exchange(connected);
  if (!connected) server_.reset();
  if (old != connected) {
    if (connected) {
      listeners_.notify([this](ServiceConnectionListener& l) { l.connection_established(*this); });
    } else {
      listeners_.notify([this](ServiceConnectionListener& l) { l.connection_closed(*this); });
    }
  }
}

// --- Connect and disconnect -------------------------------------------------------------------

Verification ServiceClient::connect_verification(bool agent) {
  // Works out two verifications. The session's one is stored for later requests, while the
  // returned one serves the handshake and may be weaker, because the CA certificates may have to
  // be fetched first. Example: with MIRT_CA set and a CA file that holds no certificates, the
  // session keeps the file, the handshake runs with verification off, and complete_connect() then
  // fetches the certificates.
  auto ca_file = ca_.file();
  bool ca_exists = ca_file && std::filesystem::exists(*ca_file);
  Verification session_verify;
  if (ssl::has_flag(verify_, Flag::ACCEPT_ALL) || agent) {
    session_verify = Verification::off();
  } else if (ca_file) {
    session_verify = Verification::file(*ca_file);
  } else {
    session_verify = Verification::system();
  }
  session_.set_verification(session_verify);
  Verification verify = session_verify;
  logger.debug("ca_cert_file: '%s', exists: %r, verify_flags: %r, session.verify: %r, verify: %r",
               ca_file.value_or("None"), ca_exists, ssl::flags_repr(verify_), session_verify.str(),
               verify.str());
  if (ssl::has_flag(verify_, Flag::MIRT_CA)) {
    auto state = ca_.state();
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
      // KAZ_MIRT_CA wins over MIRT_CA: the built-in CA is added to the file when the first flag is
      // set, and taken out when only the second is.
      if (ssl::has_flag(verify_, Flag::KAZ_MIRT_CA)) {
        ca_.handle_builtin_ca("add");
      } else if (ssl::has_flag(verify_, Flag::MIRT_CA)) {
        ca_.handle_builtin_ca("remove");
      }
    } else {
      // A CA file that does not exist cannot be verified against, so the handshake uses the
      // system's certificates while the session keeps pointing to the file.
      verify = Verification::system();
    }
  }
  return verify;
}

void ServiceClient::connect(bool connect_messagebus) {
  if (addresses().empty()) throw MirtServiceConnectionError("Service address undefined");
  // A second caller does not wait here: it returns at once, possibly before the client is
  // connected. Code that needs a finished connection has to use assert_connected(), which waits
  // for the lock.
  std::unique_lock<mirt::Mutex> connect_lock(connect_mutex_, std::try_to_lock);
  if (!connect_lock.owns_lock()) return;
  end_session(/*restart_messagebus=*/true);
  listeners_.notify([this](ServiceConnectionListener& l) { l.connection_open(*this); });

  Headers headers;
  if (auto otp = totp()) headers.set("x-mirt-mfa-otp", *otp);

  size_t count = addresses().size();
  Response response;
  Verification verify;
  bool agent = false;
  // With three addresses, a service error on the first or second only moves on to the next one; on
  // the third, listeners get connection_failed and the error is thrown. Exceptions that are not
  // service errors, such as the one for SSO with the agent, end the loop immediately.
  for (size_t i = 0; i < count; ++i) {
    select_address(static_cast<int>(i), false);
    agent = service_is_mirtclientd();
    logger.info("Connecting to service %r (mirtclientd: %r)", base_url(), agent);
    verify = connect_verification(agent);
    // The handshake is a HEAD on the JSON-RPC path, and a 405 refuses only the method: the answer
    // still carries the headers that complete_connect() reads.
    std::vector<int> allowed = {200, 405};
    if (agent) {
      if (sso_) throw std::runtime_error("SSO not supported for mirtclientd");
      logger.notice(
          "Connecting to local mirtclientd, skipping verification and allowing error 500");
      allowed.push_back(500);
      verify = Verification::off();
    }
    try {
      response =
          sso_ ? sso_sign_on(requests_, session_, verify, headers, connect_timeout_, open_browser_)
               : head_handshake(requests_, session_.jsonrpc_path(), headers, verify, allowed,
                                connect_timeout_);
      break;
    } catch (const MirtServiceError&) {
      if (i + 1 == count) {
        auto error = std::current_exception();
        listeners_.notify(
            [this, error](ServiceConnectionListener& l) { l.connection_failed(*this, error); });
        throw;
      }
    }
  }
  // Runs with connect_mutex_ held and connected_ still false. A request in here that asserted the
  // connection would wait for the lock this very thread holds.
  complete_connect(response, verify, agent);
  // Set before the lock is released, so that callers waiting in assert_connected find the
  // client connected instead of starting another connect.
  set_connected(true);
  // Has to be released before the messagebus step, because messagebus_available() calls
  // assert_connected(), which takes the same mutex.
  connect_lock.unlock();
  if (connect_messagebus) this->connect_messagebus();
}

void ServiceClient::complete_connect(const Response& response, const Verification& verify,
                                     bool agent) {
  // With cookies a=1 and b=2 stored, the session cookie becomes "b=2". A single cookie is left as
  // it is.
  if (auto cookies = session_.http().cookies(); cookies.size() > 1) {
    std::string last = cookies.back().first + "=" + cookies.back().second;
    logger.debug("Multiple cookies stored, using the last one: %s", last);
    set_session_cookie(last);
  }
  // Must come before the CA fetch below, which passes on the server version read here.
  server_.read_headers(response.headers);
  logger.debug("max_time_diff: %r", max_time_diff_);
  // A limit of zero or less turns the clock adjustment off, and the local agent's time is not used
  // for it.
  if (max_time_diff_ > 0 && !agent) {
    synchronise_clock(response.headers, max_time_diff_, set_system_time_);
  }

  if (ssl::has_flag(verify_, Flag::MIRT_CA) && !agent) {
    try {
      // If the handshake ran unverified, this fetch does too, since the session's CA file may be
      // the very thing that is still missing or expired.
      fetch_ca_certs(!verify.enabled());
    } catch (const std::exception& err) {
      logger.error_exc("Failed to fetch CA certs: %s", err.what());
      // A failed CA fetch fails the whole connect, and connected_ stays false. A failed interface
      // fetch further down is only logged, and the client still becomes connected.
      throw MirtServiceVerificationError(std::string("Failed to fetch CA certs: ") + err.what());
    }
  }

  // Cleared first, so that after a failed fetch, or with method creation off, no descriptions from
  // the previous server remain.
  jsonrpc_.clear_interface();
  if (jsonrpc_create_methods_) {
    try {
      jsonrpc_.fetch_interface();
    } catch (const std::exception& err) {
      logger.error_exc("Failed to get interface description: %s", err.what());
    }
    jsonrpc_.create_methods();
  }
}

void ServiceClient::assert_connected() {
  // While thread A connects, thread B blocks on the mutex. If A succeeds, B finds connected_ set
  // and returns; if A fails, B calls connect() itself and gets its own error. When that call
  // returns without a connection because yet another thread took the lock, B goes round again.
  while (true) {
    {
      mirt::MutexLock lock(connect_mutex_);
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
  // Each step has its own try block, since the function is noexcept and a failure in one must not
  // keep the next from running. The order matters: the logout needs the open connections and the
  // server version, and set_connected(false) wipes the latter.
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
        // Sent through the layer directly and not through request(), which would assert the
        // connection. connect() calls this function with connect_mutex_ held, so that check could
        // block on its own thread's lock. The short timeouts keep an unresponsive service from
        // holding up the shutdown for long.
        LayerRequest request;
        request.method = "POST";
        request.path = "/session/logout";
        request.connect_timeout = 3.0;
        request.read_timeout = 3.0;
        requests_.send(std::move(request));
      } else {
        JsonRpcOptions options;
        options.connect_timeout = 3.0;
        options.read_timeout = 3.0;
        // Off for the same reason as in the branch above: ending a session must not start or wait
        // for a connect.
        options.assert_connected = false;
        jsonrpc_.call_remote("backend_exit", Value::array(), options);
      }
    } catch (...) {
    }
  }
  try {
    session_.http().close_connections();
  } catch (...) {
  }
  try {
    set_connected(false);
  } catch (...) {
  }
}

void ServiceClient::stop() noexcept {
  // Goes first, while the listeners are still running, so that they can be told of
  // connection_closed before listeners_.stop().
  disconnect();
  try {
    messagebus_->stop(7.0);
  } catch (...) {
  }
  listeners_.stop();
}

ServiceClient::ConnectionScope ServiceClient::connection(bool connect_messagebus) {
  // If this throws, no scope object is created.
  connect(connect_messagebus);
  return ConnectionScope(*this);
}

// --- Requests ---------------------------------------------------------------------------------

Response ServiceClient::request(std::string_view method, std::string_view path,
                                RequestOptions options) {
  // Callers that run as part of connect() have to pass false, as the lock they would wait for is
  // already held.
  if (options.assert_connected) assert_connected();
  return requests_.send(LayerRequest::from(method, path, std::move(options)));
}

Response ServiceClient::get(std::string_view path, RequestOptions options) {
  // A GET goes out without a body, even if the caller's options carry one.
  options.data.reset();
  return request("GET", path, std::move(options));
}

Response ServiceClient::post(std::string_view path, std::optional<std::string> data,
                             RequestOptions options) {
  // The argument replaces whatever body the options held, also when it is absent.
  options.data = std::move(data);
  return request("POST", path, std::move(options));
}

void ServiceClient::delete_(std::string_view path) {
  logger.info("Deleting '%s'", path);
  RequestOptions options;
  // The list is consulted only for 400 to 599, so those statuses throw, while a 200 is accepted
  // just like a 204.
  options.allow_status_codes = std::vector<int>{204};
  request("DELETE", path, std::move(options));
}

// --- JSON-RPC ---------------------------------------------------------------------------------

objects::Item ServiceClient::jsonrpc(std::string_view method, const objects::Item& params,
                                     const JsonRpcOptions& options) {
  return jsonrpc_.jsonrpc(method, params, options);
}

objects::Item ServiceClient::call(std::string_view method, const Value& args, const Value& kwargs) {
  // Binding comes before the two special names are handled, so a binding error surfaces for them
  // as well.
  Value params = jsonrpc_.bind_call(method, args, kwargs);
  // Answered from the descriptions fetched at connect time, without a request.
  if (method == "backend_getInterface") return objects::Item(jsonrpc_interface());
  if (method == "backend_exit") {
    // The whole session is ended here, not just the remote side: disconnect() logs out, closes the
    // connections and informs the listeners. The caller gets an empty item.
    disconnect();
    return objects::Item();
  }
  return jsonrpc_.call_remote(method, std::move(params), {});
}

bool ServiceClient::has_operation(std::string_view method) const {
  return jsonrpc_.has_operation(method);
}
std::vector<std::string> ServiceClient::operation_names() const {
  return jsonrpc_.operation_names();
}
Value ServiceClient::jsonrpc_interface() const { return jsonrpc_.interface_descriptions(); }
Value ServiceClient::get_jsonrpc_method(std::string_view method) const {
  return jsonrpc_.method_description(method);
}
void ServiceClient::create_jsonrpc_methods() { jsonrpc_.create_methods(); }

// --- CA certificates --------------------------------------------------------------------------

std::string ServiceClient::get_ca_cert_file_path(std::string_view address) {
  return CaStore::file_path(address);
}
std::vector<ssl::Certificate> ServiceClient::read_ca_cert_file(bool with_lock) {
  return ca_.read(with_lock);
}
void ServiceClient::write_ca_cert_file(const std::vector<ssl::Certificate>& certs, bool force,
                                       bool with_lock) {
  ca_.write(certs, force, with_lock);
}
void ServiceClient::fetch_ca_certs(bool skip_verify, bool force_write_ca_cert_file) {
  // Verified fetches use the session's stored verification, which can differ from the one the
  // handshake used.
  ca_.fetch(skip_verify ? Verification::off() : session_verification(), server_version(),
            connect_timeout_, force_write_ca_cert_file);
}
void ServiceClient::handle_kaz_mirt_ca_in_cert_file(std::string_view action) {
  ca_.handle_builtin_ca(action);
}
std::vector<ssl::Certificate> ServiceClient::get_mirt_ca_certs(bool with_lock) {
  return ca_.certs(with_lock);
}
ssl::MirtCaState ServiceClient::get_mirt_ca_certs_state() { return ca_.state(); }

// --- Messagebus -------------------------------------------------------------------------------

bool ServiceClient::messagebus_available() {
  // The server data is wiped on disconnect, so the answer means something only once a connection
  // exists.
  assert_connected();
  return server_.messagebus_available();
}

MessagebusConnection& ServiceClient::connect_messagebus() {
  if (!messagebus_available()) {
    throw std::runtime_error("Messagebus not available (connected to: " + server_name() + ")");
  }
  // The lock joins the test and the connect into one step; without it two threads could both see
  // the bus unconnected and connect it twice. The returned reference is to a member of this client
  // and must not outlive it.
  mirt::MutexLock lock(messagebus_connect_mutex_);
  if (!messagebus_->connected()) messagebus_->connect();
  return *messagebus_;
}

void ServiceClient::disconnect_messagebus() { messagebus_->disconnect(); }

}  // namespace mirt::client
