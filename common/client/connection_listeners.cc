/*
 * Keeps a list of listeners without duplicates under a mutex and hands each event to a callback
 * pool, one posted task per listener. Notification works on a copy of the list, so the lock is not
 * held while posting, and listeners can be added or removed meanwhile. A registration object adds
 * its listener when constructed and removes it when destroyed.
 */
#include "common/client/connection_listeners.h"

#include <algorithm>

#include "common/client/service_client.h"
#include "common/logging/logger.h"

namespace mirt::client {
namespace {

auto& logger = mirt::logging::get_logger("mirt.client");

}  // namespace

void ConnectionListeners::add(std::shared_ptr<ServiceConnectionListener> listener) {
  mirt::MutexLock lock(mutex_);
  // Pointers are compared, so adding one object twice still gives it one callback per event.
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
    listeners_.push_back(std::move(listener));
  }
}

void ConnectionListeners::remove(const std::shared_ptr<ServiceConnectionListener>& listener) {
  mirt::MutexLock lock(mutex_);
  std::erase(listeners_, listener);
}

std::vector<std::shared_ptr<ServiceConnectionListener>> ConnectionListeners::copy() const {
  mirt::MutexLock lock(mutex_);
  return listeners_;
}

void ConnectionListeners::notify(const std::function<void(ServiceConnectionListener&)>& call) {
  for (auto& listener : copy()) {
    try {
      // The address tells the pool whose callback this is, which keeps one listener's events in
      // order. The captured shared_ptr keeps the object alive until the task has run, even if it
      // is removed first.
      callbacks_.post(listener.get(), [listener, call] { call(*listener); });
    } catch (const std::exception& err) {
      logger.error_exc("Error running callback on listener: %s", err.what());
    }
  }
}

ListenerRegistration::ListenerRegistration(ServiceClient& client,
                                           std::shared_ptr<ServiceConnectionListener> listener)
    : client_(client), listener_(std::move(listener)) {
  client_.register_connection_listener(listener_);
}

ListenerRegistration::~ListenerRegistration() { client_.unregister_connection_listener(listener_); }

}  // namespace mirt::client
