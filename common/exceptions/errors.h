/*
 * Declares a tree of exceptions rooted at MirtError, and the message type they take. A class's
 * public constructor hands its own name and description up through the protected constructors, and
 * the root stores them and builds the text. Classes without fields of their own come from two
 * macros, one for plain errors and one that also carries HTTP status and body; those that add
 * fields are written out by hand. The parent given to a class decides which catch clauses receive
 * it, so moving a class in the tree changes behaviour in handlers.
 */
#pragma once
// The suite's error classes. Each class has a fixed short description; what() is the text
// form "{short description}: {message}" (the description alone without a message), repr() the
// debug form "<Class("message")>". The class names are also the names the configuration
// service uses for its errors.

#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirt {

// A message: any text, or a number stored as its text.
class ErrorMessage {
 public:
  ErrorMessage() = default;
  ErrorMessage(std::string text) : text_(std::move(text)) {}
  ErrorMessage(std::string_view text) : text_(text) {}
  // A null pointer becomes the empty message. This overload also lets a literal be passed straight
  // to an error's constructor; going through std::string would take two user-defined conversions,
  // which the language does not chain.
  ErrorMessage(const char* text) : text_(text != nullptr ? text : "") {}
  // bool also satisfies std::integral and is picked out here to give "True" or "False" instead of
  // "1" or "0"; 42 becomes "42".
  template <std::integral T>
  requires(!std::same_as<T, char>) ErrorMessage(T number)
      : text_(std::same_as<T, bool> ? (number ? "True" : "False") : std::to_string(number)) {}
  ErrorMessage(double number);
  const std::string& str() const& { return text_; }
  // Chosen for an expiring message, as in std::move(message).str(): the text is moved out instead
  // of copied, so the object should not be read afterwards.
  std::string str() && { return std::move(text_); }

 private:
  std::string text_;
};

// Root of the tree. It keeps the parts as well as the finished text, so a handler can read the
// bare message or the class name without taking what() apart.
class MirtError : public std::exception {
 public:
  // Subclasses hide this constant with their own. Reading it through MirtError gives this text
  // whatever was thrown; short_description() gives that of the thrown class.
  static constexpr std::string_view ExceptionShortDescription = "Mirt error";

  explicit MirtError(ErrorMessage message = {})
      : MirtError(std::move(message), "MirtError", ExceptionShortDescription) {}

  // Builds nothing, which lets it be noexcept. The pointer holds until the exception is destroyed
  // or set_text() replaces the text.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& message() const { return message_; }
  const std::string& short_description() const { return short_description_; }
  const std::string& class_name() const { return class_name_; }
  // Virtual so that a handler for MirtError still gets the form of the thrown class, such as the
  // one with a requirement list.
  virtual std::string repr() const;

 protected:
  // Name and description belong to the class being thrown: BackendError("x") arrives here with
  // "BackendError" and "Backend error", giving the text "Backend error: x".
  MirtError(ErrorMessage message, std::string_view class_name, std::string_view description);
  // Subclasses with extra fields build their text form once they are set.
  void set_text(std::string text) { text_ = std::move(text); }

 private:
  std::string message_;
  std::string class_name_;
  std::string short_description_;
  // Set by the constructor. set_text() changes only this field, so message() keeps returning the
  // bare message.
  std::string text_;
};

