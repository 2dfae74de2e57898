#include "common/client/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/base/ascii.h"
#include "common/sync/mutex.h"
#include "common/types/text.h"
#include "common/utils/compression.h"

namespace mirt::client {
namespace {

void global_init() {
  static std::once_flag once;
  // If the lambda throws, the flag stays unset and the next caller tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
      throw std::runtime_error("Failed to initialise libcurl");
    }
  });
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, which lets set_proxy go on to the next name.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The one place where libcurl's results become failures of our own.
TransportFailure classify(CURLcode code, const char* error_buffer, bool idle_timeout) {
  std::string message = error_buffer != nullptr && *error_buffer != '\0'
                            ? std::string(error_buffer)
                            : std::string(curl_easy_strerror(code));
  std::string text = types::ascii_lower(message);
  using Kind = TransportFailure::Kind;
  if (code == CURLE_OPERATION_TIMEDOUT || (code == CURLE_ABORTED_BY_CALLBACK && idle_timeout)) {
    if (idle_timeout) message = "Read timed out";
    return {Kind::kTimeout, message};
  }
  bool tls = false;
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      tls = true;
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      // A TLS alert after the handshake (TLS 1.3 sends "certificate required" there).
      tls = text.find("ssl") != std::string::npos || text.find("tls") != std::string::npos;
      break;
    default:
      break;
  }
  if (tls && (text.find("unexpected eof") != std::string::npos ||
              text.find("ssl_error_syscall") != std::string::npos)) {
    // The peer closed the connection in the middle of TLS: a connection failure, worth
    // another attempt, not a verdict on its certificate.
    return {Kind::kTlsUnexpectedEof, message};
  }
  if (tls && (text.find("connection reset") != std::string::npos ||
              text.find("broken pipe") != std::string::npos)) {
    return {Kind::kConnection, message};
  }
  return {tls ? Kind::kTls : Kind::kConnection, message};
}

struct Transfer {
  const HttpRequest* request;
  Response response;
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_dl = 0, last_ul = 0;
  bool any_activity = false;  // the request went out on a connection, or bytes moved
  bool idle_timeout = false;
  bool aborted_by_sink = false;
  std::exception_ptr callback_error;  // thrown by on_data or the body source
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue or a redirect) starts a new header block.
    transfer->response.headers = {};
    transfer->response.headers.reserve(12);
    std::string_view status = mirt::base::trim(line, mirt::base::kBlanksAndLineEnds);
    size_t sp1 = status.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : status.find(' ', sp1 + 1);
    transfer->response.reason = sp2 == std::string_view::npos ? "" : status.substr(sp2 + 1);
    int code = 0;
    if (sp1 != std::string_view::npos) {
      std::from_chars(status.data() + sp1 + 1, status.data() + status.size(), code);
    }
    transfer->response.status_code = code;
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer->response.headers.add(
        std::string(mirt::base::trim(line.substr(0, colon), mirt::base::kBlanksAndLineEnds)),
        std::string(mirt::base::trim(line.substr(colon + 1), mirt::base::kBlanksAndLineEnds)));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  int status = transfer->response.status_code;
  // Only the body of a 2xx answer goes to on_data; an error body is collected in content, so the
  // caller can still read what the service said.
  if (transfer->request->on_data && status >= 200 && status <= 299) {
    try {
      if (!transfer->request->on_data(chunk)) {
        // Returning 0 for a non-empty chunk makes libcurl fail with CURLE_WRITE_ERROR; this flag
        // lets perform tell a wanted stop from a failure.
        transfer->aborted_by_sink = true;
        return 0;
      }
    } catch (...) {
      transfer->callback_error = std::current_exception();
      return 0;
    }
  } else {
    transfer->response.content.append(chunk);
  }
  return chunk.size();
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    return transfer->request->body_source->read_into(buffer, size * count);
  } catch (...) {
    transfer->callback_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// libcurl rewinds the body to send it again (a reused connection that had died).
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  // Only a rewind to the start is possible. CANTSEEK leaves libcurl free to try another way, while
  // FAIL below ends the transfer.
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  try {
    transfer->request->body_source->rewind();
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    transfer->callback_error = std::current_exception();
    return CURL_SEEKFUNC_FAIL;
  }
}

// Called once the connection (TLS included) is up, just before the request is sent: from here
// on the read timeout alone applies, also to a request without a body.
int on_prereq(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_activity = Transfer::Clock::now();
  transfer->any_activity = true;
  return CURL_PREREQFUNC_OK;
}

