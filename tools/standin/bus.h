#pragma once
// The stand-in's messagebus at /messagebus/v1: WebSocket connections authenticated like /rpc,
// frames of the message model (LZ4 with "?compression=lz4"), channel subscriptions, JSON-RPC on
// "service:config:jsonrpc" answered by the service, and events: those of the store's changes
// and those posted to /admin/event. Admin controls for tests:
//   POST /admin/event   {"event": "<type>", "data": {...}}  to every subscriber of event:<type>
//                       (with "expires": <milliseconds> the event carries that expiry)
//   POST /admin/fault   {"messagebus": {"close": {"code": 1013, "reason": "retry-after: 2"}}}
//                       {"messagebus": {"refuse": {"status": 503, "headers": {...}, "count": 1}}}
//                       {"messagebus": {"frame": {"hex": "...", "text": false}}}  raw, to all
//                       {"messagebus": {"jsonrpc_error": {...}}}  the next JSON-RPC answer
//                       {"messagebus": {"deaf": {"count": 1}}}  the next connections read
//                       nothing after their handshake (pings go unanswered)
//   GET  /admin/messagebus   open connections, the channels each is subscribed to, and every
//                            message received, in order
//   DELETE /admin/messagebus clears that record
//
// Thread contract: every public member may be called from any server thread at once. Each
// connection runs on its own strand; the connection list, the record and the refusal are
// guarded by mutex_; a connection's subscriptions by its own lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/types/value.h"
#include "tools/standin/router.h"
#include "tools/standin/server.h"

namespace mirt::standin {

class Bus {
 public:
  // Publishes the service's changes as events.
  explicit Bus(Service& service);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The server's upgrade handler for /messagebus/v1.
  void accept(UpgradedConnection&& connection);
  // The admin paths above; nullopt for any other request.
  std::optional<HttpResponse> admin(const HttpRequest& request);

  // An event message on channel "event:<event>" to every connection subscribed to it.
  void publish_event(const std::string& event, const Value& data,
                     std::optional<int64_t> expires = std::nullopt);
  // Closes every open connection with this WebSocket close code and reason.
  void close_all(int code, const std::string& reason);

  class Connection;

 private:
  friend class Connection;
  struct Refusal {
    int status = 503;
    Headers headers;
    int remaining = 0;
  };
  void opened(const std::shared_ptr<Connection>& connection);
  void closed(const Connection* connection);
  void record(const Value& message);
  std::optional<Value> take_jsonrpc_error();
  // Whether the connection just opened is to be deaf (counts it).
  bool take_deaf();
  std::vector<std::shared_ptr<Connection>> live();

  Service& service_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Connection>> connections_;  // guarded by mutex_
  Value received_ = Value::array();                     // guarded by mutex_
  std::optional<Refusal> refusal_;                      // guarded by mutex_
  std::optional<Value> jsonrpc_error_;                  // guarded by mutex_
  int deaf_remaining_ = 0;                              // guarded by mutex_
};

}  // namespace mirt::standin
