#pragma once
// Constants, enumerations and the clock of the messagebus message model.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirt::messagebus {

// Lifetime of a new message, in milliseconds.
inline constexpr std::int64_t DEFAULT_MESSAGE_VALIDITY_PERIOD = 60000;
// Shorthand channels for the user and the session of the sending connection.
inline constexpr std::string_view CONNECTION_USER_CHANNEL = "@";
inline constexpr std::string_view CONNECTION_SESSION_CHANNEL = "$";

// The values of an event message's `event`; the channel of one is "event:" + the value.
const std::vector<std::string>& EVENT_TYPES();

// Milliseconds since the epoch (UTC, fraction dropped), shifted by `shift_seconds`.
std::int64_t timestamp(double shift_seconds = 0);

enum class MessageType {
  GENERAL_ERROR,
  EVENT,
  CHANNEL_SUBSCRIPTION_REQUEST,
  CHANNEL_SUBSCRIPTION_EVENT,
  TRACE_REQUEST,
  TRACE_RESPONSE,
  JSONRPC_REQUEST,
  JSONRPC_RESPONSE,
  TERMINAL_ERROR,
  TERMINAL_OPEN_REQUEST,
  TERMINAL_OPEN_EVENT,
  TERMINAL_RESIZE_REQUEST,
  TERMINAL_RESIZE_EVENT,
  TERMINAL_DATA_READ,
  TERMINAL_DATA_WRITE,
  TERMINAL_CLOSE_REQUEST,
  TERMINAL_CLOSE_EVENT,
  PROCESS_ERROR,
  PROCESS_START_REQUEST,
  PROCESS_START_EVENT,
  PROCESS_STOP_REQUEST,
  PROCESS_STOP_EVENT,
  PROCESS_DATA_READ,
  PROCESS_DATA_WRITE,
  FILE_TRANSFER_ERROR,
  FILE_UPLOAD_REQUEST,
  FILE_UPLOAD_RESPONSE,
  FILE_UPLOAD_RESULT,
  FILE_DOWNLOAD_REQUEST,
  FILE_DOWNLOAD_ABORT_REQUEST,
  FILE_DOWNLOAD_INFORMATION,
  FILE_CHUNK,
};
inline constexpr int kMessageTypeCount = 32;

// The wire value ("general_error", ...).
std::string_view to_string(MessageType type);
// The member with that wire value; "file_error" is not one (only the class table knows it).
std::optional<MessageType> message_type_from(std::string_view value);

enum class ErrorCode { FILE_NOT_FOUND, TIMEOUT_REACHED, PERMISSION_ERROR };
using MessageErrorEnum = ErrorCode;
std::string_view to_string(ErrorCode code);
std::optional<ErrorCode> error_code_from(std::string_view value);

enum class ChannelSubscriptionOperation { SET, ADD, REMOVE };
std::string_view to_string(ChannelSubscriptionOperation operation);
std::optional<ChannelSubscriptionOperation> channel_subscription_operation_from(
    std::string_view value);

}  // namespace mirt::messagebus
