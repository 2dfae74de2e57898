#pragma once
// The HTTP layer of the service client: request and response records, TLS verification
// settings and the session that performs requests over a pool of keep-alive connections.
// libcurl stays inside http.cc.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/client/headers.h"
#include "common/utils/proxy_settings.h"

namespace mirt::client {

// A whole HTTP response. Structured bindings read it as (status_code, reason, headers, content).
struct Response {
  int status_code = 0;
  std::string reason;
  Headers headers;
  std::string content;  // gzip and deflate content encodings already undone
};

// How the server certificate is verified.
struct Verification {
  enum class Mode { kOff, kSystem, kCaFile };
  Mode mode = Mode::kSystem;
  std::string ca_file;  // with kCaFile

  static Verification off() { return {Mode::kOff, {}}; }
  static Verification system() { return {Mode::kSystem, {}}; }
  static Verification file(std::string path) { return {Mode::kCaFile, std::move(path)}; }
  bool enabled() const { return mode != Mode::kOff; }
  // As the log lines show it: False, True or the CA file path.
  std::string str() const;
  friend bool operator==(const Verification&, const Verification&) = default;
};

// What went wrong below HTTP, in the terms the error mapping needs.
struct TransportFailure {
  enum class Kind {
    kTls,               // TLS handshake or record failure (message from the TLS layer)
    kTlsUnexpectedEof,  // the peer ended the connection in violation of the TLS protocol
    kTimeout,           // connect or read timeout
    kConnection,        // name resolution, refused or reset connection, proxy failure, ...
  };
  Kind kind;
  std::string message;
};

// Thrown by HttpSession::perform; the request layer maps it onto the suite's errors.
class TransportError : public std::exception {
 public:
  explicit TransportError(TransportFailure failure) : failure_(std::move(failure)) {}
  const char* what() const noexcept override { return failure_.message.c_str(); }
  const TransportFailure& failure() const { return failure_; }

 private:
  TransportFailure failure_;
};

// A request body read in pieces as it is sent, so that memory does not grow with its size.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t size() const = 0;  // sent as Content-Length
  // Up to `max` bytes into `buffer`; 0 only at the end. May throw: the transfer is aborted and
  // the exception rethrown by perform().
  virtual size_t read_into(char* buffer, size_t max) = 0;
  // Back to the first byte, for another attempt of the same request.
  virtual void rewind() = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // in addition to the session's default headers, replacing same names
  std::string body;
  bool has_body = false;
  BodySource* body_source = nullptr;  // when set, the body instead of `body`
  double connect_timeout = 10.0;      // seconds, until the connection (TLS included) is up
  double read_timeout = 60.0;         // seconds without any byte moving once the request is sent
  Verification verify;
  // When set, the body of a 2xx answer is handed over in pieces as it arrives instead of into
  // content (other answers keep theirs in content); returning false aborts the transfer. An
  // exception it throws aborts the transfer and is rethrown by perform(). The content encoding
  // is not undone for it: ask for "Accept-Encoding: identity".
  std::function<bool(std::string_view)> on_data;
};

// The session: default headers, Basic credentials, the cookie jar, client certificate, proxy.
// Thread contract: every method may be called from any number of threads at once. perform()
// takes an easy handle from the pool (each keeps its live connection), so concurrent requests
// run in parallel and a sequential caller reuses its connection. Settings changed while
// requests run apply to the requests started after the change.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  void set_default_headers(Headers headers);
  Headers default_headers() const;
  // Both nullopt: no authorization header.
  void set_basic_auth(std::optional<std::string> username, std::optional<std::string> password);
  void set_client_certificate(std::optional<std::string> cert_file,
                              std::optional<std::string> key_file,
                              std::optional<std::string> key_password);
  // The proxy table of the last address selection; when it names no proxy, the proxy
  // environment variables as they are now (read here, so requests never read the environment).
  void set_proxy(const utils::ProxySettings& proxy);
  // The proxy URL requests use ("" for none) and the no-proxy list.
  std::pair<std::string, std::string> proxy() const;

  // The cookie jar: ordered (name, value); a name set again moves to the end.
  void clear_cookies();
  void set_cookie(std::string name, std::string value);
  std::vector<std::pair<std::string, std::string>> cookies() const;

  // Throws TransportError; any HTTP status is a response.
  Response perform(const HttpRequest& request);

  // Closes the idle pooled connections (requests in flight keep theirs until they end).
  void close_connections();

  // Connections opened since the session was made (a count for keep-alive checks).
  long connections_opened() const;

  // Where the TLS layer finds the system trust store.
  static std::string system_ca_bundle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirt::client
