#pragma once
// The client end of the messagebus: a WebSocket over TLS to "/messagebus/v1" of the service
// that one ServiceClient talks to, kept connected by a thread of its own ("mirtservice-
// Messagebus"): reconnects after a loss with fixed delays, restores channel subscriptions,
// hands received messages to MessagebusListeners, sends messages and carries JSON-RPC calls.
//
//   mirt::client::install_messagebus();      // clients made from now on get this bus
//   ServiceClient client(options);
//   client.connect();
//   auto& bus = messagebus_of(client);
//   auto listener = std::make_shared<MyListener>(std::set{MessageType::EVENT});
//   bus.register_messagebus_listener(listener);
//   client.connect_messagebus();
//   bus.send_message(Message(MessageType::CHANNEL_SUBSCRIPTION_REQUEST, {...}));
//
// Thread contract: every public member may be called from any thread at once, except from a
// listener callback: stop() and the destructor there would wait for themselves. The bus thread
// owns the WebSocket, its TLS context and its event loop; connect, disconnect, stop and
// send_message post work to it and wait for the result; async_send_message only posts. With
// threaded_callbacks, listener callbacks run on a pool of a few threads of the bus ("mirtbus-cb"),
// each holding a reference to its listener: one listener's callbacks run one after another in
// the order of the messages and connection events, different listeners' at the same time;
// stop() runs what is queued and joins the pool. The bus's own JSON-RPC waiters are answered on
// the bus thread, so a callback may make a JSON-RPC call over the bus. The ServiceClient
// outlives its bus.
//
// A bus that is to be connected stays so whatever the client does meanwhile: a lost WebSocket
// (logged at warning, once per loss; repeated failures of the attempts that follow at most once
// a minute) is reconnected after the delays of the close, also across the client's own
// reconnects (restart()), and its channel subscriptions are restored (logged at notice when the
// bus is back).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/client/messagebus_seam.h"
#include "common/logging/logger.h"
#include "common/messagebus/message.h"
#include "common/sync/mutex.h"
#include "common/types/value.h"

namespace mirt::client {

class Messagebus;
namespace detail {
class WebSocketConnection;
}

std::set<messagebus::MessageType> parse_message_types(const std::vector<std::string>& texts);

// Receives what a bus hears. Every operation does nothing unless overridden. With an empty
// type set a listener sees every message.
class MessagebusListener : public std::enable_shared_from_this<MessagebusListener> {
 public:
  explicit MessagebusListener(std::set<messagebus::MessageType> message_types = {})
      : message_types_(std::move(message_types)) {}
  // Texts of MessageType values; ValueError for one that names none.
  explicit MessagebusListener(const std::vector<std::string>& message_types)
      : MessagebusListener(parse_message_types(message_types)) {}
  virtual ~MessagebusListener() = default;

  const std::set<messagebus::MessageType>& message_types() const { return message_types_; }
  // Whether this listener takes messages of that type tag value.
  bool accepts(const messagebus::Message& message) const;
  // The bus it was registered on first while it stays registered there, or null.
  Messagebus* messagebus() const { return messagebus_.load(); }

  virtual void messagebus_connection_open(Messagebus& bus) { (void)bus; }
  virtual void messagebus_connection_established(Messagebus& bus) { (void)bus; }
  virtual void messagebus_connection_closed(Messagebus& bus) { (void)bus; }
  virtual void messagebus_connection_failed(Messagebus& bus, std::exception_ptr error) {
    (void)bus;
    (void)error;
  }
  virtual void message_received(const messagebus::Message& message) { (void)message; }
  virtual void expired_message_received(const messagebus::Message& message) { (void)message; }

  // A scope that keeps this listener registered on `bus`.
  class [[nodiscard]] Registration {
   public:
    Registration(Messagebus& bus, std::shared_ptr<MessagebusListener> listener);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Messagebus& bus_;
    std::shared_ptr<MessagebusListener> listener_;
  };
  Registration register_on(Messagebus& bus) { return Registration(bus, shared_from_this()); }

 private:
  friend class Messagebus;
  const std::set<messagebus::MessageType> message_types_;
  std::atomic<Messagebus*> messagebus_{nullptr};
};

struct MessagebusOptions {
  double ping_interval = 15.0;
  double ping_timeout = 10.0;
  int reconnect_wait_min = 5;
  int reconnect_wait_max = 5;
  bool threaded_callbacks = true;
  std::string compression = "lz4";  // or "" for none
};

class Messagebus : public MessagebusConnection {
 public:
  explicit Messagebus(ServiceClient& client, MessagebusOptions options = {});
  ~Messagebus() override;  // stop()
  Messagebus(const Messagebus&) = delete;
  Messagebus& operator=(const Messagebus&) = delete;

  // Marks the bus as to be connected and starts the thread; with `wait` waits for the first
  // attempt's result at most the client's connect timeout. MirtServiceConnectionError "Service
  // address undefined", MirtServiceTimeoutError, or the handshake's error mapped by its status
  // (401, 403, 503, other). A failed connect keeps trying in the background.
  void connect(bool wait);
  void connect() override { connect(true); }
  // Marks the bus as not to be connected and closes the WebSocket; with `wait` waits at most
  // 5 seconds for the close.
  void disconnect(bool wait);
  void disconnect() override { disconnect(true); }
  // Disconnects and ends the thread for good (waits for it at most `timeout` seconds, and for
  // the callback threads).
  void stop(double timeout) override;
  void stop() { stop(7.0); }
  bool connected() const override { return connected_.load(); }
  // The client starts a new session: an open WebSocket of the old one is closed; a bus that is
  // to be connected stays so and connects again by itself after its reconnect delay, also when
  // the client's connect fails. The client's connected flag is the client's own again: the next
  // open does not set it.
  void restart() override;

