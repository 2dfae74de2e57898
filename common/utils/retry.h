#pragma once
// Retrying an operation: 1 + retries attempts, each failure logged.
//
//   auto fetch = mirt::utils::retry({.retries = 2, .wait = 0.5,
//                                    .exceptions = {{retry_on<MirtServiceConnectionError>()}}},
//                                   [&](const std::string& path) { return client.get(path); });
//   auto response = fetch("/rpc");

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

namespace mirt::utils {

// One error type that a retry may be made for.
struct RetryOn {
  std::string name;
  std::function<bool(const std::exception_ptr&)> matches;
};

template <class E>
RetryOn retry_on();

struct RetryOptions {
  int retries = 3;
  double wait = 0.0;  // seconds between attempts
  // When given, errors of none of these types pass at once.
  std::optional<std::vector<RetryOn>> exceptions = std::nullopt;
  // When given, every error that is retried is appended here.
  std::vector<std::exception_ptr>* caught_exceptions = nullptr;
};

namespace detail {

// Class name of the exception currently being handled, without namespaces ("runtime_error").
std::string current_exception_class_name();
// Its message: what() for a std::exception, else "".
std::string current_exception_message();
std::string demangled_class_name(const char* mangled);
// Logs the failed attempt; returns whether another attempt is to be made.
bool retry_after_failure(const RetryOptions& options, int attempt, int attempts);

}  // namespace detail

template <class E>
RetryOn retry_on() {
  return RetryOn{detail::demangled_class_name(typeid(E).name()),
                 [](const std::exception_ptr& error) {
                   try {
                     std::rethrow_exception(error);
                   } catch (const E&) {
                     return true;
                   } catch (...) {
                     return false;
                   }
                 }};
}

// A callable that runs `operation` with its arguments, retrying as `options` says.
template <class F>
auto retry(RetryOptions options, F operation) {
  return [options = std::move(options), operation = std::move(operation)](auto&&... args) mutable {
    int attempts = 1 + std::max(options.retries, 0);
    for (int attempt = 1;; ++attempt) {
      try {
        return std::invoke(operation, args...);
      } catch (...) {
        if (!detail::retry_after_failure(options, attempt, attempts)) throw;
      }
    }
  };
}

}  // namespace mirt::utils
