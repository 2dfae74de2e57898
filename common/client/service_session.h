#pragma once
// The service client's session state: the ordered service addresses and the selected one, the
// credentials, the session cookie, the verification of the current session, and the HTTP
// session they configure.
//
// Thread contract: every method may be called from any thread; a change applies to the
// requests started after it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/client/http.h"
#include "common/sync/mutex.h"

namespace mirt::client {

class ServiceSession {
 public:
  // `proxy_url`: none, "system" or a URL, applied at every address selection.
  explicit ServiceSession(std::optional<std::string> proxy_url);
  ServiceSession(const ServiceSession&) = delete;
  ServiceSession& operator=(const ServiceSession&) = delete;

  HttpSession& http() { return http_; }
  const HttpSession& http() const { return http_; }

  std::vector<std::string> addresses() const EXCLUDES(mutex_);
  int address_index() const EXCLUDES(mutex_);
  // Selects address `index` (the first when out of range) and its proxy. Returns the address
  // when listeners are to hear of it: it differs from the one before, or `force_notify`.
  std::optional<std::string> select_address(int index, bool force_notify) EXCLUDES(mutex_);
  // Normalises the addresses and takes the credentials they carry (ValueError "Different
  // usernames supplied" or "... passwords ..." against those set). True when the list changed:
  // the first address is then to be selected.
  bool set_addresses(const std::vector<std::string>& addresses) EXCLUDES(mutex_);
  // ValueError "Service address undefined" without addresses.
  std::string base_url() const EXCLUDES(mutex_);
  // The same without credentials, as every request uses it.
  std::string request_base_url() const EXCLUDES(mutex_);
  std::optional<std::string> current_base_url() const EXCLUDES(mutex_);  // none: no addresses
  std::string jsonrpc_path() const EXCLUDES(mutex_);

  std::optional<std::string> username() const EXCLUDES(mutex_);
  std::optional<std::string> password() const EXCLUDES(mutex_);
  std::optional<std::string> totp() const EXCLUDES(mutex_);
  void set_username(std::optional<std::string> username) EXCLUDES(mutex_);
  void set_password(std::optional<std::string> password) EXCLUDES(mutex_);
  void set_totp(std::optional<std::string> totp) EXCLUDES(mutex_);
  // "name=value" of the last cookie of the jar, or none.
  std::optional<std::string> session_cookie() const;
  // ValueError "Invalid session cookie, <name>=<value> is needed" without "=".
  void set_session_cookie(const std::optional<std::string>& cookie);

  Verification verification() const EXCLUDES(mutex_);
  void set_verification(Verification verify) EXCLUDES(mutex_);

  // Where a request for `path` goes: the URL at the selected address and its verification
  // (the session's unless `verify` is given). ValueError "Service address undefined".
  struct Target {
    std::string url;
    Verification verify;
  };
  Target target(std::string_view path, std::optional<Verification> verify) const EXCLUDES(mutex_);

 private:
  void update_base_urls() REQUIRES(mutex_);
  void update_auth() EXCLUDES(mutex_);

  const std::optional<std::string> proxy_url_;
  HttpSession http_;  // guards itself

  mutable mirt::Mutex mutex_;
  std::vector<std::string> addresses_ GUARDED_BY(mutex_);
  int address_index_ GUARDED_BY(mutex_) = 0;
  // Of the selected address, kept with it (every request needs them).
  std::string base_url_ GUARDED_BY(mutex_);
  std::string request_base_url_ GUARDED_BY(mutex_);
  std::string jsonrpc_path_ GUARDED_BY(mutex_) = "/rpc";
  std::optional<std::string> username_ GUARDED_BY(mutex_);
  std::optional<std::string> password_ GUARDED_BY(mutex_);
  std::optional<std::string> totp_ GUARDED_BY(mutex_);
  Verification verify_ GUARDED_BY(mutex_);
};

}  // namespace mirt::client
