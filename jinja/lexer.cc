/*
 * Splits template source into a flat token list that ends with kEof. normalise() first settles the
 * line ends. Lexer::run() then alternates between literal text, emitted as kData, and the tag that
 * stops it, which it hands to comment(), try_raw() or tag(). These share pos_ and line_: a step
 * that moves pos_ past a newline must also add it to line_, or later tokens and errors carry the
 * wrong line. Malformed input leaves as a TemplateSyntaxError thrown by fail().
 */
#include "jinja/lexer.h"

#include <cerrno>
#include <cstdlib>

#include "jinja/error.h"
#include "jinja/text.h"

namespace mirt::jinja {

namespace {

std::string normalise(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\r') {
      // Skipping the second half of a CRLF pair keeps it one line; a lone CR also becomes a
      // newline, so the lexer only has to test for '\n'.
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      out += '\n';
    } else {
      out += c;
    }
  }
  // Exactly one final newline is dropped: "a\n\n" becomes "a\n".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// ASCII only and independent of the locale, so accented letters cannot start or continue a name.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One instance serves one source: run() moves tokens_ out and leaves pos_ at the end.
class Lexer {
 public:
  explicit Lexer(std::string src) : s_(std::move(src)) {}

  std::vector<Token> run() {
    while (pos_ < s_.size()) {
      size_t start = find_tag(pos_);
      std::string data = s_.substr(pos_, start - pos_);
      if (start >= s_.size()) {
        last_data_ = pos_;
        emit_data(std::move(data));
        pos_ = s_.size();
        break;
      }
      // find_tag() returns a position below the size only when a second character follows, so this
      // index exists.
      char kind = s_[start + 1];
      bool minus = start + 2 < s_.size() && s_[start + 2] == '-';
      if (minus) data = rstrip(data);
      // try_raw() takes data only when it returns true; on false, data and pos_ are unchanged and
      // the lines below handle the tag as an ordinary block.
      if (kind == '%' && try_raw(start, data)) continue;
      emit_data(std::move(data));
      // Counted in the source rather than in data, which may have lost newlines to rstrip(). It
      // follows emit_data() so that the text token carries the line it starts on.
      line_ += count_lines(pos_, start);
      pos_ = start + 2;
      // A sign touching the opener is whitespace control, never an operator: `{{-5}}` yields the
      // integer 5.
      if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
      if (kind == '#') {
        comment();
      } else {
        tag(kind == '{');
      }
    }
    tokens_.push_back(
        {Tok::kEof, line_ + static_cast<int>(count_lines(last_data_, s_.size())), {}});
    return std::move(tokens_);
  }

 private:
  // Reports line_ as it stands, so callers bring it up to date before failing.
  [[noreturn]] void fail(const std::string& msg) { throw TemplateSyntaxError(msg, line_); }

  // Counts over the half-open range [from, to); a `to` beyond the end is clipped.
  size_t count_lines(size_t from, size_t to) const {
    size_t n = 0;
    if (from == std::string::npos) return 0;
    for (size_t i = from; i < to && i < s_.size(); ++i)
      if (s_[i] == '\n') ++n;
    return n;
  }

  // A lone '{' as the last character is plain text, since an opener needs two characters.
  size_t find_tag(size_t from) const {
    for (size_t i = from; i + 1 < s_.size(); ++i) {
      if (s_[i] == '{' && (s_[i + 1] == '{' || s_[i + 1] == '%' || s_[i + 1] == '#')) return i;
    }
    return s_.size();
  }

  static std::string rstrip(const std::string& d) { return text::strip(d, false, true); }

  // Trims the text after a closing "-" before it can become data. Decoding whole code points lets
  // it remove multi-byte spaces, and p is committed to pos_ only once the character proves to be a
  // space.
  void skip_space_after() {
    while (pos_ < s_.size()) {
      size_t p = pos_;
      char32_t c = text::decode(s_, p);
      if (!text::is_space(c)) break;
      if (c == '\n') ++line_;
      pos_ = p;
    }
  }

  void emit_data(std::string data) {
    // Adjacent tags, or text stripped to nothing, produce no data token.
    if (data.empty()) return;
    tokens_.push_back({Tok::kData, line_, std::move(data)});
  }

  // Does not touch line_; try_raw() later counts the whole span it accepted.
  size_t skip_ws(size_t p) const {
    while (p < s_.size() && text::is_space(static_cast<unsigned char>(s_[p]))) ++p;
    return p;
  }

