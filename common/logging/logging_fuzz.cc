// Arbitrary message templates and line formats: input is "template\0format" (no NUL: the whole
// input is the template). Each either renders or throws; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/formatter.h"
#include "common/logging/logger.h"
#include "common/logging/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirt::logging;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Widths are written by developers; a huge one only pads for a long time, as in Python.
  size_t digits = 0;
  for (char c : input) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 5) return 0;
  }
  std::string_view tmpl = input;
  std::string_view fmt = "%(asctime)s %(levelname)-8s [%(name)s] %(message)s";
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    tmpl = input.substr(0, nul);
    fmt = input.substr(nul + 1);
  }
  const std::vector<LogArg> args{LogArg("t\xc3\xa9xt"), LogArg(-42), LogArg(3.25), LogArg(nullptr),
                                 LogArg(true)};
  try {
    format_message(tmpl, args);
  } catch (const std::exception&) {
  }
  LogRecord record;
  record.name = "fuzz";
  record.levelno = 40;
  record.levelname = "ERROR";
  record.msg = std::string(tmpl);
  record.args = args;
  record.created = 1797316040.06556;
  record.pathname = "/src/fuzz.cc";
  record.filename = "fuzz.cc";
  record.func_name = "f";
  record.lineno = 7;
  try {
    LineFormatter(std::string(fmt)).format(record);
  } catch (const std::exception&) {
  }
  return 0;
}
