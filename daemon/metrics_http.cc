/*
 * Serves the metrics text over HTTP from one thread. The constructor binds the address and then
 * starts run(), a poll loop over the stop event, the listener and the open connections; serve()
 * takes each connection through reading a head, sending the answer and draining. Received bytes
 * collect until parse_http_head() reaches a verdict, which http_answer() turns into a whole
 * response. A connection ends through its deadline: it is set at accept, and serve() pulls it to
 * the present when the socket is finished, so that run() closes it in the same pass.
 */
#include "daemon/metrics_http.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/logging/logger.h"
#include "common/utils/errno_text.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.metrics");

using mirt::utils::errno_text;
using mirt::utils::UniqueFd;

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Content-Length is the size of `body` even when `with_body` is false, so a HEAD answer states the
// length GET would send. Each header in `extra_headers` must bring its own line end, because the
// empty line that ends the head is added straight after it.
std::string response(const char* status, std::string_view extra_headers, std::string_view body,
                     bool with_body, const char* content_type = "text/plain; charset=utf-8") {
  std::string out = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + content_type +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n";
  out += extra_headers;
  out += "\r\n";
  if (with_body) out += body;
  return out;
}

// "host:port" or "[v6]:port" into its parts; false when it is neither.
bool split_address(const std::string& address, std::string& host, std::string& port) {
  // The last colon splits, so "[::1]:9580" keeps its inner colons in the host. "::1:9580" gives
  // the host "::1", which is refused below for want of brackets.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  // With one to five digits left, std::stoul() below can neither throw nor overflow; 70000 passes
  // here and fails the range check.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address without brackets
  }
  return !host.empty() && std::stoul(port) <= 65535;
}

}  // namespace

struct MetricsHttpServer::Connection {
  UniqueFd fd;
  std::chrono::steady_clock::time_point deadline;
  std::string received;
  std::string answer;  // set once the head is read
  size_t sent = 0;
  // Answered: what the scraper still sends is read and dropped until it closes, so that it
  // sees the answer rather than a reset.
  bool draining = false;
};

// Starts from the first byte on every call and keeps nothing in between, so the caller passes all
// it has received so far.
HttpHead parse_http_head(std::string_view received) {
  HttpHead head;
  size_t line_end = received.find('\n');
  if (line_end == std::string_view::npos) {
    if (received.size() > kMaxRequestLineBytes) head.state = HttpHead::State::kLineTooLong;
    return head;
  }
  if (line_end > kMaxRequestLineBytes) {
    head.state = HttpHead::State::kLineTooLong;
    return head;
  }
  // The head ends at the first empty line (bare line feeds accepted, as most servers do).
  size_t end = std::string_view::npos;
  // Each step stands on a line feed and looks at what follows. In "GET / HTTP/1.1\r\n\r\n" the
  // first line feed is at 15, the empty line takes 16 and 17, and `end` becomes 17: the index of
  // the head's last byte, hence the + 1 where its length is checked.
  for (size_t at = line_end; at != std::string_view::npos; at = received.find('\n', at + 1)) {
    size_t next = at + 1;
    if (next < received.size() && received[next] == '\n') {
      end = next;
      break;
    }
    if (next + 1 < received.size() && received[next] == '\r' && received[next + 1] == '\n') {
      end = next + 1;
      break;
    }
  }
  if (end == std::string_view::npos) {
    if (received.size() > kMaxHeadBytes) head.state = HttpHead::State::kHeadTooLong;
    return head;
  }
  if (end + 1 > kMaxHeadBytes) {
    head.state = HttpHead::State::kHeadTooLong;
    return head;
  }
  std::string_view line = received.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Every return from here up to the last one reports this state, with method and target left
  // empty.
  head.state = HttpHead::State::kMalformed;
  size_t first = line.find(' ');
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return head;
  }
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (method.empty() || target.empty() || !version.starts_with("HTTP/1.")) return head;
  for (char c : method) {
    if (!is_token_char(c)) return head;
  }
  for (char c : target) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return head;
  }
  head.state = HttpHead::State::kComplete;
  head.method = std::string(method);
  head.target = std::string(target);
  return head;
}

