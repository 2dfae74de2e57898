#include "daemon/options.h"

// A small parser of our own rather than CLI11: the option table is tiny, and we need exact control
// over the precedence with the env variables and our key = value file (whose keys differ from the
// option names), over "--l" as a long form without prefix matching, over exit statuses (help 0,
// no command 1, usage 2) and over the help layout (help column 30, lines up to 100).

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "common/base/ascii.h"
#include "common/logging/logger.h"
#include "common/paths/paths.h"
#include "daemon/boot/constants.h"
#include "daemon/boot_readers.h"
#include "daemon/request.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.options");

constexpr size_t kHelpColumn = 30;
constexpr size_t kLineWidth = 100;
constexpr const char* kProg = "mirtpxeconfd";
constexpr const char* kCommands[] = {"start", "stop",    "status", "update",
                                     "setup", "preview", "metrics"};
// Starts with a blank because it is appended directly to a sentence that ends in a full stop.
constexpr const char* kLevelHelp =
    " 0: nothing, 1: essential, 2: critical, 3: errors, 4: warnings, 5: notices, 6: infos, "
    "7: debug messages, 8: trace messages, 9: secrets";

// Value options convert their text by the type of the member they set; a level is an int 0 to 9.
enum class Kind { Help, Version, Flag, Value, Level };

// Where an option's value goes in the record.
using Setter = std::variant<std::monostate, bool Config::*, int Config::*, double Config::*,
                            std::string Config::*, std::optional<std::string> Config::*,
                            std::vector<std::string> Config::*>;

// A configuration-file key and its place in the help's list of keys, which keeps the order the
// keys are documented in rather than the option order.
struct FileKey {
  const char* name = nullptr;  // nullptr: the file cannot set the option
  int listed = 0;
};

struct OptionSpec {
  std::vector<std::string_view> names;
  Kind kind;
  const char* metavar = nullptr;
  const char* env = nullptr;  // nullptr: none
  FileKey file_key = {};
  std::string help;
  const char* default_text = nullptr;  // nullptr: not shown; an absolute path lies under the root
  Setter set = {};
};

