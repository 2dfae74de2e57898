/*
 * Turns upgraded TLS connections into WebSockets, decodes their binary frames into messages,
 * answers subscription and JSON-RPC requests, and passes events on to the connections subscribed
 * to them. A connection goes from accept() through start() into a loop of read(), on_read() and
 * handle(), and output goes through send() into a queue that write() empties. Pending handlers
 * keep a connection alive through shared_from_this(), while Bus holds weak pointers only. The
 * admin controls leave state under the Bus mutex, which the next accept, handshake or JSON-RPC
 * call uses up.
 */
#include "tools/standin/bus.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <iostream>
#include <set>

#include "common/messagebus/frame.h"
#include "common/utils/serialization.h"
#include "tools/standin/upgrade.h"

namespace mirt::standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using messagebus::Message;
using messagebus::MessageType;

// Far above any message of the tests, far below what would hurt the stand-in.
constexpr size_t kReadMessageMax = 16 * 1024 * 1024;

HttpResponse json_answer(int status, const Value& body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = utils::json_encode(body);
  return r;
}

// What the record keeps of a received message (no byte strings: the record is JSON).
Value summary(const Message& m) {
  Value s = {{"type", m.type()}, {"sender", m.sender()}, {"channel", m.channel()}};
  if (m.message_type() == MessageType::CHANNEL_SUBSCRIPTION_REQUEST) {
    s["channels"] = m.get("channels");
    s["operation"] = m.get("operation");
  } else if (m.message_type() == MessageType::JSONRPC_REQUEST) {
    s["method"] = m.get("method");
  }
  return s;
}

// The event data the service sends for a stored change: the key of the object.
Value event_data(const std::string& event, const Value& object) {
  // A member the object lacks becomes null instead of raising an exception.
  auto member = [&](const char* name) { return object.value(name, Value()); };
  // rfind at position 0 is a prefix test. "configState_" does not begin with "config_", so the two
  // tests cannot both match.
  if (event.rfind("config_", 0) == 0) return {{"id", member("id")}};
  if (event.rfind("configState_", 0) == 0) {
    return {{"configId", member("configId")}, {"objectId", member("objectId")}};
  }
  return object;
}

}  // namespace

