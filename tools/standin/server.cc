/*
 * Serves a Router over TLS with Boost.Asio and Beast. Server owns the listening socket and the
 * threads; each accepted connection becomes a Session that keeps itself alive through the shared
 * pointers held by its pending handlers. A Session loops from read() through on_head(), which
 * picks memory or a file for the body, to dispatch(), act() and answer(), and on_write() either
 * starts the next read or shuts down. A websocket upgrade leaves this loop and hands the stream to
 * a registered handler. Handlers for upgrades must be registered before run(), as the sessions
 * read the shared map without a lock.
 */
#include "tools/standin/server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tools/standin/upgrade.h"

namespace mirt::standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// 64 KiB for the request line and all headers together; more than that ends in a 431 from
// read_failed().
constexpr uint32_t kHeaderLimit = 64 * 1024;
// Streamed file bodies may take longer than one request's read timeout.
constexpr std::chrono::seconds kFileTransferTimeout{600};

// A file as a response body: `length` bytes from the position it was opened at (a byte range).
class SliceFile {
 public:
  bool is_open() const { return file_.is_open(); }
  void close(beast::error_code& ec) { file_.close(ec); }
  // Starts out as the whole file; limit() narrows it afterwards.
  void open(char const* path, beast::file_mode mode, beast::error_code& ec) {
    file_.open(path, mode, ec);
    if (!ec) length_ = file_.size(ec);
  }
  // Reads then start at `offset`, and size() reports `length`. With offset 100 and length 50 the
  // body is bytes 100 to 149. The range is not compared with the real size, so the caller must
  // pass one that lies inside the file.
  void limit(uint64_t offset, uint64_t length, beast::error_code& ec) {
    file_.seek(offset, ec);
    length_ = length;
  }
  // The slice's length, not the file's: Beast's file body asks for this to learn how much to send.
  uint64_t size(beast::error_code& ec) const {
    ec = {};
    return length_;
  }
  uint64_t pos(beast::error_code& ec) const { return file_.pos(ec); }
  void seek(uint64_t offset, beast::error_code& ec) { file_.seek(offset, ec); }
  size_t read(void* buffer, size_t n, beast::error_code& ec) const {
    return file_.read(buffer, n, ec);
  }
  size_t write(void const* buffer, size_t n, beast::error_code& ec) {
    return file_.write(buffer, n, ec);
  }

 private:
  beast::file file_;
  uint64_t length_ = 0;
};
using SliceBody = http::basic_file_body<SliceFile>;

// One instance, owned by Server::Impl and referred to by every Session, so it has to outlive them
// all.
struct Shared {
  Router& router;
  ServerOptions options;
  std::map<std::string, UpgradeHandler> upgrades;  // set before run()
};