const std::vector<OptionSpec>& option_table() {
  static const std::vector<OptionSpec> table = {
      {.names = {"-h", "--help"}, .kind = Kind::Help, .help = "Show this help message and exit."},
      {.names = {"--version", "-v"},
       .kind = Kind::Version,
       .help = "Show version information and exit."},
      {.names = {"--no-fork", "-F"},
       .kind = Kind::Flag,
       .help = "Do not fork to background.",
       .set = &Config::nofork},
      {.names = {"-c", "--conffile"},
       .kind = Kind::Value,
       .metavar = "CONFFILE",
       .help = "Path to config file.",
       .default_text = kConfigFile,
       .set = &Config::conffile},
      {.names = {"--log-level", "--loglevel", "--l"},
       .kind = Kind::Level,
       .metavar = "LEVEL",
       .env = "MIRTPXECONFD_LOG_LEVEL",
       .file_key = {"log level", 1},
       .help = std::string("Set the general log level.") + kLevelHelp,
       .default_text = "5",
       .set = &Config::logLevel},
      {.names = {"--max-log-size"},
       .kind = Kind::Value,
       .metavar = "SIZE",
       .env = "MIRTPXECONFD_MAX_LOG_SIZE",
       .file_key = {"max byte log", 4},
       .help = "Limit the size of logfiles to SIZE megabytes. Setting this to 0 will disable any "
               "limiting. If you set this to 0 we recommend using a proper logrotate "
               "configuration so that your disk does not get filled by the logs.",
       .default_text = "5.0",
       .set = &Config::maxLogSize},
      {.names = {"--keep-rotated-logs"},
       .kind = Kind::Value,
       .metavar = "N",
       .env = "MIRTPXECONFD_KEEP_ROTATED_LOGS",
       .file_key = {"backup count log", 5},
       .help = "Number of rotated log files to keep.",
       .default_text = "1",
       .set = &Config::keepRotatedLogs},
      {.names = {"--log-level-file"},
       .kind = Kind::Level,
       .metavar = "LEVEL",
       .env = "MIRTPXECONFD_LOG_LEVEL_FILE",
       .file_key = {"log level file", 3},
       .help = std::string("Set the log level for logfiles.") + kLevelHelp,
       .default_text = "4",
       .set = &Config::logLevelFile},
      {.names = {"--log-level-stderr"},
       .kind = Kind::Level,
       .metavar = "LEVEL",
       .env = "MIRTPXECONFD_LOG_LEVEL_STDERR",
       .file_key = {"log level stderr", 2},
       .help = std::string("Set the log level for stderr.") + kLevelHelp,
       .default_text = "4",
       .set = &Config::logLevelStderr},
      {.names = {"--log-filter"},
       .kind = Kind::Value,
       .metavar = "FILTER",
       .env = "MIRTPXECONFD_LOG_FILTER",
       .help = "Filter log records contexts (<ctx-name-1>=<val1>[,val2][;ctx-name-2=val3])",
       .set = &Config::logFilter},
      {.names = {"--max-connections"},
       .kind = Kind::Value,
       .metavar = "N",
       .env = "MIRTPXECONFD_MAX_CONNECTIONS",
       .file_key = {"max control connections", 7},
       .help = "Number of maximum simultaneous control connections.",
       .default_text = "5",
       .set = &Config::maxConnections},
      {.names = {"--max-pxe-config-writers"},
       .kind = Kind::Value,
       .metavar = "N",
       .env = "MIRTPXECONFD_MAX_PXE_CONFIG_WRITERS",
       .file_key = {"max pxe config writers", 6},
       .help = "Number of maximum simultaneous pxe config writer threads.",
       .default_text = "100",
       .set = &Config::maxPxeConfigWriters},
      {.names = {"--metrics-listen"},
       .kind = Kind::Value,
       .metavar = "ADDRESS",
       .env = "MIRTPXECONFD_METRICS_LISTEN",
       .file_key = {"metrics listen", 8},
       .help = "Also serve the metrics over HTTP at /metrics on ADDRESS (host:port, such as "
               "127.0.0.1:9580; [address]:port for IPv6). Unset or empty: not served.",
       .set = &Config::metrics_listen},
      {.names = {"--json"},
       .kind = Kind::Flag,
       .help = "Print the status as one JSON document (status only).",
       .set = &Config::json},
      {.names = {"--boot-readers"},
       .kind = Kind::Value,
       .metavar = "PROGRAMS",
       .env = "MIRTPXECONFD_BOOT_READERS",
       .file_key = {"boot readers", 9},
       .help = "Count only reads of boot configuration files by these programs (the names of "
               "their executables, separated by blanks or commas), e.g. 'in.tftpd atftpd "
               "dnsmasq nginx'; another program's read is logged and changes nothing. Unset, "
               "every read counts.",
       .set = &Config::bootReaders},
      {.names = {"--product"},
       .kind = Kind::Value,
       .metavar = "PRODUCTID",
       .help = "The netboot product to preview instead of the client's pending one (preview only).",
       .set = &Config::product_id},
  };
  return table;
}

// Thrown by apply_value() and parse_arguments() and caught in the latter, so it does not reach
// callers. It is not a std::exception, and a handler for those does not catch it.
struct UsageError {
  std::string message;
};

// Joins the names for error messages, for example "-c/--conffile".
std::string option_label(const OptionSpec& option) {
  std::string label;
  for (auto name : option.names) {
    if (!label.empty()) label += '/';
    label += name;
  }
  return label;
}

