#pragma once
// The metrics over plain HTTP for a scraper: GET (or HEAD) /metrics and nothing else.
//
// The request handling (parse_http_head, http_answer) is free of sockets and threads, so that it
// can be tested and fuzzed on its own. MetricsHttpServer is one thread with one poll over its
// listening socket, a stop event and at most `max_connections` connections; one request per
// connection, answered and closed. A scraper that sends nothing, sends slowly or reads slowly
// holds its connection until `timeout` after it was accepted, never the daemon: it costs one
// descriptor and at most kMaxHeadBytes of input plus one answer of memory.
//
// Thread contract: construction and destruction belong to the owner; port() and address() may be
// read from any thread. `render` runs on the server's thread, once per scrape.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/utils/thread.h"
#include "common/utils/unique_fd.h"

namespace mirt::daemon {

// The request line, and the whole head, may be at most this long; a scraper needs a few dozen.
inline constexpr size_t kMaxRequestLineBytes = 1024;
inline constexpr size_t kMaxHeadBytes = 8192;

struct HttpHead {
  enum class State {
    kIncomplete,   // the head has not ended yet
    kComplete,     // method and target are set
    kMalformed,    // not an HTTP/1.x request line
    kLineTooLong,  // the request line is longer than kMaxRequestLineBytes
    kHeadTooLong,  // the head is longer than kMaxHeadBytes
  };
  State state = State::kIncomplete;
  std::string method;
  std::string target;
};

// Reads the head from what a connection has sent so far (the head ends at an empty line).
HttpHead parse_http_head(std::string_view received);

// The whole response (status line, headers, body) to a head that is no longer incomplete.
// `render` gives the metrics text; it is called only for GET /metrics.
std::string http_answer(const HttpHead& head, const std::function<std::string()>& render);

class MetricsHttpServer {
 public:
  struct Options {
    size_t max_connections = 16;
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
  };

  // Listens on `address`, "host:port" ("[v6]:port" for an IPv6 address; port 0: any free port).
  // Throws std::runtime_error "Failed to listen for metrics on '{address}': {err}".
  MetricsHttpServer(const std::string& address, std::function<std::string()> render,
                    Options options);
  MetricsHttpServer(const std::string& address, std::function<std::string()> render)
      : MetricsHttpServer(address, std::move(render), Options{}) {}
  // Stops the thread and closes every connection.
  ~MetricsHttpServer();
  MetricsHttpServer(const MetricsHttpServer&) = delete;
  MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

  // As given, and the port bound.
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

 private:
  struct Connection;
  void run();
  // Reads or writes what `connection` is ready for; `buffer` is the loop's scratch space.
  void serve(Connection& connection, std::string& buffer,
             std::chrono::steady_clock::time_point now);

  const std::string address_;
  const std::function<std::string()> render_;
  const Options options_;
  mirt::utils::UniqueFd listen_fd_;
  mirt::utils::UniqueFd stop_fd_;  // eventfd
  uint16_t port_ = 0;
  mirt::Thread thread_;  // last: started once everything it uses exists
};

}  // namespace mirt::daemon