// One TLS connection: handshake, then requests one after the other (keep-alive). Every step
// runs on the connection's strand, so at most one handler of it runs at a time.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The timer takes the stream's executor, which is the connection's strand, so a delayed answer
  // cannot run beside another handler of the same connection.
  Session(tcp::socket socket, asio::ssl::context& ctx, Shared& shared)
      : stream_(std::move(socket), ctx), shared_(shared), timer_(stream_.get_executor()) {
    beast::error_code ec;
    auto peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    // When the peer's address cannot be read, for instance because it has already gone, the
    // connection counts as remote and gets no loopback rights.
    loopback_ = !ec && peer.address().is_loopback();
    // Answers are written whole; waiting for more to send only adds latency.
    beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true), ec);
  }

  // Runs once the last pending handler has let go of the session. It undoes the increment in
  // start(), so every Session that is created must also be started.
  ~Session() { stats().open_connections--; }

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object.
  void start() {
    stats().connections++;
    stats().open_connections++;
    beast::get_lowest_layer(stream_).expires_after(shared_.options.read_timeout);
    stream_.async_handshake(asio::ssl::stream_base::server,
                            beast::bind_front_handler(&Session::on_handshake, shared_from_this()));
  }

 private:
  Stats& stats() { return shared_.router.stats(); }

  // A handshake counts either as failed or as completed, and a resumed one counts as completed as
  // well. Running into the read timeout is a failure too.
  void on_handshake(beast::error_code ec) {
    if (ec) {
      stats().tls_failures++;
      return close();
    }
    stats().tls_handshakes++;
    if (SSL_session_reused(stream_.native_handle()) == 1) stats().tls_resumed++;
    read();
  }

  // A parser handles a single message, so each request gets a new one. buffer_ is kept between
  // requests, since it may already hold the start of the next one.
  void read() {
    head_parser_.emplace();
    head_parser_->header_limit(kHeaderLimit);
    // The limit depends on where the body goes: checked once the head is known.
    head_parser_->body_limit(std::numeric_limits<uint64_t>::max());
    beast::get_lowest_layer(stream_).expires_after(shared_.options.read_timeout);
    http::async_read_header(stream_, buffer_, *head_parser_,
                            beast::bind_front_handler(&Session::on_head, shared_from_this()));
  }

  // The head is read: the body goes into memory, or for a prefix that wants it so (after
  // authentication) into a file.
  void on_head(beast::error_code ec, size_t) {
    if (read_failed(ec)) return;
    HttpRequest head = to_request(head_parser_->get());
    // Asked before any of the body is read. A refusal closes the connection, because the unread
    // body would otherwise be parsed as the next request.
    if (std::optional<HttpResponse> refusal = shared_.router.prepare_body(head)) {
      return answer(std::move(*refusal), false, false);
    }
    if (head.body_file.empty()) {
      // A declared length is checked before "100 Continue" goes out, so the client is not invited
      // to send a body that will be refused. A chunked body declares none, counts as 0 here and is
      // stopped by the body_limit() set below.
      if (head_parser_->content_length().value_or(0) > kMaxBodySize) {
        return answer(error_response(413, "PayloadTooLarge", "Request body too large"), false,
                      false);
      }
      parser_.emplace(std::move(*head_parser_));
      parser_->body_limit(kMaxBodySize);
      return continue_then(parser_->get()[http::field::expect], [self = shared_from_this()] {
        http::async_read(self->stream_, self->buffer_, *self->parser_,
                         beast::bind_front_handler(&Session::on_read, self));
      });
    }
    // Takes over the head that is already parsed and goes on with a file as the body. No size
    // limit applies on this path.
    file_parser_.emplace(std::move(*head_parser_));
    file_parser_->body_limit(std::numeric_limits<uint64_t>::max());
    body_file_ = head.body_file;
    // write_new creates the file and fails if it already exists, so a body never overwrites
    // something that is there.
    file_parser_->get().body().open(body_file_.c_str(), beast::file_mode::write_new, ec);
    if (ec) {
      // Nothing was created here, so the path is forgotten; otherwise remove_body_file() could
      // delete a file that belongs to someone else.
      body_file_.clear();
      return answer(error_response(500, "RuntimeError", "Cannot store the body: " + ec.message()),
                    false, false);
    }
    beast::get_lowest_layer(stream_).expires_after(kFileTransferTimeout);
    continue_then(file_parser_->get()[http::field::expect], [self = shared_from_this()] {
      http::async_read(self->stream_, self->buffer_, *self->file_parser_,
                       beast::bind_front_handler(&Session::on_file_read, self));
    });
  }

  // A client that waits for "100 Continue" before its body (curl does for large bodies) gets
  // it at once instead of after its own timeout.
  void continue_then(beast::string_view expect, std::function<void()> read_body) {
    // Without the header the body is read straight away. Otherwise `read_body` runs only once the
    // interim answer is written; the handler holds `interim` because Beast needs the message to
    // live until then.
    if (!beast::iequals(expect, "100-continue")) return read_body();
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(stream_, *interim,
                      [self = shared_from_this(), interim, read_body = std::move(read_body)](
                          beast::error_code ec, size_t) {
                        if (!ec) return read_body();
                        // Does nothing for a body that goes into memory, as body_file_ is empty
                        // then.
                        self->remove_body_file();
                        self->close();
                      });
  }

  void on_file_read(beast::error_code ec, size_t) {
    auto& req = file_parser_->get();
    // Closed before the handler sees the path, so the data is written out and the file can be
    // moved or read. On failure the partial file is removed.
    req.body().close();
    if (read_failed(ec)) return remove_body_file();
    stats().requests++;
    HttpRequest request = to_request(req);
    request.body_file = body_file_;
    dispatch(std::move(request), req.keep_alive(), false);
  }

  void remove_body_file() {
    // Harmless to call more than once, since the path is cleared. Errors are ignored: the file is
    // missing whenever the handler has moved it away.
    if (body_file_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(body_file_, ec);
    body_file_.clear();
  }

  template <class Fields>
  HttpRequest to_request(const http::request_header<Fields>& req) const {
    // Repeated headers stay separate entries in the order they came. The body is not copied:
    // on_read() moves it in later, and on_file_read() passes a path instead.
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.peer_loopback = loopback_;
    return request;
  }

  // True when the read failed; the failure is then answered or the connection closed.
  bool read_failed(beast::error_code ec) {
    // The two limits come first because they belong to the same error category as the parse errors
    // below and would otherwise be answered with 400.
    if (ec == http::error::body_limit) {
      answer(error_response(413, "PayloadTooLarge", "Request body too large"), false, false);
      return true;
    }
    if (ec == http::error::header_limit) {
      answer(error_response(431, "BadRequest", "Request header too large"), false, false);
      return true;
    }
    // The category comparison catches every parse error of Beast's HTTP layer. The two exceptions
    // mean that the peer closed the connection, between requests or in the middle of one, so
    // nobody is left to answer. Each answer here ends the connection, as the position in the
    // stream is no longer known.
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      answer(error_response(400, "BadRequest", "Malformed request: " + ec.message()), false, false);
      return true;
    }
    if (ec) {
      close();  // end of stream, timeout, reset
      return true;
    }
    return false;
  }

  void on_read(beast::error_code ec, size_t) {
    if (read_failed(ec)) return;
    // Counted only when the whole request has arrived; those refused in on_head() or read_failed()
    // are not included.
    stats().requests++;
    http::request<http::string_body> req = parser_->release();
    HttpRequest request = to_request(req);

    // Needs both a registered path, compared without the query, and an "Upgrade: websocket"
    // header; with only one of them the request goes to the router like any other.
    auto upgrade = shared_.upgrades.find(request.path());
    if (upgrade != shared_.upgrades.end() &&
        beast::iequals(req[http::field::upgrade], "websocket")) {
      // An upgrade bypasses Router::handle(), so authentication and the common headers have to be
      // done here.
      AuthResult auth = shared_.router.authenticate(request);
      if (auth.status != 200) {
        HttpResponse r =
            error_response(auth.status, "MirtServiceAuthenticationError", auth.message);
        shared_.router.add_common_headers(r);
        return answer(std::move(r), false, false);
      }
      // The timeout set for reading requests would otherwise cut off a long-lived websocket.
      beast::get_lowest_layer(stream_).expires_never();
      // The buffer goes along because it may hold bytes the client sent right after its request.
      // stream_ is moved from here on, so the session starts no further operation and ends when
      // this handler returns.
      upgrade->second(UpgradedConnection{std::move(stream_), std::move(req), std::move(buffer_),
                                         auth.user, shared_.router});
      return;
    }

    request.body = std::move(req.body());
    dispatch(std::move(request), req.keep_alive(), req.method() == http::verb::head);
  }

  void dispatch(HttpRequest request, bool keep_alive, bool head) {
    // Runs on the connection's strand and blocks one server thread until the router has its
    // answer.
    HttpResponse response = shared_.router.handle(request);
    remove_body_file();  // still there unless the handler moved it into place
    // The delay is waited out on a timer and holds no thread; the handler keeps the session and
    // the response until then.
    if (response.delay.count() > 0) {
      timer_.expires_after(response.delay);
      timer_.async_wait(
          [self = shared_from_this(), response = std::move(response), keep_alive,
           head](beast::error_code) mutable { self->act(std::move(response), keep_alive, head); });
      return;
    }
    act(std::move(response), keep_alive, head);
  }

  void act(HttpResponse response, bool keep_alive, bool head) {
    switch (response.action) {
      case HttpResponse::Action::kClose:
        return close();
      case HttpResponse::Action::kHang:
        return hang();
      case HttpResponse::Action::kAnswer:
        // The connection stays open only if the client wants that and the response does not ask to
        // close.
        return answer(std::move(response), keep_alive && !response.close, head);
    }
  }

  void answer(HttpResponse r, bool keep_alive, bool head) {
    if (!r.file.empty()) return answer_file(std::move(r), keep_alive, head);
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(r.status));
    // insert() adds a field without replacing one of the same name, so several Set-Cookie headers
    // would all go out.
    for (auto& [name, value] : r.headers) res->insert(name, value);
    // Taken before the cut: a 10-byte body with send_only 4 announces 10 and sends 4. The
    // connection must then close, or the client would wait for the other 6. A send_only beyond the
    // body's length sends all of it.
    size_t length = r.body.size();
    if (r.send_only) {
      r.body.resize(std::min<uint64_t>(*r.send_only, length));
      keep_alive = false;
    }
    if (!head) res->body() = std::move(r.body);
    res->keep_alive(keep_alive);
    // Set after the body so that it names the full length, also when the body is cut or left out
    // for HEAD.
    res->content_length(length);
    beast::get_lowest_layer(stream_).expires_after(shared_.options.read_timeout);
    write(std::move(res), keep_alive, head);
  }

  // A file body is read from disk as it is sent, never held whole.
  void answer_file(HttpResponse r, bool keep_alive, bool head) {
    auto res = std::make_shared<http::response<SliceBody>>();
    res->version(11);
    res->result(static_cast<unsigned>(r.status));
    for (auto& [name, value] : r.headers) res->insert(name, value);
    SliceFile file;
    beast::error_code ec;
    file.open(r.file.c_str(), beast::file_mode::scan, ec);
    uint64_t length = r.file_length;
    // Only the slice is shortened by send_only; `length` stays whole for the Content-Length below,
    // as in answer().
    if (!ec) file.limit(r.file_offset, r.send_only ? std::min(*r.send_only, length) : length, ec);
    if (ec) {
      // Nothing has been sent yet, so a file that cannot be opened can still become a proper 500.
      // This response did not come from the router and needs its common headers added.
      HttpResponse failed = error_response(500, "RuntimeError", "Cannot read the file");
      shared_.router.add_common_headers(failed);
      return answer(std::move(failed), false, head);
    }
    if (r.send_only) keep_alive = false;
    res->body().reset(std::move(file), ec);
    res->keep_alive(keep_alive);
    res->content_length(length);
    beast::get_lowest_layer(stream_).expires_after(kFileTransferTimeout);
    write(std::move(res), keep_alive, head);
  }

  template <class Body>
  void write(std::shared_ptr<http::response<Body>> res, bool keep_alive, bool head) {
    // The asynchronous write only refers to the message and the serializer, so the handlers hold
    // both until it has finished.
    if (head) {
      // A HEAD answer names the length of the body it leaves out.
      auto serializer = std::make_shared<http::response_serializer<Body>>(*res);
      http::async_write_header(
          stream_, *serializer,
          [self = shared_from_this(), res, serializer, keep_alive](beast::error_code ec, size_t) {
            self->on_write(keep_alive, ec);
          });
      return;
    }
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep_alive](beast::error_code ec, size_t) {
                        self->on_write(keep_alive, ec);
                      });
  }

  // The turning point of the loop: the next request is read only after the answer is out, so
  // answers keep the order of the requests.
  void on_write(bool keep_alive, beast::error_code ec) {
    if (ec) return close();
    if (!keep_alive) return shutdown();
    read();
  }

  // Accepted and never answered: only the client's going away ends it.
  void hang() {
    // Reads raw bytes below the TLS layer and throws them away; their content does not matter, as
    // the read is there only to notice when the client disconnects.
    beast::get_lowest_layer(stream_).expires_never();
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(sink_), [self = shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return self->close();
          self->hang();
        });
  }

  // Sends the TLS closing message and waits at most two seconds for the client's. The result is
  // ignored, since close() follows either way.
  void shutdown() {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->close(); });
  }

  // Errors are ignored because the peer may already be gone. Closing makes pending operations
  // finish with an error, which releases their hold on the session.
  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).close();
  }

  TlsStream stream_;
  Shared& shared_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_parser_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request_parser<http::file_body>> file_parser_;
  std::string body_file_;  // the streamed body's file until the answer is made
  bool loopback_ = false;
  char sink_[1024];
};

}  // namespace

