/*
 * Converts between the enumerations of the message model and their wire texts, and supplies the
 * event names and the clock. Each enumeration has a text table in the order of its members:
 * to_string indexes the table with the member's number, and the reverse functions search it and
 * cast the position found back to a member. Nothing here changes after initialisation.
 */
#include "common/messagebus/types.h"

#include <array>
#include <chrono>
#include <cmath>

namespace mirt::messagebus {
namespace {

// The position is the member's number in MessageType, so a new type goes to the same place in both
// lists, with kMessageTypeCount raised to match. Position 1, "event", is MessageType::EVENT.
constexpr std::array<std::string_view, kMessageTypeCount> kMessageTypes = {
    "general_error",
    "event",
    "channel_subscription_request",
    "channel_subscription_event",
    "trace_request",
    "trace_response",
    "jsonrpc_request",
    "jsonrpc_response",
    "terminal_error",
    "terminal_open_request",
    "terminal_open_event",
    "terminal_resize_request",
    "terminal_resize_event",
    "terminal_data_read",
    "terminal_data_write",
    "terminal_close_request",
    "terminal_close_event",
    "process_error",
    "process_start_request",
    "process_start_event",
    "process_stop_request",
    "process_stop_event",
    "process_data_read",
    "process_data_write",
    "file_transfer_error",
    "file_upload_request",
    "file_upload_response",
    "file_upload_result",
    "file_download_request",
    "file_download_abort_request",
    "file_download_information",
    "file_chunk",
};

constexpr std::array<std::string_view, 3> kErrorCodes = {"file_not_found", "timeout_reached",
                                                         "permission_error"};
constexpr std::array<std::string_view, 3> kOperations = {"set", "add", "remove"};

// Compares exactly, including case, and returns nullopt for a text that is not in the table. For
// "add" in kOperations, i is 1, which casts to ChannelSubscriptionOperation::ADD.
template <class E, size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& values, std::string_view value) {
  for (size_t i = 0; i < N; ++i) {
    if (values[i] == value) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& EVENT_TYPES() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<std::string> types = {
      "app_state_changed",
      "config_created",
      "config_deleted",
      "config_updated",
      "configState_created",
      "configState_deleted",
      "configState_updated",
      "host_connected",
      "host_created",
      "host_deleted",
      "host_disconnected",
      "host_updated",
      "log_updated",
      "productOnClient_created",
      "productOnClient_deleted",
      "productOnClient_updated",
      "test",
      "user_connected",
      "user_disconnected",
  };
  return types;
}

std::int64_t timestamp(double shift_seconds) {
  using namespace std::chrono;
  auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // The shift is cut towards zero: 0.0015 s is 1.5 ms and adds 1, and -0.0015 s subtracts 1.
  return now + static_cast<std::int64_t>(std::trunc(shift_seconds * 1000.0));
}

std::string_view to_string(MessageType type) { return kMessageTypes[static_cast<size_t>(type)]; }

std::optional<MessageType> message_type_from(std::string_view value) {
  return lookup<MessageType>(kMessageTypes, value);
}

std::string_view to_string(ErrorCode code) { return kErrorCodes[static_cast<size_t>(code)]; }

std::optional<ErrorCode> error_code_from(std::string_view value) {
  return lookup<ErrorCode>(kErrorCodes, value);
}

std::string_view to_string(ChannelSubscriptionOperation operation) {
  return kOperations[static_cast<size_t>(operation)];
}

std::optional<ChannelSubscriptionOperation> channel_subscription_operation_from(
    std::string_view value) {
  return lookup<ChannelSubscriptionOperation>(kOperations, value);
}

}  // namespace mirt::messagebus