// A class of the tree: its constructor takes an optional message; the protected one lets
// subclasses name themselves.
#define MIRT_ERROR_CLASS(Name, Parent, Description)                                              \
  class Name : public Parent {                                                                   \
   public:                                                                                       \
    static constexpr std::string_view ExceptionShortDescription = Description;                   \
    explicit Name(ErrorMessage message = {}) : Parent(std::move(message), #Name, Description) {} \
                                                                                                 \
   protected:                                                                                    \
    Name(ErrorMessage message, std::string_view class_name, std::string_view description)        \
        : Parent(std::move(message), class_name, description) {}                                 \
  };

// The two classes after this one derive from it, so a handler for MirtBackupFileError receives all
// three.
MIRT_ERROR_CLASS(MirtBackupFileError, MirtError, "Mirt backup file error")
MIRT_ERROR_CLASS(MirtBackupFileNotFound, MirtBackupFileError, "Mirt backup file not found")
MIRT_ERROR_CLASS(MirtBackupBackendNotFound, MirtBackupFileError, "Mirt backend not found in backup")

// A failed exchange with the configuration service: HTTP status and answer body when known.
class MirtServiceError : public MirtError {
 public:
  static constexpr std::string_view ExceptionShortDescription = "Mirt service error";

  // Status and body are optional because an exchange can fail before there is an answer; both then
  // stay empty.
  explicit MirtServiceError(ErrorMessage message = {}, std::optional<int> status_code = {},
                            std::optional<std::string> content = {})
      : MirtServiceError(std::move(message), std::move(status_code), std::move(content),
                         "MirtServiceError", ExceptionShortDescription) {}

  const std::optional<int>& status_code() const { return status_code_; }
  const std::optional<std::string>& content() const { return content_; }

 protected:
  // Subclasses come through here, so status and body are stored in one place however deep the
  // class sits.
  MirtServiceError(ErrorMessage message, std::optional<int> status_code,
                   std::optional<std::string> content, std::string_view class_name,
                   std::string_view description)
      : MirtError(std::move(message), class_name, description),
        status_code_(status_code),
        content_(std::move(content)) {}

 private:
  std::optional<int> status_code_;
  // An empty optional means no body was given, which differs from a body that is the empty string.
  std::optional<std::string> content_;
};

// Counterpart of MIRT_ERROR_CLASS for errors with status and body. Parent must offer the
// five-argument protected constructor, so it has to be MirtServiceError or a class made by this
// macro.
#define MIRT_SERVICE_ERROR_CLASS(Name, Parent, Description)                                        \
  class Name : public Parent {                                                                     \
   public:                                                                                         \
    static constexpr std::string_view ExceptionShortDescription = Description;                     \
    explicit Name(ErrorMessage message = {}, std::optional<int> status_code = {},                  \
                  std::optional<std::string> content = {})                                         \
        : Parent(std::move(message), status_code, std::move(content), #Name, Description) {}       \
                                                                                                   \
   protected:                                                                                      \
    Name(ErrorMessage message, std::optional<int> status_code, std::optional<std::string> content, \
         std::string_view class_name, std::string_view description)                                \
        : Parent(std::move(message), status_code, std::move(content), class_name, description) {}  \
  };

// A parent must be defined before its children, which fixes the order here. The refused error sits
// directly under MirtServiceError, so a handler for MirtServiceConnectionError does not receive
// it, while verification and timeout errors do reach that handler.
MIRT_SERVICE_ERROR_CLASS(MirtServiceConnectionRefusedError, MirtServiceError,
                         "Mirt service connection refused error")
MIRT_SERVICE_ERROR_CLASS(MirtServiceAuthenticationError, MirtServiceError,
                         "Mirt service authentication error")
MIRT_SERVICE_ERROR_CLASS(MirtServiceClientCertificateError, MirtServiceAuthenticationError,
                         "Mirt service client certificate error")
MIRT_SERVICE_ERROR_CLASS(MirtServicePermissionError, MirtServiceError,
                         "Mirt service permission error")
MIRT_SERVICE_ERROR_CLASS(MirtServiceConnectionError, MirtServiceError,
                         "Mirt service connection error")
MIRT_SERVICE_ERROR_CLASS(MirtServiceVerificationError, MirtServiceConnectionError,
                         "Mirt service verification error")
MIRT_SERVICE_ERROR_CLASS(MirtServiceTimeoutError, MirtServiceConnectionError,
                         "Mirt service timeout error")

// HTTP 503: `until` is the point on the monotonic clock (seconds) before which the service is
// to be treated as unavailable.
class MirtServiceUnavailableError : public MirtServiceConnectionError {
 public:
  static constexpr std::string_view ExceptionShortDescription = "Mirt service unavailable error";

  // Written by hand for the extra field. It has no protected constructor taking a name, so a class
  // derived from it would report itself as MirtServiceUnavailableError.
  explicit MirtServiceUnavailableError(ErrorMessage message = {},
                                       std::optional<int> status_code = {},
                                       std::optional<std::string> content = {},
                                       std::optional<double> until = {})
      : MirtServiceConnectionError(std::move(message), status_code, std::move(content),
                                   "MirtServiceUnavailableError", ExceptionShortDescription),
        until_(until) {}

  const std::optional<double>& until() const { return until_; }

 private:
  // Empty when the thrower gave no time; the value does not appear in what() or repr().
  std::optional<double> until_;
};

// A sibling of MirtRpcError, not its parent: a handler for one does not receive the other.
MIRT_ERROR_CLASS(MirtBadRpcError, MirtError, "Mirt bad rpc error")

// A failed remote call; `response` is the call's answer (a mapping) when there was one.
class MirtRpcError : public MirtError {
 public:
  static constexpr std::string_view ExceptionShortDescription = "Mirt rpc error";

  explicit MirtRpcError(ErrorMessage message = {});
  // Takes its own copy of the answer, so the caller's JSON may change or go away afterwards.
  MirtRpcError(ErrorMessage message, const nlohmann::ordered_json& response);

  // nullptr when absent.
  const nlohmann::ordered_json* response() const { return response_.get(); }

 private:
  // Shared and const, so copies of the exception point at one unchanging answer instead of each
  // copying the JSON. A shared_ptr can also be held here while the JSON type is only
  // forward-declared.
  std::shared_ptr<const nlohmann::ordered_json> response_;
};

// Adds the requirements that could not be ordered, as numbers or texts, to the message.
class MirtProductOrderingError : public MirtError {
 public:
  using Requirement = std::variant<std::int64_t, std::string>;
  static constexpr std::string_view ExceptionShortDescription =
      "A condition for ordering cannot be fulfilled";

  // what() shows the list only together with a message, as in "...: loop ([1, 2])"; repr() shows
  // any list that is not empty.
  explicit MirtProductOrderingError(ErrorMessage message = {},
                                    std::vector<Requirement> problematic_requirements = {});

  const std::vector<Requirement>& problematicRequirements() const { return requirements_; }
  std::string repr() const override;

 private:
  std::vector<Requirement> requirements_;
};

// BackendError is a sibling of the other Backend classes, so catching it does not cover them; only
// MirtError does. BackendUnableToConnectError has its parent's description, so the two give the
// same what() and differ in class_name() and repr().
MIRT_ERROR_CLASS(BackendError, MirtError, "Backend error")
MIRT_ERROR_CLASS(BackendIOError, MirtError, "Backend I/O error")
MIRT_ERROR_CLASS(BackendUnableToConnectError, BackendIOError, "Backend I/O error")
MIRT_ERROR_CLASS(BackendConfigurationError, MirtError, "Backend configuration error")
MIRT_ERROR_CLASS(BackendReferentialIntegrityError, MirtError, "Backend referential integrity error")
MIRT_ERROR_CLASS(BackendBadValueError, MirtError, "Backend bad value error")
MIRT_ERROR_CLASS(BackendMissingDataError, MirtError, "Backend missing data error")
MIRT_ERROR_CLASS(BackendTemporaryError, MirtError, "Backend temporary error")
MIRT_ERROR_CLASS(BackendUnaccomplishableError, MirtError, "Backend unaccomplishable error")
MIRT_ERROR_CLASS(LicenseConfigurationError, MirtError, "License configuration error")
MIRT_ERROR_CLASS(LicenseMissingError, MirtError, "License missing error")
MIRT_ERROR_CLASS(RepositoryError, MirtError, "Repository error")

#undef MIRT_ERROR_CLASS
#undef MIRT_SERVICE_ERROR_CLASS

using BackendAuthenticationError = MirtServiceAuthenticationError;
using BackendPermissionDeniedError = MirtServicePermissionError;

// A cancelled operation; not one of the suite's errors. Its text form is the message alone.
class CanceledException : public std::exception {
 public:
  // Not part of what(): without a message the text is empty, unlike in the MirtError classes.
  static constexpr std::string_view ExceptionShortDescription = "CanceledException";

  explicit CanceledException(ErrorMessage message = {}) : message_(std::move(message).str()) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  std::string repr() const;

 private:
  std::string message_;
};

}  // namespace mirt
