/*
 * Runs one WebSocket connection over TLS as a chain of asynchronous steps: name resolution, TCP
 * connect, a CONNECT through the proxy if there is one, TLS handshake, WebSocket handshake, then
 * reading, pinging and writing side by side. The thread in run() drives the event loop and owns
 * the connection's state; send() and close() reach it by posting to the loop. Failures and closes
 * end in finish(), which answers waiting senders and stops the loop. An object serves one
 * connection, since `ended` and `loop_done` are not reset.
 */
#include "common/client/messagebus_socket.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <stdexcept>

#include "common/sync/mutex.h"

namespace mirt::client::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Cuts off fractions of a millisecond: 0.5 gives 500 ms, 0.0004 gives 0.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Expects IPv6 without brackets: "::1" is an address, "[::1]" is not.
bool is_ip_address(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// `authorization` is the complete header value; empty means that no such header is sent.
struct ProxyTarget {
  std::string host, port, authorization;
};

// "http://[user[:password]@]host[:port]"
ProxyTarget parse_proxy(const std::string& url) {
  ProxyTarget proxy;
  std::string rest = url;
  if (size_t scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  // Splits at the last '@', so a password may contain one: "u:a@b@host" gives the credentials
  // "u:a@b".
  if (size_t at = rest.rfind('@'); at != std::string::npos) {
    proxy.authorization = "Basic " + base64_encode(rest.substr(0, at));
    rest = rest.substr(at + 1);
  }
  proxy.port = "3128";
  size_t colon = rest.rfind(':');
  // A ']' after the last colon means that the colon belongs to a bracketed IPv6 address: "[::1]"
  // has no port and keeps 3128.
  if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    proxy.port = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  if (rest.size() >= 2 && rest.front() == '[') rest = rest.substr(1, rest.size() - 2);
  proxy.host = rest;
  return proxy;
}

}  // namespace

std::string base64_encode(std::string_view data) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends. Five
  // bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The asynchronous handlers hold a shared_ptr to this, so it outlives the WebSocketConnection
// while operations are pending. Apart from post_mutex and loop_done, its state is for the loop's
// thread, without a lock.
struct WebSocketConnection::Impl : std::enable_shared_from_this<Impl> {
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  struct Pending {
    std::string frame;
    std::shared_ptr<std::promise<void>> done;  // null: nobody waits
  };

  Impl(SocketSettings s, SocketEvents e) : settings(std::move(s)), events(std::move(e)) {}

  // Throws if the TLS settings cannot be loaded; run() turns that into an error event. The context
  // must be complete before the stream is made, because an SSL object takes over the context's
  // settings when it is created.
  void start() {
    setup_tls();
    ws.emplace(ioc, tls);
    // One deadline, counted from here, for the TCP connect, the proxy exchange and the TLS
    // handshake together, not a new one for each step. ws_handshake() lifts it.
    beast::get_lowest_layer(*ws).expires_after(millis(settings.connect_timeout));
    if (!settings.proxy_url.empty()) proxy = parse_proxy(settings.proxy_url);
    // With a proxy, only the proxy's name is resolved here; the service's name goes to the proxy
    // as text in the CONNECT request.
    const std::string& host = proxy ? proxy->host : settings.host;
    const std::string& port = proxy ? proxy->port : settings.port;
    resolver.async_resolve(
        host, port,
        [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
          // Ended: a result that was on its way when the attempt ended (the stream is gone).
          if (self->ended) return;
          if (ec) return self->fail(0, "Name resolution failed: " + ec.message());
          beast::get_lowest_layer(*self->ws).async_connect(
              r, [self](beast::error_code ec2, const tcp::endpoint&) {
                if (self->ended) return;
                if (ec2) return self->fail(0, "Connection failed: " + ec2.message());
                self->proxy ? self->proxy_connect() : self->tls_handshake();
              });
        });
  }

  void setup_tls() {
    if (settings.verify.mode == Verification::Mode::kOff) {
      tls.set_verify_mode(ssl::verify_none);
    } else {
      tls.set_verify_mode(ssl::verify_peer);
      if (settings.verify.mode == Verification::Mode::kCaFile) {
        tls.load_verify_file(settings.verify.ca_file);
      } else {
        tls.set_default_verify_paths();
      }
    }
    if (settings.client_cert_file) {
      if (settings.client_key_password) {
        // The callback must be in place before the key file is loaded below, which is when an
        // encrypted key asks for its password.
        std::string password = *settings.client_key_password;
        tls.set_password_callback(
            [password](std::size_t, ssl::context::password_purpose) { return password; });
      }
      tls.use_certificate_chain_file(*settings.client_cert_file);
      // Without a key file of its own, the key is read from the certificate file, which must then
      // hold both.
      tls.use_private_key_file(settings.client_key_file.value_or(*settings.client_cert_file),
                               ssl::context::pem);
    }
  }

  // Talks to the proxy in plain HTTP on the TCP layer beneath TLS; the TLS handshake with the
  // service follows through the tunnel. The handler keeps `request` alive, as async_write only
  // refers to it.
  void proxy_connect() {
    auto request = std::make_shared<http::request<http::empty_body>>(
        http::verb::connect, settings.host + ":" + settings.port, 11);
    request->set(http::field::host, settings.host + ":" + settings.port);
    if (!proxy->authorization.empty()) {
      request->set(http::field::proxy_authorization, proxy->authorization);
    }
    auto& tcp_stream = beast::get_lowest_layer(*ws);
    http::async_write(tcp_stream, *request,
                      [self = shared_from_this(), request](beast::error_code ec, size_t) {
                        if (self->ended) return;
                        if (ec) return self->fail(0, "Proxy request failed: " + ec.message());
                        self->proxy_response();
                      });
  }

  void proxy_response() {
    auto parser = std::make_shared<http::response_parser<http::empty_body>>();
    parser->skip(true);  // an answer to CONNECT has no body
    http::async_read(beast::get_lowest_layer(*ws), buffer, *parser,
                     [self = shared_from_this(), parser](beast::error_code ec, size_t) {
                       if (self->ended) return;
                       if (ec) return self->fail(0, "Proxy answer unreadable: " + ec.message());
                       auto status = parser->get().result_int();
                       if (status != 200) {
                         return self->fail(0,
                                           "Proxy refused to connect: " + std::to_string(status));
                       }
                       self->tls_handshake();
                     });
  }

  void tls_handshake() {
    auto& stream = ws->next_layer();
    // The server name extension carries host names, not address literals, and has to be set before
    // the handshake starts.
    if (!is_ip_address(settings.host)) {
      SSL_set_tlsext_host_name(stream.native_handle(), settings.host.c_str());
    }
    if (settings.verify.enabled()) {
      // Checks the certificate against the service's host, also when the connection runs through a
      // proxy.
      stream.set_verify_callback(ssl::host_name_verification(settings.host));
    }
    stream.async_handshake(ssl::stream_base::client,
                           [self = shared_from_this()](beast::error_code ec) {
                             if (self->ended) return;
                             if (ec) return self->fail(0, "TLS handshake failed: " + ec.message());
                             self->ws_handshake();
                           });
  }

  void ws_handshake() {
    // The WebSocket stream has its own timeouts, and Beast wants the TCP stream's timer off while
    // they are in use. The connect timeout starts afresh: with 5 seconds, this handshake may take
    // another 5 after the earlier steps.
    beast::get_lowest_layer(*ws).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = millis(settings.connect_timeout);
    // Beast's idle timeout and pings stay off because schedule_ping() does that work.
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws->set_option(timeout);
    auto headers = settings.headers;
    ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws->read_message_max(settings.read_message_max);
    ws->auto_fragment(false);
    ws->binary(true);
    // Captures a plain `this`: the stream belongs to the Impl, and a shared_ptr here would keep
    // both alive for good. Beast calls this from within a read, so pongs are noticed because
    // read() keeps one pending.
    ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) awaiting_pong = false;
      if (kind != websocket::frame_type::close) {
        events.control(kind == websocket::frame_type::ping ? "Ping" : "Pong");
      }
    });
    // An IPv6 host needs its brackets back: "::1" with port 8443 gives "[::1]:8443".
    std::string host_header = settings.host.find(':') != std::string::npos
                                  ? "[" + settings.host + "]:" + settings.port
                                  : settings.host + ":" + settings.port;
    ws->async_handshake(
        response, host_header, settings.target, [self = shared_from_this()](beast::error_code ec) {
          if (self->ended) return;
          if (ec) {
            // A status is reported only when the server answered with HTTP and declined the
            // upgrade, for example 503; other handshake errors report 0. Without a Retry-After
            // header the last argument is empty.
            int status = ec == websocket::error::upgrade_declined
                             ? static_cast<int>(self->response.result_int())
                             : 0;
            std::string text = "Handshake failed: " + ec.message();
            if (status) text += " (status " + std::to_string(status) + ")";
            return self->fail(status, text, std::string(self->response["Retry-After"]));
          }
          self->on_open();
        });
  }

  void on_open() {
    if (ended) return;
    open = true;
    events.opened();
    if (ended) return;
    read();
    schedule_ping();
    if (!queue.empty()) write();
  }

  // The next read starts after events.frame() has returned, so frames are delivered one at a time
  // and in order, and a slow handler holds up the whole loop, pings included.
  void read() {
    ws->async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->ended) return;
      if (ec) {
        // The peer's close frame, or its reply to ours, is a regular end: closed() gets its code
        // and reason, and no error is reported.
        if (ec == websocket::error::closed) {
          const auto& reason = self->ws->reason();
          return self->finish(static_cast<int>(reason.code),
                              std::string(reason.reason.data(), reason.reason.size()));
        }
        if (self->closing && ec == asio::error::operation_aborted) return self->finish();
        return self->fail(0, ec == websocket::error::message_too_big
                                 ? "Message too big"
                                 : "Connection lost: " + ec.message());
      }
      std::string frame = beast::buffers_to_string(self->buffer.data());
      // async_read appends to the buffer, so the frame just copied out must be removed before the
      // next read.
      self->buffer.consume(self->buffer.size());
      self->events.frame(std::move(frame));
      if (!self->ended) self->read();
    });
  }

  void schedule_ping() {
    ping_timer.expires_after(millis(settings.ping_interval));
    ping_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended || self->closing) return;
      // The ping's own result is ignored; a dead connection shows in the pending read or in the
      // pong deadline.
      self->ws->async_ping({}, [](beast::error_code) {});
      // The oldest unanswered ping sets the deadline: a timeout longer than the interval must
      // not be pushed back by every later ping.
      if (!self->awaiting_pong) {
        self->awaiting_pong = true;
        // With an interval of 15 and a timeout of 60 seconds, the ping at 15 sets the deadline to
        // 75, and those at 30, 45 and 60 leave it there. If a pong came at 16, the ping at 30 sets
        // it to 90, and setting the timer cancels the older wait.
        self->pong_timer.expires_after(millis(self->settings.ping_timeout));
        self->pong_timer.async_wait([self](beast::error_code ec2) {
          if (ec2 || self->ended) return;
          if (self->awaiting_pong) return self->fail(0, "Ping/pong timed out");
        });
      }
      self->schedule_ping();
    });
  }

  // After the end, a waiting sender gets the exception, while a frame without a promise is dropped
  // silently.
  void enqueue(Pending pending) {
    if (ended) {
      if (pending.done) {
        pending.done->set_exception(std::make_exception_ptr(
            std::runtime_error("Messagebus connection closed before the message was sent")));
      }
      return;
    }
    queue.push_back(std::move(pending));
    // The stream takes one write at a time. The front stays queued while it is written, so a size
    // of 1 after the push means that none is running; otherwise write()'s handler goes on to this
    // frame.
    if (open && queue.size() == 1) write();
  }

  void write() {
    ws->async_write(asio::buffer(queue.front().frame),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (self->ended) return;
                      if (ec) return self->fail(0, "Sending failed: " + ec.message());
                      // The promise is kept once the frame is written to the connection; it says
                      // nothing about the service having handled it.
                      if (self->queue.front().done) self->queue.front().done->set_value();
                      self->queue.pop_front();
                      if (!self->queue.empty()) self->write();
                    });
  }

  // An open connection gets a closing handshake; the pending read then sees the peer's reply and
  // calls finish(). `closing` also stops the pings and silences errors.
  void close() {
    if (ended || closing) return;
    closing = true;
    if (!open) {
      // Still connecting: stop whatever runs.
      return finish();
    }
    // A peer that does not answer the close frame within 2 seconds is cut off.
    close_timer.expires_after(std::chrono::seconds(2));
    close_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->ended) self->finish();
    });
    ws->async_close(websocket::close_code::normal, [](beast::error_code) {});
  }

  // Reports error() before closed(). During a close that was asked for, only closed() is reported.
  void fail(int status, const std::string& text, const std::string& retry_after = {}) {
    if (ended) return;
    if (!closing) events.error(status, text, retry_after);
    finish();
  }

  // Ends everything that still runs; the event loop then runs out of work.
  void finish(std::optional<int> code = std::nullopt, const std::string& reason = {}) {
    if (ended) return;
    // Set before anything else, so that handlers still to run, and calls made from closed(),
    // return early and closed() is reported once.
    ended = true;
    resolver.cancel();
    ping_timer.cancel();
    pong_timer.cancel();
    close_timer.cancel();
    beast::error_code ignored;
    // The stream does not exist yet if setup_tls() threw.
    if (ws) beast::get_lowest_layer(*ws).socket().close(ignored);
    for (auto& pending : queue) {
      if (pending.done) {
        pending.done->set_exception(std::make_exception_ptr(
            std::runtime_error("Messagebus connection closed before the message was sent")));
      }
    }
    queue.clear();
    events.closed(code, reason);
    // Beast's own handshake timer would keep the loop alive until it fires.
    ioc.stop();
  }

  SocketSettings settings;
  SocketEvents events;
  // Declared before the resolver, the stream and the timers, which refer to it and so must be
  // destroyed first; the same holds for `tls` and the stream.
  asio::io_context ioc{1};
  ssl::context tls{ssl::context::tls_client};
  tcp::resolver resolver{ioc};
  std::optional<Stream> ws;
  std::optional<ProxyTarget> proxy;
  // Used for the proxy's answer first and for the WebSocket messages afterwards.
  beast::flat_buffer buffer;
  websocket::response_type response;
  asio::steady_timer ping_timer{ioc}, pong_timer{ioc}, close_timer{ioc};
  // Event loop only.
  std::deque<Pending> queue;  // the front is being written once open
  bool open = false, closing = false, ended = false, awaiting_pong = false;

  mirt::Mutex post_mutex;
  bool loop_done GUARDED_BY(post_mutex) = false;  // nothing posted runs any more
};

