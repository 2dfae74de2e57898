#pragma once
// The one event loop behind every boot configuration writer of the process: one thread, one
// inotify instance for every watched file, an event descriptor for work posted from other
// threads and a timer descriptor, all in one poll. A PXEConfigWriter is a record of this loop,
// not a thread: the loop writes its files, finds it by watch descriptor when one is read and
// deletes its files; its report to the service runs on a small pool of threads, so that a slow
// service holds up no other read, and the result comes back to the loop.
//
// Thread contract. post(), post_after() and report() may be called from any thread, the loop's
// own included; everything else in this header is the loop thread's alone. Construction and
// destruction belong to the owner; the destructor stops every record still active (their files are
// deleted without a report), lets running reports finish and joins the loop and the pool. No record
// may be used after its engine is gone.
//
// Descriptors and threads do not grow with the number of records: three descriptors (four with
// `boot_readers`), one loop thread and at most `report_threads` report threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/sync/mutex.h"
#include "common/utils/thread.h"
#include "common/utils/unique_fd.h"
#include "common/utils/work_pool.h"
#include "daemon/boot_readers.h"

namespace mirt::daemon {

class PXEConfigWriter;

class WriterEngine {
 public:
  using Task = std::function<void()>;

  struct Options {
    size_t report_threads = 4;
    // A failed report is made again after `first_retry`, each later wait twice the one before,
    // at most `max_retry`; a service that said how long it is away (503 with Retry-After) is
    // not asked before then.
    std::chrono::milliseconds first_retry = std::chrono::seconds(5);
    std::chrono::milliseconds max_retry = std::chrono::minutes(5);
    // The programs whose reads count (`boot-readers`); empty: every reader's. Where the reader
    // cannot be learned (fanotify not usable) that is logged once and every read counts.
    std::vector<std::string> boot_readers = {};
  };

  // Throws std::runtime_error when the inotify instance or a descriptor cannot be made.
  WriterEngine() : WriterEngine(Options{}) {}
  explicit WriterEngine(Options options);
  // shutdown().
  ~WriterEngine();
  WriterEngine(const WriterEngine&) = delete;
  WriterEngine& operator=(const WriterEngine&) = delete;

  // Runs `task` on the loop, after every task posted before it.
  void post(Task task) EXCLUDES(mutex_);
  // Runs `task` on the loop once `delay` has passed.
  void post_after(std::chrono::milliseconds delay, Task task);
  // Runs `job` on the report pool (it may block on the service).
  void report(Task job);

  // Stops every record still active (their files are deleted without a report), lets running
  // reports finish and joins the loop and the pool; the owner calls it before anything the
  // reports use goes. Idempotent; the owner's alone.
  void shutdown();

  // How long to wait before the report that follows `failed` failed reports, the last of them
  // with `failure`.
  std::chrono::milliseconds retry_delay(int failed, const std::exception_ptr& failure) const;

  // --- loop thread only ---------------------------------------------------------------------
  int inotify_fd() const { return inotify_.get(); }
  // The record that watches `wd`; registered after a successful inotify_add_watch.
  void watch(int wd, std::shared_ptr<PXEConfigWriter> record);
  void unwatch(int wd);
  // The record that wrote `path` last; only that one may delete it.
  void own(const std::string& path, PXEConfigWriter* record);
  bool owns(const std::string& path, const PXEConfigWriter* record) const;
  void disown(const std::string& path, const PXEConfigWriter* record);
  // Records between their first write and their end; the destructor stops them.
  void activate(std::shared_ptr<PXEConfigWriter> record);
  void deactivate(const PXEConfigWriter* record);
  // Set once the destructor has begun: no record may start writing any more.
  bool stopping() const { return stopping_; }
  // Whether reads are judged by their reader (`boot_readers` set and fanotify usable).
  bool judges_readers() const { return readers_ != nullptr; }
  // Hands the closes of `file` (in `dir`) after a read to the record's on_read_closed, with the
  // reader; false when `dir` cannot be watched (logged once), and the record counts every read.
  bool watch_reads(const std::string& dir, FileId file, std::shared_ptr<PXEConfigWriter> record,
                   size_t index);
  void unwatch_reads(FileId file);

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    Task task;
    bool operator>(const Timer& other) const {
      return due != other.due ? due > other.due : seq > other.seq;
    }
  };

  void run();
  // Reads inotify until EAGAIN and hands each event to its record.
  void drain_inotify();
  // Reads fanotify until EAGAIN: learns each reader of a watched file while its read is held, and
  // hands each close to the file's record.
  void drain_readers();
  // Runs at most `limit` posted tasks; true when more are waiting.
  bool run_posted(size_t limit) EXCLUDES(mutex_);
  void run_due_timers();
  void arm_timer();
  void stop_all();

  mirt::utils::UniqueFd inotify_;
  mirt::utils::UniqueFd wake_fd_;   // eventfd: posted work
  mirt::utils::UniqueFd timer_fd_;  // timerfd: the earliest timer

  mirt::Mutex mutex_;
  std::vector<Task> posted_ GUARDED_BY(mutex_);
  bool quit_ GUARDED_BY(mutex_) = false;

  // The loop thread's alone.
  std::unordered_map<int, std::shared_ptr<PXEConfigWriter>> watches_;
  std::unordered_map<std::string, const PXEConfigWriter*> owners_;
  std::unordered_map<const PXEConfigWriter*, std::shared_ptr<PXEConfigWriter>> active_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  uint64_t timer_seq_ = 0;
  bool stopping_ = false;
  struct ReadWatch {
    std::shared_ptr<PXEConfigWriter> record;
    size_t index;  // of the file in the record
    // Processes that read the file and have not closed it yet, with their program.
    std::vector<std::pair<pid_t, std::string>> readers;
  };
  std::unordered_map<FileId, ReadWatch, FileIdHash> read_watches_;
  std::unordered_map<std::string, FileId> marked_dirs_;  // as each was when marked
  std::unordered_set<std::string> unmarkable_dirs_;

  const Options options_;
  // Null unless reads are judged by their reader; the loop's once it runs (gone with it).
  std::unique_ptr<ReaderEvents> readers_;
  mirt::WorkPool reports_;
  bool shut_down_ = false;  // the owner's
  mirt::Thread loop_;       // last: started once everything it uses exists
};

}  // namespace mirt::daemon
