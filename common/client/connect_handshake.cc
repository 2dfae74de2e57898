/*
 * Opens a session with the service by one of two routes, a HEAD request or a browser sign-on, and
 * turns answer headers into local state. Both routes build their requests through one helper,
 * which applies the caller's verification, timeouts and allowed statuses, and both return the
 * final Response. ServerState::read_headers and synchronise_clock each work on headers and do not
 * depend on each other: the first stores values under a mutex for readers on other threads, the
 * second compares clocks and calls back to set the time. A host id, host key or time that cannot
 * be used is logged and not thrown.
 */
#include "common/client/connect_handshake.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "common/base/percent_encoding.h"
#include "common/client/request_layer.h"
#include "common/client/service_session.h"
#include "common/exceptions/errors.h"
#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/types/force.h"
#include "common/utils/execute.h"
#include "common/utils/timestamp.h"

namespace mirt::client {
namespace {

auto& logger = mirt::logging::get_logger("mirt.client");

}  // namespace

// --- What the service told -------------------------------------------------------------------

std::string ServerState::name() const {
  // The string is copied while the lock is held, so the caller's copy stays valid when
  // read_headers() or reset() changes the member.
  mirt::MutexLock lock(mutex_);
  return name_;
}

ServerVersion ServerState::version() const {
  mirt::MutexLock lock(mutex_);
  return version_;
}

WireVariant ServerState::wire_variant() const {
  mirt::MutexLock lock(mutex_);
  return wire_variant_;
}

bool ServerState::messagebus_available() const {
  mirt::MutexLock lock(mutex_);
  return messagebus_available_;
}

std::optional<std::string> ServerState::new_host_id() const {
  mirt::MutexLock lock(mutex_);
  return new_host_id_;
}

std::optional<std::string> ServerState::new_host_key() const {
  mirt::MutexLock lock(mutex_);
  return new_host_key_;
}

// A rejected host id does not keep the host key from being read, as each has its own handler.
// Conversion and logging run outside the lock, which is held just for the assignments. The three
// headers are stored under separate locks, so another thread can see the new version before the
// new host id.
void ServerState::read_headers(const Headers& headers) {
  if (auto server = headers.get("Server")) {
    auto version = server_version_from_header(*server);
    mirt::MutexLock lock(mutex_);
    name_ = *server;
    // A Server header without a readable version still replaces the name, but version, wire
    // variant and message bus flag keep their earlier values: the three change together or not at
    // all.
    if (version) {
      version_ = *version;
      // The qualifier picks the free function; the plain name would find the member function
      // wire_variant().
      wire_variant_ = client::wire_variant(version_);
      messagebus_available_ = version_ >= kMessagebusVersion;
    }
  }
  if (auto id = headers.get("x-mirt-new-host-id")) {
    try {
      std::string host_id = types::forceHostId(*id);
      mirt::MutexLock lock(mutex_);
      new_host_id_ = host_id;
    } catch (const std::exception& err) {
      logger.error_exc("Could not get HostId from header: %s", err.what());
    }
  }
  if (auto key = headers.get("x-mirt-new-host-key")) {
    try {
      std::string host_key = types::forceMirtHostKey(*key);
      // Registered with the log filter before it is stored, so no reader can get the key from here
      // and log it while the filter does not know it yet.
      mirt::logging::secret_filter().add_secrets({host_key});
      mirt::MutexLock lock(mutex_);
      new_host_key_ = host_key;
    } catch (const std::exception& err) {
      logger.error_exc("Could not get MirtHostKey from header: %s", err.what());
    }
  }
}

// The wire variant is derived from the default version, as in read_headers(), so the two cannot
// drift apart.
void ServerState::reset() {
  mirt::MutexLock lock(mutex_);
  version_ = ServerVersion();
  wire_variant_ = client::wire_variant(version_);
  name_.clear();
  messagebus_available_ = false;
}

// --- The first request -----------------------------------------------------------------------

namespace {

// A request of the handshake: its own verification and timeouts, only `allowed` succeeding.
LayerRequest handshake_request(std::string method, std::string path, Headers headers,
                               const Verification& verify, double connect_timeout,
                               double read_timeout, std::vector<int> allowed) {
  LayerRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers = std::move(headers);
  request.connect_timeout = connect_timeout;
  request.read_timeout = read_timeout;
  request.verify = verify;
  request.allowed = std::move(allowed);
  return request;
}

}  // namespace

// connect_timeout is passed twice, so it bounds the wait for the answer as well as the wait for
// the connection.
Response head_handshake(RequestLayer& requests, const std::string& path, const Headers& headers,
                        const Verification& verify, const std::vector<int>& allowed,
                        double connect_timeout) {
  return requests.send(
      handshake_request("HEAD", path, headers, verify, connect_timeout, connect_timeout, allowed));
}

// Runs in up to four steps: ask whether the present cookie is still signed on, drop it and fetch a
// session id, send the browser to the login URL with that id, then block until the service reports
// the result. The id must come before the browser, because it ties the login made there to this
// session. Only the first step swallows an authentication error; in the later ones it reaches the
// caller.
Response sso_sign_on(RequestLayer& requests, ServiceSession& session, const Verification& verify,
                     const Headers& headers, double connect_timeout,
                     const std::function<void(const std::string&)>& open_browser) {
  // Captures by reference, so it must not outlive this call. Status 200 alone counts as success
  // for what it sends.
  auto json_request = [&](const std::string& method, const std::string& path,
                          std::optional<std::string> body, const Headers& extra,
                          double read_timeout) {
    LayerRequest request = handshake_request(method, path, extra, verify, connect_timeout,
                                             read_timeout, std::vector<int>{200});
    request.body = std::move(body);
    return requests.send(std::move(request));
  };
  bool signed_on = false;
  Response response;
  if (session.session_cookie()) {
    try {
      response = json_request("GET", "/auth/authenticated", std::nullopt, headers, connect_timeout);
      Value answer = Value::parse(response.content);
      // Only a JSON true counts as signed on. False, or a value of another type, leads to a new
      // sign-on just as an authentication error does.
      signed_on = answer.is_boolean() && answer.get<bool>();
    } catch (const MirtServiceAuthenticationError&) {
      signed_on = false;
    }
  }
  if (signed_on) return response;
  // Cleared before the session id is requested, so the old session is not carried into the new
  // sign-on.
  session.set_session_cookie(std::nullopt);
  response = json_request("GET", "/auth/session_id", std::nullopt, headers, connect_timeout);
  Value session_id = Value::parse(response.content);
  // A JSON string gives its bare text, without the quotes that dump() would add; a number such as
  // 42 becomes "42".
  std::string id = session_id.is_string() ? session_id.get<std::string>() : session_id.dump();
  // The id is encoded so that a character such as "&" in it cannot end the parameter and begin
  // another.
  std::string url = session.request_base_url() + "/auth/saml/login?session_id=" +
                    base::percent_encode(id, base::kUrlUnreserved) + "&redirect=close_window";
  try {
    // A browser that cannot be started reaches the caller as a failed sign-on, not as whatever
    // type the callback threw.
    open_browser(url);
  } catch (const std::exception& err) {
    throw MirtServiceAuthenticationError(std::string("SSO failed: failed to open browser: ") +
                                         err.what());
  }
  Headers json_type{{"Content-Type", "application/json"}};
  // The read timeout of 65.0 is 5 more than the wait_time in the body, which leaves the service
  // room to answer at the end of its wait before the client gives up.
  response =
      json_request("POST", "/auth/wait_authenticated", R"({"wait_time": 60})", json_type, 65.0);
  Value answer = Value::parse(response.content);
  // Unlike the cookie check above, only a JSON false is a failure here.
  if (answer.is_boolean() && !answer.get<bool>())
    throw MirtServiceAuthenticationError("SSO failed");
  return response;
}

void default_open_browser(const std::string& url) {
  std::vector<std::string> cmd = {"xdg-open", url};
  // A desktop browser normally belongs to the login user's session, so root started through sudo
  // switches back to that user. With SUDO_USER unset or empty the command still runs, as root,
  // after the warning.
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
  // Used as the callback of sso_sign_on(), an exit status of 3 surfaces as "SSO failed: failed to
  // open browser: Command failed: 3 - " and the output.
  if (result.returncode != 0) {
    throw std::runtime_error("Command failed: " + std::to_string(result.returncode) + " - " +
                             result.output());
  }
}

// --- The clock -------------------------------------------------------------------------------

void synchronise_clock(
    const Headers& headers, double max_time_diff,
    const std::function<void(std::chrono::system_clock::time_point)>& set_system_time) {
  // Declared outside the try block so that the handler can log it; an absent header gives an empty
  // string.
  std::string date = headers.get("date").value_or("");
  try {
    auto unix_ts = headers.get("x-date-unix-timestamp");
    logger.debug("uxts_hdr: %r, date_hdr: %r",
                 unix_ts ? logging::LogArg(*unix_ts) : logging::LogArg(nullptr),
                 headers.get("date") ? logging::LogArg(date) : logging::LogArg(nullptr));
    std::optional<std::time_t> server_time;
    if (unix_ts) {
      // The epoch header wins when both are present, and needs no zone check.
      server_time = static_cast<std::time_t>(types::forceInt(*unix_ts));
    } else if (!date.empty()) {
      size_t blank = date.rfind(' ');
      // The word after the last blank must be UTC and is cut off before parsing. A date that ends
      // in another zone name leaves server_time empty, and the clock is not touched.
      if (blank != std::string::npos && date.substr(blank + 1) == "UTC") {
        server_time = utils::parse_http_time(date.substr(0, blank));
        // A UTC date that does not parse ends in the handler below as a warning, while another
        // zone gives just a debug line.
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
    logger.debug("server_dt: %r, local_dt: %r, diff: %r", utils::format_utc(*server_time),
                 utils::format_utc(local_t), diff);
    // The sign of the difference does not matter. With the server at 1000 and the local clock at
    // 1012.5, diff is -12.5: a limit of 10 sets the clock back to 1000, a limit of 15 leaves it
    // alone.
    if (std::fabs(diff) > max_time_diff) {
      logger.warning(
          "Local time %r differs from server time (max diff: %0.3f), setting system time to %r",
          utils::format_utc(local_t), max_time_diff, utils::format_utc(*server_time));
      set_system_time(std::chrono::system_clock::from_time_t(*server_time));
    }
  } catch (const std::exception& err) {
    // Covers set_system_time as well, so a refused clock change does not reach the caller.
    logger.log_exc(mirt::logging::WARNING, "Failed to process date header %r: %r", date,
                   err.what());
  }
}

}  // namespace mirt::client