// One WebSocket. Everything but send(), close() and subscribed() runs on the stream's strand.
class Bus::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Runs before a shared_ptr owns the object, so nothing here may call shared_from_this(); that
  // work waits for start(). A target such as "/messagebus/v1?compression=lz4" selects "lz4" for
  // both directions, and one without that text leaves the name empty.
  Connection(Bus& bus, UpgradedConnection&& c)
      : bus_(bus), ws_(std::move(c.stream)), request_(std::move(c.request)) {
    std::string target(request_.target());
    compression_ = target.find("compression=lz4") != std::string::npos ? "lz4" : "";
    session_channel_ = "session:" + messagebus::new_uuid4();
    channels_.insert(session_channel_);
  }

  // Must be called once, on an object already owned by a shared_ptr. The options are set before
  // async_accept so that the timeouts and the Server header apply to the handshake too.
  void start() {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "mirtconfd-standin"); }));
    ws_.read_message_max(kReadMessageMax);
    ws_.binary(true);
    // The HTTP request was read before the upgrade, so the handshake takes it from request_ and
    // not from the stream. When it fails, the connection was never registered and is destroyed
    // with this handler.
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // Registered before the first message is sent, so a client that has seen that message is
      // already reached by live().
      self->bus_.opened(self);
      // As the service does: the subscriptions a connection starts with.
      self->send(Message(MessageType::CHANNEL_SUBSCRIPTION_EVENT,
                         {{"sender", "service:messagebus"},
                          {"channel", self->session_channel_},
                          {"subscribed_channels", {self->session_channel_}}}));
      // Asked only after a successful handshake, so failed ones do not use up the count.
      if (self->bus_.take_deaf()) {
        // Nothing is read, so pings go unanswered; the wait keeps the connection open.
        self->deaf_.expires_at(asio::steady_timer::time_point::max());
        // With no read pending, the self held by this handler is what keeps the object alive. The
        // far expiry has to be set first, since a timer left at its default would complete at
        // once. Sending still works on such a connection.
        self->deaf_.async_wait([self](beast::error_code) {});
        return;
      }
      self->read();
    });
  }

  const std::string& compression() const { return compression_; }

  // Called by publish_event() on whatever thread publishes, hence the lock and not the strand.
  bool subscribed(const std::string& channel) {
    std::lock_guard lock(mutex_);
    return channels_.count(channel) > 0;
  }
  Value channels() {
    std::lock_guard lock(mutex_);
    Value names = Value::array();
    for (const auto& channel : channels_) names.push_back(channel);
    return names;
  }

  // Callable from any thread: the work is posted to the strand, where queue_ and closing_ may be
  // touched. Beast allows one write at a time, so only the frame that finds the queue empty starts
  // one. Of three quick sends the first starts writing, and write() takes up the other two as each
  // write completes.
  void send(std::string frame, bool text = false) {
    asio::post(ws_.get_executor(),
               [self = shared_from_this(), frame = std::move(frame), text]() mutable {
                 // Frames that reach the strand after close() are dropped.
                 if (self->closing_) return;
                 self->queue_.push_back({std::move(frame), text});
                 if (self->queue_.size() == 1) self->write();
               });
  }

  // Encodes on the caller's thread; only the finished bytes go to the strand.
  void send(const Message& message) { send(messagebus::encode_frame(message, compression_)); }

  void close(int code, std::string reason) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
      if (self->closing_) return;
      // Set before the close starts, so a second call does nothing. Beast allows only one
      // async_close at a time.
      self->closing_ = true;
      websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
      self->ws_.async_close(why, [self](beast::error_code) {});
    });
  }

 private:
  // One read is pending at a time: on_read() starts the next after it has dealt with the current
  // message, so messages are handled in the order they arrive.
  void read() {
    ws_.async_read(
        buffer_, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      // Also a frame above the limit: Beast has closed with 1009 already.
      bus_.closed(this);
      // Starting no further read ends the loop and releases the reference its handler held.
      return;
    }
    std::string frame = beast::buffers_to_string(buffer_.data());
    // The message has been copied out, so the buffer is emptied; otherwise the next message would
    // be appended to this one.
    buffer_.consume(buffer_.size());
    if (!ws_.got_binary()) {
      std::cerr << "mirtconfd-standin: messagebus: text frame, closing\n";
      // close() only posts its work, so the read below still starts. It fails once the WebSocket
      // is closed, and that error path takes the connection off the list.
      close(static_cast<int>(websocket::close_code::unknown_data), "Binary frames only");
    } else {
      try {
        Message message = messagebus::decode_frame(frame, compression_);
        // Recorded before it is handled, so a message whose handling throws is in the record too.
        // A frame that cannot be decoded is not.
        bus_.record(summary(message));
        handle(message);
      } catch (const std::exception& e) {
        std::cerr << "mirtconfd-standin: messagebus: bad frame: " << e.what() << "\n";
        // Covers errors from decoding and from handling, such as an operation that is not a
        // string. The client is told and the connection stays open.
        send(Message(MessageType::GENERAL_ERROR, {{"sender", "service:messagebus"},
                                                  {"channel", session_channel_},
                                                  {"error", {{"message", e.what()}}}}));
      }
    }
    read();
  }

  // Answers go back on this connection; the shorthand channels name it.
  std::string reply_channel(const Message& m) const {
    // A response channel of "@" becomes "session:<uuid>", while any other name is used as it
    // stands.
    std::string channel = m.response_channel();
    if (channel.empty() || channel == "@" || channel == "$" || channel == "*") {
      return session_channel_;
    }
    return channel;
  }

  // Runs on the strand from on_read(). Messages of other types, and JSON-RPC requests on other
  // channels, get no answer.
  void handle(const Message& m) {
    if (m.message_type() == MessageType::CHANNEL_SUBSCRIPTION_REQUEST) {
      std::string operation = m.get("operation").get<std::string>();
      Value subscribed = Value::array();
      {
        std::lock_guard lock(mutex_);
        // "set" first goes back to the session channel alone and then works as "add": {session, a,
        // b} set to [c] becomes {session, c}.
        if (operation == "set") {
          channels_ = {session_channel_};
          operation = "add";
        }
        for (const auto& channel : m.get("channels")) {
          std::string name = channel.get<std::string>();
          if (operation == "add") {
            // channels_ is a set, so subscribing twice to the same channel changes nothing.
            channels_.insert(name);
          } else if (operation == "remove" && name != session_channel_) {
            channels_.erase(name);
          }
        }
        // Copied under the same lock as the change, so the answer shows exactly what this request
        // led to. An unknown operation changes nothing and is answered with the current list.
        for (const auto& channel : channels_) subscribed.push_back(channel);
      }
      send(Message(MessageType::CHANNEL_SUBSCRIPTION_EVENT, {{"sender", "service:messagebus"},
                                                             {"channel", reply_channel(m)},
                                                             {"ref_id", m.id()},
                                                             {"subscribed_channels", subscribed}}));
    } else if (m.message_type() == MessageType::JSONRPC_REQUEST &&
               m.channel() == "service:config:jsonrpc") {
      // Rebuilds a plain JSON-RPC call from the message fields. The caller's rpc_id serves as the
      // id and is returned beside ref_id, which names the request message.
      Value call = {{"jsonrpc", "2.0"},
                    {"id", m.get("rpc_id")},
                    {"method", m.get("method")},
                    {"params", m.get("params")}};
      Value answer = bus_.service_.handle_jsonrpc(call, {{"transport", "messagebus"}});
      // The service has already run the call, so its effects stay; only the answer is replaced by
      // the error set through /admin/fault, and only once.
      if (auto error = bus_.take_jsonrpc_error()) answer = {{"result", nullptr}, {"error", *error}};
      Value fields = {{"sender", "service:config:jsonrpc"},
                      {"channel", reply_channel(m)},
                      {"ref_id", m.id()},
                      {"rpc_id", m.get("rpc_id")},
                      {"result", answer.value("result", Value())},
                      {"error", answer.value("error", Value())}};
      send(Message(MessageType::JSONRPC_RESPONSE, fields));
    }
  }

  // Needs a non-empty queue and no other write in progress. The frame stays at the front until the
  // write completes, because asio::buffer only refers to its bytes. Adding to the back of a deque
  // does not move them.
  void write() {
    ws_.text(queue_.front().second);
    ws_.async_write(asio::buffer(queue_.front().first),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->queue_.pop_front();
                      if (ec) {
                        // After a failed write the frames still waiting are dropped.
                        self->queue_.clear();
                        return;
                      }
                      if (!self->queue_.empty()) self->write();
                    });
  }

  // A plain reference, so the Bus has to outlive the handlers of its connections.
  Bus& bus_;
  websocket::stream<TlsStream> ws_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  std::string compression_;
  std::string session_channel_;
  std::deque<std::pair<std::string, bool>> queue_;  // strand only; frame and whether text
  bool closing_ = false;                            // strand only
  // Takes its executor from ws_, which therefore has to be declared above it.
  asio::steady_timer deaf_{ws_.get_executor()};     // strand only
  // Never held together with the mutex of the Bus, so the two have no lock order to keep.
  std::mutex mutex_;
  std::set<std::string> channels_;  // guarded by mutex_
};

