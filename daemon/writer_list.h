#pragma once
// The daemon's list of active boot configuration writers, guarded by its own lock and indexed
// by host and by file, so that no operation on one host scans the writers of all the others.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/sync/mutex.h"

namespace mirt::daemon {

// What the daemon needs of a boot configuration writer.
class BootConfigWriter {
 public:
  virtual ~BootConfigWriter() = default;
  virtual std::string name() const = 0;
  virtual std::string host_id() const = 0;
  // The netboot product it serves; "" when it has none.
  virtual std::string product_id() const { return ""; }
  // Fixed for the writer's life.
  virtual std::vector<std::string> files() const = 0;
  virtual std::chrono::system_clock::time_point created() const = 0;
  // Asks the writer to stop; it deletes its files as it ends.
  virtual void stop() = 0;
  // Waits at most `timeout` for the writer to end; true when it has ended.
  virtual bool wait_stopped(std::chrono::milliseconds timeout) = 0;
  // Whether its report to the service is running (a stop takes effect once it has ended).
  virtual bool is_reporting() const { return false; }
  // The failure of its last report or of its start, "" when none.
  virtual std::string error_text() const { return ""; }
};

// Any thread may call any member; each call takes the list's lock for its own span only.
class WriterList {
 public:
  using Writers = std::vector<std::shared_ptr<BootConfigWriter>>;

  void add(std::shared_ptr<BootConfigWriter> writer) EXCLUDES(mutex_);
  // Adds `writer` unless a writer of another host holds one of its files; that writer, or null
  // once added. The check and the addition are one step, so two hosts that share an address
  // and are updated at once cannot both be set.
  std::shared_ptr<BootConfigWriter> add_unless_held(std::shared_ptr<BootConfigWriter> writer)
      EXCLUDES(mutex_);
  // Absence is not a failure; true when it was there.
  bool remove(const BootConfigWriter* writer) EXCLUDES(mutex_);
  // A copy taken under the lock, in order of creation.
  Writers snapshot() const EXCLUDES(mutex_);
  size_t size() const EXCLUDES(mutex_);
  // The writers that hold any of `files`, each once, in order of creation.
  Writers holding(const std::vector<std::string>& files) const EXCLUDES(mutex_);
  // The host's writers, taken out of the list and asked to stop. finish(), or the destructor,
  // waits for each (5 s at most each), after which their files are gone.
  class Removal {
   public:
    Removal(std::string host_id, Writers writers);
    Removal(Removal&&) = default;
    Removal& operator=(Removal&&) = delete;
    ~Removal() { finish(); }
    void finish();
    const Writers& writers() const { return writers_; }

   private:
    std::string host_id_;
    Writers writers_;
  };
  Removal begin_host_removal(const std::string& host_id) EXCLUDES(mutex_);
  // Takes the host's writers out of the list, stops each and waits for it.
  void remove_host_writers(const std::string& host_id) { begin_host_removal(host_id).finish(); }

 private:
  void add_locked(std::shared_ptr<BootConfigWriter> writer, std::string host,
                  std::vector<std::string> files) REQUIRES(mutex_);
  void erase_locked(uint64_t seq) REQUIRES(mutex_);

  mutable mirt::Mutex mutex_;
  uint64_t next_seq_ GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, std::shared_ptr<BootConfigWriter>> by_seq_ GUARDED_BY(mutex_);
  std::unordered_map<const BootConfigWriter*, uint64_t> seq_of_ GUARDED_BY(mutex_);
  std::unordered_multimap<std::string, uint64_t> by_host_ GUARDED_BY(mutex_);
  std::unordered_multimap<std::string, uint64_t> by_file_ GUARDED_BY(mutex_);
};

}  // namespace mirt::daemon
