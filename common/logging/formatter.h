#pragma once
// Line formatters ("%(field)conv" formats) and the formatter every handler uses, which adds
// the context string and masks registered secrets.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/logging/format.h"
#include "common/logging/logger.h"
#include "common/logging/record.h"

namespace mirt::logging {

class LineFormatter {
 public:
  // Plain without log_colors; coloured (fills log_color and reset with SGR sequences) with.
  // Throws std::invalid_argument for a malformed format.
  explicit LineFormatter(std::string fmt = "%(message)s", std::string datefmt = DATETIME_FORMAT,
                         std::optional<std::map<std::string, std::string>> log_colors = {});

  // The line, then the failure report on the following line(s) when the record carries one.
  // Throws std::invalid_argument for an unknown field or an argument that does not convert.
  std::string format(const LogRecord& record) const;

  const std::string& fmt() const { return fmt_; }
  const std::string& datefmt() const { return datefmt_; }
  bool colored() const { return log_colors_.has_value(); }
  std::string describe() const;

 private:
  struct Segment {
    std::string literal;  // text before the field
    std::string field;    // empty: literal only
    ConversionSpec conversion;
  };
  void append_field(std::string& out, const Segment& seg, const LogRecord& record) const;

  std::string fmt_;
  std::string datefmt_;
  std::optional<std::map<std::string, std::string>> log_colors_;
  std::vector<Segment> segments_;
};

class ContextSecretFormatter {
 public:
  ContextSecretFormatter();  // renders the message alone
  explicit ContextSecretFormatter(std::shared_ptr<const LineFormatter> line);

  // Fills record.contextstring, renders the line and masks every registered secret.
  std::string format(LogRecord& record) const;

  const LineFormatter& line_formatter() const { return *line_; }
  std::string describe() const;

 private:
  std::shared_ptr<const LineFormatter> line_;
};

// The context string of a record: the context's values joined by ","; the `logger` entry gives
// the logger's context name, or nothing when it has none.
std::string make_context_string(const Context& context, const std::string& logger_name);

}  // namespace mirt::logging