std::optional<long long> to_integer(std::string_view text) {
  text = mirt::base::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> to_decimal(std::string_view text) {
  std::string copy(mirt::base::trim(text));
  if (copy.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Converts and stores one value; `origin` explains where a bad value came from.
void apply_value(Config& config, const OptionSpec& option, const std::string& text,
                 const std::string& origin) {
  auto fail = [&](const std::string& reason) {
    throw UsageError{"argument " + option_label(option) + ": " + reason + origin};
  };
  auto to_int = [&] {
    auto v = to_integer(text);
    if (!v) fail("invalid int value: '" + text + "'");
    if (option.kind == Kind::Level && (*v < 0 || *v > 9)) {
      fail("invalid choice: " + std::to_string(*v) + " (choose from 0, 1, 2, 3, 4, 5, 6, 7, 8, 9)");
    }
    if (*v < INT32_MIN || *v > INT32_MAX) fail("invalid int value: '" + text + "'");
    return static_cast<int>(*v);
  };
  auto to_float = [&] {
    auto v = to_decimal(text);
    if (!v) fail("invalid float value: '" + text + "'");
    return *v;
  };
  std::visit(Overloaded{
                 [](std::monostate) {},
                 [&](bool Config::*member) { config.*member = true; },
                 [&](int Config::*member) { config.*member = to_int(); },
                 [&](double Config::*member) { config.*member = to_float(); },
                 [&](std::string Config::*member) { config.*member = text; },
                 [&](std::optional<std::string> Config::*member) { config.*member = text; },
                 [&](std::vector<std::string> Config::*member) {
                   config.*member = split_boot_readers(text);
                 },
             },
             option.set);
}

const OptionSpec* find_option(std::string_view name) {
  for (const auto& option : option_table()) {
    for (auto n : option.names) {
      // Only a full match counts, so "--log" does not stand for "--log-level"; "--l" works because
      // the table lists it.
      if (n == name) return &option;
    }
  }
  return nullptr;
}

const OptionSpec* find_file_key(std::string_view key) {
  for (const auto& option : option_table()) {
    if (option.file_key.name && key == option.file_key.name) return &option;
  }
  return nullptr;
}

bool takes_value(const OptionSpec& option) {
  return option.kind == Kind::Value || option.kind == Kind::Level;
}

// Lets "-1" serve as a value, as in "--max-connections -1", instead of being taken for an unknown
// option.
bool looks_like_negative_number(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && to_decimal(word).has_value();
}

// A lone "-" and an empty word are not options, but "--" is, so it cannot be taken as the value of
// the option before it.
bool is_option_word(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && !looks_like_negative_number(word);
}

// Breaks between words only. A word longer than the width gets a line of its own, uncut, and empty
// text gives no lines.
std::vector<std::string> wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream words{std::string(text)};
  std::string word;
  while (words >> word) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void append_entry(std::string& out, const std::string& invocation, const std::string& help) {
  std::string head = "  " + invocation;
  auto lines = wrap(help, kLineWidth - kHelpColumn);
  // At least two blanks must separate the names from the help. "  -c, --conffile CONFFILE" has 25
  // characters and fits; "  --log-level, --loglevel, --l LEVEL" has 36 and gets its own line,
  // after which the emptied head is padded to plain indentation.
  if (head.size() + 2 > kHelpColumn) {
    out += head + "\n";
    head.clear();
  }
  head.resize(kHelpColumn, ' ');
  for (size_t i = 0; i < lines.size(); ++i) {
    out += (i == 0 ? head : std::string(kHelpColumn, ' ')) + lines[i] + "\n";
  }
  if (lines.empty()) out += head + "\n";
}

std::string usage_line() {
  std::vector<std::string> parts;
  for (const auto& option : option_table()) {
    std::string short_name;
    for (auto n : option.names) {
      // Two characters can only be a dash and a letter, so this finds the short name wherever it
      // stands in the list: "--version", "-v" is shown as "[-v]".
      if (n.size() == 2) short_name = n;
    }
    std::string part = "[" + (short_name.empty() ? std::string(option.names.front()) : short_name);
    if (option.metavar) part += std::string(" ") + option.metavar;
    parts.push_back(part + "]");
  }
  parts.push_back("[COMMAND [HOSTID]]");
  std::string prefix = std::string("usage: ") + kProg + " ";
  std::string out = prefix;
  size_t column = prefix.size();
  bool first = true;
  for (const auto& part : parts) {
    // The prefix takes 20 columns. After "[--max-log-size SIZE]" the line is at column 90, and
    // "[--keep-rotated-logs N]" would bring it to 90 + 1 + 23 = 114, so it starts a new line
    // indented by 20.
    if (!first && column + 1 + part.size() > kLineWidth) {
      out += "\n" + std::string(prefix.size(), ' ');
      column = prefix.size();
      first = true;
    }
    if (!first) {
      out += ' ';
      ++column;
    }
    out += part;
    column += part.size();
    first = false;
  }
  return out + "\n";
}

// The keys keep to 80 columns, as they did when the list was written out.
std::string file_key_list() {
  std::vector<const OptionSpec*> keyed;
  for (const auto& option : option_table()) {
    if (option.file_key.name) keyed.push_back(&option);
  }
  std::ranges::sort(keyed, {}, [](const OptionSpec* option) { return option->file_key.listed; });
  std::string sentence = "The configuration file keys are:";
  for (const auto* option : keyed) {
    sentence += std::string(option == keyed.front() ? " " : ", ") + option->file_key.name;
  }
  std::string out;
  for (const auto& line : wrap(sentence + ".", 80)) out += line + "\n";
  return out;
}

ParseResult usage_error(const std::string& message) {
  ParseResult result;
  result.exit_status = 2;
  result.err = usage_line() + kProg + ": error: " + message + "\n";
  return result;
}

}  // namespace

EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // Unset is told apart from empty here; parse_arguments() then treats an empty variable as not
    // set.
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

ConfigFileContent read_config_file(const std::string& path) {
  ConfigFileContent content;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return content;
    throw std::runtime_error("Failed to read config file '" + path + "'");
  }
  std::string raw;
  size_t index = 0;
  for (; std::getline(in, raw); ++index) {
    auto line = mirt::base::trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '/') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      content.warnings.push_back("Unexpected line " + std::to_string(index) + " in " + path + ": " +
                                 std::string(line));
      continue;
    }
    auto key = mirt::base::trim(line.substr(0, eq));
    auto value = mirt::base::trim(line.substr(eq + 1));
    if (!find_file_key(key)) {
      content.warnings.push_back("Unexpected option in line " + std::to_string(index) + " in " +
                                 path + ": " + std::string(key));
      continue;
    }
    content.values.emplace_back(std::string(key), std::string(value));
  }
  if (in.bad()) throw std::runtime_error("Failed to read config file '" + path + "'");
  return content;
}

