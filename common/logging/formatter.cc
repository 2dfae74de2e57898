/*
 * Parses a log format such as "%(levelname)s: %(message)s" once, at construction, into segments of
 * literal text plus a field, and renders each record by walking those segments. LineFormatter
 * builds the line and appends the failure report; ContextSecretFormatter wraps one, filling the
 * record's context string before the line is rendered and passing the whole result through the
 * secret filter afterwards. A malformed format therefore fails in the constructor, while an
 * unknown field name fails only when a record is formatted.
 */
#include "common/logging/formatter.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "common/logging/levels.h"

namespace mirt::logging {

// Scans from one '%' to the next, collecting text in seg until a field closes the segment. For
// "[%(name)s] 100%%" this gives {"[", name} and then {"] 100%", no field}, because "%%" only adds
// a '%' to the literal being collected.
LineFormatter::LineFormatter(std::string fmt, std::string datefmt,
                             std::optional<std::map<std::string, std::string>> log_colors)
    : fmt_(std::move(fmt)), datefmt_(std::move(datefmt)), log_colors_(std::move(log_colors)) {
  std::string_view f = fmt_;
  Segment seg;
  size_t pos = 0;
  while (pos < f.size()) {
    size_t pct = f.find('%', pos);
    if (pct == std::string_view::npos) {
      seg.literal.append(f.substr(pos));
      break;
    }
    seg.literal.append(f.substr(pos, pct - pos));
    pos = pct + 1;
    if (pos < f.size() && f[pos] == '%') {
      seg.literal += '%';
      ++pos;
      continue;
    }
    if (pos >= f.size() || f[pos] != '(') {
      // A bare conversion has no field to take its value from.
      throw std::invalid_argument("Invalid log format: '" + fmt_ + "'");
    }
    size_t close = f.find(')', pos);
    if (close == std::string_view::npos)
      throw std::invalid_argument("Invalid log format: '" + fmt_ + "'");
    seg.field = std::string(f.substr(pos + 1, close - pos - 1));
    pos = close + 1;
    // The scan resumes wherever this call leaves pos, so it has to end up past the conversion.
    seg.conversion = parse_conversion(f, pos);
    segments_.push_back(std::move(seg));
    // The moved-from segment has unspecified contents, so a fresh one is needed before more text
    // is appended.
    seg = Segment{};
  }
  if (!seg.literal.empty()) segments_.push_back(std::move(seg));
}

// Wraps the value in a LogArg so that the segment's own conversion is applied to it, whatever the
// field's type. The names are compared on each call, and an unmatched one throws.
void LineFormatter::append_field(std::string& out, const Segment& seg,
                                 const LogRecord& record) const {
  const std::string& f = seg.field;
  auto put = [&](const LogArg& a) { a.append_formatted(out, seg.conversion); };
  if (f == "message") {
    put(LogArg(std::string_view(record.message())));
  } else if (f == "mirtlevel") {
    put(LogArg(record.mirtlevel));
  } else if (f == "asctime") {
    // Records come in bursts within one second: keep the last text per thread. The cache is
    // trivially destructible, so records made while the process tears down still find it.
    struct TimeCache {
      time_t secs = -1;
      char fmt[64] = {};
      char text[128] = {};
      size_t length = 0;
    };
    thread_local TimeCache cache;
    // A zero created_ns means the nanosecond time is absent, and the seconds in created are used
    // instead.
    time_t secs = record.created_ns ? static_cast<time_t>(record.created_ns / 1000000000LL)
                                    : static_cast<time_t>(record.created);
    // The format must fit in cache.fmt with its terminating NUL, so up to 63 characters can be
    // cached.
    bool cacheable = datefmt_.size() < sizeof cache.fmt;
    if (!cacheable || secs != cache.secs || datefmt_ != cache.fmt) {
      struct tm tm_buf {};
      localtime_r(&secs, &tm_buf);
      // strftime returns 0 when the text does not fit in the buffer, which makes the field empty.
      cache.length = std::strftime(cache.text, sizeof cache.text, datefmt_.c_str(), &tm_buf);
      if (cacheable) {
        std::memcpy(cache.fmt, datefmt_.c_str(), datefmt_.size() + 1);
        cache.secs = secs;
      } else {
        // The text buffer has just been overwritten for a format that was not stored, so the old
        // key must no longer match.
        cache.secs = -1;
      }
    }
    put(LogArg(std::string_view(cache.text, cache.length)));
  } else if (f == "msecs") {
    long long ms = 0;
    if (record.created_ns) {
      // With created_ns = 1700000000123456789 the remainder is 123456789 ns, which gives 123.
      ms = record.created_ns % 1000000000LL / 1000000LL;
    } else {
      double frac = record.created - std::floor(record.created);
      ms = static_cast<long long>(frac * 1000);
    }
    put(LogArg(ms));
  } else if (f == "contextstring") {
    put(LogArg(std::string_view(record.contextstring)));
  } else if (f == "filename") {
    put(LogArg(std::string_view(record.filename)));
  } else if (f == "lineno") {
    put(LogArg(record.lineno));
  } else if (f == "levelname") {
    put(LogArg(std::string_view(record.levelname)));
  } else if (f == "levelno") {
    put(LogArg(record.levelno));
  } else if (f == "name") {
    put(LogArg(std::string_view(record.name)));
  } else if (f == "log_color" || f == "reset") {
    std::string code;
    // The formatter's own colour map wins over codes carried by the record. A level missing from
    // the map renders as empty text, whereas without a map a record that has no code set is an
    // error.
    if (log_colors_) {
      if (f == "reset") {
        code = SGR_RESET;
      } else {
        auto it = log_colors_->find(record.levelname);
        if (it != log_colors_->end()) code = sgr_for_color(it->second);
      }
    } else {
      const auto& given = f == "reset" ? record.reset : record.log_color;
      if (!given) throw std::invalid_argument("Formatting field not found in record: '" + f + "'");
      code = *given;
    }
    put(LogArg(std::string_view(code)));
  } else if (f == "pathname") {
    put(LogArg(std::string_view(record.pathname)));
  } else if (f == "module") {
    std::string_view base = record.filename;
    // Cuts at the last dot: "a.b.py" gives "a.b". Without a dot rfind returns npos and the whole
    // name is kept.
    put(LogArg(base.substr(0, base.rfind('.'))));
  } else if (f == "funcName") {
    put(LogArg(std::string_view(record.func_name)));
  } else if (f == "created") {
    put(LogArg(record.created));
  } else if (f == "process") {
    put(LogArg(record.process));
  } else if (f == "thread") {
    put(LogArg(record.thread));
  } else {
    throw std::invalid_argument("Formatting field not found in record: '" + f + "'");
  }
}

std::string LineFormatter::format(const LogRecord& record) const {
  std::string out;
  out.reserve(160);
  for (const Segment& seg : segments_) {
    out += seg.literal;
    if (!seg.field.empty()) append_field(out, seg, record);
  }
  const std::string& exc = record.exc_text();
  if (!exc.empty()) {
    // The report starts on its own line, but a message that already ends in a newline gets no
    // blank line after it.
    if (out.empty() || out.back() != '\n') out += '\n';
    out += exc;
  }
  return out;
}

std::string LineFormatter::describe() const {
  return std::string("<") + (colored() ? "ColoredFormatter" : "Formatter") + " " +
         python_repr(fmt_) + ">";
}

ContextSecretFormatter::ContextSecretFormatter() : line_(std::make_shared<const LineFormatter>()) {}

// A null pointer falls back to the message-only formatter, so line_ can be dereferenced without a
// check.
ContextSecretFormatter::ContextSecretFormatter(std::shared_ptr<const LineFormatter> line)
    : line_(line ? std::move(line) : std::make_shared<const LineFormatter>()) {}

// Entries keep the context's order. An empty ordinary value still takes its place, so the values
// "" and "b" give ",b"; only a logger entry without a context name is dropped together with its
// comma. This is why a flag, not out.empty(), decides on the separator.
std::string make_context_string(const Context& context, const std::string& logger_name) {
  std::string out;
  bool first = true;
  for (const auto& [key, value] : context) {
    std::string part;
    if (key == "logger") {
      part = context_name_for(logger_name);
      if (part.empty()) continue;
    } else {
      part = value;
    }
    if (!first) out += ',';
    out += part;
    first = false;
  }
  return out;
}

// Changes the record: a non-empty context replaces contextstring, an empty one leaves it as it
// was. Masking comes last so that it also covers the arguments, context and failure report merged
// into the line.
std::string ContextSecretFormatter::format(LogRecord& record) const {
  if (!record.context.empty())
    record.contextstring = make_context_string(record.context, record.name);
  return secret_filter().mask(line_->format(record));
}

std::string ContextSecretFormatter::describe() const {
  return "<ContextSecretFormatter " + line_->describe() + ">";
}

}  // namespace mirt::logging