// The path is judged before the method, so POST /other gets 404 and POST /metrics 405. HEAD calls
// `render` as well, since Content-Length needs the size of the text.
std::string http_answer(const HttpHead& head, const std::function<std::string()>& render) {
  switch (head.state) {
    case HttpHead::State::kIncomplete:
    case HttpHead::State::kMalformed:
      return response("400 Bad Request", "", "Bad request\n", true);
    case HttpHead::State::kLineTooLong:
      return response("414 URI Too Long", "", "Request line too long\n", true);
    case HttpHead::State::kHeadTooLong:
      return response("431 Request Header Fields Too Large", "", "Request head too long\n", true);
    case HttpHead::State::kComplete:
      break;
  }
  const bool with_body = head.method != "HEAD";
  std::string_view path = head.target;
  path = path.substr(0, path.find('?'));
  if (path != "/metrics") return response("404 Not Found", "", "Not found\n", with_body);
  if (head.method != "GET" && head.method != "HEAD") {
    return response("405 Method Not Allowed", "Allow: GET, HEAD\r\n", "Method not allowed\n", true);
  }
  return response("200 OK", "", render(), with_body, "text/plain; version=0.0.4; charset=utf-8");
}

MetricsHttpServer::MetricsHttpServer(const std::string& address,
                                     std::function<std::string()> render, Options options)
    : address_(address), render_(std::move(render)), options_(options) {
  auto fail = [&](const std::string& why) {
    throw std::runtime_error("Failed to listen for metrics on '" + address + "': " + why);
  };
  std::string host, port;
  if (!split_address(address, host, port)) fail("not an address of the form host:port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    fail(::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  int error = 0;
  // Keeps the first address that can be bound and listened on. `error` holds the latest failure
  // and is reported only if none worked.
  for (addrinfo* ai = found; ai && !listen_fd_; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      error = errno;
      continue;
    }
    // SO_REUSEADDR lets a restarted daemon bind the port while old connections on it are still in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 ||
        ::listen(fd.get(), static_cast<int>(options_.max_connections)) != 0) {
      error = errno;
      continue;
    }
    listen_fd_ = std::move(fd);
  }
  if (!listen_fd_) fail(errno_text(error));
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  // With port 0 the kernel picks the port, so it is read back here. That is done before the thread
  // starts, and `port_` is not written again, so port() needs no lock.
  if (::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  stop_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd_) fail(errno_text(errno));
  logger.notice("Serving metrics at http://%s:%d/metrics",
                host.find(':') != std::string::npos ? "[" + host + "]" : host, port_);
  thread_ = mirt::Thread("metrics-http", [this] { run(); });
}

// run() never reads the event, so once written it stays readable and is seen at the next poll even
// if the loop is busy now. The join keeps the members alive until the thread has stopped using
// them.
MetricsHttpServer::~MetricsHttpServer() {
  uint64_t one = 1;
  if (::write(stop_fd_.get(), &one, sizeof(one)) < 0) {
    logger.error("Failed to stop the metrics server: %s", errno_text(errno));
  }
  thread_.join();
}