// Enforces the read timeout: libcurl calls this regularly during a transfer, also while no data
// moves, and a non-zero return aborts it. A change of either byte counter restarts the clock, so a
// long transfer may go on as long as it keeps moving.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(user);
  auto now = Transfer::Clock::now();
  if (dlnow != transfer->last_dl || ulnow != transfer->last_ul) {
    transfer->last_dl = dlnow;
    transfer->last_ul = ulnow;
    transfer->last_activity = now;
    transfer->any_activity = true;
    return 0;
  }
  double limit = transfer->request->read_timeout;
  // Before that, libcurl's connect timeout ends the transfer; this is only a backstop.
  if (!transfer->any_activity) limit += transfer->request->connect_timeout;
  if (std::chrono::duration<double>(now - transfer->last_activity).count() > limit) {
    transfer->idle_timeout = true;
    return 1;
  }
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) throw std::bad_alloc();
  // For a list that is not empty, next is the same head as before. Without the release, reset
  // would free the list it is about to keep. When the append fails, the old list is still owned
  // and is freed as usual.
  list.release();
  list.reset(next);
}

// What the handle's method options are set to; a request of another shape resets them.
enum Shape { kUpload = 1, kHead, kGet, kFields, kNoBody };

Shape shape_of(const HttpRequest& request) {
  return request.body_source != nullptr                 ? kUpload
         : request.method == "HEAD"                     ? kHead
         : request.method == "GET" && !request.has_body ? kGet
         : request.has_body || request.method == "POST" ? kFields
                                                        : kNoBody;
}

// The session's settings that go into a handle's options.
struct Settings {
  std::optional<std::string> username, password, cert_file, key_file, key_password;
  std::string proxy_url, no_proxy;
};

// Every option of a handle that stays from one request of this shape to the next.
void set_up_handle(CURL* h, CURLSH* share, Shape shape, const HttpRequest& request,
                   const Settings& settings) {
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  switch (shape) {
    case kUpload:
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
      if (request.method != "PUT") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      break;
    case kHead:
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case kGet:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case kFields:
    case kNoBody:
      if (request.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      break;
  }
  if (settings.username || settings.password) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, settings.username.value_or("").c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, settings.password.value_or("").c_str());
  }
  if (settings.cert_file) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, settings.cert_file->c_str());
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY, settings.key_file.value_or(*settings.cert_file).c_str());
    if (settings.key_password)
      curl_easy_setopt(h, CURLOPT_KEYPASSWD, settings.key_password->c_str());
  }
  switch (request.verify.mode) {
    case Verification::Mode::kOff:
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      break;
    case Verification::Mode::kCaFile:
      curl_easy_setopt(h, CURLOPT_CAINFO, request.verify.ca_file.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      break;
    case Verification::Mode::kSystem:
      break;
  }
  curl_easy_setopt(h, CURLOPT_PROXY, settings.proxy_url.c_str());
  // Both always set: libcurl then never reads the proxy variables of the environment, which
  // the proxy preparation changes while requests may run.
  curl_easy_setopt(h, CURLOPT_NOPROXY, settings.no_proxy.c_str());
}

// The header list of the session's default headers with the request's; kept in `list`, which
// must live as long as the handle uses it.
void set_up_headers(CURL* h, Headers headers, const HttpRequest& request, bool has_body,
                    const std::string& cookie_line, Slist& list) {
  headers.update(request.headers);
  if (!headers.contains("Accept-Encoding")) headers.set("Accept-Encoding", "gzip, deflate");
  Slist header_list;
  for (const auto& [name, value] : headers.fields()) append(header_list, name + ": " + value);
  // No 100-continue round trip, and no form content type that nobody asked for.
  append(header_list, "Expect:");
  if (has_body && !headers.contains("Content-Type")) append(header_list, "Content-Type:");
  list = std::move(header_list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_COOKIE, cookie_line.empty() ? nullptr : cookie_line.c_str());
}

// What changes from one request to the next.
void set_transfer(CURL* h, Transfer& transfer, char* error_buffer, Shape shape) {
  const HttpRequest& request = *transfer.request;
  auto ms = [](double seconds) { return static_cast<long>(std::max(0.0, seconds) * 1000.0); };
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, ms(request.connect_timeout)));
  if (shape == kUpload) {
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.body_source->size()));
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer);
  } else if (shape == kFields) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
}

