#pragma once
// Test support: a real WebDAV server, nginx with its DAV modules (Debian nginx-light and
// libnginx-mod-http-dav-ext), in the foreground on 127.0.0.1 with its own configuration and
// prefix in a temporary directory. HTTPS with a CA of its own, Basic credentials ({PLAIN} in
// its password file), DAV below /depot/ and `HEAD /rpc` answered 200 so that a ServiceClient
// can connect to it. Tests only.
//
//   NginxDavPeer nginx;                               // throws when nginx does not start
//   ServiceClient client({.address = {nginx.url()}, .username = nginx.username(),
//                         .password = nginx.password(), .ca_cert_file = nginx.ca_file()});
//   client.upload(local, "/depot/file");              // lands in nginx.dav_dir() + "/file"
//
// The listening socket is bound here to port 0 and handed to nginx as an inherited socket (its
// NGINX environment variable), so no port is guessed. Its master process (the one-process mode
// crashes on an inherited socket) keeps its workers under the test's user and gets SIGTERM when
// the test process ends.
// Thread contract: one thread owns the object; nginx serves any number of clients.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ssl/x509.h"
#include "common/system/peer_process_test_support.h"
#include "common/utils/temp_dir.h"

extern char** environ;

namespace mirt::client::testing {

inline constexpr const char* kNginxBinary = "/usr/sbin/nginx";
inline constexpr const char* kNginxDavExtModule =
    "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";

// Shared by the tests that run nginx: its listening socket bound here on 127.0.0.1 (the port
// set to the one it got) and inherited, nginx started with it, and the wait for its start.
inline int nginx_listen_on_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by nginx: no close-on-exec
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// `args` after the binary; `fd` reaches nginx through its NGINX environment variable.
inline void spawn_nginx(std::optional<system::testing::PeerProcess>& nginx,
                        std::vector<std::string> args, int fd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("NGINX=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("NGINX=" + std::to_string(fd) + ";");
  args.insert(args.begin(), kNginxBinary);
  nginx.emplace(std::move(args), system::testing::PeerProcess::Options{.env = std::move(env)});
}

// nginx writes its pid file once its configuration is read and the socket taken over.
inline void wait_for_nginx(system::testing::PeerProcess& nginx, const std::string& pid_file,
                           const std::function<std::string()>& error_log) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(pid_file)) {
    if (nginx.ended()) throw std::runtime_error("nginx did not start: " + error_log());
    if (std::chrono::steady_clock::now() > deadline) {
      nginx.stop();
      throw std::runtime_error("nginx did not start within 20 seconds: " + error_log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class NginxDavPeer {
 public:
  NginxDavPeer() : dir_(utils::make_temp_dir(std::filesystem::temp_directory_path().string())) {
    namespace fs = std::filesystem;
    fs::create_directories(dav_dir());
    fs::create_directories(dir_.path() + "/temp");
    make_certificate();
    write(dir_.path() + "/htpasswd", username() + ":{PLAIN}" + password() + "\n");
    int fd = nginx_listen_on_loopback(port_);
    write(dir_.path() + "/nginx.conf", config());
    spawn_nginx(nginx_,
                {"-p", dir_.path() + "/", "-c", dir_.path() + "/nginx.conf", "-e",
                 dir_.path() + "/error.log"},
                fd);
    ::close(fd);
    wait_for_nginx(*nginx_, dir_.path() + "/nginx.pid", [this] { return error_log(); });
  }
  ~NginxDavPeer() { stop(); }
  NginxDavPeer(const NginxDavPeer&) = delete;
  NginxDavPeer& operator=(const NginxDavPeer&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::string ca_file() const { return dir_.path() + "/ca.pem"; }
  std::string username() const { return "davuser"; }
  std::string password() const { return "dav-pass-6b1f"; }
  // The directory served as /depot/.
  std::string dav_dir() const { return dir_.path() + "/www/depot"; }
  std::string error_log() const { return read(dir_.path() + "/error.log"); }

  // SIGTERM, then SIGKILL after 5 seconds; the exit status as waitpid gives it.
  int stop() { return nginx_ ? nginx_->stop() : 0; }

 private:
  static void write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // One CA and server certificate for every peer of the process (RSA keys take a while).
  void make_certificate() {
    struct Pems {
      std::string ca, cert, key;
    };
    static const Pems pems = [] {
      ssl::CaOptions ca_options;
      ca_options.subject = Value{{"CN", "nginx test CA"}};
      ca_options.bits = 2048;
      auto ca = ssl::create_ca(ca_options);
      ssl::ServerCertOptions options;
      options.subject = Value{{"CN", "localhost"}};
      options.ip_addresses = {"127.0.0.1"};
      options.hostnames = {"localhost"};
      options.ca_key = &ca.key;
      options.ca_cert = &ca.cert;
      options.bits = 2048;
      auto server = ssl::create_server_cert(options);
      return Pems{ssl::as_pem(ca.cert), ssl::as_pem(server.cert), ssl::as_pem(server.key)};
    }();
    write(ca_file(), pems.ca);
    write(dir_.path() + "/server.pem", pems.cert);
    write(dir_.path() + "/server.key", pems.key);
  }

  std::string config() const {
    const std::string& p = dir_.path();
    std::string temp = p + "/temp";
    return "load_module " + std::string(kNginxDavExtModule) +
           ";\n"
           "daemon off;\nworker_processes 1;\n" +
           user_directive() + "pid " + p + "/nginx.pid;\nerror_log " + p +
           "/error.log notice;\n"
           "events { worker_connections 256; }\n"
           "http {\n"
           "  access_log off;\n"
           "  client_body_temp_path " +
           temp +
           "/body;\n"
           "  proxy_temp_path " +
           temp +
           "/proxy;\n"
           "  fastcgi_temp_path " +
           temp +
           "/fastcgi;\n"
           "  uwsgi_temp_path " +
           temp +
           "/uwsgi;\n"
           "  scgi_temp_path " +
           temp +
           "/scgi;\n"
           "  types { application/octet-stream bin; text/plain txt; }\n"
           "  default_type application/octet-stream;\n"
           "  server {\n"
           "    listen 127.0.0.1:" +
           std::to_string(port_) +
           " ssl;\n"
           "    ssl_certificate " +
           p +
           "/server.pem;\n"
           "    ssl_certificate_key " +
           p +
           "/server.key;\n"
           "    root " +
           p +
           "/www;\n"
           "    auth_basic \"dav\";\n"
           "    auth_basic_user_file " +
           p +
           "/htpasswd;\n"
           "    location = /rpc { return 200; }\n"
           "    location /depot/ {\n"
           "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
           "      dav_ext_methods PROPFIND OPTIONS;\n"
           "      create_full_put_path on;\n"
           "      client_max_body_size 0;\n"
           "    }\n"
           "  }\n"
           "}\n";
  }

  // Workers of a master running as root would switch to "nobody", who cannot read the
  // private temporary directory.
  static std::string user_directive() {
    if (::geteuid() != 0) return "";
    const passwd* pw = ::getpwuid(0);
    const group* gr = ::getgrgid(0);
    if (pw == nullptr || gr == nullptr) return "";
    return std::string("user ") + pw->pw_name + " " + gr->gr_name + ";\n";
  }

  utils::TempDir dir_;
  int port_ = 0;
  std::optional<system::testing::PeerProcess> nginx_;
};

}  // namespace mirt::client::testing
