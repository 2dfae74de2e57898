#include "tools/standin/router.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "common/types/text.h"
#include "common/utils/host_key.h"
#include "common/utils/serialization.h"

namespace mirt::standin {
namespace {

constexpr std::string_view kLogoutVersion = "4.2.0.285";
constexpr std::string_view kCaCertsVersion = "4.3.18.15";
constexpr int kDefaultSessionLifetime = 150;
constexpr int kMaxSessionLifetime = 24 * 3600;
constexpr uint64_t kMaxFaultBody = 64 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::optional<std::string> base64_decode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos || pad > 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

HttpResponse json_response(int status, const Value& value) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = utils::json_encode(value);
  return r;
}

bool constant_time_equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The message with every byte that is not part of valid UTF-8 written as "\xNN": an error
// answer quotes what it was sent, and JSON can only carry UTF-8.
std::string encodable(const std::string& message) {
  if (types::is_valid_utf8(message)) return message;
  std::string out;
  for (size_t i = 0; i < message.size();) {
    unsigned char lead = static_cast<unsigned char>(message[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (length != 0 && types::is_valid_utf8(std::string_view(message).substr(i, length)) &&
        i + length <= message.size()) {
      out.append(message, i, length);
      i += length;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", lead);
    out += escaped;
    ++i;
  }
  return out;
}

}  // namespace

HttpResponse error_response(int status, const std::string& cls, const std::string& raw_message) {
  const std::string message = encodable(raw_message);
  return json_response(status, {{"jsonrpc", "2.0"},
                                {"id", nullptr},
                                {"result", nullptr},
                                {"error",
                                 {{"code", status},
                                  {"message", message},
                                  {"data", {{"class", cls}, {"details", message}}}}}});
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

Value Stats::to_json() const {
  return {{"connections", connections.load()}, {"tls_handshakes", tls_handshakes.load()},
          {"tls_resumed", tls_resumed.load()}, {"tls_failures", tls_failures.load()},
          {"requests", requests.load()},       {"open_connections", open_connections.load()}};
}

Router::Router(Service& service, RouterOptions options)
    : service_(service), options_(std::move(options)), version_(options_.server_version) {}

void Router::add_prefix_handler(std::string prefix, PrefixHandler handler) {
  prefix_handlers_.emplace_back(std::move(prefix), std::move(handler));
}

void Router::add_body_file_chooser(std::string prefix, BodyFileChooser chooser) {
  body_choosers_.emplace_back(std::move(prefix), std::move(chooser));
}

std::optional<HttpResponse> Router::prepare_body(HttpRequest& head) {
  const std::string path = head.path();
  for (const auto& [prefix, chooser] : body_choosers_) {
    if (!starts_with(path, prefix)) continue;
    if (head.method != "PUT") return std::nullopt;
    // No body reaches the disk before its sender is known.
    AuthResult auth = authenticate(head);
    if (auth.status != 200) {
      HttpResponse r = refusal(auth);
      add_common_headers(r);
      r.close = true;
      return r;
    }
    head.body_file = chooser(head);
    return std::nullopt;
  }
  return std::nullopt;
}

HttpResponse Router::refusal(const AuthResult& auth) {
  HttpResponse r = error_response(
      auth.status,
      auth.status == 403 ? "MirtServicePermissionError" : "MirtServiceAuthenticationError",
      auth.message);
  if (auth.status == 401) r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"mirt\"");
  return r;
}

void Router::add_admin_handler(AdminHandler handler) {
  admin_handlers_.push_back(std::move(handler));
}

void Router::add_common_headers(HttpResponse& response) const {
  std::string server = "mirtconfd";
  if (!options_.server_version.empty()) server += " " + options_.server_version;
  response.headers.emplace_back("Server", server);
  response.headers.emplace_back("Date", http_date());
}

std::optional<std::string> Router::session_cookie(const HttpRequest& request) const {
  std::string cookies = request.header("Cookie");
  std::string_view rest = cookies;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (starts_with(item, kCookieName) && item.size() > kCookieName.size() &&
        item[kCookieName.size()] == '=') {
      return std::string(item.substr(kCookieName.size() + 1));
    }
  }
  return std::nullopt;
}

AuthResult Router::authenticate(const HttpRequest& request) {
  AuthResult result;
  auto now = std::chrono::steady_clock::now();
  if (std::optional<std::string> cookie = session_cookie(request)) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(*cookie);
    if (it != sessions_.end() && it->second.expires > now) {
      result.status = 200;
      result.user = it->second.user;
      return result;
    }
    if (it != sessions_.end()) sessions_.erase(it);
  }
  std::string authorization = request.header("Authorization");
  if (authorization.size() < 6 || !iequals(authorization.substr(0, 6), "Basic ")) {
    result.message = "Authentication required";
    return result;
  }
  std::optional<std::string> decoded = base64_decode(authorization.substr(6));
  size_t colon = decoded ? decoded->find(':') : std::string::npos;
  if (colon == std::string::npos) {
    result.message = "Invalid Basic credentials";
    return result;
  }
  std::string user = decoded->substr(0, colon);
  std::string password = decoded->substr(colon + 1);
  if (std::optional<Value> host = service_.authenticate_host(user, password)) {
    // Clients may not use the depot's interface.
    if ((*host)["type"] == "MirtClient") {
      result.status = 403;
      result.message = "Access denied for client '" + user + "'";
      return result;
    }
  } else {
    auto it = options_.users.find(user);
    if (it == options_.users.end() || !constant_time_equal(it->second, password)) {
      result.message = "Authentication error";
      return result;
    }
  }
  int lifetime = kDefaultSessionLifetime;
  if (std::string given = request.header("X-mirt-session-lifetime"); !given.empty()) {
    try {
      lifetime = std::clamp(std::stoi(given), 1, kMaxSessionLifetime);
    } catch (const std::exception&) {
    }
  }
  std::string cookie = utils::random_hex(16);
  {
    std::lock_guard lock(mutex_);
    // Expired sessions go when new ones come, at most once a second: a sweep per request would
    // cost every request the whole table.
    if (now >= next_sweep_) {
      std::erase_if(sessions_, [&](const auto& item) { return item.second.expires <= now; });
      next_sweep_ = now + std::chrono::seconds(1);
    }
    sessions_[cookie] = {user, now + std::chrono::seconds(lifetime)};
  }
  result.status = 200;
  result.user = user;
  result.set_cookie = std::string(kCookieName) + "=" + cookie +
                      "; Path=/; Max-Age=" + std::to_string(lifetime) + "; Secure; HttpOnly";
  return result;
}

void Router::set_fault(const Value& wanted) {
  if (!wanted.is_object()) throw std::invalid_argument("A fault is a JSON object");
  Fault f;
  f.remaining = wanted.value("count", wanted.contains("seconds") ? -1 : 1);
  if (wanted.contains("seconds")) {
    f.until =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<int64_t>(wanted["seconds"].get<double>() * 1000));
  }
  f.path_prefix = wanted.value("path", std::string());
  if (wanted.contains("status")) f.status = wanted["status"].get<int>();
  if (wanted.contains("headers")) {
    for (auto& [key, value] : wanted["headers"].items()) {
      f.headers.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  f.body = wanted.value("body", std::string());
  std::string action = wanted.value("action", std::string("answer"));
  if (action == "close") {
    f.action = HttpResponse::Action::kClose;
  } else if (action == "hang") {
    f.action = HttpResponse::Action::kHang;
  } else if (action != "answer") {
    throw std::invalid_argument("Unknown fault action '" + action + "'");
  }
  f.delay = std::chrono::milliseconds(static_cast<int64_t>(wanted.value("delay", 0.0) * 1000));
  f.method = wanted.value("method", std::string());
  f.rpc_method = wanted.value("rpc_method", std::string());
  if (wanted.contains("truncate")) f.truncate = wanted["truncate"].get<uint64_t>();
  f.repeat = wanted.value("repeat", uint64_t{1});
  if (f.repeat == 0 || f.repeat > kMaxFaultBody / std::max<uint64_t>(1, f.body.size())) {
    throw std::invalid_argument("'repeat' must make a body of at most 64 MiB");
  }
  std::lock_guard lock(mutex_);
  fault_ = std::move(f);
}

std::optional<Router::Fault> Router::take_fault(const HttpRequest& request,
                                                const std::string* rpc_method) {
  std::lock_guard lock(mutex_);
  if (!fault_) return std::nullopt;
  if (!starts_with(request.path(), fault_->path_prefix)) return std::nullopt;
  if (!fault_->method.empty() && fault_->method != request.method) return std::nullopt;
  if (!fault_->rpc_method.empty() && (!rpc_method || *rpc_method != fault_->rpc_method)) {
    return std::nullopt;
  }
  if (fault_->remaining < 0) {
    if (std::chrono::steady_clock::now() >= fault_->until) {
      fault_.reset();
      return std::nullopt;
    }
    return fault_;
  }
  Fault f = *fault_;
  if (--fault_->remaining <= 0) fault_.reset();
  return f;
}

HttpResponse Router::handle(const HttpRequest& request) {
  HttpResponse response;
  std::optional<Fault> fault;
  if (!starts_with(request.path(), "/admin/")) fault = take_fault(request);
  if (fault && (fault->status || fault->action != HttpResponse::Action::kAnswer)) {
    apply_fault(*fault, response);
  } else {
    try {
      response = route(request);
    } catch (const std::exception& e) {
      response = error_response(500, "RuntimeError", e.what());
    }
    if (fault) apply_fault(*fault, response);
  }
  add_common_headers(response);
  return response;
}

void Router::apply_fault(const Fault& fault, HttpResponse& response) {
  if (fault.status || fault.action != HttpResponse::Action::kAnswer) {
    response = HttpResponse{};
    response.status = fault.status.value_or(500);
    response.headers = fault.headers;
    response.body.reserve(fault.body.size() * fault.repeat);
    for (uint64_t i = 0; i < fault.repeat; ++i) response.body += fault.body;
    response.action = fault.action;
  }
  response.delay = fault.delay;
  if (fault.truncate) response.send_only = fault.truncate;
}

HttpResponse Router::route(const HttpRequest& request) {
  const std::string path = request.path();
  if (starts_with(path, "/admin/")) return admin(request);
  if (path == "/ssl/mirt-ca-cert.pem" ||
      (path == "/ssl/ca-certs.pem" && version_.at_least(kCaCertsVersion))) {
    if (request.method != "GET" && request.method != "HEAD") {
      return error_response(405, "MethodNotAllowed", "Method not allowed");
    }
    HttpResponse r;
    r.headers.emplace_back("Content-Type", "application/x-pem-file");
    r.body = options_.ca_pem;
    return r;
  }
  if (path == "/session/logout" && version_.at_least(kLogoutVersion)) return logout(request);

  bool known = path == "/rpc";
  for (const auto& [prefix, handler] : prefix_handlers_) known |= starts_with(path, prefix);
  if (!known) return error_response(404, "NotFound", "Not found: " + path);

  AuthResult auth = authenticate(request);
  if (auth.status != 200) return refusal(auth);
  HttpResponse r;
  if (path == "/rpc") {
    r = rpc(request, auth);
  } else {
    for (const auto& [prefix, handler] : prefix_handlers_) {
      if (starts_with(path, prefix)) {
        r = handler(request, auth.user);
        break;
      }
    }
  }
  if (!auth.set_cookie.empty()) r.headers.emplace_back("Set-Cookie", auth.set_cookie);
  return r;
}

HttpResponse Router::rpc(const HttpRequest& request, const AuthResult&) {
  if (request.method == "HEAD" || request.method == "GET") return HttpResponse{};
  if (request.method != "POST") {
    return error_response(405, "MethodNotAllowed", "Method not allowed");
  }
  RequestHeaders headers{request.header("Content-Type"), request.header("Content-Encoding"),
                         request.header("Accept"), request.header("Accept-Encoding")};
  try {
    DecodedRequest decoded = decode_request(headers, request.body, version_);
    std::optional<Fault> fault;
    if (decoded.call.is_object() && decoded.call.contains("method") &&
        decoded.call["method"].is_string()) {
      fault = take_fault(request, &decoded.call["method"].get_ref<const std::string&>());
    }
    HttpResponse r;
    if (fault && (fault->status || fault->action != HttpResponse::Action::kAnswer)) {
      apply_fault(*fault, r);
      return r;
    }
    Value answer = service_.handle_jsonrpc(decoded.call, decoded.wire);
    EncodedResponse encoded = encode_response(answer, headers, version_);
    r.headers.emplace_back("Content-Type", encoded.content_type);
    if (!encoded.content_encoding.empty()) {
      r.headers.emplace_back("Content-Encoding", encoded.content_encoding);
    }
    r.body = std::move(encoded.body);
    if (fault) apply_fault(*fault, r);
    return r;
  } catch (const WireError& e) {
    return error_response(e.status(), "BadRequest", e.what());
  }
}

HttpResponse Router::logout(const HttpRequest& request) {
  if (request.method != "POST")
    return error_response(405, "MethodNotAllowed", "Method not allowed");
  if (std::optional<std::string> cookie = session_cookie(request)) {
    std::lock_guard lock(mutex_);
    sessions_.erase(*cookie);
  }
  HttpResponse r;
  r.headers.emplace_back("Set-Cookie", std::string(kCookieName) + "=; Path=/; Max-Age=0");
  return r;
}

HttpResponse Router::admin(const HttpRequest& request) {
  // Test and demo controls: only from this host, without credentials.
  if (!request.peer_loopback) {
    return error_response(403, "MirtServicePermissionError", "Admin paths are loopback-only");
  }
  const std::string path = request.path();
  const std::string& m = request.method;
  try {
    for (const auto& handler : admin_handlers_) {
      if (auto response = handler(request)) return *response;
    }
    if (path == "/admin/calls" && m == "GET") return json_response(200, service_.calls());
    if (path == "/admin/calls" && m == "DELETE") {
      service_.clear_calls();
      return json_response(200, nullptr);
    }
    if (path == "/admin/objects" && m == "GET") return json_response(200, service_.objects());
    if (path == "/admin/objects" && m == "POST") {
      Value objects = utils::json_decode(request.body);
      if (!objects.is_array()) throw std::invalid_argument("A list of object hashes is needed");
      service_.put_objects(objects);
      return json_response(200, nullptr);
    }
    if (path == "/admin/stats" && m == "GET") return json_response(200, stats_.to_json());
    if (path == "/admin/fault" && m == "POST") {
      set_fault(utils::json_decode(request.body));
      return json_response(200, nullptr);
    }
    if (path == "/admin/fault" && m == "DELETE") {
      std::lock_guard lock(mutex_);
      fault_.reset();
      return json_response(200, nullptr);
    }
  } catch (const std::exception& e) {
    return error_response(400, "ValueError", e.what());
  }
  return error_response(404, "NotFound", "Not found: " + m + " " + path);
}

}  // namespace mirt::standin