void MetricsHttpServer::run() {
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<pollfd> fds;
  std::string buffer(kMaxHeadBytes + 1, '\0');
  // Out of descriptors: accepting waits a while rather than spin on the pending connection.
  std::chrono::steady_clock::time_point accept_paused_until{};
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    int timeout = -1;
    auto wake_at = [&](std::chrono::steady_clock::time_point when) {
      // The cast drops the fraction, so 1 is added to keep poll() from waking just short of `when`
      // and spinning: 299.6 ms left becomes 299, then 300. A moment long past gives 0.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now);
      int ms = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    const bool accepting = now >= accept_paused_until;
    if (!accepting) wake_at(accept_paused_until);
    fds.clear();
    fds.push_back({stop_fd_.get(), POLLIN, 0});
    // The listener keeps its slot while accepting is paused, as poll() skips a descriptor of -1;
    // connection i is therefore at i + 2 in either case.
    fds.push_back({accepting ? listen_fd_.get() : -1, POLLIN, 0});
    for (const auto& c : connections) {
      bool writing = !c->answer.empty() && !c->draining;
      fds.push_back({c->fd.get(), static_cast<short>(writing ? POLLOUT : POLLIN), 0});
      wake_at(c->deadline);
    }
    int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) {
      logger.error("Metrics server stops: %s", errno_text(errno));
      return;
    }
    if (rc > 0 && fds[0].revents) return;
    now = std::chrono::steady_clock::now();
    // Serving comes before erasing and accepting, because fds[i + 2] belongs to connections[i]
    // only until the vector changes. After an interrupted poll (rc < 0) revents is not looked at.
    for (size_t i = 0; rc > 0 && i < connections.size(); ++i) {
      if (fds[i + 2].revents) serve(*connections[i], buffer, now);
    }
    // Ended, answered and drained, or out of time: closed.
    std::erase_if(connections, [&](const auto& c) { return c->deadline <= now; });
    if (rc > 0 && fds[1].revents) {
      for (;;) {
        UniqueFd client(
            ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            accept_paused_until = now + std::chrono::milliseconds(100);
          }
          break;
        }
        // Over the limit the newcomer is closed at once: the scrapers being served wait for no
        // one, and the kernel's queue does not fill up.
        if (connections.size() >= options_.max_connections) continue;
        auto c = std::make_unique<Connection>();
        c->fd = std::move(client);
        // Traffic does not extend this, so a scraper sending a byte now and then gains no time.
        c->deadline = now + options_.timeout;
        connections.push_back(std::move(c));
      }
    }
  }
}

void MetricsHttpServer::serve(Connection& c, std::string& buffer,
                              std::chrono::steady_clock::time_point now) {
  if (c.answer.empty() || c.draining) {
    // One byte more than a head may have, so that passing the cap can be noticed. A head still
    // incomplete is at most kMaxHeadBytes long, which leaves room for at least 1 byte; with 0,
    // recv() would return 0 and look like a close.
    size_t room = c.draining ? buffer.size() : kMaxHeadBytes + 1 - c.received.size();
    ssize_t n = ::recv(c.fd.get(), buffer.data(), room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      c.deadline = now;  // closed by the scraper, or failed
      return;
    }
    if (c.draining) return;
    c.received.append(buffer.data(), static_cast<size_t>(n));
    HttpHead head = parse_http_head(c.received);
    if (head.state == HttpHead::State::kIncomplete) return;
    // An exception from `render` costs this scrape a 500 answer; let through, it would leave run()
    // and end the serving of everyone.
    try {
      c.answer = http_answer(head, render_);
    } catch (const std::exception& e) {
      logger.error("Failed to make the metrics: %s", e.what());
      c.answer = response("500 Internal Server Error", "", "Internal error\n", true);
    }
    c.received = std::string();
  }
  // Tried at once rather than after a POLLOUT; what the kernel does not take is sent in a later
  // pass, from `sent` on. MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE.
  ssize_t n = ::send(c.fd.get(), c.answer.data() + c.sent, c.answer.size() - c.sent,
                     MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n < 0) {
    c.deadline = now;
    return;
  }
  c.sent += static_cast<size_t>(n);
  if (c.sent == c.answer.size()) {
    ::shutdown(c.fd.get(), SHUT_WR);
    // Must be set together with clearing `answer`: an empty answer alone means that the head is
    // still being read.
    c.draining = true;
    c.answer = std::string();
  }
}

}  // namespace mirt::daemon
