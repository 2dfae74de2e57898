// The message classes as data. Header fields first; three abstract classes add the key of a
// terminal, a process or a file transfer.
#include "common/messagebus/class_table.h"

namespace mirt::messagebus::detail {
namespace {

using enum FieldType;
using enum FieldDefault;
using enum MessageType;

// Goes with kValue as the fourth value of a field row, where a default is written as text, so this
// is the word false and not a bool. These texts have the form of JSON literals: 0 and false stand
// bare, while a text default carries its own double quotes inside the raw string, as in
// R"("set")".
constexpr const char* kFalse = "false";

// Builds the rows from the root down. Message comes first with an empty base, then the three
// classes that add a key, then the classes with a message type, each naming one of those four as
// its base. A new row must stay below its base. A row lists just what its class adds:
// TerminalResizeRequestMessage gives rows and cols, which follow the eight header fields and
// terminal_id, eleven in total. A class that adds nothing has an empty list but still needs its
// row to tie its name to its type.
std::vector<ClassDef> build() {
  // Shared by the four error classes, so a change here reaches all of them.
  // ChannelSubscriptionEventMessage writes its own error field instead, because there the error
  // may be absent.
  const FieldDef error{"error", kError};
  // rows and cols are shared by the terminal open event and both resize messages.
  // TerminalOpenRequestMessage spells them out again with kAbsent, since an open request may leave
  // the size out.
  const FieldDef rows{"rows", kInt};
  const FieldDef cols{"cols", kInt};
  // The type is written out in each row because it can't be derived from the class name:
  // FileDownloadResponseMessage has FILE_DOWNLOAD_INFORMATION. Values within a field are
  // positional, so one that needs the fifth must fill the third and fourth too, as os_process_id
  // does with kRequired and nullptr.
  return {
      {"Message",
       "",
       std::nullopt,
       {{"type", kText},
        {"sender", kText},
        {"channel", kText},
        {"back_channel", kText, kAbsent},
        {"id", kUuid4, kNewUuid},
        {"created", kInt, kNow},
        {"expires", kInt, kNowPlusPeriod},
        {"ref_id", kText, kAbsent}}},
      {"TerminalMessage", "Message", std::nullopt, {{"terminal_id", kNonEmptyText}}},
      {"ProcessMessage", "Message", std::nullopt, {{"process_id", kUuid4, kNewUuid}}},
      {"FileTransferMessage", "Message", std::nullopt, {{"file_id", kUuid4, kNewUuid}}},

      {"GeneralErrorMessage", "Message", GENERAL_ERROR, {error}},
      {"EventMessage", "Message", EVENT, {{"event", kText}, {"data", kMapping, kEmpty}}},
      {"ChannelSubscriptionRequestMessage",
       "Message",
       CHANNEL_SUBSCRIPTION_REQUEST,
       {{"channels", kTextList}, {"operation", kText, kValue, R"("set")"}}},
      {"ChannelSubscriptionEventMessage",
       "Message",
       CHANNEL_SUBSCRIPTION_EVENT,
       {{"error", kError, kAbsent}, {"subscribed_channels", kTextList, kEmpty}}},
      {"TraceRequestMessage",
       "Message",
       TRACE_REQUEST,
       {{"trace", kMapping, kEmpty}, {"payload", kBytes, kAbsent}}},
      {"TraceResponseMessage",
       "Message",
       TRACE_RESPONSE,
       {{"req_trace", kMapping}, {"trace", kMapping}, {"payload", kBytes, kAbsent}}},
      {"JSONRPCRequestMessage",
       "Message",
       JSONRPC_REQUEST,
       {{"api_version", kText, kValue, R"("1")"},
        {"rpc_id", kTextOrInt, kNewUuid},
        {"method", kText},
        {"params", kList, kEmpty}}},
      {"JSONRPCResponseMessage",
       "Message",
       JSONRPC_RESPONSE,
       {{"rpc_id", kTextOrInt}, {"error", kAny, kAbsent}, {"result", kAny, kAbsent}}},

      {"TerminalErrorMessage", "TerminalMessage", TERMINAL_ERROR, {error}},
      {"TerminalOpenRequestMessage",
       "TerminalMessage",
       TERMINAL_OPEN_REQUEST,
       {{"rows", kInt, kAbsent},
        {"cols", kInt, kAbsent},
        {"shell", kText, kAbsent},
        {"env", kTextMapping, kEmpty}}},
      {"TerminalOpenEventMessage", "TerminalMessage", TERMINAL_OPEN_EVENT, {rows, cols}},
      {"TerminalResizeRequestMessage", "TerminalMessage", TERMINAL_RESIZE_REQUEST, {rows, cols}},
      {"TerminalResizeEventMessage", "TerminalMessage", TERMINAL_RESIZE_EVENT, {rows, cols}},
      {"TerminalDataReadMessage", "TerminalMessage", TERMINAL_DATA_READ, {{"data", kBytes}}},
      {"TerminalDataWriteMessage", "TerminalMessage", TERMINAL_DATA_WRITE, {{"data", kBytes}}},
      {"TerminalCloseRequestMessage", "TerminalMessage", TERMINAL_CLOSE_REQUEST, {}},
      {"TerminalCloseEventMessage", "TerminalMessage", TERMINAL_CLOSE_EVENT, {}},

      {"ProcessErrorMessage", "ProcessMessage", PROCESS_ERROR, {error}},
      {"ProcessStartRequestMessage",
       "ProcessMessage",
       PROCESS_START_REQUEST,
       {{"command", kTextList, kEmpty},
        {"timeout", kInt, kValue, "0"},
        {"shell", kBool, kValue, kFalse},
        {"env", kTextMapping, kEmpty}}},
      {"ProcessStartEventMessage",
       "ProcessMessage",
       PROCESS_START_EVENT,
       {{"os_process_id", kInt, kRequired, nullptr, "local_process_id"},
        {"locale_encoding", kText, kAbsent}}},
      {"ProcessStopRequestMessage", "ProcessMessage", PROCESS_STOP_REQUEST, {}},
      {"ProcessStopEventMessage", "ProcessMessage", PROCESS_STOP_EVENT, {{"exit_code", kInt}}},
      {"ProcessDataReadMessage",
       "ProcessMessage",
       PROCESS_DATA_READ,
       {{"stdout", kBytes, kEmpty}, {"stderr", kBytes, kEmpty}}},
      {"ProcessDataWriteMessage",
       "ProcessMessage",
       PROCESS_DATA_WRITE,
       {{"stdin", kBytes, kEmpty}}},

      {"FileTransferErrorMessage", "FileTransferMessage", FILE_TRANSFER_ERROR, {error}},
      {"FileUploadRequestMessage",
       "FileTransferMessage",
       FILE_UPLOAD_REQUEST,
       {{"content_type", kText},
        {"name", kText, kAbsent},
        {"size", kInt, kAbsent},
        {"destination_dir", kText, kAbsent},
        {"terminal_id", kText, kAbsent}}},
      {"FileUploadResponseMessage",
       "FileTransferMessage",
       FILE_UPLOAD_RESPONSE,
       {{"path", kText, kAbsent}}},
      {"FileUploadResultMessage",
       "FileTransferMessage",
       FILE_UPLOAD_RESULT,
       {{"path", kText, kAbsent}}},
      {"FileDownloadRequestMessage",
       "FileTransferMessage",
       FILE_DOWNLOAD_REQUEST,
       {{"path", kText, kAbsent},
        {"terminal_id", kText, kAbsent},
        {"chunk_size", kInt, kAbsent},
        {"follow", kBool, kValue, kFalse}}},
      {"FileDownloadAbortRequestMessage", "FileTransferMessage", FILE_DOWNLOAD_ABORT_REQUEST, {}},
      {"FileDownloadResponseMessage",
       "FileTransferMessage",
       FILE_DOWNLOAD_INFORMATION,
       {{"size", kInt, kAbsent}}},
      {"FileChunkMessage",
       "FileTransferMessage",
       FILE_CHUNK,
       {{"number", kInt}, {"last", kBool, kValue, kFalse}, {"data", kBytes}}},
  };
}

}  // namespace

// Hands out one shared, read-only table by reference. The names and bases are views of string
// literals, so they stay valid for the whole run.
const std::vector<ClassDef>& class_definitions() {
  // Built on the first call, and the language makes other threads wait until it is complete. This
  // also lets code that runs during static initialisation in another source file call the function
  // without finding an empty table.
  static const std::vector<ClassDef> definitions = build();
  return definitions;
}

}  // namespace mirt::messagebus::detail
