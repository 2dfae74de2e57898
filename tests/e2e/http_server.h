#pragma once
// Tests only: nginx as a depot runs it for HTTP boot, serving a private TFTP root over plain HTTP
// on 127.0.0.1. Its configuration is Debian's /etc/nginx/nginx.conf as installed, with the
// paths it writes (pid, logs) moved into a private directory, one worker, and the default site
// replaced by one whose root is the tree (as Debian's default site does it: try_files).
//
// Its listening socket is bound here and inherited, as NginxDavPeer's is. The master runs as
// root, as a depot's does, and its workers as Debian's `user` (www-data): the tree must be
// readable by all.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/client/nginx_dav_peer.h"
#include "common/system/peer_process_test_support.h"
#include "common/system/test_support.h"
#include "common/utils/temp_dir.h"

namespace mirt::e2e {

inline constexpr const char* kDebianNginxConf = "/etc/nginx/nginx.conf";

// Why nginx cannot run here, "" when it can.
inline std::string nginx_unavailable() {
  if (::access(client::testing::kNginxBinary, X_OK) != 0)
    return "nginx is not installed (Debian package nginx-light)";
  if (!std::filesystem::exists(kDebianNginxConf)) return "Debian's nginx.conf is missing";
  if (::geteuid() != 0) return "nginx with Debian's configuration needs root";
  return "";
}

class NginxServer {
 public:
  explicit NginxServer(const std::string& root)
      : dir_(utils::make_temp_dir(std::filesystem::temp_directory_path().string())) {
    int fd = client::testing::nginx_listen_on_loopback(port_);
    File::write_file(dir_.path() + "/nginx.conf", config(root));
    client::testing::spawn_nginx(
        nginx_, {"-c", dir_.path() + "/nginx.conf", "-e", error_log_path(), "-g", "daemon off;"},
        fd);
    ::close(fd);
    client::testing::wait_for_nginx(*nginx_, dir_.path() + "/nginx.pid",
                                    [this] { return error_log(); });
  }
  ~NginxServer() {
    if (nginx_) nginx_->stop();
  }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  // The URL of a path relative to the served root.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  std::string error_log() const {
    return std::filesystem::exists(error_log_path()) ? File::read_file(error_log_path()) : "";
  }
  // One line a request, in Debian's format.
  std::string access_log() const { return File::read_file(dir_.path() + "/access.log"); }

 private:
  using File = system::testing::TempRoot;  // its file helpers

  std::string error_log_path() const { return dir_.path() + "/error.log"; }

  // Debian's configuration, each change a directive it has replaced by the test's own.
  std::string config(const std::string& root) const {
    std::string text = File::read_file(kDebianNginxConf);
    const std::string& p = dir_.path();
    const std::string site = "server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                             ";\n    root " + root +
                             ";\n    location / {\n      try_files $uri $uri/ =404;\n    }\n  }";
    const std::vector<std::pair<std::string, std::string>> changes = {
        {R"(\n\s*worker_processes [^;]*;)", "\nworker_processes 1;"},
        {R"(\n\s*pid [^;]*;)", "\npid " + p + "/nginx.pid;"},
        {R"(\n\s*error_log [^;]*;)", "\nerror_log " + p + "/error.log;"},
        {R"(\n\s*access_log [^;]*;)", "\naccess_log " + p + "/access.log;"},
        {R"(\n\s*include /etc/nginx/sites-enabled/\*;)", "\n  " + site},
    };
    for (const auto& [pattern, replacement] : changes) {
      std::regex directive(pattern);
      if (!std::regex_search(text, directive)) {
        throw std::runtime_error(std::string(kDebianNginxConf) + " has no line " + pattern);
      }
      text =
          std::regex_replace(text, directive, replacement, std::regex_constants::format_first_only);
    }
    return text;
  }

  utils::TempDir dir_;
  int port_ = 0;
  std::optional<system::testing::PeerProcess> nginx_;
};

}  // namespace mirt::e2e
