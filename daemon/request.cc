#include "daemon/request.h"

#include <exception>
#include <stdexcept>

#include "common/logging/logger.h"
#include "common/types/force.h"
#include "daemon/constants.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.request");

constexpr std::string_view kWhite = " \t\r\n\v\f";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  auto begin = s.find_first_not_of(kWhite);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kWhite) - begin + 1);
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t length = 0;
  unsigned lower = 0x80, upper = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lower = 0xA0;  // no overlong forms
    if (c == 0xED) upper = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lower = 0x90;
    if (c == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (b(1) < lower || b(1) > upper) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return length;
}

std::string usage_failure(const char* command) {
  return std::string("bad arguments for command '") + command + "', needs <hostId>";
}

}  // namespace

std::optional<std::vector<std::string>> shell_split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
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
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  return quoted + "'";
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = utf8_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

Request parse_request(std::string_view text) {
  Request request;
  text = trim(text);
  auto split = text.find_first_of(kWhite);
  request.command = std::string(text.substr(0, split));
  if (split != std::string_view::npos) {
    if (auto words = shell_split(text.substr(split))) request.arguments = std::move(*words);
  }
  return request;
}

std::string process_request(std::string_view raw, CommandTarget& target) {
  bool valid = is_valid_utf8(raw);
  std::string text = valid ? std::string(raw) : sanitize_utf8(raw);
  std::string whole(trim(text));
  try {
    if (!valid) throw std::runtime_error("Command '" + whole + "' not supported");
    Request request = parse_request(text);
    if (request.command.empty()) throw std::runtime_error("Empty command");
    if (request.command == "stop") {
      target.stop();
      return "mirtpxeconfd is going down";
    }
    if (request.command == "status") return target.status();
    if (request.command == "update" || request.command == "remove") {
      bool update = request.command == "update";
      if (request.arguments.empty()) {
        throw std::runtime_error(usage_failure(update ? "update" : "remove"));
      }
      std::string host_id = mirt::types::forceHostId(request.arguments.front());
      return update ? target.update_boot_configuration(host_id)
                    : target.remove_boot_configuration(host_id);
    }
    throw std::runtime_error("Command '" + whole + "' not supported");
  } catch (const std::exception& e) {
    logger.error("Processing command '%s' failed: %s", whole, e.what());
    return std::string(ERROR_MARKER) + ": " + e.what();
  }
}

}  // namespace mirt::daemon
