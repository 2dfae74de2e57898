/*
 * Reads Python-style literals into a Value without running any code. A recursive descent parser
 * looks at the next character, picks the routine for mappings, sequences, text, numbers or names,
 * and moves one shared position forward through the text. parse_literal reads a single value and
 * reports where it ended. parse_backend_config first finds the last "config =" line, parses from
 * there and insists that nothing else follows on that line. Malformed input ends in a ValueError.
 */
#include "common/config/literal.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/exceptions/value_error.h"
#include "common/types/text.h"

namespace mirt::config {
namespace {

// Deep enough for any real backend file, shallow enough for the stack.
constexpr int kMaxDepth = 64;

// Keeps a view of the text and not a copy, so the text must outlive the parser. After a value has
// been read, pos_ stands behind it; errors report pos_ as their offset.
class LiteralParser {
 public:
  explicit LiteralParser(std::string_view text, size_t pos = 0) : text_(text), pos_(pos) {}

  Value parse_value(int depth) {
    // The outermost value has depth 0, so 65 brackets inside each other still parse if the
    // innermost is empty, but a value in it would have depth 65 and fails.
    if (depth > kMaxDepth) fail("literal nested too deeply");
    skip_space();
    if (at_end()) fail("unexpected end of input");
    char c = text_[pos_];
    if (c == '{') return parse_mapping(depth);
    if (c == '[') return parse_sequence(depth, ']');
    if (c == '(') return parse_sequence(depth, ')');
    // Text prefixes have to be tested before names, because r"x" also begins with a letter that
    // could start a name.
    if (c == '"' || c == '\'' || starts_string_prefix()) return parse_strings();
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return parse_number();
    if (is_name_start(c)) {
      std::string_view name = read_name();
      if (name == "True") return true;
      if (name == "False") return false;
      if (name == "None") return nullptr;
      fail("'" + std::string(name) + "' is not a literal");
    }
    fail(std::string("unexpected character '") + c + "'");
  }

  size_t pos() const { return pos_; }

  [[noreturn]] void fail(const std::string& why) const {
    throw ValueError("Invalid literal at offset " + std::to_string(pos_) + ": " + why);
  }