Bus::Bus(Service& service) : service_(service) {
  // A stored change goes from the service through event_data() to publish_event(), on the thread
  // that raises it.
  service_.set_event_hook([this](const std::string& event, const Value& object) {
    publish_event(event, event_data(event, object));
  });
}

// The hook captured this, so it is taken off before the object goes.
Bus::~Bus() { service_.set_event_hook({}); }

void Bus::accept(UpgradedConnection&& connection) {
  std::optional<Refusal> refusal;
  {
    std::lock_guard lock(mutex_);
    // The copy lets the answer be written without the lock. With a count of 1, this upgrade is
    // refused, remaining drops to 0 and the next line clears the refusal. With a count of 0
    // nothing is refused and it is cleared as well.
    if (refusal_ && refusal_->remaining-- > 0) refusal = refusal_;
    if (refusal_ && refusal_->remaining <= 0) refusal_.reset();
  }
  if (refusal) {
    struct Refused {
      TlsStream stream;
      http::response<http::string_body> res;
    };
    // The asynchronous write needs both the stream and the response until it completes, so they
    // share one object that the handler keeps alive.
    auto refused = std::make_shared<Refused>(Refused{std::move(connection.stream), {}});
    refused->res.version(11);
    refused->res.result(static_cast<unsigned>(refusal->status));
    for (const auto& [name, value] : refusal->headers) refused->res.set(name, value);
    refused->res.body() = "Messagebus refused";
    refused->res.keep_alive(false);
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    refused->res.prepare_payload();
    http::async_write(refused->stream, refused->res, [refused](beast::error_code, size_t) {
      beast::error_code ignored;
      // Shuts down the TCP socket below the TLS stream. The error is ignored because the client
      // may have gone first.
      beast::get_lowest_layer(refused->stream)
          .socket()
          .shutdown(asio::socket_base::shutdown_both, ignored);
    });
    return;
  }
  // The temporary shared_ptr makes shared_from_this() usable in start(); from then on the
  // handshake handler holds the connection.
  std::make_shared<Connection>(*this, std::move(connection))->start();
}