  // Matches `{%[-+]? raw [-]?%}` at start.
  bool try_raw(size_t start, std::string& data) {
    size_t p = start + 2;
    // p never passes s_.size(), and compare() clips its length at the end, so a truncated tag
    // simply fails to match.
    if (p < s_.size() && (s_[p] == '-' || s_[p] == '+')) ++p;
    p = skip_ws(p);
    if (s_.compare(p, 3, "raw") != 0) return false;
    // A longer name such as `rawx` passes the prefix test above and is turned away here, because
    // no closer follows.
    p = skip_ws(p + 3);
    bool strip_after = false;
    if (s_.compare(p, 3, "-%}") == 0) {
      strip_after = true;
      p += 3;
    } else if (s_.compare(p, 2, "%}") == 0) {
      p += 2;
    } else {
      return false;
    }
    emit_data(std::move(data));
    // pos_ still marks the start of the preceding text, so this covers both that text and the raw
    // tag.
    line_ += count_lines(pos_, p);
    pos_ = p;
    if (strip_after) skip_space_after();
    // Find `{%[-+]? endraw [-+]?%}`.
    size_t q = pos_;
    // Everything before a well-formed endraw is literal, including "{{" and other "{%" tags. A
    // candidate that fails any test resumes the search two characters on.
    while (true) {
      q = s_.find("{%", q);
      if (q == std::string::npos) fail("Missing end of raw directive");
      size_t r = q + 2;
      bool minus = r < s_.size() && s_[r] == '-';
      if (r < s_.size() && (s_[r] == '-' || s_[r] == '+')) ++r;
      r = skip_ws(r);
      if (s_.compare(r, 6, "endraw") != 0) {
        q += 2;
        continue;
      }
      r = skip_ws(r + 6);
      bool strip = false;
      if (s_.compare(r, 3, "-%}") == 0) {
        strip = true;
        r += 3;
      } else if (s_.compare(r, 3, "+%}") == 0) {
        r += 3;
      } else if (s_.compare(r, 2, "%}") == 0) {
        r += 2;
      } else {
        q += 2;
        continue;
      }
      std::string body = s_.substr(pos_, q - pos_);
      if (minus) body = rstrip(body);
      emit_data(std::move(body));
      line_ += count_lines(pos_, r);
      pos_ = r;
      if (strip) skip_space_after();
      return true;
    }
  }

  void comment() {
    // Comments do not nest: the first "#}" ends them, so `{# a {# b #} c` leaves " c" as text.
    size_t end = s_.find("#}", pos_);
    if (end == std::string::npos) fail("Missing end of comment tag");
    // The bound stops the '-' of `{#-#}`, already taken by run() as the opening sign, from
    // counting as a closing one too.
    bool strip = end > pos_ && s_[end - 1] == '-';
    line_ += count_lines(pos_, end + 2);
    pos_ = end + 2;
    if (strip) skip_space_after();
  }

  // Sets strip and len only on a match. The signed forms are matched as a unit, so the '-' in `a
  // -}}` does not become an operator; "+" closes without stripping.
  bool at_end(bool variable, bool& strip, size_t& len) const {
    const char* close = variable ? "}}" : "%}";
    if (s_.compare(pos_, 3, std::string("-") + close) == 0) {
      strip = true;
      len = 3;
      return true;
    }
    if (s_.compare(pos_, 3, std::string("+") + close) == 0) {
      strip = false;
      len = 3;
      return true;
    }
    if (s_.compare(pos_, 2, close) == 0) {
      strip = false;
      len = 2;
      return true;
    }
    return false;
  }

