#pragma once
// The connect handshake of the service client: the first request of a session (a HEAD of the
// JSON-RPC path, or the single sign-on exchange), what its answer tells of the service and of
// this host, and the clock set to the service's time.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/client/http.h"
#include "common/client/jsonrpc.h"
#include "common/sync/mutex.h"

namespace mirt::client {

class RequestLayer;
class ServiceSession;

// What the service told of itself and of this host at connect.
// Thread contract: any thread.
class ServerState {
 public:
  std::string name() const EXCLUDES(mutex_);
  ServerVersion version() const EXCLUDES(mutex_);
  WireVariant wire_variant() const EXCLUDES(mutex_);  // follows the version
  bool messagebus_available() const EXCLUDES(mutex_);
  std::optional<std::string> new_host_id() const EXCLUDES(mutex_);
  std::optional<std::string> new_host_key() const EXCLUDES(mutex_);

  // "Server", "x-mirt-new-host-id" and "x-mirt-new-host-key" of the handshake's answer; an id
  // or key that is none is logged and left out.
  void read_headers(const Headers& headers) EXCLUDES(mutex_);
  // The session ended: no service is known (a new host id and key stay).
  void reset() EXCLUDES(mutex_);

 private:
  mutable mirt::Mutex mutex_;
  std::string name_ GUARDED_BY(mutex_);
  ServerVersion version_ GUARDED_BY(mutex_);
  WireVariant wire_variant_ GUARDED_BY(mutex_) = WireVariant::kJson;
  bool messagebus_available_ GUARDED_BY(mutex_) = false;
  std::optional<std::string> new_host_id_ GUARDED_BY(mutex_);
  std::optional<std::string> new_host_key_ GUARDED_BY(mutex_);
};

// The HEAD of the JSON-RPC path that opens a session; the statuses in `allowed` succeed.
Response head_handshake(RequestLayer& requests, const std::string& path, const Headers& headers,
                        const Verification& verify, const std::vector<int>& allowed,
                        double connect_timeout);

// Single sign-on: a session cookie that is still signed on, else a new session signed on in
// the browser (`open_browser` with the login URL) and waited for.
// MirtServiceAuthenticationError "SSO failed..." when that does not succeed.
Response sso_sign_on(RequestLayer& requests, ServiceSession& session, const Verification& verify,
                     const Headers& headers, double connect_timeout,
                     const std::function<void(const std::string&)>& open_browser);

// xdg-open of the URL, as the user who ran sudo when there is one.
void default_open_browser(const std::string& url);

// Sets the system clock to the service's time ("x-date-unix-timestamp", else a "Date" in UTC)
// when the two differ by more than `max_time_diff` seconds. Failures are logged, not thrown.
void synchronise_clock(
    const Headers& headers, double max_time_diff,
    const std::function<void(std::chrono::system_clock::time_point)>& set_system_time);

}  // namespace mirt::client
