/*
 * Runs the boot configuration writers on one poll loop over inotify, an eventfd for posted work, a
 * timerfd and, when readers are judged, fanotify. Other threads reach the loop through post(),
 * which queues a task under the mutex and wakes the loop; post_after() goes the same way and then
 * puts its task on a timer heap. Kernel events are matched to a record by watch descriptor or file
 * identity and handed to its callback. The maps have no lock because they belong to the loop
 * thread, so work on them from elsewhere must be posted. Shutdown ends the records first, then the
 * report pool, then the loop.
 */
#include "daemon/writer_engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <stdexcept>
#include <system_error>

#include "common/exceptions/errors.h"
#include "common/logging/logger.h"
#include "common/utils/errno_text.h"
#include "daemon/pxe_config_writer.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.pxeconfigwriter");

using mirt::utils::errno_text;
using mirt::utils::UniqueFd;

UniqueFd checked(int fd, const char* what) {
  if (fd < 0)
    throw std::runtime_error(std::string("Failed to create ") + what + ": " + errno_text(errno));
  return UniqueFd(fd);
}

// Posted tasks run in slices, so that a burst of writes does not keep reads waiting.
constexpr size_t kTasksPerSlice = 256;

}  // namespace

WriterEngine::WriterEngine(Options options)
    : inotify_(checked(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC), "inotify instance")),
      wake_fd_(checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "event descriptor")),
      timer_fd_(checked(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC),
                        "timer descriptor")),
      options_(std::move(options)),
      reports_("pxe-report", options_.report_threads) {
  if (!options_.boot_readers.empty()) {
    try {
      readers_ = std::make_unique<ReaderEvents>();
    } catch (const std::system_error& e) {
      logger.warning(
          "boot-readers is set, but which program reads a boot configuration file cannot be "
          "learned here (fanotify: %s): every read counts",
          errno_text(e.code().value()));
    }
  }
  loop_ = mirt::Thread("pxe-writers", [this] { run(); });
}

WriterEngine::~WriterEngine() { shutdown(); }

// Must not be called on the loop thread: it waits for a task that the loop itself has to run, so
// it would block for good.
void WriterEngine::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Once every record is stopped no read can start another report; the reports already running
  // then finish and post their results, which the loop handles before it quits.
  std::promise<void> stopped;
  post([this, &stopped] {
    stop_all();
    stopped.set_value();
  });
  stopped.get_future().wait();
  reports_.shutdown();
  {
    mirt::MutexLock lock(mutex_);
    // Set after the pool has ended, so the results its jobs posted are already queued, and run()
    // leaves only with an empty queue.
    quit_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
  loop_.join();
}

void WriterEngine::post(Task task) {
  bool wake;
  {
    mirt::MutexLock lock(mutex_);
    wake = posted_.empty();
    posted_.push_back(std::move(task));
  }
  if (wake) {
    uint64_t one = 1;
    // Fails only when the counter is full, and then the loop is woken anyway.
    (void)!::write(wake_fd_.get(), &one, sizeof one);
  }
}

void WriterEngine::post_after(std::chrono::milliseconds delay, Task task) {
  // Fixed in the caller's thread, so time spent in the queue counts towards the delay. The heap
  // and timer_seq_ are touched inside the posted task, which keeps them on the loop thread without
  // a lock.
  auto due = std::chrono::steady_clock::now() + delay;
  post([this, due, task = std::move(task)]() mutable {
    timers_.push(Timer{due, ++timer_seq_, std::move(task)});
    arm_timer();
  });
}

void WriterEngine::report(Task job) {
  if (!reports_.post(std::move(job))) {
    // Only after stop_all, when no record reports any more.
    logger.error("Report dropped: the boot configuration writers are stopping");
  }
}

std::chrono::milliseconds WriterEngine::retry_delay(int failed,
                                                    const std::exception_ptr& failure) const {
  std::chrono::milliseconds wait = options_.first_retry;
  // The bound on `wait` also keeps a large `failed` from overflowing it. With the default options,
  // `failed` = 0 gives 5 s, 3 gives 40 s, and 6 reaches 320 s, which the next line cuts to 300 s.
  for (int i = 0; i < failed && wait < options_.max_retry; ++i) wait *= 2;
  wait = std::min(wait, options_.max_retry);
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const mirt::MirtServiceUnavailableError& unavailable) {
    if (unavailable.until()) {
      double now =
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      auto away =
          std::chrono::milliseconds(static_cast<long long>((*unavailable.until() - now) * 1000));
      // The service's own time may exceed max_retry: 400 s away gives 400 s, not 300 s. Once
      // until() has passed, `away` is negative and the doubled wait stands.
      wait = std::max(wait, away);
    }
  } catch (...) {
  }
  return wait;
}