struct Server::Impl {
  // Members are initialised in the order they are declared: ioc reads the thread count out of
  // `shared`, and acceptor needs ioc.
  Impl(Router& router, ServerOptions options)
      : ssl(asio::ssl::context::tls_server),
        shared{router, std::move(options), {}},
        ioc(std::max(1, shared.options.threads)),
        acceptor(ioc) {}

  // Accepts one connection at a time and then asks for the next. Every socket gets a strand of its
  // own, so connections run in parallel while the steps of one do not. A failed accept is skipped,
  // and the chain ends once the acceptor is closed.
  void accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (!acceptor.is_open()) return;
      if (!ec) std::make_shared<Session>(std::move(s), ssl, shared)->start();
      accept();
    });
  }

  asio::ssl::context ssl;
  Shared shared;
  asio::io_context ioc;  // after what its handlers refer to: destroyed before them
  tcp::acceptor acceptor;
  std::optional<asio::signal_set> signals;
};

Server::Server(Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {
  const ServerOptions& o = impl_->shared.options;
  auto& ssl = impl_->ssl;
  try {
    // Leaves TLS 1.2 and newer.
    ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    ssl.use_certificate_chain_file(o.cert_file);
    ssl.use_private_key_file(o.key_file, asio::ssl::context::pem);
    // Naming a CA file makes client certificates mandatory: a client without one fails the
    // handshake.
    if (!o.client_ca_file.empty()) {
      ssl.load_verify_file(o.client_ca_file);
      ssl.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("TLS setup failed: " + std::string(e.what()));
  }
  // Resumed sessions must be allowed also when client certificates are checked.
  static const unsigned char kSessionContext[] = "mirtconfd-standin";
  // The length leaves out the string's terminating zero byte.
  SSL_CTX_set_session_id_context(ssl.native_handle(), kSessionContext, sizeof kSessionContext - 1);

  beast::error_code ec;
  auto address = asio::ip::make_address(o.address, ec);
  if (ec) throw std::runtime_error("Invalid listen address '" + o.address + "'");
  tcp::endpoint endpoint(address, o.port);
  auto& acceptor = impl_->acceptor;
  // Each step runs only if the one before it succeeded, so the error reported is the first.
  // Listening starts in the constructor: a port that is taken throws here and not in run(), and
  // clients may connect before run(), waiting in the system's queue.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("Cannot listen on " + o.address + ":" + std::to_string(o.port) + ": " +
                             ec.message());
  }
}

