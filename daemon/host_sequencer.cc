#include "daemon/host_sequencer.h"

#include <utility>

namespace mirt::daemon {

HostSequencer::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), host_(std::move(other.host_)) {}

HostSequencer::Turn& HostSequencer::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    host_ = std::move(other.host_);
  }
  return *this;
}

void HostSequencer::Turn::release() {
  if (owner_) std::exchange(owner_, nullptr)->done(host_);
}

HostSequencer::Turn HostSequencer::wait_turn(const std::string& host_id) {
  mirt::MutexLock lock(mutex_);
  Queue& queue = queues_[host_id];
  uint64_t ticket = queue.next++;
  // The map's nodes stay put while others are added, so the reference outlives the waits.
  while (queue.serving != ticket) turn_cv_.wait(lock);
  return Turn(this, host_id);
}

void HostSequencer::done(const std::string& host_id) {
  {
    mirt::MutexLock lock(mutex_);
    auto it = queues_.find(host_id);
    if (it == queues_.end()) return;
    if (++it->second.serving == it->second.next) {
      queues_.erase(it);
      return;  // nobody waits for this host
    }
  }
  turn_cv_.notify_all();
}

}  // namespace mirt::daemon