// The failure of a transfer that did not succeed.
[[noreturn]] void throw_failure(CURLcode code, const char* error_buffer, const Transfer& transfer,
                                long new_connections) {
  const HttpRequest& request = *transfer.request;
  // Looked for only when a connection had to be made: a kept-alive one does not read the
  // file, and a check before every request would cost each one a system call.
  std::error_code ec;
  if (new_connections > 0 && request.verify.mode == Verification::Mode::kCaFile &&
      !std::filesystem::exists(request.verify.ca_file, ec)) {
    throw TransportError({TransportFailure::Kind::kConnection,
                          "Could not find a suitable TLS CA certificate bundle, invalid path: " +
                              request.verify.ca_file});
  }
  throw TransportError(classify(code, error_buffer, transfer.idle_timeout));
}

// gzip and deflate content encodings undone.
void decode_content(Response& response) {
  const std::string* content_encoding = response.headers.find("Content-Encoding");
  std::string encoding = content_encoding ? types::ascii_lower(*content_encoding) : "";
  if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate") {
    try {
      response.content =
          utils::decompress_data(response.content, encoding == "deflate" ? "deflate" : "gzip");
    } catch (const std::exception& err) {
      throw TransportError({TransportFailure::Kind::kConnection,
                            std::string("Failed to decode response content: ") + err.what()});
    }
  }
}

}  // namespace

std::string Verification::str() const {
  switch (mode) {
    case Mode::kOff:
      return "False";
    case Mode::kSystem:
      return "True";
    case Mode::kCaFile:
      return ca_file;
  }
  return {};
}

// --- Session -------------------------------------------------------------------------------

struct HttpSession::Impl {
  // Only DNS answers are shared: curl does not allow connections or cookies to be shared
  // between threads that run transfers at the same time, and a shared TLS session cache races
  // in libcurl 7.88 with OpenSSL 3 (a session freed by one handle while another copies it).
  // Each pooled handle keeps its own connection, and so its own TLS session.
  CURLSH* share = nullptr;
  mirt::Mutex share_locks[CURL_LOCK_DATA_LAST];

  // What a pooled handle was last set up for. A request of the same shape under the same
  // settings sets only what changes per request: resetting the handle and setting every option
  // again copied a dozen strings a call. The header list and the cookie line are kept the same
  // way, for the default headers and cookies of one version and the same request headers.
  struct Setup {
    long settings = -1;  // the settings_version it was set up under; -1: not at all
    int shape = 0;
    std::string method;
    Verification verify;
    long headers = -1;  // the headers_version of header_list and cookie_line; -1: none
    Headers request_headers;
    bool body = false;
    // libcurl keeps only a pointer to this list, so it has to live and move along with the handle.
    // Moving the owner leaves the nodes where they are.
    Slist header_list;
    std::string cookie_line;
  };

  mutable mirt::Mutex mutex;
  // The idle handles, each with its live connection.
  struct Idle {
    CURL* handle;
    // The session's epoch at creation, or -1 to have release close the handle; the session's own
    // epoch starts at 0 and only grows.
    long epoch;
    Setup setup;
  };
  std::vector<Idle> idle GUARDED_BY(mutex);
  long epoch GUARDED_BY(mutex) = 0;  // handles of an older epoch are closed instead of pooled
  long settings_version GUARDED_BY(mutex) = 0;  // grows with every change of handle options
  long headers_version GUARDED_BY(mutex) = 0;   // grows with the default headers or cookies
  Headers default_headers GUARDED_BY(mutex);
  std::optional<std::string> username GUARDED_BY(mutex), password GUARDED_BY(mutex);
  std::optional<std::string> cert_file GUARDED_BY(mutex), key_file GUARDED_BY(mutex),
      key_password GUARDED_BY(mutex);
  std::string proxy_url GUARDED_BY(mutex), no_proxy GUARDED_BY(mutex);
  std::vector<std::pair<std::string, std::string>> cookies GUARDED_BY(mutex);

  std::atomic<long> connections{0};

  // libcurl's share locks are taken in one callback and released in another.
  static void lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  struct Versions {
    long settings, headers;
  };

