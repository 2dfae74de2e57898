#pragma once
// The service client's side of its one messagebus connection. The messagebus client implements
// MessagebusConnection and installs a factory; until one is installed, a client has a messagebus
// that refuses to connect.

#include <functional>
#include <memory>

namespace mirt::client {

class ServiceClient;

// Thread contract: connect and disconnect may be called from any thread; the service client
// serialises connect calls under its messagebus connect lock.
class MessagebusConnection {
 public:
  virtual ~MessagebusConnection() = default;
  // Connects and waits for the result; throws what the connect failed with.
  virtual void connect() = 0;
  // Disconnects and waits for the result; never throws.
  virtual void disconnect() = 0;
  // The client's connect sequence starts a new session: the bus lets go of the old one but, when
  // it is to be connected, stays so and comes back by itself, whether that connect succeeds or
  // not. Never throws.
  virtual void restart() = 0;
  virtual bool connected() const = 0;
  // Ends the messagebus thread, waiting for it at most `timeout` seconds.
  virtual void stop(double timeout) = 0;
};

// Makes the messagebus of a client at the end of its construction; the client outlives it.
using MessagebusFactory = std::function<std::unique_ptr<MessagebusConnection>(ServiceClient&)>;

// The factory for clients made from now on (process-wide); an empty one restores the default.
void set_messagebus_factory(MessagebusFactory factory);

// The messagebus of a new client: from `factory`, else from the process-wide one, else one that
// refuses to connect.
std::unique_ptr<MessagebusConnection> make_messagebus(ServiceClient& client,
                                                      MessagebusFactory factory);

}  // namespace mirt::client
