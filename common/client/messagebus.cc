/*
 * Keeps a WebSocket connection to the service's message bus open from a thread of its own and
 * hands the received messages to registered listeners. connect() starts the thread and can wait
 * for the first result; run() then loops over waiting and attempt(), during which the socket
 * reports through on_open(), on_error(), on_frame() and on_close(). on_close() decides the next
 * wait and which channels to restore, and on_frame() restores them once the new connection reports
 * its subscriptions. mutex_ guards the connection state, with wake_ signalling changes to waiters,
 * while listener_mutex_ guards the listener list. stop() is final: a later connect() throws.
 */
#include "common/client/messagebus.h"

#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "common/client/callback_pool.h"
#include "common/client/jsonrpc.h"
#include "common/client/messagebus_socket.h"
#include "common/client/service_client.h"
#include "common/exceptions/errors.h"
#include "common/logging/record.h"
#include "common/messagebus/frame.h"

namespace mirt::client {
namespace {

// Uses the steady clock, so a change of the system time neither shortens nor stretches a wait.
// Fractions such as 2.5 are kept by the cast from double.
std::chrono::steady_clock::time_point deadline_after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

auto& logger = mirt::logging::get_logger("mirt.client.messagebus");
using messagebus::Message;
using messagebus::MessageType;

constexpr const char* kThreadName = "mirtservice-Messagebus";
// Frames above this are refused by the WebSocket layer (close 1009).
constexpr size_t kReadMessageMax = 16 * 1024 * 1024;
// Listener callbacks: one thread per listener that is busy at once, a few in all.
constexpr size_t kCallbackThreads = 4;
// A failing attempt is logged at warning at most this often; the others at info.
constexpr auto kErrorWarningInterval = std::chrono::seconds(60);

// Numbers the buses of the process from 1, so that log lines of several can be told apart; the
// counter is atomic because buses may be created on different threads.
std::string next_id() {
  static std::atomic<unsigned long> counter{0};
  return std::to_string(++counter);
}

// Seconds as Python writes a float: "10.0", "2.5".
std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  std::string text = out.str();
  // The stream writes 10.0 as "10", which gets its ".0" back. Looking for "e" as well leaves
  // exponent forms such as "1e+06" alone.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Letters, digits and "_.-~/" stay; every other byte becomes %XX.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes have to be unsigned: a negative char is not allowed for isalnum() and would give a
  // negative index into kHex. For example "=" is 0x3d and becomes "%3D".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// The wait that a close with 1013 asks for: "retry-after:" with a number, clamped to 1..7200;
// 60 without one.
int retry_after_of_close(const std::string& reason) {
  static const std::regex pattern("retry-after:\\s*(\\d+(\\.\\d+)?)", std::regex::icase);
  std::smatch match;
  if (!std::regex_search(reason, match, pattern)) return 60;
  double value = std::stod(match[1].str());
  // Clamped before the cast, so a large number cannot overflow the int. A wait of 0.2 becomes 1,
  // 2.5 becomes 2 and 99999 becomes 7200.
  return static_cast<int>(std::clamp(value, 1.0, 7200.0));
}

// A handshake's Retry-After as integer seconds clamped to 1..7200; 60 when absent or no integer.
int retry_after_of_header(const std::string& header) {
  // At most nine digits get through, so std::stoi() cannot overflow. A sign, a fraction or a date
  // contains something other than digits and gives 60.
  if (header.empty() || header.size() > 9 ||
      !std::all_of(header.begin(), header.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return 60;
  }
  return std::clamp(std::stoi(header), 1, 7200);
}

std::string join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

struct Endpoint {
  std::string host, port;
};

// "https://[user:password@]host[:port]" of the client's base URL.
Endpoint endpoint_of(const std::string& base_url) {
  std::string rest = base_url.substr(base_url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  Endpoint e{rest, "4447"};
  // An IPv6 address has colons of its own, so the brackets have to be handled before the search
  // for the last colon, which would cut the address apart.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    e.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') e.port = rest.substr(close + 2);
  } else if (size_t colon = rest.rfind(':'); colon != std::string::npos) {
    e.host = rest.substr(0, colon);
    e.port = rest.substr(colon + 1);
  }
  return e;
}

// Whether `host` is among the comma-separated no-proxy entries ("*", a name, ".domain").
bool bypasses_proxy(const std::string& host, const std::string& no_proxy) {
  std::stringstream entries(no_proxy);
  for (std::string entry; std::getline(entries, entry, ',');) {
    // An entry of blanks ends up empty without a special case: the first erase removes everything,
    // and in the second npos + 1 wraps round to 0.
    entry.erase(0, entry.find_first_not_of(' '));
    entry.erase(entry.find_last_not_of(' ') + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // The leading dot is dropped, so ".example.test" and "example.test" mean the same: the domain
    // itself and what lies below it.
    if (entry.front() == '.') entry.erase(0, 1);
    if (host == entry) return true;
    // The character before the suffix has to be a dot: "example.test" covers "pc1.example.test"
    // but not "myexample.test".
    if (host.size() > entry.size() &&
        host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Waits for one JSON-RPC response by its rpc id.
class ResponseListener : public MessagebusListener {
 public:
  explicit ResponseListener(Value rpc_id)
      : MessagebusListener({MessageType::JSONRPC_RESPONSE}), rpc_id_(std::move(rpc_id)) {}

  void message_received(const Message& message) override {
    if (message.get("rpc_id") != rpc_id_) return;
    mirt::MutexLock lock(mutex_);
    // The first answer is kept; a second one with the same id changes nothing.
    if (!response_) response_ = message;
    arrived_.notify_all();
  }

  // Returns nothing when the time is up, and without a timeout waits until the answer is there.
  // Just the answer sets response_, so a lost connection does not end the wait early. The loops
  // look again after each wake-up because a condition variable can also wake without cause.
  std::optional<Message> wait(std::optional<double> timeout) {
    mirt::MutexLock lock(mutex_);
    if (timeout) {
      const auto deadline = deadline_after(*timeout);
      while (!response_ && arrived_.wait_until(lock, deadline)) {
      }
    } else {
      while (!response_) arrived_.wait(lock);
    }
    return response_;
  }

 private:
  const Value rpc_id_;
  mirt::Mutex mutex_;
  mirt::CondVar arrived_;
  std::optional<Message> response_ GUARDED_BY(mutex_);
};

std::string rpc_id_text(const Value& rpc_id) {
  return rpc_id.is_string() ? rpc_id.get<std::string>() : rpc_id.dump();
}

}  // namespace

// --- MessagebusListener ---

std::set<MessageType> parse_message_types(const std::vector<std::string>& message_types) {
  // Duplicates collapse in the set, and one unknown name rejects the whole list. An empty list
  // gives an empty set, which accepts() takes as no restriction.
  std::set<MessageType> types;
  for (const auto& text : message_types) {
    auto type = messagebus::message_type_from(text);
    if (!type) throw ValueError("'" + text + "' is not a valid MessageType");
    types.insert(*type);
  }
  return types;
}

bool MessagebusListener::accepts(const Message& message) const {
  if (message_types_.empty()) return true;
  // A message whose type is not recognized reaches just the listeners without a type filter.
  auto type = message.message_type();
  return type && message_types_.count(*type) > 0;
}

// Holds the bus by reference, so the bus has to outlive the registration; the listener is shared
// and stays alive by itself.
MessagebusListener::Registration::Registration(Messagebus& bus,
                                               std::shared_ptr<MessagebusListener> listener)
    : bus_(bus), listener_(std::move(listener)) {
  bus_.register_messagebus_listener(listener_);
}

MessagebusListener::Registration::~Registration() {
  bus_.unregister_messagebus_listener(listener_);
}

// --- Messagebus ---

Messagebus::Messagebus(ServiceClient& client, MessagebusOptions options)
    : client_(client),
      options_(std::move(options)),
      id_(next_id()),
      connect_timeout_(client.connect_timeout()),
      context_(mirt::logging::get_context()),
      callbacks_(std::make_unique<CallbackPool>("mirtbus-cb", kCallbackThreads)) {
  // Refused at construction, because the same value later goes into the connection URL and into
  // the coding of each frame.
  if (!options_.compression.empty() && options_.compression != "lz4") {
    throw ValueError("Unhandled compression '" + options_.compression + "'");
  }
}

Messagebus::~Messagebus() {
  stop(7.0);
  // stop() may give up before the thread has ended. This join then waits without a limit, since
  // destroying a std::thread that is still joinable terminates the process.
  if (thread_.joinable()) thread_.join();
  // Listeners may outlive this bus: none keeps pointing at it.
  mirt::MutexLock lock(listener_mutex_);
  for (const auto& listener : listeners_) {
    // The exchange clears the pointer just where it refers to this bus. It overwrites `self` when
    // it fails, so each round needs a fresh one.
    Messagebus* self = this;
    listener->messagebus_.compare_exchange_strong(self, nullptr);
  }
}

std::string Messagebus::str() const {
  return "Messagebus(id=" + id_ + ", connected=" + (connected() ? "True" : "False") + ")";
}

// Registering the same listener twice has no effect, so one unregister is enough. The listener's
// own bus pointer is set if it was empty; a listener that is on two buses keeps pointing at the
// first.
void Messagebus::register_messagebus_listener(std::shared_ptr<MessagebusListener> listener) {
  mirt::MutexLock lock(listener_mutex_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return;
  Messagebus* none = nullptr;
  listener->messagebus_.compare_exchange_strong(none, this);
  listeners_.push_back(std::move(listener));
}

void Messagebus::unregister_messagebus_listener(
    const std::shared_ptr<MessagebusListener>& listener) {
  mirt::MutexLock lock(listener_mutex_);
  if (std::erase(listeners_, listener) > 0) {
    Messagebus* self = this;
    listener->messagebus_.compare_exchange_strong(self, nullptr);
  }
}

// Callers walk the copy without holding listener_mutex_, so a callback may register or unregister
// listeners. A listener removed meanwhile can still get the event under way, and the copy keeps it
// alive for that.
std::vector<std::shared_ptr<MessagebusListener>> Messagebus::listeners_copy() const {
  mirt::MutexLock lock(listener_mutex_);
  return listeners_;
}

std::vector<std::string> Messagebus::subscribed_channels() const {
  mirt::MutexLock lock(mutex_);
  return subscribed_channels_;
}

void Messagebus::connect(bool wait) {
  logger.debug("Messagebus.connect (id=%r)", id_);
  // A bus that is already meant to be connected returns at once, even with `wait` set and the
  // connection not yet open.
  if (should_be_connected_.load()) return;
  if (client_.addresses().empty()) throw MirtServiceConnectionError("Service address undefined");
  mirt::MutexLock lock(mutex_);
  if (stop_requested_) throw std::runtime_error("Messagebus stopped (id=" + id_ + ")");
  // From here on the first attempt to end keeps its result for this caller; a reconnect that
  // follows at once cannot replace it before the caller has woken up.
  connected_result_ = false;
  // Left empty by a successful attempt, which is how the waiting code below tells success from
  // failure.
  connect_error_ = nullptr;
  connect_result_status_ = 0;
  should_be_connected_ = true;
  if (!thread_started_) {
    logger.debug("Starting thread (id=%r)", id_);
    thread_started_ = true;
    thread_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
  if (!wait) return;

  logger.debug("Waiting for connected result (timeout=%r)", connect_timeout_);
  const auto deadline = deadline_after(connect_timeout_);
  // The wait releases mutex_, which on_open() and on_error() need to store the result.
  while (!connected_result_ && wake_.wait_until(lock, deadline)) {
  }
  if (!connected_result_) {
    std::string text = "Timed out after " + seconds_text(connect_timeout_) +
                       " seconds while waiting for connect result";
    // Giving up concerns this caller: should_be_connected_ stays true, so the bus thread goes on
    // trying.
    connect_error_ = std::make_exception_ptr(MirtServiceTimeoutError(text));
    logger.debug("Raising %r: %r", "MirtServiceTimeoutError", text);
    throw MirtServiceTimeoutError(text);
  }
  if (!connect_error_) return;
  std::string text;
  try {
    // Rethrown just to read its text; the type that the caller sees is chosen from the status
    // below.
    std::rethrow_exception(connect_error_);
  } catch (const std::exception& e) {
    text = e.what();
  }
  // Copied while the lock is still held, since the next attempt may write it as soon as the lock
  // is released.
  int status = connect_result_status_;
  lock.unlock();
  // The parameter is generic so that `throw error` throws the concrete class; through a base class
  // type the object would be sliced.
  auto raise = [&](auto error) {
    logger.debug("Raising %r: %r", error.class_name(), text);
    throw error;
  };
  if (status == 401) raise(MirtServiceAuthenticationError(text, status));
  if (status == 403) raise(MirtServicePermissionError(text, status));
  if (status == 503) raise(MirtServiceUnavailableError(text, status));
  // Status 0 stands for a failure without an HTTP answer and is passed on as no status.
  raise(MirtServiceConnectionError(text, status ? std::optional<int>(status) : std::nullopt));
}

void Messagebus::disconnect(bool wait) {
  // Cleared before the socket is closed, so that on_close() does not take the close for a loss and
  // run() does not connect again.
  should_be_connected_ = false;
  std::shared_ptr<detail::WebSocketConnection> socket;
  {
    mirt::MutexLock lock(mutex_);
    socket = socket_;
    // Nothing is open, so there is no close to wait for. If the attempt still succeeds, on_open()
    // sees the cleared flag and closes it.
    if (!connected_.load()) {
      // An attempt still connecting is not wanted any more.
      if (socket) socket->close();
      return;
    }
    logger.notice("Disconnecting from mirt messagebus (id=%r)", id_);
    disconnected_result_ = false;
    connect_attempt_ = 0;
    // Tells on_close() that the close was asked for: no loss is recorded and no warning logged.
    if (socket) close_requested_ = true;
  }
  if (socket) socket->close();
  connected_ = false;
  if (!wait) return;
  mirt::MutexLock lock(mutex_);
  const auto deadline = deadline_after(5.0);
  // Either signal will do: on_close() sets the result, and attempt() drops the socket when it
  // returns.
  while (!(disconnected_result_ || !socket_) && wake_.wait_until(lock, deadline)) {
  }
  if (!(disconnected_result_ || !socket_)) {
    logger.warning("Timed out after 5 seconds while waiting for disconnect result");
  }
}

void Messagebus::restart() {
  // From here on the client's connect sequence sets its connected flag itself.
  client_was_connected_on_loss_ = false;
  // Only a connected client logs its old session out; otherwise the WebSocket stays good.
  if (!should_be_connected_.load() || !connected_.load() || !client_.connected()) return;
  std::shared_ptr<detail::WebSocketConnection> socket;
  {
    mirt::MutexLock lock(mutex_);
    socket = socket_;
    if (!socket) return;
    // should_be_connected_ stays true, unlike in disconnect(), so run() connects again. The mark
    // makes on_close() treat this as intended and leave the client's connected flag alone.
    close_requested_ = true;
  }
  logger.info("Closing the messagebus connection of the old session, reconnecting (id=%r)", id_);
  socket->close();
}

// Closes the connection first and then asks the thread to leave, so the whole can take the 5
// seconds of disconnect() plus `timeout`. If the thread has not ended by then it is not joined
// here; the destructor does that.
void Messagebus::stop(double timeout) {
  disconnect(true);
  mirt::MutexLock lock(mutex_);
  stop_requested_ = true;
  wake_.notify_all();
  const auto deadline = deadline_after(timeout);
  while (thread_started_ && !thread_ended_ && wake_.wait_until(lock, deadline)) {
  }
  if (thread_started_ && thread_ended_) {
    lock.unlock();
    if (thread_.joinable()) thread_.join();
  } else {
    lock.unlock();
  }
  // The pool goes last because on_close() on the bus thread still posts to it.
  callbacks_->stop();
}

void Messagebus::run() {
  // Linux allows 15 characters and refuses longer names outright, so the name is cut to
  // "mirtservice-Mes".
  pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
  // The logging context was captured where the bus was constructed; it is entered here so that
  // lines from this thread carry it too.
  auto scope = mirt::logging::log_context(context_);
  logger.debug("Messagebus thread started (id=%r)", id_);
  try {
    mirt::MutexLock lock(mutex_);
    while (true) {
      // The wait is cut into seconds because the two flags are atomics that disconnect() changes
      // without a notify; a missed change is noticed at the next round.
      const auto poll = deadline_after(1.0);
      while (!(stop_requested_ || (should_be_connected_.load() && !connected_.load())) &&
             wake_.wait_until(lock, poll)) {
      }
      if (stop_requested_) break;
      if (!should_be_connected_.load() || connected_.load()) continue;
      // Set by on_close() and reset by on_open(). A requested close sets it as well, so a
      // connect() soon after a disconnect() may also wait.
      if (int wait = next_connect_wait_.load(); wait > 0) {
        logger.info("Waiting %d seconds before reconnect (id=%r)", wait, id_);
        const auto until = deadline_after(wait);
        while (!(stop_requested_ || !should_be_connected_.load()) &&
               wake_.wait_until(lock, until)) {
        }
        // The flags are read again, as a stop or a disconnect may have come during the wait.
        if (stop_requested_) break;
        if (!should_be_connected_.load()) continue;
      }
      // attempt() lasts as long as the connection does, and its callbacks take mutex_ themselves.
      lock.unlock();
      logger.debug("Calling _connect() (id=%r)", id_);
      attempt();
      lock.lock();
    }
  } catch (const std::exception& e) {
    logger.error_exc("Messagebus thread failed: %s (id=%r)", e.what(), id_);
  }
  // A new lock, since the one above ended with its block, also when an exception was caught. The
  // flag has to be set on both paths, or stop() would wait out its whole timeout.
  mirt::MutexLock lock(mutex_);
  thread_ended_ = true;
  wake_.notify_all();
}

void Messagebus::attempt() {
  logger.notice("Connecting to mirt messagebus");
  detail::SocketSettings settings;
  std::string error;
  // A failure while collecting the settings is kept as text and reported further down like a
  // failed connection, so a waiting connect() gets its result and the next wait is set as usual.
  try {
    Endpoint endpoint = endpoint_of(client_.base_url());
    settings.host = endpoint.host;
    settings.port = endpoint.port;
    settings.target = "/messagebus/v1";
    if (!options_.compression.empty()) settings.target += "?compression=" + options_.compression;
    Headers defaults = client_.default_headers();
    for (const auto& [name, value] : defaults.fields()) {
      // Header names are case-insensitive. The size check makes this a whole match, as
      // strncasecmp() alone would also accept a longer name that begins the same way.
      bool agent = name.size() == 10 && strncasecmp(name.c_str(), "User-Agent", 10) == 0;
      settings.headers.emplace_back(name, agent ? value + "/messagebus" : value);
    }
    auto username = client_.username();
    auto password = client_.password();
    // One of the two is enough: a user without a password is sent as "user:".
    if (username || password) {
      settings.headers.emplace_back(
          "Authorization",
          "Basic " + detail::base64_encode(username.value_or("") + ":" + password.value_or("")));
    }
    if (auto cookie = client_.session_cookie()) {
      // Split at the first "=", and just the value is encoded: "sid=a=b" becomes "sid=a%3Db".
      size_t eq = cookie->find('=');
      settings.headers.emplace_back(
          "Cookie", cookie->substr(0, eq) + "=" + percent_encode(cookie->substr(eq + 1)));
    }
    settings.verify = client_.session_verification();
    settings.client_cert_file = client_.client_cert_file();
    settings.client_key_file = client_.client_key_file();
    settings.client_key_password = client_.client_key_password();
    auto [proxy_url, no_proxy] = client_.proxy();
    if (!proxy_url.empty() && !bypasses_proxy(settings.host, no_proxy)) {
      settings.proxy_url = proxy_url;
    }
    settings.connect_timeout = connect_timeout_;
    settings.ping_interval = options_.ping_interval;
    settings.ping_timeout = options_.ping_timeout;
    settings.read_message_max = kReadMessageMax;
  } catch (const std::exception& e) {
    error = e.what();
  }

  detail::SocketEvents events;
  // The handlers hold a bare `this`; the destructor joins the bus thread, so they do not outlive
  // the bus.
  events.opened = [this] { on_open(); };
  events.error = [this](int status, const std::string& text, const std::string& retry_after) {
    on_error(status, text, retry_after);
  };
  events.closed = [this](std::optional<int> code, const std::string& reason) {
    on_close(code, reason);
  };
  events.frame = [this](std::string frame) { on_frame(frame); };
  events.control = [this](const char* what) {
    logger.debug(std::string(what) == "Ping" ? "Ping message received (id=%r)"
                                             : "Pong message received (id=%r)",
                 id_);
  };
  auto socket = std::make_shared<detail::WebSocketConnection>(settings, events);
  {
    // Whatever the last attempt left is cleared before this one reports anything. An old 503 would
    // otherwise lengthen the next wait, and an old close request would hide a real loss. The
    // socket is published now so that disconnect() can close it while it is still connecting.
    mirt::MutexLock lock(mutex_);
    ++connect_attempt_;
    connect_error_status_ = 0;
    connect_error_retry_after_.clear();
    close_requested_ = false;
    socket_ = socket;
  }
  notify([this](MessagebusListener& l) { l.messagebus_connection_open(*this); });
  if (!error.empty()) {
    // Without usable settings the socket is not run, so both events are raised by hand: the first
    // gives connect() its error, the second sets the wait before the next attempt.
    on_error(0, error, "");
    on_close(std::nullopt, "");
  } else {
    logger.debug(
        "Connection parameters: verify=%s, client certificate=%s, proxy=%s, host=%s, port=%s, "
        "connect timeout=%r, ping interval=%r, ping timeout=%r (id=%r)",
        settings.verify.str(), settings.client_cert_file.value_or("None"),
        settings.proxy_url.empty() ? "None" : "http", settings.host, settings.port,
        settings.connect_timeout, settings.ping_interval, settings.ping_timeout, id_);
    socket->run();
  }
  mirt::MutexLock lock(mutex_);
  // Threads that are sending hold their own reference, so the object lives until they are done.
  // The notify lets a waiting disconnect() see that the socket is gone.
  if (socket_ == socket) socket_.reset();
  wake_.notify_all();
}

void Messagebus::on_open() {
  logger.debug("Websocket opened (id=%r)", id_);
  if (!connected_.load()) logger.notice("Connected to mirt messagebus (id=%r)", id_);
  next_connect_wait_ = 0;
  connected_ = true;
  // Gives the client back the connected flag that on_close() took away. The exchange makes sure
  // this happens once per loss.
  if (client_was_connected_on_loss_.exchange(false)) client_.set_connected_by_messagebus(true);
  std::shared_ptr<detail::WebSocketConnection> unwanted;
  std::optional<std::chrono::steady_clock::time_point> lost_since;
  int failed = 0;
  {
    mirt::MutexLock lock(mutex_);
    // Just the first outcome after connect() is stored, so a later one does not replace what the
    // waiting caller has yet to read.
    if (!connected_result_) {
      connected_result_ = true;
      wake_.notify_all();
    }
    // A disconnect that came while this attempt was under way.
    if (!should_be_connected_.load()) unwanted = socket_;
    // Swapped out under the lock, so the message about the recovered connection is logged once for
    // each loss.
    lost_since.swap(lost_since_);
    failed = failed_since_loss_;
    failed_since_loss_ = 0;
    last_error_warning_.reset();
  }
  if (lost_since) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - *lost_since);
    logger.notice("Messagebus connection is back after %d seconds and %d failed attempts (id=%r)",
                  static_cast<long long>(seconds.count()), failed, id_);
  }
  notify([this](MessagebusListener& l) { l.messagebus_connection_established(*this); });
  {
    mirt::MutexLock lock(mutex_);
    connect_attempt_ = 0;
  }
  // Closed after the listeners were told of the connection, so they get the established event
  // before the closed one.
  if (unwanted) unwanted->close();
}

void Messagebus::on_error(int status, const std::string& text, const std::string& retry_after) {
  auto error = std::make_exception_ptr(std::runtime_error(text));
  bool loud = false;
  {
    mirt::MutexLock lock(mutex_);
    // Kept for each failure, since on_close() needs the status and Retry-After of this very
    // attempt; the result for connect() below takes just the first.
    connect_error_status_ = status;
    connect_error_retry_after_ = retry_after;
    if (!connected_result_) {
      connect_error_ = error;
      connect_result_status_ = status;
      connected_result_ = true;
      wake_.notify_all();
    }
    // While the service stays away every attempt fails the same way: a warning a minute.
    auto now = std::chrono::steady_clock::now();
    // With a failure every 10 seconds, the one at 0 is a warning, those from 10 to 50 are info and
    // the one at 60 is a warning again. on_open() resets the time, so the first error after a
    // working connection is loud.
    if (!last_error_warning_ || now - *last_error_warning_ >= kErrorWarningInterval) {
      last_error_warning_ = now;
      loud = true;
    }
  }
  logger.log(loud ? logging::WARNING : logging::INFO, "Websocket error: %d - %s (id=%r)", status,
             text, id_);
  notify([this, error](MessagebusListener& l) { l.messagebus_connection_failed(*this, error); });
}

void Messagebus::on_close(std::optional<int> code, const std::string& reason) {
  logger.info(
      "Websocket closed with status_code=%r and message=%r, (should_be_connected=%r, id=%r)",
      code ? logging::LogArg(*code) : logging::LogArg(nullptr),
      code ? logging::LogArg(reason) : logging::LogArg(nullptr), should_be_connected_.load(), id_);
  // The old value tells a connection that was open from a handshake that failed; much of what
  // follows depends on it.
  bool was_open = connected_.exchange(false);
  bool wanted = should_be_connected_.load();
  bool requested = false;
  int wait = 0;
  {
    mirt::MutexLock lock(mutex_);
    requested = close_requested_;
    // Close code 1013 means "try again later" and carries its wait in the reason. The random part
    // below is added on top: "retry-after: 30" with a range of 5 to 10 gives 35 to 40 seconds.
    if (code == 1013) {
      wait = retry_after_of_close(reason);
    } else if (connect_error_status_ == 503) {
      // A refused handshake names its own wait.
      wait = retry_after_of_header(connect_error_retry_after_);
    }
    // What is still to be restored, what the service had, and what it was asked for and had
    // not answered yet: a connection lost right after a request keeps that request too.
    std::vector<std::string> restore = channels_to_resubscribe_;
    auto add = [&](const std::string& channel) {
      // Channels that begin with "session:" are left out of the restored set.
      if (channel.rfind("session:", 0) == 0) return;
      if (std::find(restore.begin(), restore.end(), channel) == restore.end()) {
        restore.push_back(channel);
      }
    };
    for (const auto& channel : subscribed_channels_) add(channel);
    // Open requests are applied as if they had been answered: subscribed to a and b, with a
    // removal of b and an addition of c still open, the list becomes a and c.
    for (const auto& [id, request] : unanswered_subscriptions_) {
      for (const auto& channel : request.second) {
        if (request.first) {
          std::erase(restore, channel);
        } else {
          add(channel);
        }
      }
    }
    // Their answers cannot arrive on a new connection, and what they asked for is now in the
    // restore list.
    unanswered_subscriptions_.clear();
    channels_to_resubscribe_ = std::move(restore);
    static thread_local std::mt19937 random{std::random_device{}()};
    // The random share keeps many clients from coming back at the same moment after a restart of
    // the service. The minimum must not be above the maximum, which the distribution requires.
    wait += std::uniform_int_distribution<int>(options_.reconnect_wait_min,
                                               options_.reconnect_wait_max)(random);
    next_connect_wait_ = wait;
    // An unrequested end of an open connection starts the count; attempts that fail before the
    // next success add to it. Three failures after a loss are reported by on_open() as 3 failed
    // attempts.
    if (was_open && wanted && !requested) {
      lost_since_ = std::chrono::steady_clock::now();
      failed_since_loss_ = 0;
    } else if (lost_since_ && !was_open) {
      ++failed_since_loss_;
    }
    disconnected_result_ = true;
    wake_.notify_all();
  }
  // Changes the client's flag just if it was set, and remembers that, so on_open() does not mark a
  // client as connected that was not before.
  if (wanted && !requested && client_.connected()) {
    client_.set_connected_by_messagebus(false);
    client_was_connected_on_loss_ = true;
  }
  if (was_open && wanted && !requested) {
    logger.warning("Lost the connection to the mirt messagebus, reconnecting in %d seconds (id=%r)",
                   wait, id_);
  }
  notify([this](MessagebusListener& l) { l.messagebus_connection_closed(*this); });
}

void Messagebus::on_frame(const std::string& frame) {
  logger.debug("Websocket message received (id=%r)", id_);
  // A frame that cannot be processed is logged and dropped; the connection and the frames after it
  // are not affected.
  try {
    Message message = messagebus::decode_frame(frame, options_.compression);
    std::int64_t now = messagebus::timestamp();
    // An expiry of 0 means that the message does not expire. One that expires exactly now counts
    // as expired.
    bool expired = message.expires() != 0 && message.expires() <= now;
    if (expired) {
      logger.info("Received expired message: %s (expires=%d, timestamp=%d)", message.repr(),
                  static_cast<long long>(message.expires()), static_cast<long long>(now));
    } else if (logger.is_enabled_for(logging::DEBUG)) {
      logger.debug("Received message: %s", message.repr());
    }
    // Handled for expired messages too, so that the bus's own picture of its subscriptions stays
    // current.
    if (message.message_type() == MessageType::CHANNEL_SUBSCRIPTION_EVENT) {
      std::vector<std::string> channels;
      for (const auto& channel : message.get("subscribed_channels")) {
        channels.push_back(channel.get<std::string>());
      }
      logger.info("Current channel subscriptions: %s", join(channels));
      std::vector<std::string> restore;
      std::shared_ptr<detail::WebSocketConnection> socket;
      {
        mirt::MutexLock lock(mutex_);
        subscribed_channels_ = channels;
        // The event refers to the request it answers, which on_close() then no longer has to
        // restore.
        if (auto answered = message.ref_id()) unanswered_subscriptions_.erase(*answered);
        if (!channels_to_resubscribe_.empty()) {
          // Just what the service does not list yet is asked for: with a and b to restore and a
          // already subscribed, the request names b.
          for (const auto& channel : channels_to_resubscribe_) {
            if (std::find(channels.begin(), channels.end(), channel) == channels.end()) {
              restore.push_back(channel);
            }
          }
          // Emptied so that later events on this connection do not ask again. The request itself
          // is remembered below, so another loss before its answer does not forget the channels.
          channels_to_resubscribe_.clear();
        }
        socket = socket_;
      }
      if (!restore.empty() && socket) {
        logger.info("Restoring channel subscriptions: %s", join(restore));
        Message request(MessageType::CHANNEL_SUBSCRIPTION_REQUEST,
                        {{"sender", "@"},
                         {"channel", "service:messagebus"},
                         {"channels", restore},
                         {"operation", "add"}});
        logger.debug("Sending message: %s (id=%r)", request.repr(), id_);
        // Takes mutex_ itself, so it has to stay outside the locked block above.
        remember_subscription_request(request);
        // This is the bus thread, which also does the writing; waiting for a queued send would
        // block the thread that has to carry it out.
        socket->send_from_loop(messagebus::encode_frame(request, options_.compression));
      }
    }
    dispatch(message, expired);
  } catch (const std::exception& e) {
    logger.error_exc("Failed to process websocket message: %s (id=%r)", e.what(), id_);
  }
}

void Messagebus::dispatch(const Message& message, bool expired) {
  for (const auto& listener : listeners_copy()) {
    if (!listener->accepts(message)) continue;
    // Listener and message are captured by value, because the callback may run on the pool after
    // this function has returned.
    auto callback = [listener, message, expired] {
      if (expired) {
        listener->expired_message_received(message);
      } else {
        listener->message_received(message);
      }
    };
    // A JSON-RPC waiter only keeps the answer and wakes its caller: here, so that the answer
    // reaches a caller that is itself a callback waiting on the pool.
    if (dynamic_cast<ResponseListener*>(listener.get()) != nullptr) {
      callback();
    } else {
      run_callback(listener, std::move(callback));
    }
  }
}

void Messagebus::notify(const std::function<void(MessagebusListener&)>& call) {
  for (const auto& listener : listeners_copy()) {
    // The call is copied along with the listener. The calls passed in refer to the bus, so stop()
    // has to end the pool before the bus is gone.
    run_callback(listener, [listener, call] { call(*listener); });
  }
}

void Messagebus::run_callback(const std::shared_ptr<MessagebusListener>& listener,
                              std::function<void()> callback) {
  // Exceptions of the callback itself are caught here just when it runs directly. With threaded
  // callbacks this covers the posting, as the callback runs on another thread.
  try {
    if (!options_.threaded_callbacks) {
      callback();
      return;
    }
    callbacks_->post(listener.get(), std::move(callback));
  } catch (const std::exception& e) {
    logger.error_exc("Error running callback %r on listener %r: %s (id=%r)", "callback",
                     std::to_string(reinterpret_cast<std::uintptr_t>(listener.get())), e.what(),
                     id_);
  }
}

void Messagebus::remember_subscription_request(const Message& message) {
  if (message.message_type() != MessageType::CHANNEL_SUBSCRIPTION_REQUEST) return;
  const Value& channels = message.get("channels");
  const Value& operation = message.get("operation");
  if (!channels.is_array()) return;
  // The flag is true for a removal; every other operation is kept as an addition. on_close() reads
  // the pair in that sense.
  std::pair<bool, std::vector<std::string>> request{operation == "remove", {}};
  for (const auto& channel : channels) {
    if (channel.is_string()) request.second.push_back(channel.get<std::string>());
  }
  mirt::MutexLock lock(mutex_);
  // Stored under the message id, which the subscription event names as its reference when it
  // answers.
  unanswered_subscriptions_[message.id()] = std::move(request);
}

std::pair<std::shared_ptr<detail::WebSocketConnection>, std::string> Messagebus::prepare_send(
    const Message& message) {
  if (!connected_.load()) throw std::runtime_error("Messagebus not connected (id=" + id_ + ")");
  std::shared_ptr<detail::WebSocketConnection> socket;
  {
    mirt::MutexLock lock(mutex_);
    // The copy keeps the socket alive through the send, even if attempt() drops it meanwhile.
    socket = socket_;
  }
  if (!socket) {
    throw std::runtime_error("Messagebus websocket application not initialized (id=" + id_ + ")");
  }
  if (logger.is_enabled_for(logging::DEBUG)) {
    logger.debug("Sending message: %s (id=%r)", message.repr(), id_);
  }
  // Encoded first: if that throws, no request is remembered that was not sent.
  std::string frame = messagebus::encode_frame(message, options_.compression);
  remember_subscription_request(message);
  return {std::move(socket), std::move(frame)};
}

void Messagebus::send_message(const Message& message) {
  auto [socket, frame] = prepare_send(message);
  if (std::this_thread::get_id() == thread_.get_id()) {
    // A callback on the bus thread: waiting here would wait for ourselves.
    socket->send_from_loop(std::move(frame));
    return;
  }
  // Blocks until the send is finished and rethrows its error here.
  socket->send(std::move(frame)).get();
}

std::future<void> Messagebus::async_send_message(Message message) {
  // The bus thread's own queue writes it; no thread of its own.
  try {
    // A bus that is not connected, or a message that cannot be encoded, is reported through the
    // future as well, so the caller has one place to look for errors.
    auto [socket, frame] = prepare_send(message);
    return socket->send(std::move(frame));
  } catch (...) {
    std::promise<void> failed;
    failed.set_exception(std::current_exception());
    return failed.get_future();
  }
}

// Listens from this call on, so an answer that arrived earlier is missed. jsonrpc() registers its
// listener before it sends for that reason.
Message Messagebus::wait_for_jsonrpc_response_message(const Value& rpc_id,
                                                      std::optional<double> timeout) {
  auto listener = std::make_shared<ResponseListener>(rpc_id);
  MessagebusListener::Registration registration(*this, listener);
  auto response = listener->wait(timeout);
  if (!response) {
    throw MirtServiceTimeoutError("Timed out waiting for JSONRPCResponseMessage with rpc_id=" +
                                  rpc_id_text(rpc_id));
  }
  return *response;
}

Value Messagebus::jsonrpc(const std::string& method, const Value& params, bool return_result_only) {
  Value rpc_id = messagebus::new_uuid4();
  Message request(MessageType::JSONRPC_REQUEST,
                  {{"sender", "*"},
                   {"channel", "service:config:jsonrpc"},
                   {"rpc_id", rpc_id},
                   {"method", method},
                   {"params", params.is_null() ? Value::array() : params}});
  auto listener = std::make_shared<ResponseListener>(rpc_id);
  std::optional<Message> response;
  {
    // Registered before the send, as the answer could otherwise arrive with nobody waiting. The
    // block ends the registration as soon as the wait is over, also when the send throws.
    MessagebusListener::Registration registration(*this, listener);
    send_message(request);
    // The limit depends on the method, for example 14400 seconds for depot_installPackage, and
    // counts from after the send.
    response = listener->wait(get_rpc_timeout(method));
  }
  if (!response) {
    throw MirtServiceTimeoutError("Timed out waiting for JSONRPCResponseMessage with rpc_id=" +
                                  rpc_id_text(rpc_id));
  }
  const Value& error = response->get("error");
  if (!return_result_only) {
    // With the whole response requested, a remote error is returned as data and not thrown.
    return {
        {"jsonrpc", "2.0"}, {"id", rpc_id}, {"result", response->get("result")}, {"error", error}};
  }
  if (!error.is_null() && !error.empty()) {
    logger.debug("JSON-RPC-response contains error: %s", error.dump());
    // Without a message that is a string the whole error is used as text: {"code":1} is reported
    // just so. The type is checked first because get() throws on any other.
    std::string text = error.is_object() && error.value("message", Value()).is_string()
                           ? error["message"].get<std::string>()
                           : error.dump();
    std::string cls;
    // Each level is checked before the next is read, so an error of another shape leaves the class
    // empty and ends as a plain MirtRpcError.
    if (error.is_object() && error.contains("data") && error["data"].is_object() &&
        error["data"].value("class", Value()).is_string()) {
      cls = error["data"]["class"].get<std::string>();
    }
    // As for JSON-RPC over HTTP: the service's words cannot start a log line of their own.
    text = mirt::logging::escape_control(text);
    if (cls == "BackendPermissionDeniedError" || cls == "MirtServicePermissionError") {
      throw MirtServicePermissionError(text);
    }
    throw MirtRpcError(text);
  }
  return response->get("result");
}

Messagebus& messagebus_of(ServiceClient& client) {
  // The cast works on a pointer, so another kind of bus gives null and the clear error below
  // instead of std::bad_cast.
  auto* bus = dynamic_cast<Messagebus*>(&client.messagebus());
  if (bus == nullptr) throw std::logic_error("The service client has no Messagebus");
  return *bus;
}

// The factory keeps its own copy of the options and passes a copy to each bus. An unknown
// compression is therefore not noticed here but when a bus is constructed.
void install_messagebus(MessagebusOptions options) {
  set_messagebus_factory(
      [options](ServiceClient& client) { return std::make_unique<Messagebus>(client, options); });
}

}  // namespace mirt::client
