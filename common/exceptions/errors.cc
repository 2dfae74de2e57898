/*
 * Builds the text and debug forms of the error classes. The MirtError constructor joins
 * description and message once, so what() only returns the result; MirtProductOrderingError then
 * replaces that text when it has both a message and a list. The MirtRpcError constructors live
 * here because copying the response needs the complete JSON type, which the header only
 * forward-declares.
 */
#include "common/exceptions/errors.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <variant>

namespace mirt {

namespace {

std::string debug_form(std::string_view class_name, const std::string& message) {
  if (message.empty()) return "<" + std::string(class_name) + ">";
  return "<" + std::string(class_name) + "(\"" + message + "\")>";
}

// Numbers appear bare and texts in single quotes: 1 and "a" give [1, 'a'].
std::string list_text(const std::vector<MirtProductOrderingError::Requirement>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    if (const auto* number = std::get_if<std::int64_t>(&list[i])) {
      out += std::to_string(*number);
    } else {
      out += "'" + std::get<std::string>(list[i]) + "'";
    }
  }
  return out + "]";
}

}  // namespace

ErrorMessage::ErrorMessage(double number) {
  // Shortest text that reads back as the same number.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", number);
  // Adds a digit each round until strtod gives the number back: 1.5 prints as 2 with one digit,
  // then as 1.5 with two. Seventeen digits suffice for any finite double; a NaN never compares
  // equal and keeps the text of the last round.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, number);
    if (std::strtod(buf, nullptr) == number) break;
  }
  text_ = buf;
}

MirtError::MirtError(ErrorMessage message, std::string_view class_name,
                     std::string_view description)
    : message_(std::move(message).str()), class_name_(class_name), short_description_(description) {
  text_ = message_.empty() ? short_description_ : short_description_ + ": " + message_;
}

std::string MirtError::repr() const { return debug_form(class_name_, message_); }

MirtRpcError::MirtRpcError(ErrorMessage message)
    : MirtError(std::move(message), "MirtRpcError", ExceptionShortDescription) {}

MirtRpcError::MirtRpcError(ErrorMessage message, const nlohmann::ordered_json& response)
    : MirtError(std::move(message), "MirtRpcError", ExceptionShortDescription),
      response_(std::make_shared<const nlohmann::ordered_json>(response)) {}

MirtProductOrderingError::MirtProductOrderingError(
    ErrorMessage message, std::vector<Requirement> problematic_requirements)
    : MirtError(std::move(message), "MirtProductOrderingError", ExceptionShortDescription),
      requirements_(std::move(problematic_requirements)) {
  // The parameter has been moved from, so the stored message is read through this->. Without a
  // message the list shows only in repr().
  if (!this->message().empty() && !requirements_.empty()) {
    set_text(std::string(ExceptionShortDescription) + ": " + this->message() + " (" +
             list_text(requirements_) + ")");
  }
}

std::string MirtProductOrderingError::repr() const {
  if (requirements_.empty()) return MirtError::repr();
  return "<" + class_name() + "(\"" + message() + "\", " + list_text(requirements_) + ")>";
}

std::string CanceledException::repr() const { return debug_form("CanceledException", message_); }

}  // namespace mirt
