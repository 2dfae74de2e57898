#pragma once
// The service client's request layer: a request to the selected address with the session's
// verification, another attempt after a transient TLS refusal, HTTP error answers and transport
// failures mapped onto the suite's errors, and a 503 remembered: until its Retry-After time
// every request fails with it at once.
//
// Thread contract: send() may run on any number of threads at once.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/client/http.h"
#include "common/sync/mutex.h"

namespace mirt::client {

class ServiceSession;

// Named arguments of request/get/post.
struct RequestOptions {
  Headers headers = {};
  std::optional<double> connect_timeout = {};
  std::optional<double> read_timeout = {};
  std::optional<std::string> data = {};
  // Absent: 200, 201, 202, 203, 204, 206, 207, 208. Statuses below 400 never fail.
  std::optional<std::vector<int>> allow_status_codes = {};
  bool allow_all_status_codes = false;
  bool assert_connected = true;
  // When set, the body is handed over in pieces (content stays empty); false aborts.
  std::function<bool(std::string_view)> on_data = {};
};

// One request as the layer takes it; what is unset comes from the client's settings.
struct LayerRequest {
  std::string method;
  std::string path;
  Headers headers;
  std::optional<double> connect_timeout;
  double write_timeout = 0.0;  // added to the connect timeout (an upload's time to send)
  std::optional<double> read_timeout;
  std::optional<std::string> body;
  BodySource* body_source = nullptr;
  std::optional<Verification> verify;
  std::optional<std::vector<int>> allowed;
  bool allow_all = false;
  std::function<bool(std::string_view)> on_data;

  static LayerRequest from(std::string_view method, std::string_view path, RequestOptions options);
};

class RequestLayer {
 public:
  RequestLayer(ServiceSession& session, double connect_timeout, double read_timeout);
  RequestLayer(const RequestLayer&) = delete;
  RequestLayer& operator=(const RequestLayer&) = delete;

  // The answer of an allowed status; else throws the mapped error.
  Response send(LayerRequest layer) EXCLUDES(mutex_);

 private:
  HttpRequest prepare(LayerRequest& layer) EXCLUDES(mutex_);
  Response perform_with_retry(HttpRequest& request);
  void remember_unavailable(const std::exception_ptr& error) EXCLUDES(mutex_);

  ServiceSession& session_;
  const double connect_timeout_;
  const double read_timeout_;

  mirt::Mutex mutex_;
  // The remembered 503 and the monotonic time (seconds) until which it holds.
  std::exception_ptr unavailable_error_ GUARDED_BY(mutex_);
  double unavailable_until_ GUARDED_BY(mutex_) = 0.0;
};

}  // namespace mirt::client
