#pragma once
// One client's boot configuration while it is set: start() renders it once, the writer engine's
// loop writes it to each of the client's boot configuration files and watches them until the
// boot loader has read one; then the completion callback reports the read (on the engine's
// report pool) and the loop deletes the files. A read is bytes read (IN_ACCESS) and then a close
// (IN_CLOSE_NOWRITE); an open closed without a read counts for nothing. Where the engine judges
// reads by their reader (`boot-readers`), only a read by one of those programs counts, and
// another program's read is logged and changes nothing.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sync/mutex.h"
#include "daemon/boot_readers.h"
#include "daemon/writer_list.h"

namespace mirt::daemon {

class WriterEngine;

// Thread contract. Every public member may be called from any thread at any time: the identity
// (host and product id, files, name, creation time) is fixed at construction, stop() posts to
// the engine's loop and returns at once, the events and the error have their own lock. The
// state of writing and watching is the loop's alone. The completion callback runs on a report
// thread of the engine, never on the loop and never twice.
//
// Ownership: a writer is always held by a std::shared_ptr (start() needs one); the engine keeps
// it alive from start() until it has ended, so dropping every other reference does not stop it.
// The engine must outlive every use of its writers.
//
// Files are never half written for a reader: each is written to a private temporary file in the
// same directory, given its group and mode, watched, then renamed over the final name. A file
// is deleted only by the writer that wrote it last: a writer whose report ends after another
// writer of the host has replaced the file leaves that file alone.
class PXEConfigWriter final : public BootConfigWriter,
                              public std::enable_shared_from_this<PXEConfigWriter> {
 public:
  // Renders the boot configuration; called once, by start().
  using Render = std::function<std::string()>;
  // Reports a read; runs on a report thread before the files are deleted. A failure becomes
  // the writer's error, the files stay and the report is made again later (the engine's
  // retry delays) until it succeeds or the writer is stopped.
  using CompletionCallback = std::function<void(PXEConfigWriter&)>;

  // Throws std::runtime_error("PXEConfigWriter needs a product in context") when `product_id`
  // is empty.
  PXEConfigWriter(WriterEngine& engine, std::string host_id, std::string product_id,
                  std::vector<std::string> pxefiles, Render render,
                  CompletionCallback callback = {});
  ~PXEConfigWriter() override = default;
  PXEConfigWriter(const PXEConfigWriter&) = delete;
  PXEConfigWriter& operator=(const PXEConfigWriter&) = delete;

  // Renders on the calling thread and hands the files to the engine (once). A failure is not
  // thrown: it becomes error(), with both events set and no file left.
  void start();
  // Returns at once; the loop then deletes the files without reporting. A report already
  // running finishes first.
  void stop() override;
  // Waits until the writer has ended.
  void join() { stopped_event_.wait_for(std::chrono::hours(24 * 365)); }

  // ready_event: set when every file is written and watched, or when the writer ends.
  bool wait_ready(std::chrono::milliseconds timeout) const;
  bool is_ready() const;
  // stopped_event: set when the writer has ended (after ready_event).
  bool wait_stopped(std::chrono::milliseconds timeout) override;
  bool is_stopped() const;
  // True while a report runs.
  bool is_reporting() const override { return reporting_.load(); }
  // The failure that ended the writer; null when none.
  std::exception_ptr error() const;
  // The error's message, "" when none.
  std::string error_text() const override;

  std::string name() const override { return name_; }
  std::string host_id() const override { return host_id_; }
  std::string product_id() const override { return product_id_; }
  std::vector<std::string> files() const override { return pxefiles_; }
  const std::vector<std::string>& pxefiles() const { return pxefiles_; }
  std::chrono::system_clock::time_point created() const override { return start_time_; }
  std::chrono::system_clock::time_point start_time() const { return start_time_; }

  // "wd=N mask=IN_OPEN|... path='...'", as the trace line shows an inotify event.
  static std::string describe_event(int wd, uint32_t mask, const std::string& path);

 private:
  friend class WriterEngine;

  class Event {
   public:
    void set();
    bool is_set() const;
    bool wait_for(std::chrono::milliseconds timeout) const;

   private:
    mutable mirt::Mutex mutex_;
    mutable mirt::CondVar cv_;
    bool set_ GUARDED_BY(mutex_) = false;
  };

  enum class State { kCreated, kWatching, kReporting, kRetrying, kEnded };

  // --- on the engine's loop -------------------------------------------------------------------
  // Writes and watches every file; on failure none of them is left.
  void write_files(const std::string& text);
  struct Watched {
    int wd;
    std::optional<FileId> judged;  // set when the engine judges its reads by their reader
  };
  // Writes the file `index` and watches it.
  Watched write_config_file(size_t index, const std::string& text, gid_t admin_gid,
                            const std::string& group_error);
  void on_inotify_event(int wd, uint32_t mask);
  // The close of file `index` by `pid`, after a read by `program` (null: closed unread).
  void on_read_closed(size_t index, pid_t pid, const std::string* program, bool counted);
  void on_stop();
  void on_read(const std::string& path);
  void start_report();
  void on_report_done(std::exception_ptr failure);
  void remove_watches();
  void delete_files();
  void end();

  // Logs the failure and keeps it as the writer's error.
  void fail(std::exception_ptr error);

  WriterEngine& engine_;
  const std::string host_id_;
  const std::string product_id_;
  const std::vector<std::string> pxefiles_;
  Render render_;  // start()'s alone; dropped once used, with the context it holds
  const CompletionCallback callback_;
  const std::string name_;
  const std::chrono::system_clock::time_point start_time_;

  // The loop's alone.
  State state_ = State::kCreated;
  bool stop_requested_ = false;  // a stop that came before the files or while a report ran
  int retries_ = 0;              // reports that failed
  // When the read came; set on the loop before the report is handed to a report thread.
  std::chrono::steady_clock::time_point read_at_;
  std::vector<int> watches_;    // per file; -1 once the kernel dropped the watch
  std::vector<bool> accessed_;  // per file: bytes of it were read
  // Per file (none unless the engine judges reads by their reader): see Watched.
  std::vector<std::optional<FileId>> judged_;

  mirt::Mutex start_mutex_;
  bool started_ GUARDED_BY(start_mutex_) = false;
  std::atomic<bool> reporting_{false};
  Event ready_event_;
  Event stopped_event_;
  mutable mirt::Mutex error_mutex_;
  std::exception_ptr error_ GUARDED_BY(error_mutex_);
  std::string error_text_ GUARDED_BY(error_mutex_);  // its message
};

}  // namespace mirt::daemon
