#pragma once
// The client of the configuration service: one HTTP session (TLS, Basic credentials, session
// cookie, proxy) to one of an ordered list of addresses, the connect handshake, the request layer
// with its failure mapping, JSON-RPC with objects and generated operations, the per-service CA
// file, and the seams of its one messagebus connection.
//
//   mirt::client::ServiceClient client({.address = {"https://config.example.test:4447"},
//                                       .username = depot_id, .password = host_key,
//                                       .jsonrpc_create_objects = true,
//                                       .jsonrpc_create_methods = true});
//   client.connect();
//   auto hosts = client.call("host_getObjects", {}, {{"id", host_id}});  // objects
//   auto raw = client.jsonrpc("productOnClient_getObjects", Value::array({Value::array(),
//   filter}));
//
// Thread contract: one client serves every thread of the process at once (control connections,
// writer callbacks, the start-up task, the debouncer, messagebus threads). Requests run in
// parallel over a pool of keep-alive connections. One connect runs at a time: connect() returns
// at once while another connect runs; requests wait for a running connect (assert_connected).
// Settings (addresses, credentials, cookie) may be changed from any thread and apply to the
// requests started after the change. Listener callbacks run on a pool of two threads of the
// client ("mirtsvc-cb"), one listener's callbacks one after another in the order of the events,
// joined in stop() and on destruction; a callback must not destroy the client. A connect keeps a
// messagebus that is to be connected so: it comes back by itself after the new session. The
// interface description and the generated operations are replaced at every connect: a concurrent
// call sees the old or the new ones.
//
// The client is a facade: the session state (service_session.h), the request layer
// (request_layer.h), the connect handshake (connect_handshake.h), JSON-RPC (jsonrpc_client.h),
// the CA file (ca_store.h), the listeners (connection_listeners.h) and the messagebus seam
// (messagebus_seam.h) each live in a file of their own.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/client/ca_store.h"
#include "common/client/connect_handshake.h"
#include "common/client/connection_listeners.h"
#include "common/client/http.h"
#include "common/client/jsonrpc.h"
#include "common/client/jsonrpc_client.h"
#include "common/client/listener.h"
#include "common/client/messagebus_seam.h"
#include "common/client/request_layer.h"
#include "common/client/rpc_observer.h"
#include "common/client/service_session.h"
#include "common/client/webdav.h"
#include "common/exceptions/errors.h"
#include "common/objects/serialization.h"
#include "common/ssl/verification.h"
#include "common/ssl/x509.h"
#include "common/sync/mutex.h"
#include "common/types/value.h"

namespace mirt::client {

// The common library's version, sent in "X-mirt-version" and the default user agent.
inline constexpr const char* kCommonLibraryVersion = "4.3.39.2";

struct ServiceClientOptions {
  std::vector<std::string> address = {};  // tried in order
  std::optional<std::string> username = {};
  std::optional<std::string> password = {};
  std::optional<std::string> totp = {};
  bool sso = false;
  std::optional<std::string> client_cert_file = {};
  std::optional<std::string> client_key_file = {};
  std::optional<std::string> client_key_password = {};
  std::optional<std::string> ca_cert_file = {};
  std::vector<ssl::VerifyFlag> verify = {ssl::ServiceVerificationFlags::STRICT_CHECK};
  std::optional<std::string> session_cookie = {};  // "name=value"
  long session_lifetime = 150;
  std::optional<std::string> proxy_url = "system";  // "system", a URL, or none/""/"none"
  std::optional<std::string> user_agent = {};
  double connect_timeout = 10.0;
  double max_time_diff = 0.0;
  bool jsonrpc_create_objects = false;
  bool jsonrpc_create_methods = false;

