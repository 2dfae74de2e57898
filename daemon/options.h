#pragma once
// The daemon's options: command line, MIRTPXECONFD_* environment variables and the configuration
// file, merged into one configuration record.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirt::daemon {

// The configuration record. Defaults are those of the option table.
struct Config {
  std::optional<std::string> command;     // start, stop, status, update, setup, preview
  std::optional<std::string> host_id;     // `update <hostId>`, `preview <hostId>`
  std::optional<std::string> product_id;  // `preview <hostId> --product <productId>`
  bool version = false;
  bool nofork = false;
  std::string conffile;
  int logLevel = 5;
  int logLevelFile = 4;
  int logLevelStderr = 4;
  double maxLogSize = 5.0;  // megabytes (10^6 bytes); 0: no rotation
  int keepRotatedLogs = 1;
  std::optional<std::string> logFilter;
  int maxConnections = 5;
  int maxPxeConfigWriters = 100;  // accepted and stored; nothing uses it
  std::string port;               // the control socket path
  // "host:port" where the metrics are served over HTTP; none or "": not served.
  std::optional<std::string> metrics_listen;
  bool json = false;  // `status --json`
  // Programs whose reads of boot configuration files count (`boot-readers`); empty: every one.
  std::vector<std::string> bootReaders;
  bool daemon = true;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// Looks names up in the process environment (an empty value counts as unset when parsing).
EnvLookup process_environment();

struct ParseResult {
  // Set when the process should end here (help, version, usage error, missing command) after
  // printing `out` on standard output and `err` on standard error.
  std::optional<int> exit_status;
  std::string out;
  std::string err;
  Config config;
};

// Merges command line > environment > configuration file > default. `args` excludes the
// program name. Configuration file warnings are logged as they are found.
ParseResult parse_arguments(const std::vector<std::string>& args, const EnvLookup& env);

struct ConfigFileContent {
  // (file key, value text) in file order; later entries win.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> warnings;
};
// Reads the key = value file. A missing file has no content; an unreadable one throws.
ConfigFileContent read_config_file(const std::string& path);

std::string help_text();

// The request the command-line client sends for `config.command`.
std::string assemble_command(const Config& config);

}  // namespace mirt::daemon
