/*
 * Logs a failed attempt and decides whether the operation runs again. The callable built by
 * retry() enters retry_after_failure() from inside its catch block, so the exception is still
 * active and the helpers here can read its type and message. A false result makes that caller
 * rethrow the same exception.
 */
#include "common/utils/retry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "common/logging/logger.h"

namespace mirt::utils::detail {
namespace {

auto& logger = mirt::logging::get_logger("mirt.utils");

}  // namespace

std::string demangled_class_name(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string full = status == 0 && name ? name.get() : mangled;
  // A template name is kept whole, since the last "::" may lie inside its arguments and cutting
  // there would leave a fragment. A plain "a::b::Err" becomes "Err".
  if (full.find('<') != std::string::npos) return full;
  auto colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

std::string current_exception_class_name() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type ? demangled_class_name(type->name()) : "unknown";
}

// Rethrows the active exception to find its kind, so call it only while one is being handled: a
// bare throw with none active ends the program.
std::string current_exception_message() {
  try {
    throw;
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "";
  }
}

bool retry_after_failure(const RetryOptions& options, int attempt, int attempts) {
  std::exception_ptr error = std::current_exception();
  logger.warning("Attempt %d of %d failed with [%s] %s", attempt, attempts,
                 current_exception_class_name(), current_exception_message());
  if (attempt >= attempts) {
    logger.debug("No retry because the maximum number of %d attempts has been reached", attempts);
    return false;
  }
  if (options.exceptions) {
    bool matched = false;
    std::string names = "(";
    for (const auto& on : *options.exceptions) {
      matched = matched || on.matches(error);
      if (names.size() > 1) names += ", ";
      names += on.name;
    }
    names += ")";
    if (!matched) {
      logger.debug("No retry because excetion type %s is not in %s", current_exception_class_name(),
                   names);
      return false;
    }
  }
  // Reached only when another attempt follows, so the final or unlisted error is neither stored
  // nor waited on.
  if (options.caught_exceptions) options.caught_exceptions->push_back(error);
  if (options.wait > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(options.wait));
  }
  return true;
}

}  // namespace mirt::utils::detail