  const std::string& id() const { return id_; }
  // "Messagebus(id={id}, connected={True|False})"
  std::string str() const;

  void register_messagebus_listener(std::shared_ptr<MessagebusListener> listener);
  void unregister_messagebus_listener(const std::shared_ptr<MessagebusListener>& listener);

  // Sends one message and returns once it is written (the bus thread's queue keeps the order
  // of concurrent senders; from a callback on the bus thread it only queues). std::runtime_error
  // "Messagebus not connected (id={id})" while not connected, or when the connection ends before
  // the write.
  void send_message(const messagebus::Message& message);
  std::future<void> async_send_message(messagebus::Message message);

  // A JSON-RPC call over the bus (null params: none). The result unchanged, or with
  // `return_result_only` false {"jsonrpc", "id", "result", "error"}. MirtServicePermissionError
  // or MirtRpcError for an error answer, MirtServiceTimeoutError without an answer in time.
  Value jsonrpc(const std::string& method, const Value& params, bool return_result_only = true);
  // The JSON-RPC response with that rpc id (timeout in seconds; none: no limit).
  messagebus::Message wait_for_jsonrpc_response_message(const Value& rpc_id,
                                                        std::optional<double> timeout);

  // What the reconnect rules decided last (seconds); for tests and status.
  int next_connect_wait() const { return next_connect_wait_.load(); }
  std::vector<std::string> subscribed_channels() const;

 private:
  void run();
  void attempt();
  // Every listener gets `call`; the listeners that take the message get it.
  void notify(const std::function<void(MessagebusListener&)>& call);
  void dispatch(const messagebus::Message& message, bool expired);
  // On the callback pool, in the listener's order (threaded_callbacks), else here.
  void run_callback(const std::shared_ptr<MessagebusListener>& listener,
                    std::function<void()> callback);
  // The checks and the frame of a message to send; remembers the channels a subscription
  // request asks for until the service answers it.
  std::pair<std::shared_ptr<detail::WebSocketConnection>, std::string> prepare_send(
      const messagebus::Message& message);
  void remember_subscription_request(const messagebus::Message& message);
  std::vector<std::shared_ptr<MessagebusListener>> listeners_copy() const;

  // Handlers, on the bus thread.
  void on_open();
  void on_error(int status, const std::string& text, const std::string& retry_after);
  void on_close(std::optional<int> code, const std::string& reason);
  void on_frame(const std::string& frame);

  ServiceClient& client_;
  const MessagebusOptions options_;
  const std::string id_;
  const double connect_timeout_;

  const logging::Context context_;  // of the creating thread, applied on the bus thread

  mutable mirt::Mutex mutex_;
  mirt::CondVar wake_;  // stop, connect, a connect result, a disconnect
  std::shared_ptr<detail::WebSocketConnection> socket_ GUARDED_BY(mutex_);  // the current attempt's
  bool stop_requested_ GUARDED_BY(mutex_) = false;
  // The result of the first attempt to end since the last connect(): whether there is one, its
  // error (none: connected) and the handshake's status.
  bool connected_result_ GUARDED_BY(mutex_) = false;
  std::exception_ptr connect_error_ GUARDED_BY(mutex_);
  int connect_result_status_ GUARDED_BY(mutex_) = 0;
  bool disconnected_result_ GUARDED_BY(mutex_) = false;
  // The current attempt's failure, for the wait before the next.
  int connect_error_status_ GUARDED_BY(mutex_) = 0;
  std::string connect_error_retry_after_ GUARDED_BY(mutex_);
  std::vector<std::string> subscribed_channels_ GUARDED_BY(mutex_);
  std::vector<std::string> channels_to_resubscribe_ GUARDED_BY(mutex_);
  // Subscription requests sent and not answered yet, by message id: whether the request
  // removes its channels, and those channels. A close before the answer restores them too.
  std::map<std::string, std::pair<bool, std::vector<std::string>>> unanswered_subscriptions_
      GUARDED_BY(mutex_);
  // The current socket was closed on purpose (restart, disconnect): no loss.
  bool close_requested_ GUARDED_BY(mutex_) = false;
  // Since when an open connection is lost, and the attempts that failed since.
  std::optional<std::chrono::steady_clock::time_point> lost_since_ GUARDED_BY(mutex_);
  int failed_since_loss_ GUARDED_BY(mutex_) = 0;
  // When a failed attempt was last logged at warning (once a minute at most).
  std::optional<std::chrono::steady_clock::time_point> last_error_warning_ GUARDED_BY(mutex_);
  int connect_attempt_ GUARDED_BY(mutex_) = 0;
  bool thread_started_ GUARDED_BY(mutex_) = false;
  bool thread_ended_ GUARDED_BY(mutex_) = false;

  // Plain flags shared with callers.
  std::atomic<bool> should_be_connected_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> client_was_connected_on_loss_{false};
  std::atomic<int> next_connect_wait_{0};

  mutable mirt::Mutex listener_mutex_;
  std::vector<std::shared_ptr<MessagebusListener>> listeners_ GUARDED_BY(listener_mutex_);

  const std::unique_ptr<class CallbackPool> callbacks_;

  std::thread thread_;  // joined by stop() or the destructor
};

// The client's bus as this type; std::logic_error when the client has another kind.
Messagebus& messagebus_of(ServiceClient& client);

// Clients made from now on get a Messagebus (the ServiceClient's messagebus factory).
void install_messagebus(MessagebusOptions options = {});

}  // namespace mirt::client
