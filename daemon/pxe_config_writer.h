#pragma once
// One client's boot configuration while it is set: start() renders it once and writes it to each
// of the client's boot configuration files; the writer's thread watches them with inotify until
// the boot loader has read one, reports the read through the completion callback and deletes
// the files.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/utils/thread.h"
#include "common/utils/unique_fd.h"
#include "daemon/writer_list.h"

namespace mirt::daemon {

// Thread contract. The writer owns one thread and one inotify instance, both made by start(),
// which renders and writes the files on the caller's thread before the writer's thread exists.
// Every public member may be called from any thread at any time: the identity (host and product
// id, files, name, creation time) is fixed at construction, stop() is an atomic flag plus a
// write to an event descriptor that wakes the thread at once, the events and the error have
// their own lock. The completion callback runs on the writer's thread.
//
// Ownership: whoever drops the last reference joins the thread (the destructor stops and joins
// it), so the last reference must never be dropped on the writer's own thread: a completion
// callback that takes the writer out of a list must leave a reference with its owner, which
// joins it later (join() returns at once once stopped_event is set).
//
// Files are never half written for a reader: each is written to a private temporary file in the
// same directory, given its group and mode, watched, then renamed over the final name.
class PXEConfigWriter final : public BootConfigWriter {
 public:
  // Renders the boot configuration; called once, by start().
  using Render = std::function<std::string()>;
  // Reports a read; runs on the writer's thread before the files are deleted. A failure becomes
  // the writer's error and the files stay.
  using CompletionCallback = std::function<void(PXEConfigWriter&)>;

  // Throws std::runtime_error("PXEConfigWriter needs a product in context") when `product_id`
  // is empty.
  PXEConfigWriter(std::string host_id, std::string product_id, std::vector<std::string> pxefiles,
                  Render render, CompletionCallback callback = {});
  // Stops and joins the thread.
  ~PXEConfigWriter() override;
  PXEConfigWriter(const PXEConfigWriter&) = delete;
  PXEConfigWriter& operator=(const PXEConfigWriter&) = delete;

  // Writes and watches the files, then starts the thread (once). A failure is not thrown: it
  // becomes error(), with both events set and no file left.
  void start();
  // Sets the stop flag and returns at once; the thread then deletes the files without reporting.
  void stop() override;
  // Waits for the thread to end (it must have been asked to stop, or end by itself).
  void join();

  // ready_event: set when every file is written and watched, or when the thread ends.
  bool wait_ready(std::chrono::milliseconds timeout) const;
  bool is_ready() const;
  // stopped_event: set when the thread ends (after ready_event).
  bool wait_stopped(std::chrono::milliseconds timeout) override;
  bool is_stopped() const;
  // The failure that ended the thread; null when none.
  std::exception_ptr error() const;
  // The error's message, "" when none.
  std::string error_text() const;

  std::string name() const override { return name_; }
  std::string host_id() const override { return host_id_; }
  const std::string& product_id() const { return product_id_; }
  std::vector<std::string> files() const override { return pxefiles_; }
  const std::vector<std::string>& pxefiles() const { return pxefiles_; }
  std::chrono::system_clock::time_point created() const override { return start_time_; }
  std::chrono::system_clock::time_point start_time() const { return start_time_; }

 private:
  class Event {
   public:
    void set();
    bool is_set() const;
    bool wait_for(std::chrono::milliseconds timeout) const;

   private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;  // guarded by mutex_
  };

  void run();
  // Renders, writes and watches every file; on failure none of them is left.
  void write_files();
  // On the thread: waits for a read or the stop flag, reports a read, deletes the files.
  void wait_and_report();
  // Logs the failure and keeps it as the writer's error.
  void fail(std::exception_ptr error);
  // Writes one file and returns its inotify watch.
  int write_config_file(int inotify_fd, const std::string& path, const std::string& text,
                        gid_t admin_gid, const std::string& group_error);
  // The path that was read, "" when the stop flag ended the wait.
  std::string wait_for_read(int inotify_fd, const std::vector<int>& watches);
  void delete_files();

  const std::string host_id_;
  const std::string product_id_;
  const std::vector<std::string> pxefiles_;
  const Render render_;
  const CompletionCallback callback_;
  const std::string name_;
  const std::chrono::system_clock::time_point start_time_;

  // Set up by start() before the thread exists, then the thread's alone.
  mirt::utils::UniqueFd inotify_;
  std::vector<int> watches_;

  std::atomic<bool> stop_requested_{false};
  mirt::utils::UniqueFd stop_fd_;  // eventfd; written by stop(), polled by the thread

  Event ready_event_;
  Event stopped_event_;
  mutable std::mutex error_mutex_;
  std::exception_ptr error_;  // guarded by error_mutex_

  std::mutex thread_mutex_;
  mirt::Thread thread_;  // guarded by thread_mutex_ (start and join may race)
};

}  // namespace mirt::daemon
