/*
 * Builds an exception object for a failed exchange without throwing it, so the caller can keep the
 * object and raise it later. The kind of a transport failure, and for TLS also its text, picks the
 * class; for an HTTP answer the status code does. A 503 also goes through retry_after_seconds,
 * whose result is added to the caller's clock to form a deadline.
 */
#include "common/client/request_errors.h"

#include <algorithm>
#include <charconv>

#include "common/exceptions/errors.h"
#include "common/types/text.h"

namespace mirt::client {

double retry_after_seconds(const std::optional<std::string>& header) {
  if (!header) return 60.0;
  std::string_view text = *header;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // from_chars takes a minus sign but no plus, so "+30" would otherwise end in the 60.0 fallback.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) {
    // A number too big for long long counts as a very long wait even with other text behind it,
    // while "1.5" stops at the dot and gives 60.
    if (ec == std::errc::result_out_of_range) return 7200.0;
    return 60.0;
  }
  // On overflow from_chars leaves value at 0, which the clamp below would turn into 1, so the sign
  // picks the bound here.
  if (ec == std::errc::result_out_of_range) return text.front() == '-' ? 1.0 : 7200.0;
  return static_cast<double>(std::clamp(value, 1LL, 7200LL));
}

bool is_retryable_tls_failure(const TransportFailure& failure) {
  return failure.kind == TransportFailure::Kind::kTls &&
         types::ascii_lower(failure.message).find("permission denied") != std::string::npos;
}

std::exception_ptr map_transport_failure(const TransportFailure& failure) {
  using Kind = TransportFailure::Kind;
  const std::string& message = failure.message;
  switch (failure.kind) {
    case Kind::kTls: {
      std::string text = types::ascii_lower(message);
      // These texts are about the client's own certificate, so they must be tested before the
      // general verification error.
      if (text.find("certificate required") != std::string::npos ||
          text.find("unknown ca") != std::string::npos) {
        return std::make_exception_ptr(MirtServiceClientCertificateError(message));
      }
      return std::make_exception_ptr(MirtServiceVerificationError(message));
    }
    case Kind::kTlsUnexpectedEof:
      return std::make_exception_ptr(MirtServiceConnectionError(message));
    case Kind::kTimeout:
      return std::make_exception_ptr(MirtServiceTimeoutError(message));
    case Kind::kConnection:
      break;
  }
  return std::make_exception_ptr(MirtServiceConnectionError(message));
}

std::string http_error_text(const Response& response, std::string_view url) {
  const char* side = response.status_code < 500 ? "Client" : "Server";
  return std::to_string(response.status_code) + " " + side + " Error: " + response.reason +
         " for url: " + std::string(url);
}

std::exception_ptr map_http_error(const Response& response, std::string_view url, double now) {
  std::string message = http_error_text(response, url);
  int status = response.status_code;
  const std::string& body = response.content;
  switch (status) {
    case 503:
      return std::make_exception_ptr(MirtServiceUnavailableError(
          message, status, body, now + retry_after_seconds(response.headers.get("Retry-After"))));
    case 401:
      return std::make_exception_ptr(MirtServiceAuthenticationError(message, status, body));
    case 403:
      return std::make_exception_ptr(MirtServicePermissionError(message, status, body));
    default:
      return std::make_exception_ptr(MirtServiceError(message, status, body));
  }
}

}  // namespace mirt::client