  // An idle handle (or a new one), and the versions of the settings as they are now.
  Idle acquire(Versions& versions) EXCLUDES(mutex) {
    {
      mirt::MutexLock guard(mutex);
      versions = {settings_version, headers_version};
      if (!idle.empty()) {
        Idle entry = std::move(idle.back());
        idle.pop_back();
        return entry;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle == nullptr) throw std::runtime_error("Failed to create an HTTP handle");
    mirt::MutexLock guard(mutex);
    versions = {settings_version, headers_version};
    return {handle, epoch, {}};
  }

  void release(Idle entry) EXCLUDES(mutex) {
    {
      mirt::MutexLock guard(mutex);
      if (entry.epoch == epoch) {
        idle.push_back(std::move(entry));
        return;
      }
    }
    curl_easy_cleanup(entry.handle);
  }

  // Settings are copied under the lock and applied without it: the handle options unless
  // `set_up`, the default headers and the cookie line always.
  void copy_settings(bool set_up, Versions& versions, Settings& settings, Headers& headers,
                     std::string& cookie_line) EXCLUDES(mutex) {
    mirt::MutexLock guard(mutex);
    versions = {settings_version, headers_version};
    if (!set_up)
      settings = {username, password, cert_file, key_file, key_password, proxy_url, no_proxy};
    headers = default_headers;
    cookie_line.clear();
    for (const auto& [name, value] : cookies) {
      if (!cookie_line.empty()) cookie_line += "; ";
      cookie_line += name + "=" + value;
    }
  }

  // Cookies that the service sets join the jar; one set to expire at once (as a logout does)
  // leaves it.
  void take_cookies(const Headers& response_headers) EXCLUDES(mutex) {
    for (const auto& [field, value] : response_headers.fields()) {
      if (!header_names_equal(field, "Set-Cookie")) continue;
      std::string pair = value.substr(0, value.find(';'));
      size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      std::string cookie_name(mirt::base::trim(pair.substr(0, eq), mirt::base::kBlanksAndLineEnds));
      std::string attributes = types::ascii_lower(value.substr(pair.size()));
      bool expired = attributes.find("max-age=0") != std::string::npos ||
                     attributes.find("max-age=-") != std::string::npos;
      mirt::MutexLock guard(mutex);
      if (expired) {
        erase_cookie_locked(cookie_name);
      } else {
        set_cookie_locked(
            std::move(cookie_name),
            std::string(mirt::base::trim(pair.substr(eq + 1), mirt::base::kBlanksAndLineEnds)));
      }
    }
  }

  void set_cookie_locked(std::string name, std::string value) REQUIRES(mutex) {
    auto it = std::find_if(cookies.begin(), cookies.end(),
                           [&](const auto& cookie) { return cookie.first == name; });
    // The service may set the same cookie again on every answer: that changes nothing.
    if (it != cookies.end() && it + 1 == cookies.end() && it->second == value) return;
    if (it != cookies.end()) cookies.erase(it);
    cookies.emplace_back(std::move(name), std::move(value));
    ++headers_version;
  }

  void erase_cookie_locked(std::string_view name) REQUIRES(mutex) {
    if (std::erase_if(cookies, [&](const auto& cookie) { return cookie.first == name; }) > 0) {
      ++headers_version;
    }
  }
};

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->share = curl_share_init();
  if (impl_->share == nullptr) throw std::runtime_error("Failed to create an HTTP share");
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HttpSession::~HttpSession() {
  {
    mirt::MutexLock guard(impl_->mutex);
    for (auto& entry : impl_->idle) curl_easy_cleanup(entry.handle);
  }
  curl_share_cleanup(impl_->share);
}

void HttpSession::set_default_headers(Headers headers) {
  mirt::MutexLock guard(impl_->mutex);
  impl_->default_headers = std::move(headers);
  ++impl_->headers_version;
}

Headers HttpSession::default_headers() const {
  mirt::MutexLock guard(impl_->mutex);
  return impl_->default_headers;
}

void HttpSession::set_basic_auth(std::optional<std::string> username,
                                 std::optional<std::string> password) {
  mirt::MutexLock guard(impl_->mutex);
  impl_->username = std::move(username);
  impl_->password = std::move(password);
  ++impl_->settings_version;
}

void HttpSession::set_client_certificate(std::optional<std::string> cert_file,
                                         std::optional<std::string> key_file,
                                         std::optional<std::string> key_password) {
  mirt::MutexLock guard(impl_->mutex);
  impl_->cert_file = std::move(cert_file);
  impl_->key_file = std::move(key_file);
  impl_->key_password = std::move(key_password);
  ++impl_->settings_version;
}

void HttpSession::set_proxy(const utils::ProxySettings& proxy) {
  std::string url, no_proxy;
  if (proxy.https) {
    url = *proxy.https;
  } else if (proxy.http) {
    url = *proxy.http;
  } else {
    url = env("https_proxy").value_or(env("HTTPS_PROXY").value_or(""));
    no_proxy = env("no_proxy").value_or(env("NO_PROXY").value_or(""));
  }
  mirt::MutexLock guard(impl_->mutex);
  impl_->proxy_url = std::move(url);
  impl_->no_proxy = std::move(no_proxy);
  ++impl_->settings_version;
}

std::pair<std::string, std::string> HttpSession::proxy() const {
  mirt::MutexLock guard(impl_->mutex);
  return {impl_->proxy_url, impl_->no_proxy};
}

void HttpSession::clear_cookies() {
  mirt::MutexLock guard(impl_->mutex);
  impl_->cookies.clear();
  ++impl_->headers_version;
}

void HttpSession::set_cookie(std::string name, std::string value) {
  mirt::MutexLock guard(impl_->mutex);
  impl_->set_cookie_locked(std::move(name), std::move(value));
}

std::vector<std::pair<std::string, std::string>> HttpSession::cookies() const {
  mirt::MutexLock guard(impl_->mutex);
  return impl_->cookies;
}

void HttpSession::close_connections() {
  std::vector<Impl::Idle> closing;
  {
    mirt::MutexLock guard(impl_->mutex);
    closing.swap(impl_->idle);
    ++impl_->epoch;
  }
  for (auto& entry : closing) curl_easy_cleanup(entry.handle);
}

long HttpSession::connections_opened() const { return impl_->connections.load(); }

std::string HttpSession::system_ca_bundle() {
  global_init();
  static const std::string bundle = [] {
    std::string path;
    if (CURL* handle = curl_easy_init()) {
      char* info = nullptr;
      if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &info) == CURLE_OK && info) path = info;
      curl_easy_cleanup(handle);
    }
    return path;
  }();
  return bundle;
}

