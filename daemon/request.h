#pragma once
// The control socket's request grammar and command table, kept free of sockets and threads so
// that it can be exercised (and fuzzed) on its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirt::daemon {

// At most this many bytes of a request are read; the rest is cut off.
inline constexpr size_t kMaxRequestBytes = 4096;

// POSIX shell word splitting (blanks separate, single and double quotes group, a backslash
// escapes). Empty when the text cannot be split (an unclosed quote, a trailing backslash).
std::optional<std::vector<std::string>> shell_split(std::string_view text);

// The inverse: quotes a word so that shell_split gives it back unchanged.
std::string shell_quote(std::string_view word);

struct Request {
  std::string command;  // empty for an empty or blank request
  std::vector<std::string> arguments;
};

// Splits at the first run of white space into the command word and the rest, then shell-splits
// the rest. A rest that cannot be split gives no arguments.
Request parse_request(std::string_view text);

// What the commands act on; Mirtpxeconfd implements it.
class CommandTarget {
 public:
  virtual ~CommandTarget() = default;
  virtual void stop() = 0;
  virtual std::string status() = 0;
  // The facts of status() as one JSON document.
  virtual std::string status_json() = 0;
  // The daemon's figures in the Prometheus text exposition format.
  virtual std::string metrics() = 0;
  virtual std::string update_boot_configuration(const std::string& host_id) = 0;
  virtual std::string remove_boot_configuration(const std::string& host_id) = 0;
};

// Runs one raw request (bytes as read) against `target` and returns the answer; every failure
// becomes an error answer "(ERROR): {message}". The request is bytes of a known length
// throughout: one holding a NUL byte is named whole in the answer.
std::string process_request(std::string_view raw, CommandTarget& target);

}  // namespace mirt::daemon
