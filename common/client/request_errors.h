#pragma once
// The failure mapping of the request layer: transport failures and HTTP error answers become
// the suite's service errors. Pure functions; the request layer raises what they return.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/client/http.h"

namespace mirt::client {

// Seconds that a 503 is remembered: "Retry-After" as an integer clamped to 1..7200, else 60.
double retry_after_seconds(const std::optional<std::string>& header);

// Whether a TLS failure is the transient "permission denied" that is worth another attempt.
bool is_retryable_tls_failure(const TransportFailure& failure);

// The suite's error for a transport failure.
std::exception_ptr map_transport_failure(const TransportFailure& failure);

// The suite's error for an HTTP error answer (status 400 to 599 that was not allowed) of a
// request to `url`; a 503 carries the point on the monotonic clock (`now` seconds plus the
// Retry-After time) until which it is to be remembered.
std::exception_ptr map_http_error(const Response& response, std::string_view url, double now);

// "401 Client Error: Unauthorized for url: https://..." (the HTTP error's text).
std::string http_error_text(const Response& response, std::string_view url);

}  // namespace mirt::client
