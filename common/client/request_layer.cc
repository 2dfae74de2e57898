/*
 * Turns a layer request into an HTTP request, performs it and converts failures into the suite's
 * exceptions. A request passes through preparation, which may refuse it at once because of a
 * remembered 503, then through the attempt loop, and last through the status check, which may
 * store a new 503 for the requests after it. That remembered error and its deadline are the state
 * shared between threads, and the mutex is not held while a request is on the wire.
 */
#include "common/client/request_layer.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "common/client/request_errors.h"
#include "common/client/service_session.h"
#include "common/exceptions/errors.h"
#include "common/logging/logger.h"
#include "common/utils/timestamp.h"

namespace mirt::client {
namespace {

auto& logger = mirt::logging::get_logger("mirt.client");

const std::vector<int> kDefaultAllowed = {200, 201, 202, 203, 204, 206, 207, 208};

}  // namespace

LayerRequest LayerRequest::from(std::string_view method, std::string_view path,
                                RequestOptions options) {
  LayerRequest layer;
  layer.method = std::string(method);
  layer.path = std::string(path);
  layer.headers = std::move(options.headers);
  layer.connect_timeout = options.connect_timeout;
  layer.read_timeout = options.read_timeout;
  layer.body = std::move(options.data);
  layer.allowed = std::move(options.allow_status_codes);
  layer.allow_all = options.allow_all_status_codes;
  layer.on_data = std::move(options.on_data);
  return layer;
}

RequestLayer::RequestLayer(ServiceSession& session, double connect_timeout, double read_timeout)
    : session_(session), connect_timeout_(connect_timeout), read_timeout_(read_timeout) {}

Response RequestLayer::send(LayerRequest layer) {
  // prepare() moves the method, headers, body and callback out of the layer but leaves `allowed`
  // and `allow_all` alone, because the status check below still reads them.
  HttpRequest request = prepare(layer);
  Response response = perform_with_retry(request);
  int status = response.status_code;
  if (status >= 400 && status <= 599 && !layer.allow_all) {
    const auto& allowed = layer.allowed ? *layer.allowed : kDefaultAllowed;
    // With {200, 405} allowed, a 405 is returned to the caller and a 404 is thrown as a mapped
    // error. A 302 does not get this far.
    if (std::find(allowed.begin(), allowed.end(), status) == allowed.end()) {
      auto error = map_http_error(response, request.url, utils::monotonic_seconds());
      if (status == 503) remember_unavailable(error);
      std::rethrow_exception(error);
    }
  }
  return response;
}

HttpRequest RequestLayer::prepare(LayerRequest& layer) {
  {
    mirt::MutexLock lock(mutex_);
    // The deadline itself still counts: with a deadline of 130 a request at 130.0 fails without
    // touching the network, and the first one after it clears the error and goes out.
    if (unavailable_error_ && unavailable_until_ >= utils::monotonic_seconds()) {
      std::rethrow_exception(unavailable_error_);
    }
    unavailable_error_ = nullptr;
  }
  ServiceSession::Target target = session_.target(layer.path, std::move(layer.verify));
  HttpRequest request;
  request.url = std::move(target.url);
  request.verify = std::move(target.verify);
  request.method = std::move(layer.method);
  request.headers = std::move(layer.headers);
  if (layer.body) {
    request.body = std::move(*layer.body);
    request.has_body = true;
  }
  request.body_source = layer.body_source;
  // The time to send is added on top of the connect timeout, so 10 seconds plus a write timeout of
  // 20 gives 30.
  request.connect_timeout = layer.connect_timeout.value_or(connect_timeout_) + layer.write_timeout;
  request.read_timeout = layer.read_timeout.value_or(read_timeout_);
  request.on_data = std::move(layer.on_data);
  return request;
}

Response RequestLayer::perform_with_retry(HttpRequest& request) {
  static thread_local std::mt19937 random{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    try {
      return session_.http().perform(request);
    } catch (const TransportError& err) {
      // Three attempts at most: a retryable TLS failure on the first or second one waits 0.5 to 3
      // seconds, and on the third it is mapped and thrown like other transport failures.
      if (attempt < 3 && is_retryable_tls_failure(err.failure())) {
        double wait = std::uniform_int_distribution<int>(500, 3000)(random) / 1000.0;
        logger.warning("%s, retrying in %0.3f seconds", err.what(), wait);
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        // The failed attempt may have read part of the source, and the next one has to send the
        // body from its start.
        if (request.body_source != nullptr) request.body_source->rewind();
        continue;
      }
      std::rethrow_exception(map_transport_failure(err.failure()));
    }
  }
}

void RequestLayer::remember_unavailable(const std::exception_ptr& error) {
  mirt::MutexLock lock(mutex_);
  unavailable_error_ = error;
  // An exception_ptr can only be inspected by throwing it. An error without a deadline gets 0.0,
  // which lies in the past, so the next prepare() drops it.
  try {
    std::rethrow_exception(error);
  } catch (const MirtServiceUnavailableError& unavailable) {
    unavailable_until_ = unavailable.until().value_or(0.0);
  }
}

}  // namespace mirt::client
