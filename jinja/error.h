#pragma once

#include <stdexcept>
#include <string>

namespace mirt::jinja {

// Base of every template failure; the message names the template line once it is known.
class TemplateError : public std::exception {
 public:
  explicit TemplateError(std::string message, int line = 0) : message_(std::move(message)) {
    set_line(line);
  }
  const char* what() const noexcept override { return what_.c_str(); }
  const std::string& message() const { return message_; }
  int line() const { return line_; }
  void set_line(int line) {
    line_ = line;
    what_ = line > 0 ? message_ + " (line " + std::to_string(line) + ")" : message_;
  }

 private:
  std::string message_;
  std::string what_;
  int line_ = 0;
};

// The template text is not valid Jinja (reported when compiling).
class TemplateSyntaxError : public TemplateError {
 public:
  using TemplateError::TemplateError;
};

// An undefined value was used where a value is needed (member read, call, arithmetic).
class UndefinedError : public TemplateError {
 public:
  using TemplateError::TemplateError;
};

// Any other failure while rendering: type errors, bad arguments, division by zero, limits.
class TemplateRuntimeError : public TemplateError {
 public:
  using TemplateError::TemplateError;
};

}  // namespace mirt::jinja
