#pragma once
// The stand-in's HTTP layer without sockets: authentication and the session cookie, the
// service's paths (/rpc, /ssl/..., /session/logout), the admin paths for tests, injected
// faults, and room for more paths (WebDAV below /depot/, dav.h).
//
// Thread contract: handle() and authenticate() are called by every server thread at once.
// Sessions and the fault are guarded by mutex_; the counters are atomics; the prefix handlers
// are set before serving starts and only read afterwards.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types/value.h"
#include "tools/standin/service.h"
#include "tools/standin/wire.h"

namespace mirt::standin {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string target;  // path and query
  Headers headers;
  std::string body;
  bool peer_loopback = true;
  // A body the server streamed into this file instead of `body` (see Router::prepare_body);
  // the server removes the file after the answer unless the handler moved it away.
  std::string body_file = {};
  // The first header of that name (any case), "" when absent.
  std::string header(std::string_view name) const;
  std::string path() const { return target.substr(0, target.find('?')); }
};

struct HttpResponse {
  enum class Action {
    kAnswer,  // send it (after `delay`)
    kClose,   // close the connection without an answer
    kHang,    // keep the connection open and never answer
  };
  int status = 200;
  Headers headers;
  std::string body;
  Action action = Action::kAnswer;
  std::chrono::milliseconds delay{0};
  bool close = false;  // close the connection after this answer
  // A body read from this file instead of `body`: file_length bytes from file_offset.
  std::string file;
  uint64_t file_offset = 0;
  uint64_t file_length = 0;
  // Only this many bytes of the body go out, under the Content-Length of the whole; then the
  // connection closes (a fault: an answer cut short).
  std::optional<uint64_t> send_only;
};

// Counts the server keeps; /admin/stats shows them.
struct Stats {
  std::atomic<uint64_t> connections{0};     // TCP connections accepted
  std::atomic<uint64_t> tls_handshakes{0};  // completed
  std::atomic<uint64_t> tls_resumed{0};     // of those, resumed sessions
  std::atomic<uint64_t> tls_failures{0};    // handshakes that failed
  std::atomic<uint64_t> requests{0};        // HTTP requests read
  std::atomic<int64_t> open_connections{0};
  Value to_json() const;
};

struct RouterOptions {
  std::string server_version{kDefaultServerVersion};  // "" sends no version
  std::string ca_pem;                                 // served at /ssl/...
  // Further accounts besides the hosts: user name -> password.
  std::map<std::string, std::string> users;
};

struct AuthResult {
  int status = 401;  // 200 when authenticated
  std::string user;
  std::string message;
  std::string set_cookie;  // a new session's cookie, to be sent with the answer
};

class Router {
 public:
  // A handler for every path below a prefix, after authentication.
  using PrefixHandler = std::function<HttpResponse(const HttpRequest&, const std::string& user)>;
  static constexpr std::string_view kCookieName = "mirtconfd-session";

  Router(Service& service, RouterOptions options);

  HttpResponse handle(const HttpRequest& request);
  // The session cookie, else HTTP Basic credentials of a host or a fixture user.
  AuthResult authenticate(const HttpRequest& request);
  // The headers every answer carries (Server, Date).
  void add_common_headers(HttpResponse& response) const;

  void add_prefix_handler(std::string prefix, PrefixHandler handler);
  // For a prefix whose handler takes request bodies as files: the file that the body of an
  // authenticated request goes to ("" keeps it in memory). Set before serving starts.
  using BodyFileChooser = std::function<std::string(const HttpRequest& head)>;
  void add_body_file_chooser(std::string prefix, BodyFileChooser chooser);
  // Called by the server with the head of a request before its body is read: sets
  // head.body_file when the body is to be streamed to disk, or returns the refusal to send
  // instead of reading the body (authentication failed).
  std::optional<HttpResponse> prepare_body(HttpRequest& head);
  // Further admin paths (the messagebus's), asked before the built-in ones; nullopt passes the
  // request on.
  using AdminHandler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
  void add_admin_handler(AdminHandler handler);
  Stats& stats() { return stats_; }
  Service& service() { return service_; }
  const ServerVersion& version() const { return version_; }

 private:
  struct Fault {
    int64_t remaining = 0;  // requests still affected; -1: until `until`
    std::chrono::steady_clock::time_point until;
    std::string path_prefix;
    std::optional<int> status;
    Headers headers;
    std::string body;
    HttpResponse::Action action = HttpResponse::Action::kAnswer;
    std::chrono::milliseconds delay{0};
    std::string method;                // "" any
    std::string rpc_method;            // "" any; else only JSON-RPC calls of this method
    std::optional<uint64_t> truncate;  // answer cut after this many bytes
    uint64_t repeat = 1;               // the body this many times
  };
  struct Session {
    std::string user;
    std::chrono::steady_clock::time_point expires;
  };

  HttpResponse route(const HttpRequest& request);
  HttpResponse rpc(const HttpRequest& request, const AuthResult& auth);
  static HttpResponse refusal(const AuthResult& auth);
  HttpResponse admin(const HttpRequest& request);
  HttpResponse logout(const HttpRequest& request);
  // The fault for this request; one for a JSON-RPC method only once `rpc_method` is known.
  std::optional<Fault> take_fault(const HttpRequest& request,
                                  const std::string* rpc_method = nullptr);
  // `response` as the fault makes it (status, body, action, delay, truncation).
  static void apply_fault(const Fault& fault, HttpResponse& response);
  void set_fault(const Value& wanted);
  std::optional<std::string> session_cookie(const HttpRequest& request) const;

  Service& service_;
  const RouterOptions options_;
  const ServerVersion version_;
  Stats stats_;
  std::vector<std::pair<std::string, PrefixHandler>> prefix_handlers_;  // set before serving
  std::vector<AdminHandler> admin_handlers_;                            // set before serving
  std::vector<std::pair<std::string, BodyFileChooser>> body_choosers_;  // set before serving
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;  // by cookie value; guarded by mutex_
  // When expired sessions are next swept out; guarded by mutex_.
  std::chrono::steady_clock::time_point next_sweep_{};
  std::optional<Fault> fault_;  // guarded by mutex_
};

// The answer to a request that could not be read (bad headers, too large).
HttpResponse error_response(int status, const std::string& cls, const std::string& message);

}  // namespace mirt::standin