std::string help_text() {
  std::string out = usage_line();
  out += "\nmirt PXE configuration daemon, and its command-line client.\n";
  out += "\npositional arguments:\n";
  append_entry(out, "COMMAND",
               "The COMMAND to perform (start/stop/status/update/setup/preview/metrics).");
  append_entry(out, "HOSTID", "The host id of the client for 'update' and 'preview'.");
  out += "\noptions:\n";
  for (const auto& option : option_table()) {
    std::string invocation;
    for (auto n : option.names) {
      if (!invocation.empty()) invocation += ", ";
      invocation += n;
    }
    if (option.metavar) invocation += std::string(" ") + option.metavar;
    std::string help = option.help;
    std::string extra;
    if (option.default_text) {
      std::string_view text = option.default_text;
      extra = "default: " +
              (text.starts_with('/') ? mirt::system::fixed_path(text) : std::string(text));
    }
    if (option.env) extra += std::string(extra.empty() ? "" : ", ") + "env: " + option.env;
    if (!extra.empty()) help += " (" + extra + ")";
    append_entry(out, invocation, help);
  }
  out += "\ncommands:\n";
  append_entry(out, "start", "Run the daemon (detached unless --no-fork).");
  append_entry(out, "stop", "Stop the running daemon.");
  append_entry(out, "status", "Show the status of the running daemon (--json: as JSON).");
  append_entry(out, "metrics", "Show the figures of the running daemon (Prometheus text format).");
  append_entry(out, "update HOSTID", "Write the boot configuration of the client HOSTID anew.");
  append_entry(out, "setup", "Prepare this host (limits, accounts, directories) and exit.");
  append_entry(out, "preview HOSTID",
               "Print the boot configuration the client HOSTID would get now, credentials "
               "masked; writes and changes nothing (needs no running daemon).");
  out += "\n" + file_key_list();
  return out;
}

