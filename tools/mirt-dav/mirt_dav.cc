/*
 * Parses one subcommand, builds a service client from the options and uses it to list, download or
 * upload. Parse errors return before a client exists, while an exception from the work itself
 * becomes one line on stderr. A transfer reports through a callback borrowed from a `Progress`
 * object, which must therefore outlive the transfer.
 */
#include "tools/mirt-dav/mirt_dav.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/client/client_factory.h"
#include "common/logging/config.h"
#include "tools/mirt-dav/progress_bar.h"

namespace mirt::tools {
namespace {

// The parser writes into these fields through references, so the object must outlive the parse.
// `get` and `put` can share `remote` because exactly one subcommand is accepted.
struct Arguments {
  std::string config;
  std::string address;
  std::string ca_cert_file;
  int log_level = logging::LOG_WARNING;
  std::string path;       // ls
  std::string remote;     // get, put
  std::string local;      // put
  std::string local_dir;  // get
};

// An option given as an empty string counts as not given.
std::optional<std::string> given(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Trailing slashes go first, because the file name of "/depot/images/" would be empty; with them
// removed the result is "images". A lone "/" still gives an empty name.
std::string last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return std::filesystem::path(path).filename().string();
}

// The progress callback and bar for one transfer; none when stderr is no terminal.
class Progress {
 public:
  explicit Progress(const std::string& label) {
    if (::isatty(STDERR_FILENO)) bar_ = std::make_unique<ProgressBar>(stderr, label);
  }
  client::ProgressCallback callback() {
    if (!bar_) return {};
    // The lambda holds a bare pointer, so it must not be called after this object is gone.
    return [bar = bar_.get()](uint64_t done, uint64_t total) { bar->update(done, total); };
  }

 private:
  std::unique_ptr<ProgressBar> bar_;
};

void list(client::ServiceClient& client, const std::string& path) {
  auto entries = client.webdav_content(path);
  // Sorted by name so that the output does not depend on the order in which the service answers.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name() < b.name(); });
  for (const auto& entry : entries) {
    std::printf("%c %12llu  %s%s\n", entry.is_dir() ? 'd' : '-',
                static_cast<unsigned long long>(entry.size), entry.name().c_str(),
                entry.is_dir() ? "/" : "");
  }
}

}  // namespace

int run_mirt_dav(int argc, char** argv) {
  Arguments args;
  CLI::App app("File transfer with the configuration service's WebDAV areas", "mirt-dav");
  app.require_subcommand(1);
  app.add_option("--config", args.config, "Host configuration file (default /etc/mirt/mirt.conf)");
  app.add_option("--address", args.address,
                 "Service address (default: the service URL of the host configuration)");
  app.add_option("--ca-cert-file", args.ca_cert_file, "CA certificates to verify the service");
  app.add_option("-l,--log-level", args.log_level, "Log level on stderr, 0 to 9 (default 4)")
      ->check(CLI::Range(0, 9));
  auto* ls = app.add_subcommand("ls", "List a directory of the service");
  ls->add_option("PATH", args.path, "Directory on the service, e.g. /depot")->required();
  auto* get = app.add_subcommand("get", "Download a file or a directory tree");
  get->add_option("REMOTE", args.remote, "File or directory on the service")->required();
  get->add_option("LOCALDIR", args.local_dir, "Existing local directory (default .)");
  auto* put = app.add_subcommand("put", "Upload a file");
  put->add_option("LOCAL", args.local, "Local file")->required();
  put->add_option("REMOTE", args.remote, "Path on the service; ending in / keeps the file name")
      ->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help asked for is success; every other parse failure is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }

  try {
    logging::LoggingConfig logging;
    // Set before the client is created, so that messages from its creation already follow the
    // chosen level.
    logging.stderr_level = args.log_level;
    logging::logging_config(logging);
    client::GetServiceClientOptions options;
    options.config_file = given(args.config);
    options.address = given(args.address);
    options.ca_cert_file = given(args.ca_cert_file);
    // Files only: no interface description, no objects.
    options.jsonrpc_create_objects = false;
    options.jsonrpc_create_methods = false;
    auto client = client::get_service_client(std::move(options));
    if (ls->parsed()) {
      list(*client, args.path);
    } else if (get->parsed()) {
      // If the download throws, this object is destroyed before the handler runs; its bar ends the
      // line, so the error message starts on a new one.
      Progress progress(last_component(args.remote));
      client->download(args.remote, args.local_dir.empty() ? "." : args.local_dir, true,
                       progress.callback());
    } else if (put->parsed()) {
      std::string remote = args.remote;
      // "/depot/images/" with the local file "/tmp/a.bin" becomes "/depot/images/a.bin".
      if (remote.ends_with('/')) remote += std::filesystem::path(args.local).filename().string();
      Progress progress(std::filesystem::path(args.local).filename().string());
      client->upload(args.local, remote, progress.callback());
    }
    client->stop();
  } catch (const std::exception& e) {
    // Output already printed is flushed first, so it precedes the error when both streams go to
    // the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "mirt-dav: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace mirt::tools