void WriterEngine::watch(int wd, std::shared_ptr<PXEConfigWriter> record) {
  watches_[wd] = std::move(record);
}

void WriterEngine::unwatch(int wd) { watches_.erase(wd); }

// The latest writer replaces the earlier one. If A and then B write the same path, owns() is false
// for A and A's disown() leaves B's entry alone. The pointer is compared here, not followed.
void WriterEngine::own(const std::string& path, PXEConfigWriter* record) { owners_[path] = record; }

bool WriterEngine::owns(const std::string& path, const PXEConfigWriter* record) const {
  auto it = owners_.find(path);
  return it != owners_.end() && it->second == record;
}

void WriterEngine::disown(const std::string& path, const PXEConfigWriter* record) {
  auto it = owners_.find(path);
  if (it != owners_.end() && it->second == record) owners_.erase(it);
}

// Requires judges_readers() to be true, since readers_ is used unchecked. A directory that could
// not be marked stays in unmarkable_dirs_, so it is neither tried nor logged again.
bool WriterEngine::watch_reads(const std::string& dir, FileId file,
                               std::shared_ptr<PXEConfigWriter> record, size_t index) {
  if (unmarkable_dirs_.count(dir)) return false;
  // Marked again when it was made anew: the mark stays with the old directory.
  struct stat st {};
  auto marked = marked_dirs_.find(dir);
  if (::stat(dir.c_str(), &st) != 0 || marked == marked_dirs_.end() ||
      marked->second != FileId{st.st_dev, st.st_ino}) {
    try {
      readers_->watch_directory(dir);
      marked_dirs_[dir] = FileId{st.st_dev, st.st_ino};
    } catch (const std::system_error& e) {
      logger.warning(
          "boot-readers is set, but reads in '%s' cannot be told apart by their reader "
          "(fanotify: %s): every read there counts",
          dir, errno_text(e.code().value()));
      unmarkable_dirs_.insert(dir);
      return false;
    }
  }
  read_watches_[file] = ReadWatch{std::move(record), index, {}};
  return true;
}

void WriterEngine::unwatch_reads(FileId file) { read_watches_.erase(file); }

void WriterEngine::activate(std::shared_ptr<PXEConfigWriter> record) {
  const PXEConfigWriter* key = record.get();
  active_.emplace(key, std::move(record));
}

void WriterEngine::deactivate(const PXEConfigWriter* record) { active_.erase(record); }