std::optional<HttpResponse> Bus::admin(const HttpRequest& request) {
  const std::string path = request.path();
  if (path == "/admin/event" && request.method == "POST") {
    Value body = utils::json_decode(request.body);
    // The object test comes first because value() throws on anything else.
    if (!body.is_object() || !body.value("event", Value()).is_string()) {
      return json_answer(400, {{"error", "{\"event\": \"<type>\", \"data\": {...}} is needed"}});
    }
    Value data = body.value("data", Value::object());
    if (!data.is_object()) return json_answer(400, {{"error", "data must be an object"}});
    std::optional<int64_t> expires;
    if (body.contains("expires")) expires = body["expires"].get<int64_t>();
    publish_event(body["event"].get<std::string>(), data, expires);
    return json_answer(200, nullptr);
  }
  if (path == "/admin/fault" && request.method == "POST") {
    Value body = utils::json_decode(request.body);
    // A fault request without this member is not for the bus.
    if (!body.is_object() || !body.contains("messagebus")) return std::nullopt;
    // One request may hold several controls, applied in the order below. With both "close" and
    // "frame", the connections are already closing when the frame arrives, and they drop it.
    const Value& controls = body["messagebus"];
    if (controls.contains("close")) {
      close_all(controls["close"].value("code", 1000), controls["close"].value("reason", ""));
    }
    if (controls.contains("frame")) {
      // Raw bytes (hex) as they are, for the clients' handling of bad frames.
      std::string hex = controls["frame"].value("hex", ""), bytes;
      // Two digits make one byte: "0aff" gives 0x0a and 0xff. A single digit left at the end is
      // not used.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      bool text = controls["frame"].value("text", false);
      // Goes to all open connections whatever they subscribe to, and bypasses encode_frame().
      for (const auto& connection : live()) connection->send(bytes, text);
    }
    if (controls.contains("jsonrpc_error")) {
      std::lock_guard lock(mutex_);
      jsonrpc_error_ = controls["jsonrpc_error"];
    }
    if (controls.contains("deaf")) {
      std::lock_guard lock(mutex_);
      // Replaces the count left from an earlier request instead of adding to it.
      deaf_remaining_ = controls["deaf"].value("count", 1);
    }
    if (controls.contains("refuse")) {
      // Filled in before the lock is taken, so a header value that is not a string throws while
      // the earlier refusal is still intact.
      Refusal refusal;
      refusal.status = controls["refuse"].value("status", 503);
      refusal.remaining = controls["refuse"].value("count", 1);
      Value headers = controls["refuse"].value("headers", Value::object());
      for (const auto& [name, value] : headers.items()) {
        refusal.headers.emplace_back(name, value.get<std::string>());
      }
      std::lock_guard lock(mutex_);
      refusal_ = refusal;
    }
    return json_answer(200, nullptr);
  }
  if (path == "/admin/messagebus") {
    Value channels = Value::array();
    // Collected before mutex_ is locked, because live() locks it too and a std::mutex cannot be
    // locked twice by one thread.
    if (request.method != "DELETE") {
      for (const auto& connection : live()) channels.push_back(connection->channels());
    }
    std::lock_guard lock(mutex_);
    if (request.method == "DELETE") {
      received_ = Value::array();
      return json_answer(200, nullptr);
    }
    size_t open = 0;
    // Counted later than the channel lists were collected, so the two may differ when a connection
    // comes or goes in between.
    for (const auto& weak : connections_) open += weak.expired() ? 0 : 1;
    return json_answer(200,
                       {{"connections", open}, {"channels", channels}, {"received", received_}});
  }
  return std::nullopt;
}

