#pragma once
// The stand-in's HTTPS server: a thread pool on one event loop, TLS with keep-alive, a read
// limit and a timeout per request, and the router's answers (faults included) written out.
//
// Thread contract: construct, register handlers and call run() on one thread; stop() may be
// called from any thread (also from a handler) and makes run() return once every pool thread
// has ended. run() joins the pool threads it starts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/standin/router.h"

namespace mirt::standin {

// A connection handed over after an upgrade request (the WebSocket of the messagebus); the
// Beast types are in tools/standin/upgrade.h.
struct UpgradedConnection;
using UpgradeHandler = std::function<void(UpgradedConnection&& connection)>;

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  int threads = 4;
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;  // non-empty: clients must present a certificate it signed
  // Time a client has for the TLS handshake and for each request, idle keep-alive included.
  std::chrono::milliseconds read_timeout{15000};
};

class Server {
 public:
  // Binds and listens; std::runtime_error when the address, port or certificate is unusable.
  Server(Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // Requests for `path` that ask for an upgrade go to `handler` after authentication.
  void on_upgrade(std::string path, UpgradeHandler handler);
  // From now on SIGTERM and SIGINT call stop() (one that comes before run() is kept for it).
  void catch_signals();
  // Serves until stop().
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirt::standin