// run() must have returned by now, as its threads work on *impl_, which is freed right after this.
Server::~Server() { stop(); }

// The port actually bound, known as soon as the constructor is done. With a configured port of 0
// this is the one the system picked.
uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

// A second handler for the same path replaces the first.
void Server::on_upgrade(std::string path, UpgradeHandler handler) {
  impl_->shared.upgrades[std::move(path)] = std::move(handler);
}

// The signals are handled inside the event loop and not in a real signal handler, so stop() may be
// called freely; this takes effect only while run() is active. A cancelled wait arrives with an
// error and does not stop the server.
void Server::catch_signals() {
  Impl& impl = *impl_;
  impl.signals.emplace(impl.ioc, SIGTERM, SIGINT);
  impl.signals->async_wait([this](beast::error_code ec, int) {
    if (!ec) stop();
  });
}

void Server::run() {
  Impl& impl = *impl_;
  impl.accept();
  auto loop = [&impl] {
    // An exception from a handler leaves run() of the io_context but does not stop it, so the
    // thread logs it and goes back in. A normal return means that the context was stopped or has
    // no work left.
    while (true) {
      try {
        impl.ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "mirtconfd-standin: %s\n", e.what());
      }
    }
  };
  std::vector<std::jthread> pool;
  // Starts at 1 because the calling thread takes part: with 4 threads, three are added. The
  // jthreads join when `pool` goes out of scope, so run() returns only after all of them are done.
  for (int i = 1; i < impl.shared.options.threads; ++i) pool.emplace_back(loop);
  loop();
}

void Server::stop() {
  asio::post(impl_->ioc, [&impl = *impl_] {
    beast::error_code ec;
    impl.acceptor.close(ec);
    if (impl.signals) impl.signals->cancel(ec);
  });
  impl_->ioc.stop();
}

}  // namespace mirt::standin