  // Seams. Empty: the process-wide messagebus factory, set_system_datetime, xdg-open.
  MessagebusFactory messagebus_factory = {};
  std::function<void(std::chrono::system_clock::time_point)> set_system_time = {};
  std::function<void(const std::string& url)> open_browser = {};
};

class ServiceClient {
 public:
  explicit ServiceClient(ServiceClientOptions options = {});
  ~ServiceClient();  // stop()
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // --- Addresses ---
  std::vector<std::string> addresses() const;
  int address_index() const;
  void set_address_index(int index);
  void set_addresses(const std::vector<std::string>& addresses);
  // ValueError "Service address undefined" without addresses.
  std::string base_url() const;
  std::string jsonrpc_path() const;
  bool service_is_mirtclientd() const;

  // --- Settings and credentials ---
  std::vector<ssl::ServiceVerificationFlags> verify() const { return verify_; }
  // The explicit CA file, else with MIRT_CA the per-service file of the current address.
  std::optional<std::string> ca_cert_file() const;
  const std::optional<std::string>& client_cert_file() const { return client_cert_file_; }
  const std::optional<std::string>& client_key_file() const { return client_key_file_; }
  const std::optional<std::string>& client_key_password() const { return client_key_password_; }
  const std::optional<std::string>& proxy_url() const { return proxy_url_; }
  double connect_timeout() const { return connect_timeout_; }
  std::optional<std::string> username() const;
  std::optional<std::string> password() const;
  std::optional<std::string> totp() const;
  void set_username(std::optional<std::string> username);
  void set_password(std::optional<std::string> password);
  void set_totp(std::optional<std::string> totp);
  // "name=value" of the last cookie of the jar, or none.
  std::optional<std::string> session_cookie() const;
  // ValueError "Invalid session cookie, <name>=<value> is needed" without "=".
  void set_session_cookie(const std::optional<std::string>& cookie);

  // --- What the connect learnt ---
  bool connected() const { return connected_.load(); }
  std::string server_name() const;
  ServerVersion server_version() const;
  std::optional<std::string> new_host_id() const;
  std::optional<std::string> new_host_key() const;

  // --- Listeners ---
  void register_connection_listener(std::shared_ptr<ServiceConnectionListener> listener);
  void unregister_connection_listener(const std::shared_ptr<ServiceConnectionListener>& listener);

  // --- Connection ---
  void connect(bool connect_messagebus = false);
  void disconnect() noexcept;
  void assert_connected();
  void stop() noexcept;
  // A scope: connects at its start, stops the client at its end.
  class [[nodiscard]] ConnectionScope {
   public:
    explicit ConnectionScope(ServiceClient& client) : client_(client) {}
    ~ConnectionScope() { client_.stop(); }
    ConnectionScope(const ConnectionScope&) = delete;
    ConnectionScope& operator=(const ConnectionScope&) = delete;

   private:
    ServiceClient& client_;
  };
  ConnectionScope connection(bool connect_messagebus = false);

  // --- Requests ---
  Response request(std::string_view method, std::string_view path, RequestOptions options = {});
  Response get(std::string_view path, RequestOptions options = {});
  Response post(std::string_view path, std::optional<std::string> data = std::nullopt,
                RequestOptions options = {});
  void delete_(std::string_view path);

  // --- File transfer (webdav.cc) ---
  // PUT of one local file, streamed. NotSupportedError "Directory upload not supported" for a
  // directory; local file errors pass unchanged; service failures as for request().
  void upload(const std::string& source, std::string_view path,
              const ProgressCallback& progress_callback = {});
  // The entries of a directory (PROPFIND, depth 1); without include_base_path the directory
  // itself is left out. ValueError for a listing that is not one ("No valid davxml given",
  // "Invalid davxml: ...").
  std::vector<DAVFileInfo> webdav_content(std::string_view path, bool include_base_path = false);
  // A file, or a directory tree, into the local directory `destination`. A file appears under
  // its final name only once it is complete. FileNotFoundError for an empty listing; ValueError
  // for a listing entry that is not a direct child of the directory listed.
  void download(std::string_view source, const std::string& destination,
                bool preserve_source_dir = true, const ProgressCallback& progress_callback = {});