void Bus::publish_event(const std::string& event, const Value& data,
                        std::optional<int64_t> expires) {
  Message message(MessageType::EVENT, {{"sender", "service:config"},
                                       {"channel", "event:" + event},
                                       {"event", event},
                                       {"data", data}});
  if (expires) message.set("expires", *expires);
  // Each form is encoded once: three lz4 subscribers and two plain ones need two encodings, not
  // five.
  std::map<std::string, std::string> frames;  // by compression
  for (const auto& connection : live()) {
    if (!connection->subscribed(message.channel())) continue;
    // try_emplace adds an empty string for a compression not met before, and added says that it
    // still has to be filled.
    auto [it, added] = frames.try_emplace(connection->compression());
    if (added) it->second = messagebus::encode_frame(message, it->first);
    connection->send(it->second);
  }
}

void Bus::close_all(int code, const std::string& reason) {
  for (const auto& connection : live()) connection->close(code, reason);
}

void Bus::opened(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  // Also clears out entries whose connection ended without a call to closed().
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  connections_.push_back(connection);
}

// The pointer serves only to find the entry and is not dereferenced.
void Bus::closed(const Connection* connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(connections_, [connection](const auto& weak) {
    auto strong = weak.lock();
    return !strong || strong.get() == connection;
  });
}

bool Bus::take_deaf() {
  std::lock_guard lock(mutex_);
  if (deaf_remaining_ <= 0) return false;
  --deaf_remaining_;
  return true;
}

std::optional<Value> Bus::take_jsonrpc_error() {
  std::lock_guard lock(mutex_);
  // Moving from an optional leaves it holding a moved-from value, so the reset is what makes the
  // error apply once.
  std::optional<Value> error = std::move(jsonrpc_error_);
  jsonrpc_error_.reset();
  return error;
}

void Bus::record(const Value& message) {
  std::lock_guard lock(mutex_);
  // Grows until DELETE /admin/messagebus empties it.
  received_.push_back(message);
}

// Hands out strong references, so callers can use the connections after the mutex is released and
// none is destroyed meanwhile.
std::vector<std::shared_ptr<Bus::Connection>> Bus::live() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& weak : connections_) {
    if (auto strong = weak.lock()) out.push_back(std::move(strong));
  }
  return out;
}

}  // namespace mirt::standin
