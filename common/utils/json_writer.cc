/*
 * Writes a value as compact JSON by walking it recursively and appending to one string owned by
 * the caller. String values and member keys go through the same escaping routine. A false from any
 * level ends the whole walk at once and nothing is rolled back, so after a failure the caller must
 * drop what was appended.
 */
#include "common/utils/json_writer.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/types/text.h"

namespace mirt::utils {
namespace {

template <class Integer>
void append_integer(std::string& out, Integer number) {
  // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room here.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, end);
}

// Escapes as nlohmann does without ensure_ascii: the two-character forms where JSON has them,
// \u00xx for the other control characters, everything else unchanged.
bool append_string(std::string& out, const std::string& text) {
  out += '"';
  // Start of the text not yet copied, so that plain stretches are appended whole. For a"b, the
  // quote at index 1 copies a and moves run to 2; the append after the loop copies b.
  size_t run = 0;
  bool checked = false;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // The first non-ASCII byte validates the whole text, and later ones rely on the flag; pure
      // ASCII text skips the check.
      if (!checked && !types::is_valid_utf8(text)) return false;
      checked = true;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text, run);
  out += '"';
  return true;
}

}  // namespace

bool write_json_fast(const Value& value, std::string& out) {
  using T = Value::value_t;
  switch (value.type()) {
    case T::null:
      out += "null";
      return true;
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case T::number_integer:
      append_integer(out, value.get<int64_t>());
      return true;
    case T::number_unsigned:
      append_integer(out, value.get<uint64_t>());
      return true;
    case T::string:
      return append_string(out, value.get_ref<const std::string&>());
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (!write_json_fast(item, out)) return false;
      }
      out += ']';
      return true;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!append_string(out, key)) return false;
        out += ':';
        if (!write_json_fast(item, out)) return false;
      }
      out += '}';
      return true;
    }
    default:  // floats, bytes, discarded
      return false;
  }
}

}  // namespace mirt::utils
