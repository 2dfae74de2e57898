/*
 * Turns the bytes of one control request into a call on a CommandTarget and the answer text.
 * process_request checks the encoding, has parse_request cut off the command word and shell_split
 * break up the rest, then picks the target's method by exact name. What the target returns is the
 * answer as it stands. A refused request or a standard exception from the target ends in one
 * place, which logs it and builds the error answer.
 */
#include "daemon/request.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "common/base/ascii.h"
#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/logging/record.h"
#include "common/types/force.h"
#include "common/types/text.h"
#include "daemon/boot/constants.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.request");

constexpr std::string_view kWhite = mirt::base::kAsciiSpace;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A failure whose message is kept whole (what() of a standard exception ends at a NUL byte).
class RequestFailure : public std::exception {
 public:
  explicit RequestFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

std::string usage_failure(const char* command) {
  return std::string("bad arguments for command '") + command + "', needs <hostId>";
}

}  // namespace

std::optional<std::vector<std::string>> shell_split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: in '' x the quotes add nothing to the word but
  // set this, so the blank still pushes "" and the result is {"", "x"}. A run of blanks pushes
  // nothing.
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      word += text[++i];
      in_word = true;
    } else if (c == '\'') {
      auto end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
      in_word = true;
    } else if (c == '"') {
      in_word = true;
      for (++i;; ++i) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '"') break;
        // Inside double quotes a backslash is dropped only before a double quote or another
        // backslash; in "a\nb" both characters stay.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          ++i;
        }
        word += text[i];
      }
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string shell_quote(std::string_view word) {
  if (word.empty()) return "''";
  bool safe = true;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    safe = safe && ok;
  }
  if (safe) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    // A single quote cannot stand inside single quotes, so they are closed, the character is given
    // in double quotes and they are reopened: it's becomes 'it'"'"'s', which shell_split joins
    // into one word.
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  return quoted + "'";
}

Request parse_request(std::string_view text) {
  Request request;
  text = mirt::base::trim(text);
  auto split = text.find_first_of(kWhite);
  request.command = std::string(text.substr(0, split));
  if (split != std::string_view::npos) {
    // A failed split is not reported here: update 'unclosed leaves the arguments empty, and
    // process_request then answers with the usage message.
    if (auto words = shell_split(text.substr(split))) request.arguments = std::move(*words);
  }
  return request;
}

std::string process_request(std::string_view raw, CommandTarget& target) {
  bool valid = mirt::types::is_valid_utf8(raw);
  std::string text = valid ? std::string(raw) : mirt::types::decode_utf8_lossy(raw);
  std::string whole(mirt::base::trim(text));
  std::string message;
  try {
    // Refused before parsing, so replacement characters never reach the target as part of a host
    // id.
    if (!valid) throw RequestFailure("Command '" + whole + "' not supported");
    Request request = parse_request(text);
    if (request.command.empty()) throw RequestFailure("Empty command");
    if (request.command == "stop") {
      target.stop();
      return "mirtpxeconfd is going down";
    }
    if (request.command == "status") {
      bool json = std::find(request.arguments.begin(), request.arguments.end(), "--json") !=
                  request.arguments.end();
      return json ? target.status_json() : target.status();
    }
    if (request.command == "metrics") return target.metrics();
    if (request.command == "update" || request.command == "remove") {
      bool update = request.command == "update";
      if (request.arguments.empty()) {
        throw RequestFailure(usage_failure(update ? "update" : "remove"));
      }
      // Only the first argument counts; what follows it is ignored. A bad id throws here, before
      // the target is touched.
      std::string host_id = mirt::types::forceHostId(request.arguments.front());
      return update ? target.update_boot_configuration(host_id)
                    : target.remove_boot_configuration(host_id);
    }
    throw RequestFailure("Command '" + whole + "' not supported");
  } catch (const RequestFailure& e) {
    message = e.message();
  } catch (const mirt::ValueError& e) {
    message = e.message();
  } catch (const std::exception& e) {
    // RequestFailure would match this handler too, so its own has to come first: what() would lose
    // the text after a NUL byte.
    message = e.what();
  }
  // Control characters are escaped for the log, so a newline in the request does not break the log
  // line; the answer below carries the message unescaped.
  logger.error("Processing command '%s' failed: %s", mirt::logging::escape_control(whole),
               mirt::logging::escape_control(message));
  return std::string(ERROR_MARKER) + ": " + message;
}

}  // namespace mirt::daemon
