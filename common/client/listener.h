#pragma once
// Observers of one ServiceClient's connection.

#include <exception>
#include <memory>
#include <string>

namespace mirt::client {

class ServiceClient;

// Every operation does nothing unless overridden. connection_open, connection_established,
// connection_closed and connection_failed run on the client's callback pool, one after another
// for one listener in the order of the events; address_changed runs on the thread that selects
// the address.
class ServiceConnectionListener : public std::enable_shared_from_this<ServiceConnectionListener> {
 public:
  virtual ~ServiceConnectionListener() = default;
  virtual void connection_open(ServiceClient& service_client) { (void)service_client; }
  virtual void connection_established(ServiceClient& service_client) { (void)service_client; }
  virtual void connection_closed(ServiceClient& service_client) { (void)service_client; }
  virtual void connection_failed(ServiceClient& service_client, std::exception_ptr exception) {
    (void)service_client;
    (void)exception;
  }
  virtual void address_changed(ServiceClient& service_client, const std::string& address) {
    (void)service_client;
    (void)address;
  }
};

// A scope that keeps a listener registered: registers at its start, unregisters at its end,
// also when the scope is left by an error.
class [[nodiscard]] ListenerRegistration {
 public:
  ListenerRegistration(ServiceClient& client, std::shared_ptr<ServiceConnectionListener> listener);
  ~ListenerRegistration();
  ListenerRegistration(const ListenerRegistration&) = delete;
  ListenerRegistration& operator=(const ListenerRegistration&) = delete;

 private:
  ServiceClient& client_;
  std::shared_ptr<ServiceConnectionListener> listener_;
};

}  // namespace mirt::client