void WriterEngine::run() {
  auto context = mirt::logging::log_context({{"instance", "PXEConfigWriter"}});
  pollfd fds[4] = {{inotify_.get(), POLLIN, 0},
                   {wake_fd_.get(), POLLIN, 0},
                   {timer_fd_.get(), POLLIN, 0},
                   {readers_ ? readers_->fd() : -1, POLLIN, 0}};
  const nfds_t watched = readers_ ? 4 : 3;
  // Carried into the next poll because leftover tasks cause no new wake: the eventfd was already
  // read, and post() writes to it only when the queue was empty. Waiting with -1 would strand
  // them. 600 queued tasks go as 256, 256 and 88, with events looked at in between.
  bool more = false;
  while (true) {
    // With posted work left over, only look whether events came meanwhile.
    int rc = ::poll(fds, watched, more ? 0 : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      logger.critical("Boot configuration writers: poll failed: %s", errno_text(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Events first, readers held in their read before all: a read that came with a stop request
    // is still a read.
    if (watched > 3 && fds[3].revents) drain_readers();
    if (fds[0].revents) drain_inotify();
    // The counter is cleared before the queue is taken. The other way round, a task posted in
    // between would lose its wake; this way the worst is one needless pass.
    if (fds[1].revents) {
      uint64_t count;
      (void)!::read(wake_fd_.get(), &count, sizeof count);
    }
    if (fds[2].revents) {
      uint64_t expirations;
      (void)!::read(timer_fd_.get(), &expirations, sizeof expirations);
      run_due_timers();
    }
    more = run_posted(kTasksPerSlice);
    if (!more) {
      mirt::MutexLock lock(mutex_);
      if (quit_ && posted_.empty()) break;
    }
  }
  // What is left holds records; they go with the loop.
  watches_.clear();
  read_watches_.clear();
  active_.clear();
  timers_ = {};
  // No one answers any more: the kernel lets reads held from now on go at once.
  readers_.reset();
}

void WriterEngine::drain_readers() {
  readers_->drain([this](const ReaderEvents::Event& event) {
    auto it = read_watches_.find(event.file);
    if (it == read_watches_.end()) return;
    auto& readers = it->second.readers;
    auto reader = std::find_if(readers.begin(), readers.end(),
                               [&](const auto& entry) { return entry.first == event.pid; });
    if (event.kind == ReaderEvents::Event::kRead) {
      // Looked up while the reader waits in its read, so it is still there and still itself.
      if (reader == readers.end()) readers.emplace_back(event.pid, program_of(event.pid));
      return;
    }
    // The record may drop the watch (and with it this entry) while it handles the close.
    std::shared_ptr<PXEConfigWriter> record = it->second.record;
    const size_t index = it->second.index;
    if (reader == readers.end()) {
      record->on_read_closed(index, event.pid, nullptr, false);
      return;
    }
    // Taken out before the callback, after which the iterators and the `readers` reference may
    // point into a freed entry.
    const std::string program = std::move(reader->second);
    readers.erase(reader);
    record->on_read_closed(index, event.pid, &program,
                           is_boot_reader(options_.boot_readers, program));
  });
}

void WriterEngine::drain_inotify() {
  alignas(inotify_event) char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) logger.error("Failed to read inotify events: %s", errno_text(errno));
      return;
    }
    if (n == 0) return;
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      // Records vary in length: a name of `len` bytes, padding included, follows the fixed 16-byte
      // header, so `len` = 16 moves on by 32. The offset moves before any `continue`, so a skipped
      // event cannot stall the loop.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Tested before the lookup because an overflow event belongs to no watch; its descriptor is
      // -1.
      if (event->mask & IN_Q_OVERFLOW) {
        logger.error(
            "Inotify event queue overflowed: reads of boot configuration files may have been "
            "missed");
        continue;
      }
      auto it = watches_.find(event->wd);
      if (it == watches_.end()) {
        if (logger.is_enabled_for(mirt::logging::TRACE)) {
          logger.trace("Inotify event: %s",
                       PXEConfigWriter::describe_event(event->wd, event->mask, ""));
        }
        continue;
      }
      // The record may drop its watches (and with them this entry) while it handles the event.
      std::shared_ptr<PXEConfigWriter> record = it->second;
      record->on_inotify_event(event->wd, event->mask);
    }
  }
}

bool WriterEngine::run_posted(size_t limit) {
  std::vector<Task> batch;
  bool more;
  {
    mirt::MutexLock lock(mutex_);
    if (posted_.size() <= limit) {
      batch.swap(posted_);
    } else {
      batch.assign(std::make_move_iterator(posted_.begin()),
                   std::make_move_iterator(posted_.begin() + static_cast<long>(limit)));
      posted_.erase(posted_.begin(), posted_.begin() + static_cast<long>(limit));
    }
    more = !posted_.empty();
  }
  // Run without the lock, so a task may call post() itself; what it adds waits for a later slice.
  for (auto& task : batch) {
    try {
      task();
    } catch (const std::exception& e) {
      logger.error_exc("Boot configuration writers: %s", e.what());
    }
    task = nullptr;  // what it captured goes now, not with the whole batch
  }
  return more;
}

void WriterEngine::run_due_timers() {
  auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.top().due <= now) {
    // top() is const, hence the cast. The ordering uses `due` and `seq` alone, so emptying the
    // task leaves the heap valid for pop().
    Task task = std::move(const_cast<Timer&>(timers_.top()).task);
    timers_.pop();
    try {
      task();
    } catch (const std::exception& e) {
      logger.error_exc("Boot configuration writers: %s", e.what());
    }
  }
  arm_timer();
}

void WriterEngine::arm_timer() {
  itimerspec due{};
  if (!timers_.empty()) {
    auto wait = timers_.top().due - std::chrono::steady_clock::now();
    // An all-zero it_value disarms a timerfd, which is what an empty heap needs. An overdue timer
    // must still fire, so its negative wait is raised to 1 ns. A wait of 2.5 s splits into 2 s and
    // 500000000 ns.
    auto ns =
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
    due.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    due.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  if (::timerfd_settime(timer_fd_.get(), 0, &due, nullptr) != 0) {
    logger.error("Failed to set the writers' timer: %s", errno_text(errno));
  }
}

void WriterEngine::stop_all() {
  stopping_ = true;
  // A copy, because on_stop() may lead to deactivate(), which would erase from active_ during the
  // walk.
  std::vector<std::shared_ptr<PXEConfigWriter>> records;
  records.reserve(active_.size());
  for (const auto& [key, record] : active_) records.push_back(record);
  for (const auto& record : records) record->on_stop();
}

}  // namespace mirt::daemon