ParseResult parse_arguments(const std::vector<std::string>& args, const EnvLookup& env) {
  ParseResult result;
  Config& config = result.config;
  config.conffile = mirt::system::fixed_path(kConfigFile);
  std::vector<const OptionSpec*> given;
  std::vector<std::string> positionals;
  try {
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      if (options_done || !is_option_word(word)) {
        positionals.push_back(word);
        continue;
      }
      if (word == "--") {
        options_done = true;
        continue;
      }
      std::string name = word;
      std::optional<std::string> attached;
      if (word.rfind("--", 0) == 0) {
        auto eq = word.find('=');
        if (eq != std::string::npos) {
          name = word.substr(0, eq);
          attached = word.substr(eq + 1);
        }
      } else if (word.size() > 2) {
        // "-cFILE" or bundled flags such as "-Fv".
        name = word.substr(0, 2);
        const OptionSpec* first = find_option(name);
        if (first && takes_value(*first)) {
          attached = word.substr(2);
        } else if (first) {
          std::vector<std::string> expanded{name};
          for (size_t k = 2; k < word.size(); ++k) expanded.push_back(std::string("-") + word[k]);
          std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
          std::vector<std::string> next(args.begin(), args.begin() + static_cast<long>(i));
          next.insert(next.end(), expanded.begin(), expanded.end());
          next.insert(next.end(), rest.begin(), rest.end());
          return parse_arguments(next, env);
        }
      }
      const OptionSpec* option = find_option(name);
      if (!option) throw UsageError{"unrecognized arguments: " + word};
      if (!takes_value(*option)) {
        if (attached) {
          throw UsageError{"argument " + option_label(*option) + ": ignored explicit argument '" +
                           *attached + "'"};
        }
        if (option->kind == Kind::Help) {
          result.exit_status = 0;
          result.out = help_text();
          return result;
        }
        if (option->kind == Kind::Version) {
          result.exit_status = 0;
          result.out = version_line() + "\n";
          return result;
        }
        apply_value(config, *option, "", "");
        continue;
      }
      std::string value;
      if (attached) {
        value = *attached;
      } else if (i + 1 < args.size() && !is_option_word(args[i + 1])) {
        value = args[++i];
      } else {
        throw UsageError{"argument " + option_label(*option) + ": expected one argument"};
      }
      apply_value(config, *option, value, "");
      given.push_back(option);
    }

    if (!positionals.empty()) {
      const std::string& command = positionals[0];
      bool known = false;
      for (auto c : kCommands) known = known || command == c;
      if (!known) {
        throw UsageError{"argument COMMAND: invalid choice: '" + command +
                         "' (choose from 'start', 'stop', 'status', 'update', 'setup', "
                         "'preview', 'metrics')"};
      }
      config.command = command;
      size_t used = 1;
      if (command == "update" || command == "preview") {
        if (positionals.size() < 2) {
          throw UsageError{"the command '" + command + "' needs a host id: " + std::string(kProg) +
                           " " + command + " <hostId>"};
        }
        config.host_id = positionals[1];
        used = 2;
      }
      if (positionals.size() > used) {
        std::string extra;
        for (size_t k = used; k < positionals.size(); ++k) {
          extra += (extra.empty() ? "" : " ") + positionals[k];
        }
        throw UsageError{"unrecognized arguments: " + extra};
      }
    }

    if (config.product_id && config.command != "preview") {
      throw UsageError{"argument --product: only with the command 'preview'"};
    }
    if (config.json && config.command != "status") {
      throw UsageError{"argument --json: only with the command 'status'"};
    }

    auto was_given = [&](const OptionSpec& option) {
      for (auto* g : given) {
        if (g == &option) return true;
      }
      return false;
    };
    std::vector<const OptionSpec*> from_env;
    for (const auto& option : option_table()) {
      if (!option.env || was_given(option)) continue;
      if (auto value = env(option.env); value && !value->empty()) {
        apply_value(config, option, *value,
                    std::string(" (from environment variable ") + option.env + ")");
        from_env.push_back(&option);
      }
    }
    ConfigFileContent file;
    try {
      file = read_config_file(config.conffile);
    } catch (const std::exception& e) {
      throw UsageError{e.what()};
    }
    for (const auto& warning : file.warnings) logger.warning("%s", warning);
    for (const auto& [key, value] : file.values) {
      const OptionSpec* option = find_file_key(key);
      if (!option || was_given(*option) || std::ranges::count(from_env, option)) continue;
      apply_value(config, *option, value, " (from " + config.conffile + ")");
    }
  } catch (const UsageError& e) {
    return usage_error(e.message);
  }
  if (!config.command) {
    result.exit_status = 1;
    result.out = help_text();
  }
  return result;
}

std::string assemble_command(const Config& config) {
  std::vector<std::string> words{config.command.value_or("")};
  if (config.host_id) words.push_back(*config.host_id);
  if (config.nofork) words.push_back("--no-fork");
  if (config.json) words.push_back("--json");
  words.push_back("--log-level-stderr=" + std::to_string(config.logLevelStderr));
  words.push_back("--log-level-file=" + std::to_string(config.logLevelFile));
  words.push_back("--logLevel=" + std::to_string(config.logLevel));
  if (!config.conffile.empty()) words.push_back("--conffile=" + config.conffile);
  std::string request;
  for (const auto& word : words) {
    if (!request.empty()) request += ' ';
    request += shell_quote(word);
  }
  return request;
}

}  // namespace mirt::daemon
