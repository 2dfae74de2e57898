#pragma once

#include <stdexcept>
#include <string>

namespace mirt {

// Failure of a coercion or an argument check; carries the exact message. Not a MirtError.
class ValueError : public std::invalid_argument {
 public:
  explicit ValueError(const std::string& message)
      : std::invalid_argument(message), message_(message) {}
  explicit ValueError(const char* message) : ValueError(std::string(message)) {}

  // The whole message: what() ends at the first NUL byte of a message that names outside input.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace mirt
