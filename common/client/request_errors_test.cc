/*
 * Runs the failure mapping on tables of inputs and compares class names, messages and numbers of
 * the resulting errors. The mapping returns exception_ptr, so the checks rethrow the pointer to
 * get at the error inside. No connection is made: failures and responses are built in place, and
 * the clock value is passed in as a plain number.
 */
#include "common/client/request_errors.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/exceptions/errors.h"

namespace mirt::client {
namespace {

// The class name of the error an exception_ptr holds.
std::string class_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const MirtError& err) {
    return err.class_name();
  } catch (...) {
    // Turns a foreign exception into a mismatch that EXPECT_EQ reports, instead of letting it end
    // the test.
    return "?";
  }
}

TEST(FailureMapping, TransportFailures) {
  using Kind = TransportFailure::Kind;
  struct Case {
    Kind kind;
    const char* message;
    const char* error;
  };
  const Case cases[] = {
      {Kind::kTls,
       "OpenSSL SSL_read: error:0A00045C:SSL routines::tlsv13 alert certificate required",
       "MirtServiceClientCertificateError"},
      {Kind::kTls, "error:0A000418:SSL routines::tlsv1 alert unknown ca",
       "MirtServiceClientCertificateError"},
      {Kind::kTls, "SSL certificate problem: unable to get local issuer certificate",
       "MirtServiceVerificationError"},
      {Kind::kTls, "Permission denied", "MirtServiceVerificationError"},
      {Kind::kTlsUnexpectedEof, "OpenSSL SSL_connect: unexpected eof while reading",
       "MirtServiceConnectionError"},
      {Kind::kTimeout, "Read timed out", "MirtServiceTimeoutError"},
      {Kind::kConnection, "Failed to connect to 127.0.0.1 port 1: Connection refused",
       "MirtServiceConnectionError"},
  };
  for (const auto& c : cases) {
    // The message is printed on failure because several rows share a kind.
    EXPECT_EQ(class_of(map_transport_failure({c.kind, c.message})), c.error) << c.message;
  }
  // Mixed case shows that the match ignores case; the next line shows that the same words under
  // another kind do not count.
  EXPECT_TRUE(is_retryable_tls_failure({Kind::kTls, "SSL: Permission Denied"}));
  EXPECT_FALSE(is_retryable_tls_failure({Kind::kConnection, "permission denied"}));
}

TEST(FailureMapping, HttpErrors) {
  struct Case {
    int status;
    const char* reason;
    const char* error;
  };
  const Case cases[] = {
      {401, "Unauthorized", "MirtServiceAuthenticationError"},
      {403, "Forbidden", "MirtServicePermissionError"},
      {503, "Service Unavailable", "MirtServiceUnavailableError"},
      {404, "Not Found", "MirtServiceError"},
      {500, "Internal Server Error", "MirtServiceError"},
  };
  for (const auto& c : cases) {
    Response response{c.status, c.reason, {}, "body text"};
    auto error = map_http_error(response, "https://h:4447/rpc", 100.0);
    EXPECT_EQ(class_of(error), c.error);
    try {
      // Caught as the base class, so one handler reads status, content and message of the derived
      // errors too.
      std::rethrow_exception(error);
    } catch (const MirtServiceError& err) {
      EXPECT_EQ(err.status_code(), c.status);
      EXPECT_EQ(err.content(), "body text");
      EXPECT_EQ(err.message(), std::to_string(c.status) + (c.status < 500 ? " Client" : " Server") +
                                   " Error: " + c.reason + " for url: https://h:4447/rpc");
    }
  }
}

TEST(FailureMapping, RetryAfterIsClamped) {
  // The rows cover an absent header, both bounds, surrounding blanks, text that is no integer and
  // a number too big for long long.
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 60}, {"0", 1},
      {"-5", 1},          {"99999", 7200},
      {"7200", 7200},     {" 30 ", 30},
      {"soon", 60},       {"1.5", 60},
      {"", 60},           {"99999999999999999999999", 7200},
  };
  for (const auto& [header, seconds] : cases) {
    EXPECT_EQ(retry_after_seconds(header), seconds) << header.value_or("(none)");
  }
  Response response{503, "Service Unavailable", {{"Retry-After", "99999"}}, ""};
  try {
    std::rethrow_exception(map_http_error(response, "https://h:4447/rpc", 1000.0));
  } catch (const MirtServiceUnavailableError& err) {
    // 99999 is clamped to 7200 and added to the clock value 1000, which gives 8200.
    EXPECT_EQ(err.until(), 8200.0);
  }
}

}  // namespace
}  // namespace mirt::client