  void tag(bool variable) {
    tokens_.push_back({variable ? Tok::kVariableBegin : Tok::kBlockBegin, line_, {}});
    // Stack of the closing brackets still expected, innermost last.
    std::vector<char> balance;
    while (true) {
      if (pos_ >= s_.size()) {
        tokens_.push_back({Tok::kEof, line_, {}});
        fail(variable ? "unexpected end of template, expected 'end of print statement'."
                      : "unexpected end of template, expected 'end of statement block'.");
      }
      bool strip = false;
      size_t len = 0;
      // Closers count only outside brackets. In `{{ {'a': {}}}}` the first two '}' empty the
      // stack, and only then does "}}" end the tag. Testing before the operators also keeps "%}"
      // from being read as a modulo.
      if (balance.empty() && at_end(variable, strip, len)) {
        pos_ += len;
        tokens_.push_back({variable ? Tok::kVariableEnd : Tok::kBlockEnd, line_, {}});
        if (strip) skip_space_after();
        return;
      }
      char c = s_[pos_];
      if (text::is_space(static_cast<unsigned char>(c))) {
        if (c == '\n') ++line_;
        ++pos_;
        continue;
      }
      if (is_digit(c)) {
        number();
        continue;
      }
      if (is_name_start(c)) {
        size_t b = pos_;
        while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
        tokens_.push_back({Tok::kName, line_, s_.substr(b, pos_ - b)});
        continue;
      }
      if (c == '\'' || c == '"') {
        string_literal(c);
        continue;
      }
      // Tried before the single characters, or "**" would become two "*" tokens. '!' is valid only
      // as part of "!=".
      static const char* const kOps2[] = {"**", "//", "==", "!=", ">=", "<="};
      bool done = false;
      for (const char* op : kOps2) {
        if (s_.compare(pos_, 2, op) == 0) {
          tokens_.push_back({Tok::kOperator, line_, op});
          pos_ += 2;
          done = true;
          break;
        }
      }
      if (done) continue;
      static const std::string kOps1 = "+-/*%~[](){}><=.:|,;";
      if (kOps1.find(c) == std::string::npos) {
        // Shown whole, as Python's repr shows it: a message must not cut a UTF-8 sequence.
        size_t end = pos_;
        text::decode(s_, end);
        std::string shown;
        text::repr_string(std::string_view(s_).substr(pos_, end - pos_), shown);
        fail("unexpected char " + shown);
      }
      if (c == '(' || c == '[' || c == '{') {
        balance.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
      } else if (c == ')' || c == ']' || c == '}') {
        if (balance.empty()) fail(std::string("unexpected '") + c + "'");
        if (balance.back() != c)
          fail(std::string("unexpected '") + c + "', expected '" + balance.back() + "'");
        balance.pop_back();
      }
      tokens_.push_back({Tok::kOperator, line_, std::string(1, c)});
      ++pos_;
    }
  }

  // Digits with single underscores between them.
  size_t digits(size_t p, bool (*ok)(char)) const {
    // Returns p itself when no digit is found, which number() relies on. `1_000` passes whole,
    // while `1__0` stops after the 1.
    size_t start = p;
    while (p < s_.size()) {
      if (ok(s_[p])) {
        ++p;
      } else if (s_[p] == '_' && p > start && p + 1 < s_.size() && ok(s_[p + 1])) {
        ++p;
      } else {
        break;
      }
    }
    return p;
  }

