#pragma once
// The daemon's list of active boot configuration writers, guarded by its own lock.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/utils/mutex.h"

namespace mirt::daemon {

// What the daemon needs of a boot configuration writer (the writer runs its own thread).
class BootConfigWriter {
 public:
  virtual ~BootConfigWriter() = default;
  virtual std::string name() const = 0;
  virtual std::string host_id() const = 0;
  virtual std::vector<std::string> files() const = 0;
  virtual std::chrono::system_clock::time_point created() const = 0;
  // Asks the writer to stop; it deletes its files as it ends.
  virtual void stop() = 0;
  // Waits at most `timeout` for the writer's thread to end; true when it has ended.
  virtual bool wait_stopped(std::chrono::milliseconds timeout) = 0;
};

// Any thread may call any member; each call takes the list's lock for its own span only.
class WriterList {
 public:
  void add(std::shared_ptr<BootConfigWriter> writer);
  // Absence is not a failure; true when it was there.
  bool remove(const BootConfigWriter* writer);
  // A copy taken under the lock, in order of creation.
  std::vector<std::shared_ptr<BootConfigWriter>> snapshot() const;
  size_t size() const;
  // The host's writers, taken out of the list and asked to stop. finish(), or the destructor,
  // waits for each (5 s at most each), after which their files are gone.
  class Removal {
   public:
    Removal(std::string host_id, std::vector<std::shared_ptr<BootConfigWriter>> writers);
    Removal(Removal&&) = default;
    Removal& operator=(Removal&&) = delete;
    ~Removal() { finish(); }
    void finish();

   private:
    std::string host_id_;
    std::vector<std::shared_ptr<BootConfigWriter>> writers_;
  };
  Removal begin_host_removal(const std::string& host_id);
  // Takes the host's writers out of the list, stops each and waits for it.
  void remove_host_writers(const std::string& host_id) { begin_host_removal(host_id).finish(); }

 private:
  mutable mirt::Mutex mutex_;
  std::vector<std::shared_ptr<BootConfigWriter>> writers_ GUARDED_BY(mutex_);
};

}  // namespace mirt::daemon