  void skip_space() {
    while (!at_end()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        // Line breaks count as space at any depth, so a value may start on a later line than the
        // "=" before it.
        ++pos_;
      } else if (c == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
        pos_ += 2;
      } else if (c == '#') {
        while (!at_end() && text_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  // Bytes from 0x80 up count as letters, so a word in UTF-8 is read whole and appears whole in the
  // error message.
  static bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

  std::string_view read_name() {
    size_t start = pos_;
    while (!at_end() && is_name_char(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // r"", u"", b"", rb"" and the like.
  bool starts_string_prefix() const {
    size_t p = pos_;
    size_t n = 0;
    // Looks ahead without moving pos_. At most two prefix letters may stand before the quote, so a
    // word such as "bar" is left to the name branch.
    while (p < text_.size() && n < 2 &&
           std::string_view("rRuUbB").find(text_[p]) != std::string_view::npos) {
      ++p;
      ++n;
    }
    return n > 0 && p < text_.size() && (text_[p] == '"' || text_[p] == '\'');
  }

  void expect(char c) {
    skip_space();
    if (at_end() || text_[pos_] != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  // Leading space is skipped even when the character does not match, so pos_ may move although the
  // result is false.
  bool accept(char c) {
    skip_space();
    if (!at_end() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  Value parse_mapping(int depth) {
    expect('{');
    Value result = Value::object();
    // Testing for the closing brace at the top of each round allows both "{}" and a comma after
    // the last entry.
    while (!accept('}')) {
      Value key = parse_value(depth + 1);
      std::string key_text;
      if (key.is_string()) {
        key_text = key.get<std::string>();
      } else if (key.is_primitive()) {
        // The result has text keys only, so other plain keys take their JSON form: 1 becomes "1",
        // True "true" and None "null". Strings are handled apart because dump() would put quotes
        // around them.
        key_text = key.dump();
      } else {
        fail("mapping key is not a plain value");
      }
      expect(':');
      // A repeated key overwrites the earlier value, and 1 and "1" are the same key here.
      result[key_text] = parse_value(depth + 1);
      if (!accept(',')) {
        expect('}');
        break;
      }
    }
    return result;
  }

  Value parse_sequence(int depth, char close) {
    // Skips the opening bracket, which parse_value has already recognised.
    ++pos_;
    Value result = Value::array();
    bool had_comma = false;
    while (!accept(close)) {
      result.push_back(parse_value(depth + 1));
      had_comma = accept(',');
      if (!had_comma) {
        expect(close);
        break;
      }
    }
    // "(x)" is a parenthesised value, "(x,)" a tuple.
    if (close == ')' && result.size() == 1 && !had_comma) return result[0];
    // Lists and tuples both become arrays, so "(1, 2)" and "[1, 2]" give the same result and "()"
    // an empty array.
    return result;
  }

  Value parse_strings() {
    std::string joined;
    bool bytes = false;
    // Neighbouring literals are joined as in Python: 'a' "b" gives "ab". Each piece has its own
    // prefix, so raw is reset every round.
    do {
      bool raw = false;
      // No bounds check is needed, because the callers' test has already found a quote after the
      // prefix letters.
      while (text_[pos_] != '"' && text_[pos_] != '\'') {
        char p = text_[pos_++];
        if (p == 'r' || p == 'R') raw = true;
        if (p == 'b' || p == 'B') bytes = true;
      }
      joined += parse_one_string(raw);
      skip_space();
    } while (!at_end() && (text_[pos_] == '"' || text_[pos_] == '\'' || starts_string_prefix()));
    (void)bytes;  // bytes literals are kept as text
    return joined;
  }

  std::string parse_one_string(bool raw) {
    const char quote = text_[pos_];
    // An empty text such as '' has only two quotes in a row and is not triple. The substr is cut
    // short at the end of the input, so the comparison stays in range.
    const bool triple = text_.substr(pos_, 3) == std::string(3, quote);
    pos_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (at_end()) fail("unterminated text");
      char c = text_[pos_];
      if (c == quote) {
        if (!triple) {
          ++pos_;
          return out;
        }
        if (text_.substr(pos_, 3) == std::string(3, quote)) {
          pos_ += 3;
          return out;
        }
      }
      if (c == '\n' && !triple) fail("line break in text");
      // A backslash and the character after it are consumed together, so an escaped quote does not
      // end the text. In raw text both characters are kept.
      if (c == '\\' && pos_ + 1 < text_.size()) {
        if (raw) {
          out += c;
          out += text_[pos_ + 1];
          pos_ += 2;
          continue;
        }
        ++pos_;
        out += unescape();
        continue;
      }
      out += c;
      ++pos_;
    }
  }

  unsigned long read_hex(size_t digits) {
    if (pos_ + digits > text_.size()) fail("truncated escape");
    unsigned long value = 0;
    for (size_t i = 0; i < digits; ++i) {
      char h = text_[pos_ + i];
      int d = (h >= '0' && h <= '9')   ? h - '0'
              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                       : -1;
      if (d < 0) fail("bad escape");
      value = value * 16 + static_cast<unsigned long>(d);
    }
    // Moves only after all digits have been checked, so a bad escape is reported at its first
    // digit.
    pos_ += digits;
    return value;
  }

  std::string unescape() {
    char e = text_[pos_++];
    std::string out;
    switch (e) {
      // A backslash at the end of a line joins the two lines and adds nothing to the text.
      case '\n':
        return out;
      case '\\':
        return "\\";
      case '\'':
        return "'";
      case '"':
        return "\"";
      case 'a':
        return "\a";
      case 'b':
        return "\b";
      case 'f':
        return "\f";
      case 'n':
        return "\n";
      case 'r':
        return "\r";
      case 't':
        return "\t";
      case 'v':
        return "\v";
      case 'x':
        types::append_utf8(out, static_cast<long>(read_hex(2)));
        return out;
      case 'u':
        types::append_utf8(out, static_cast<long>(read_hex(4)));
        return out;
      case 'U': {
        unsigned long cp = read_hex(8);
        // Eight digits can go up to 0xFFFFFFFF, far beyond the last Unicode code point, so the
        // range is checked before the conversion.
        if (cp > 0x10FFFF) fail("bad escape");
        types::append_utf8(out, static_cast<long>(cp));
        return out;
      }
      default:
        // Takes up to three octal digits: \101 is 1 * 64 + 0 * 8 + 1 = 65, the letter A, and a
        // further digit would be ordinary text.
        if (e >= '0' && e <= '7') {
          unsigned long value = static_cast<unsigned long>(e - '0');
          for (int i = 0; i < 2 && !at_end() && text_[pos_] >= '0' && text_[pos_] <= '7'; ++i) {
            value = value * 8 + static_cast<unsigned long>(text_[pos_++] - '0');
          }
          types::append_utf8(out, static_cast<long>(value));
          return out;
        }
        // Unknown escapes keep their backslash, so "\d" stays two characters.
        out += '\\';
        out += e;
        return out;
    }
  }

  Value parse_number() {
    size_t start = pos_;
    bool negative = false;
    // Several signs may follow each other, with space between them: "- -5" flips twice and gives
    // 5.
    while (!at_end() && (text_[pos_] == '-' || text_[pos_] == '+')) {
      if (text_[pos_] == '-') negative = !negative;
      ++pos_;
      skip_space();
    }
    size_t digits_start = pos_;
    // Takes in more than a number may hold, so "12abc" fails as a whole instead of leaving "abc"
    // behind. A sign belongs to it only right after e or E, as in 1e-5. The look back at pos_ - 1
    // stays in range because leading signs are already consumed.
    while (!at_end() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                         text_[pos_] == '.' || text_[pos_] == '_' ||
                         ((text_[pos_] == '-' || text_[pos_] == '+') &&
                          (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E')))) {
      ++pos_;
    }
    std::string digits;
    for (char c : text_.substr(digits_start, pos_ - digits_start)) {
      // Underscores only group digits: 1_000 is read as 1000.
      if (c != '_') digits += c;
    }
    if (digits.empty()) {
      pos_ = start;
      fail("bad number");
    }
    int base = 10;
    std::string body = digits;
    if (digits.size() > 2 && digits[0] == '0') {
      char k = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
      if (k == 'x') base = 16;
      if (k == 'o') base = 8;
      if (k == 'b') base = 2;
      // The prefix is cut off because from_chars does not accept it: 0x1F becomes "1F" in base 16,
      // which is 31.
      if (base != 10) body = digits.substr(2);
    }
    if (base == 10 && body.find_first_of(".eE") == std::string::npos) {
      long long value = 0;
      auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
      // An integer above 9223372036854775807 ends as a bad number; it does not turn into a rounded
      // double.
      if (ec == std::errc() && ptr == body.data() + body.size()) return negative ? -value : value;
    } else if (base != 10) {
      long long value = 0;
      auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, base);
      if (ec == std::errc() && ptr == body.data() + body.size()) return negative ? -value : value;
    } else {
      char* end_ptr = nullptr;
      errno = 0;
      double value = std::strtod(body.c_str(), &end_ptr);
      // The whole text must be used up, and a value too large for a double, such as 1e999, is
      // refused because it is not finite.
      if (end_ptr == body.c_str() + body.size() && std::isfinite(value)) {
        return negative ? -value : value;
      }
    }
    pos_ = start;
    fail("bad number '" + digits + "'");
  }

  std::string_view text_;
  size_t pos_;
};

}  // namespace

// Text after the value is no error; the caller finds its offset in end. If parsing throws, end
// keeps its old value.
Value parse_literal(std::string_view text, size_t& end) {
  LiteralParser parser(text);
  Value value = parser.parse_value(0);
  end = parser.pos();
  return value;
}

Value parse_backend_config(std::string_view text) {
  std::optional<size_t> last;
  size_t line_start = 0;
  while (line_start < text.size()) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    // The name must stand at the very start of the line, so an indented assignment is passed over.
    if (line.substr(0, 6) == "config") {
      size_t p = 6;
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      // After the name only blanks and a single "=" may follow, which rules out "config_x = 1" as
      // well as "config == x".
      if (p < line.size() && line[p] == '=' && (p + 1 >= line.size() || line[p + 1] != '=')) {
        // Later matches overwrite earlier ones, so the last assignment counts, as it would if the
        // file were run.
        last = line_start + p + 1;
      }
    }
    line_start = line_end + 1;
  }
  if (!last) throw ValueError("No 'config' assignment found");
  // The parser gets the whole text and a start position, so error offsets count from the beginning
  // of the file and the value may span several lines.
  LiteralParser parser(text, *last);
  Value value = parser.parse_value(0);
  // The statement must end here: "config = {...}.copy()" or "config = {} + x" is code.
  size_t p = parser.pos();
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r')) ++p;
  if (p < text.size() && text[p] != '\n' && text[p] != '#' && text[p] != ';') {
    throw ValueError("Invalid literal at offset " + std::to_string(p) +
                     ": unexpected text after the value of 'config'");
  }
  return value;
}

}  // namespace mirt::config