  // Signs are left to the operators, so a value here is never negative. pos_ moves only at the
  // end, and the token text keeps prefix and underscores while the value is parsed from a copy
  // without them.
  void number() {
    size_t b = pos_;
    auto dec = [](char c) { return c >= '0' && c <= '9'; };
    // Floats first, as the template syntax does.
    size_t p = digits(pos_, dec);
    bool is_float = false;
    size_t q = p;
    // After a dot (`x.0.1`) digits are an item index, never a float.
    bool after_dot = b > 0 && s_[b - 1] == '.';
    // A dot needs a digit after it to make a float: `1.real` gives an integer, a dot and a name.
    if (after_dot) {
      // fall through to the integer path
    } else if (q + 1 < s_.size() && s_[q] == '.' && dec(s_[q + 1])) {
      q = digits(q + 1, dec);
      is_float = true;
    }
    // An exponent alone makes a float, as in `1e5`, but without digits it is given back: `2e` is
    // the integer 2 and the name e.
    if (!after_dot && q < s_.size() && (s_[q] == 'e' || s_[q] == 'E')) {
      size_t r = q + 1;
      if (r < s_.size() && (s_[r] == '+' || s_[r] == '-')) ++r;
      if (r < s_.size() && dec(s_[r])) {
        q = digits(r, dec);
        is_float = true;
      }
    }
    if (is_float) {
      std::string t;
      for (size_t i = b; i < q; ++i)
        if (s_[i] != '_') t += s_[i];
      Token tok{Tok::kFloat, line_, s_.substr(b, q - b)};
      tok.float_value = std::strtod(t.c_str(), nullptr);
      tokens_.push_back(std::move(tok));
      pos_ = q;
      return;
    }
    int base = 10;
    size_t start = pos_;
    if (s_[pos_] == '0' && pos_ + 1 < s_.size()) {
      char x = s_[pos_ + 1] | 0x20;
      if (x == 'x' || x == 'o' || x == 'b') {
        base = x == 'x' ? 16 : x == 'o' ? 8 : 2;
        start = pos_ + 2;
        // digits() rejects a leading underscore, so the one allowed in `0x_ff` is skipped here.
        if (start < s_.size() && s_[start] == '_') ++start;
      }
    }
    bool (*ok)(char) =
        base == 16  ? [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
        : base == 8 ? [](char c) { return c >= '0' && c <= '7'; }
        : base == 2 ? [](char c) { return c == '0' || c == '1'; }
                    : [](char c) { return c >= '0' && c <= '9'; };
    size_t e = digits(start, ok);
    if (e == start) {
      // "0x" without digits: the integer is 0 and a name follows, as the reference lexer does.
      e = pos_ + 1;
      start = pos_;
      base = 10;
    }
    std::string t;
    for (size_t i = start; i < e; ++i)
      if (s_[i] != '_') t += s_[i];
    if (base == 10 && t.size() > 1 && t[0] == '0' &&
        t.find_first_not_of('0') != std::string::npos) {
      // "012" is not a literal; lex the zeros alone like the reference does.
      e = start + 1;
      t = "0";
    }
    Token tok{Tok::kInteger, line_, s_.substr(b, e - b)};
    // strtoull() sets errno on overflow but does not clear it on success.
    errno = 0;
    unsigned long long v = std::strtoull(t.c_str(), nullptr, base);
    // Overflow is flagged, not thrown: 9223372036854775808 sets int_overflow, and int_value then
    // no longer holds the number written.
    if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX)) tok.int_overflow = true;
    tok.int_value = static_cast<int64_t>(v);
    tokens_.push_back(std::move(tok));
    pos_ = e;
  }

  void string_literal(char quote) {
    // A literal may span lines; its token reports the line of the opening quote.
    int start_line = line_;
    size_t p = pos_ + 1;
    std::string out;
    while (true) {
      if (p >= s_.size()) fail("unexpected char '" + std::string(1, quote) + "'");
      char c = s_[p];
      if (c == quote) break;
      if (c == '\n') ++line_;
      // Bytes are copied unchanged. No byte of a multi-byte UTF-8 sequence equals a quote or
      // backslash, so such text passes through whole.
      if (c != '\\') {
        out += c;
        ++p;
        continue;
      }
      if (p + 1 >= s_.size()) fail("unexpected char '" + std::string(1, quote) + "'");
      char e = s_[p + 1];
      p += 2;
      switch (e) {
        case '\n':
          // An escaped newline joins the lines: nothing is added to the string, but the line still
          // counts.
          ++line_;
          break;
        case '\\':
          out += '\\';
          break;
        case '\'':
          out += '\'';
          break;
        case '"':
          out += '"';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case 'x':
        case 'u':
        case 'U': {
          // The digit count is exact, and fewer digits are an error. `\x41` gives 4 * 16 + 1 = 65,
          // "A".
          int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          char32_t cp = 0;
          for (int i = 0; i < n; ++i) {
            if (p >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[p])))
              fail("invalid escape in string literal");
            char h = s_[p++];
            cp = cp * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          // Eight hex digits fill 32 bits exactly, so cp cannot have wrapped before this check.
          if (cp > 0x10FFFF) fail("invalid escape in string literal");
          text::encode(cp, out);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            // Up to three octal digits: `\101` runs 1, 8, 65. The largest, `\777`, is 511 and is
            // encoded as a code point, not a byte.
            char32_t cp = static_cast<char32_t>(e - '0');
            for (int i = 0; i < 2 && p < s_.size() && s_[p] >= '0' && s_[p] <= '7'; ++i)
              cp = cp * 8 + static_cast<char32_t>(s_[p++] - '0');
            text::encode(cp, out);
          } else {
            // An unknown escape keeps its backslash, so `\d` stays two characters.
            out += '\\';
            out += e;
          }
      }
    }
    tokens_.push_back({Tok::kString, start_line, std::move(out)});
    pos_ = p + 1;
  }

  std::string s_;
  // Index into the normalised text, not into the caller's source.
  size_t pos_ = 0;
  size_t last_data_ = std::string::npos;  // start of trailing text, for the end line
  int line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source) { return Lexer(normalise(source)).run(); }

}  // namespace mirt::jinja
