#pragma once
// Turns per host: every update and remove of one host runs alone and in the order the requests
// arrived, while those of different hosts run side by side.
//
//   HostSequencer::Turn turn = sequencer.wait_turn(host_id);  // blocks while earlier ones run
//   ... withdraw, ask the service, write ...
//   // the destructor hands the host to the next request
//
// Thread contract: any thread may take turns; a Turn is released by the thread that holds it
// (or moved along with the work). A thread that holds a turn may take turns of other hosts (the
// start-up task takes a chunk's turns in one go); no one waits for a turn while holding a later
// one of the same host, so turns cannot deadlock.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/sync/mutex.h"

namespace mirt::daemon {

class HostSequencer {
 public:
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }
    void release();

   private:
    friend class HostSequencer;
    Turn(HostSequencer* owner, std::string host) : owner_(owner), host_(std::move(host)) {}
    HostSequencer* owner_ = nullptr;
    std::string host_;
  };

  // Takes the next ticket of `host_id` at once and waits until every earlier one is done.
  Turn wait_turn(const std::string& host_id) EXCLUDES(mutex_);

 private:
  struct Queue {
    uint64_t next = 0;     // the ticket the next request gets
    uint64_t serving = 0;  // the ticket whose turn it is
  };
  void done(const std::string& host_id) EXCLUDES(mutex_);

  mirt::Mutex mutex_;
  mirt::CondVar turn_cv_;
  std::unordered_map<std::string, Queue> queues_ GUARDED_BY(mutex_);
};

}  // namespace mirt::daemon