  // --- JSON-RPC ---
  // params: null, a list, or a map of named parameters (objects are sent as their hashes).
  objects::Item jsonrpc(std::string_view method, const objects::Item& params = {},
                        const JsonRpcOptions& options = {});
  // The generated operation of that name with positional and named arguments; ValueError when
  // the interface has no such method or the arguments do not fit it.
  objects::Item call(std::string_view method, const Value& args = Value::array(),
                     const Value& kwargs = Value::object());
  bool has_operation(std::string_view method) const;
  std::vector<std::string> operation_names() const;
  Value jsonrpc_interface() const;
  // ValueError "Method '{method}' not found in JSON-RPC interface".
  Value get_jsonrpc_method(std::string_view method) const;
  void create_jsonrpc_methods();
  // Every JSON-RPC call from now on is shown to `observer` (null: none). It must outlive the
  // client or be unset first.
  void set_rpc_observer(RpcObserver* observer) { jsonrpc_.set_observer(observer); }

  // --- CA certificates ---
  static std::string get_ca_cert_file_path(std::string_view address);
  std::vector<ssl::Certificate> read_ca_cert_file(bool with_lock = true);
  void write_ca_cert_file(const std::vector<ssl::Certificate>& certs, bool force = false,
                          bool with_lock = true);
  void fetch_ca_certs(bool skip_verify = false, bool force_write_ca_cert_file = false);
  void handle_kaz_mirt_ca_in_cert_file(std::string_view action);
  std::vector<ssl::Certificate> get_mirt_ca_certs(bool with_lock = true);
  ssl::MirtCaState get_mirt_ca_certs_state();

  // --- Messagebus (see messagebus_seam.h) ---
  MessagebusConnection& messagebus() { return *messagebus_; }
  bool messagebus_available();
  bool messagebus_connected() const { return messagebus_->connected(); }
  MessagebusConnection& connect_messagebus();
  void disconnect_messagebus();
  // What the WebSocket client needs of the session.
  Verification session_verification() const;
  Headers default_headers() const { return session_.http().default_headers(); }
  std::pair<std::string, std::string> proxy() const { return session_.http().proxy(); }
  // The messagebus sets the connected flag directly: no resets, no listener calls.
  void set_connected_by_messagebus(bool connected) { connected_.store(connected); }

  // Connections the session has opened so far (keep-alive checks).
  long connections_opened() const { return session_.http().connections_opened(); }

 private:
  void set_connected(bool connected);
  void select_address(int index, bool force_notify);
  // disconnect(); from the connect sequence a wanted messagebus is restarted instead.
  void end_session(bool restart_messagebus) noexcept;
  // The verification for the handshake with the selected address, and the session's.
  Verification connect_verification(bool agent);
  // After the handshake: cookies, what the service told, clock, CA file, interface.
  void complete_connect(const Response& response, const Verification& verify, bool agent);
  void download_file(const DAVFileInfo& entry, const std::string& local_path,
                     const ProgressCallback& progress_callback);

  // Fixed at construction.
  const bool sso_;
  const std::optional<std::string> client_cert_file_;
  const std::optional<std::string> client_key_file_;
  const std::optional<std::string> client_key_password_;
  const std::vector<ssl::ServiceVerificationFlags> verify_;
  const long session_lifetime_;
  const std::optional<std::string> proxy_url_;
  const std::string user_agent_;
  const double connect_timeout_;
  const double max_time_diff_;
  const bool jsonrpc_create_methods_;
  const std::function<void(std::chrono::system_clock::time_point)> set_system_time_;
  const std::function<void(const std::string&)> open_browser_;

  // Each guards itself.
  ServiceSession session_;
  RequestLayer requests_;
  ServerState server_;
  JsonRpcClient jsonrpc_;
  CaStore ca_;
  ConnectionListeners listeners_;

  std::atomic<bool> connected_{false};  // shared with the messagebus

  mirt::Mutex connect_mutex_;             // one connect at a time
  mirt::Mutex messagebus_connect_mutex_;  // one messagebus connect at a time

  std::unique_ptr<MessagebusConnection> messagebus_;
};

}  // namespace mirt::client