Response HttpSession::perform(const HttpRequest& request) {
  const Shape shape = shape_of(request);
  struct Release {
    Impl* impl;
    Impl::Idle entry;
    ~Release() { impl->release(std::move(entry)); }
  };
  Impl::Versions versions;
  Release release{impl_.get(), impl_->acquire(versions)};
  CURL* h = release.entry.handle;
  Impl::Setup& setup = release.entry.setup;

  // Only what changed since the handle's last request is set again.
  const bool has_body = request.has_body || request.body_source != nullptr;
  const bool set_up = setup.settings == versions.settings && setup.shape == shape &&
                      setup.method == request.method && setup.verify == request.verify;
  // A reset below clears the header list and cookie line from the handle too.
  const bool headers_set = set_up && setup.headers == versions.headers && setup.body == has_body &&
                           setup.request_headers == request.headers;
  Settings settings;
  Headers headers;
  if (!set_up || !headers_set) {
    impl_->copy_settings(set_up, versions, settings, headers, setup.cookie_line);
  }
  if (!set_up) {
    // Until every option is set again, the handle is set up for nothing.
    setup.settings = -1;
    set_up_handle(h, impl_->share, shape, request, settings);
    setup.shape = shape;
    setup.method = request.method;
    setup.verify = request.verify;
    setup.settings = versions.settings;
  }
  if (!headers_set) {
    setup.headers = -1;
    set_up_headers(h, std::move(headers), request, has_body, setup.cookie_line, setup.header_list);
    setup.request_headers = request.headers;
    setup.body = has_body;
    setup.headers = versions.headers;
  }

  Transfer transfer;
  transfer.request = &request;
  char error_buffer[CURL_ERROR_SIZE] = {};
  set_transfer(h, transfer, error_buffer, shape);
  CURLcode code = curl_easy_perform(h);
  long new_connections = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &new_connections);
  impl_->connections += new_connections;
  if (transfer.callback_error) {
    release.entry.epoch = -1;
    std::rethrow_exception(transfer.callback_error);
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.aborted_by_sink)) {
    // A failed connection may be half-used: never hand it to the next request.
    release.entry.epoch = -1;
    throw_failure(code, error_buffer, transfer, new_connections);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status_code = static_cast<int>(status);
  impl_->take_cookies(transfer.response.headers);
  if (!request.on_data) decode_content(transfer.response);
  return std::move(transfer.response);
}

}  // namespace mirt::client
