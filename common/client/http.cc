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
#include <stdexcept>

#include "common/sync/mutex.h"
#include "common/types/text.h"
#include "common/utils/compression.h"

namespace mirt::client {
namespace {

// Header names are ASCII; no locale is involved.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return fold(x) == fold(y); });
}

std::string_view trim(std::string_view s) {
  size_t start = s.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(start, end - start + 1);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
      throw std::runtime_error("Failed to initialise libcurl");
    }
  });
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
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
    std::string_view status = trim(line);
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
    transfer->response.headers.add(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  int status = transfer->response.status_code;
  if (transfer->request->on_data && status >= 200 && status <= 299) {
    try {
      if (!transfer->request->on_data(chunk)) {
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
  list.release();
  list.reset(next);
}

}  // namespace

// --- Headers -------------------------------------------------------------------------------

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields)
    : fields_(fields) {}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  const std::string* value = find(name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

void Headers::set(std::string_view name, std::string value) {
  erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return iequals(field.first, name); });
}

void Headers::update(const Headers& other) {
  for (const auto& [key, value] : other.fields_) set(key, value);
}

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
    Slist header_list;
    std::string cookie_line;
  };

  mutable mirt::Mutex mutex;
  // The idle handles (each with its live connection) and the settings.
  struct Idle {
    CURL* handle;
    long epoch;
    Setup setup;
  };
  std::vector<Idle> idle GUARDED_BY(mutex);
  // Handles of an older epoch are closed instead of pooled.
  long epoch GUARDED_BY(mutex) = 0;
  // Grows with every change of the options set on handles.
  long settings_version GUARDED_BY(mutex) = 0;
  // Grows with every change of the default headers or cookies.
  long headers_version GUARDED_BY(mutex) = 0;
  Headers default_headers GUARDED_BY(mutex);
  std::optional<std::string> username GUARDED_BY(mutex), password GUARDED_BY(mutex);
  std::optional<std::string> cert_file GUARDED_BY(mutex), key_file GUARDED_BY(mutex),
      key_password GUARDED_BY(mutex);
  std::string proxy_url GUARDED_BY(mutex), no_proxy GUARDED_BY(mutex);
  std::vector<std::pair<std::string, std::string>> cookies GUARDED_BY(mutex);

  std::atomic<long> connections{0};

  // curl takes and gives back a share lock in two calls.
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
  Idle acquire(Versions& versions) {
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

  void release(Idle entry) {
    {
      mirt::MutexLock guard(mutex);
      if (entry.epoch == epoch) {
        idle.push_back(std::move(entry));
        return;
      }
    }
    curl_easy_cleanup(entry.handle);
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
  for (auto& entry : impl_->idle) curl_easy_cleanup(entry.handle);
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
  using Kind = TransportFailure::Kind;
  // What the handle's method options are set to; a request of another shape resets them.
  enum Shape { kUpload = 1, kHead, kGet, kFields, kNoBody };
  Shape shape = request.body_source != nullptr                 ? kUpload
                : request.method == "HEAD"                     ? kHead
                : request.method == "GET" && !request.has_body ? kGet
                : request.has_body || request.method == "POST" ? kFields
                                                               : kNoBody;

  struct Release {
    Impl* impl;
    Impl::Idle entry;
    ~Release() { impl->release(std::move(entry)); }
  };
  Impl::Versions versions;
  Release release{impl_.get(), impl_->acquire(versions)};
  CURL* h = release.entry.handle;
  Impl::Setup& setup = release.entry.setup;

  bool has_body = request.has_body || request.body_source != nullptr;
  bool set_up = setup.settings == versions.settings && setup.shape == shape &&
                setup.method == request.method && setup.verify == request.verify;
  // A reset below clears the header list and cookie line from the handle too.
  bool headers_set = set_up && setup.headers == versions.headers && setup.body == has_body &&
                     setup.request_headers == request.headers;

  // Settings are copied under the lock and applied without it, only those that changed.
  std::optional<std::string> username, password, cert_file, key_file, key_password;
  std::string proxy_url, no_proxy;
  Headers headers;
  if (!set_up || !headers_set) {
    mirt::MutexLock guard(impl_->mutex);
    versions = {impl_->settings_version, impl_->headers_version};
    if (!set_up) {
      username = impl_->username;
      password = impl_->password;
      cert_file = impl_->cert_file;
      key_file = impl_->key_file;
      key_password = impl_->key_password;
      proxy_url = impl_->proxy_url;
      no_proxy = impl_->no_proxy;
    }
    headers = impl_->default_headers;
    setup.cookie_line.clear();
    for (const auto& [name, value] : impl_->cookies) {
      if (!setup.cookie_line.empty()) setup.cookie_line += "; ";
      setup.cookie_line += name + "=" + value;
    }
  }

  if (!set_up) {
    // Until every option is set again, the handle is set up for nothing.
    setup.settings = -1;
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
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
    if (username || password) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h, CURLOPT_USERNAME, username.value_or("").c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, password.value_or("").c_str());
    }
    if (cert_file) {
      curl_easy_setopt(h, CURLOPT_SSLCERT, cert_file->c_str());
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY, key_file.value_or(*cert_file).c_str());
      if (key_password) curl_easy_setopt(h, CURLOPT_KEYPASSWD, key_password->c_str());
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
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
    // Both always set: libcurl then never reads the proxy variables of the environment, which
    // the proxy preparation changes while requests may run.
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    setup.shape = shape;
    setup.method = request.method;
    setup.verify = request.verify;
    setup.settings = versions.settings;
  }
  if (!headers_set) {
    setup.headers = -1;
    headers.update(request.headers);
    if (!headers.contains("Accept-Encoding")) headers.set("Accept-Encoding", "gzip, deflate");
    Slist header_list;
    for (const auto& [name, value] : headers.fields()) append(header_list, name + ": " + value);
    // No 100-continue round trip, and no form content type that nobody asked for.
    append(header_list, "Expect:");
    if (has_body && !headers.contains("Content-Type")) append(header_list, "Content-Type:");
    setup.header_list = std::move(header_list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, setup.header_list.get());
    curl_easy_setopt(h, CURLOPT_COOKIE,
                     setup.cookie_line.empty() ? nullptr : setup.cookie_line.c_str());
    setup.request_headers = request.headers;
    setup.body = has_body;
    setup.headers = versions.headers;
  }

  // What changes from one request to the next.
  Transfer transfer;
  transfer.request = &request;
  char error_buffer[CURL_ERROR_SIZE] = {};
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
    // Looked for only when a connection had to be made: a kept-alive one does not read the
    // file, and a check before every request would cost each one a system call.
    std::error_code ec;
    if (new_connections > 0 && request.verify.mode == Verification::Mode::kCaFile &&
        !std::filesystem::exists(request.verify.ca_file, ec)) {
      throw TransportError({Kind::kConnection,
                            "Could not find a suitable TLS CA certificate bundle, invalid path: " +
                                request.verify.ca_file});
    }
    throw TransportError(classify(code, error_buffer, transfer.idle_timeout));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status_code = static_cast<int>(status);

  // Cookies that the service sets join the jar.
  for (const auto& [field, value] : transfer.response.headers.fields()) {
    if (!iequals(field, "Set-Cookie")) continue;
    std::string pair = value.substr(0, value.find(';'));
    size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string cookie_name(trim(pair.substr(0, eq)));
    // A cookie set to expire at once (as a logout does) leaves the jar.
    std::string attributes = types::ascii_lower(value.substr(pair.size()));
    bool expired = attributes.find("max-age=0") != std::string::npos ||
                   attributes.find("max-age=-") != std::string::npos;
    mirt::MutexLock guard(impl_->mutex);
    if (expired) {
      impl_->erase_cookie_locked(cookie_name);
    } else {
      impl_->set_cookie_locked(std::move(cookie_name), std::string(trim(pair.substr(eq + 1))));
    }
  }

  if (!request.on_data) {
    const std::string* content_encoding = transfer.response.headers.find("Content-Encoding");
    std::string encoding = content_encoding ? types::ascii_lower(*content_encoding) : "";
    if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate") {
      try {
        transfer.response.content = utils::decompress_data(
            transfer.response.content, encoding == "deflate" ? "deflate" : "gzip");
      } catch (const std::exception& err) {
        throw TransportError(
            {Kind::kConnection, std::string("Failed to decode response content: ") + err.what()});
      }
    }
  }
  return std::move(transfer.response);
}

}  // namespace mirt::client
