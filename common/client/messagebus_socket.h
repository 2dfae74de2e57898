#pragma once
// Internal: one WebSocket connection attempt of the messagebus, the only part that knows
// Beast (messagebus_socket.cc). Proxy CONNECT, TLS, the upgrade handshake, the read loop, our
// own pings, the write queue and the close.
//
// Thread contract: run() is called once, on the bus thread, and returns when the connection has
// ended; the events are called on that thread, inside run(). send() and close() may be called
// from any thread, also after run() has returned.

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/client/http.h"

namespace mirt::client::detail {

struct SocketSettings {
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  Verification verify;
  std::optional<std::string> client_cert_file, client_key_file, client_key_password;
  std::string proxy_url;  // "" for none
  double connect_timeout = 10.0;
  double ping_interval = 15.0;
  double ping_timeout = 10.0;
  size_t read_message_max = 0;
};

struct SocketEvents {
  std::function<void()> opened;
  // A failed attempt or a broken connection: the handshake's HTTP status (0 without one), the
  // error text and the handshake's Retry-After header.
  std::function<void(int status, const std::string& text, const std::string& retry_after)> error;
  // Always last, once: the close code and reason when the peer sent a close frame.
  std::function<void(std::optional<int> code, const std::string& reason)> closed;
  std::function<void(std::string frame)> frame;
  std::function<void(const char* what)> control;  // "Ping" or "Pong" received
};

std::string base64_encode(std::string_view data);

class WebSocketConnection {
 public:
  WebSocketConnection(SocketSettings settings, SocketEvents events);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  void run();
  // Queues a binary frame; the future is ready when it is written, or holds a
  // std::runtime_error when the connection ends first.
  std::future<void> send(std::string frame);
  // Queues without a future; for the bus thread inside run().
  void send_from_loop(std::string frame);
  // Closes with 1000 (or stops an attempt still connecting).
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirt::client::detail