WebSocketConnection::WebSocketConnection(SocketSettings settings, SocketEvents events)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(events))) {}

WebSocketConnection::~WebSocketConnection() = default;

// Blocks until the connection has ended; the events are called on this thread.
void WebSocketConnection::run() {
  try {
    impl_->start();
  } catch (const std::exception& e) {
    // TLS settings that cannot be loaded (a missing CA file, a bad key).
    impl_->fail(0, e.what());
  }
  // Returns at once if start() failed, because finish() has already stopped the context.
  impl_->ioc.run();
  {
    mirt::MutexLock lock(impl_->post_mutex);
    // Set under the mutex that send() and close() hold while posting: a post either comes before
    // this and is run by the poll() below, or its caller sees loop_done.
    impl_->loop_done = true;
  }
  // What was posted before the loop ended still gets its answer. The stream's operations, ended
  // as aborted when its socket closed, still use its buffers: they run before it goes.
  impl_->ioc.restart();
  impl_->ioc.poll();
  // Destroying the stream may complete further handlers, which the second poll() runs.
  impl_->ws.reset();
  impl_->ioc.poll();
  // Handlers still held (and with them the Impl) go with the loop's queue.
}

// May be called from any thread. Failures arrive through the future, also when the connection has
// already ended.
std::future<void> WebSocketConnection::send(std::string frame) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  mirt::MutexLock lock(impl_->post_mutex);
  if (impl_->loop_done) {
    done->set_exception(
        std::make_exception_ptr(std::runtime_error("Messagebus connection closed")));
    return future;
  }
  asio::post(impl_->ioc, [impl = impl_, frame = std::move(frame), done]() mutable {
    impl->enqueue({std::move(frame), std::move(done)});
  });
  return future;
}

// For calls made on the loop's thread, such as from an event: it touches the queue directly,
// without lock or post. The caller does not learn whether the frame was sent.
void WebSocketConnection::send_from_loop(std::string frame) {
  impl_->enqueue({std::move(frame), nullptr});
}

// Returns before the connection is closed; closed() reports the end. Repeated calls, or calls
// after the end, do nothing.
void WebSocketConnection::close() {
  mirt::MutexLock lock(impl_->post_mutex);
  if (impl_->loop_done) return;
  asio::post(impl_->ioc, [impl = impl_] { impl->close(); });
}

}  // namespace mirt::client::detail
