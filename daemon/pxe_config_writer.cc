/*
 * Serves one client's boot configuration files until one of them has been read. start() renders
 * and writes the files on the caller's thread, then hands the inotify descriptor and its watches
 * to a new thread. That thread sleeps in poll until a file is closed after reading or stop()
 * signals the event descriptor; a read goes to the callback first, and then the files are deleted.
 * Failures on either thread end up in fail(), and the two events tell other threads how far the
 * writer has got.
 */
#include "daemon/pxe_config_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/logging/logger.h"
#include "daemon/mirtpxeconfd.h"
#include "daemon/unix_socket.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.pxeconfigwriter");

// Shared by all writers and atomic, so writers created on different threads still get distinct
// names: "pxecfg-1", "pxecfg-2" and so on.
std::atomic<unsigned> writer_count{0};

std::string join_paths(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Builds trace text in table order: IN_OPEN together with IN_CLOSE_NOWRITE gives
// "IN_CLOSE_NOWRITE|IN_OPEN". Bits without an entry are left out, and "0" is returned when nothing
// matches.
std::string describe_mask(uint32_t mask) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {IN_ACCESS, "IN_ACCESS"},
      {IN_MODIFY, "IN_MODIFY"},
      {IN_ATTRIB, "IN_ATTRIB"},
      {IN_CLOSE_WRITE, "IN_CLOSE_WRITE"},
      {IN_CLOSE_NOWRITE, "IN_CLOSE_NOWRITE"},
      {IN_OPEN, "IN_OPEN"},
      {IN_MOVED_FROM, "IN_MOVED_FROM"},
      {IN_MOVED_TO, "IN_MOVED_TO"},
      {IN_CREATE, "IN_CREATE"},
      {IN_DELETE, "IN_DELETE"},
      {IN_DELETE_SELF, "IN_DELETE_SELF"},
      {IN_MOVE_SELF, "IN_MOVE_SELF"},
      {IN_UNMOUNT, "IN_UNMOUNT"},
      {IN_Q_OVERFLOW, "IN_Q_OVERFLOW"},
      {IN_IGNORED, "IN_IGNORED"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(mask & bit)) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out.empty() ? "0" : out;
}

// write may accept only part of the text, so the loop goes on from `done`. A call interrupted by a
// signal is repeated; other errors are thrown with their errno for the caller to add the path.
void write_all_to(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void PXEConfigWriter::Event::set() {
  {
    // Changing the flag under the lock keeps a waiter from missing the notification between its
    // check and its sleep. Nothing clears the flag again.
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

bool PXEConfigWriter::Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool PXEConfigWriter::Event::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns true at once if the event is already set, and false if the timeout passes first.
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

PXEConfigWriter::PXEConfigWriter(std::string host_id, std::string product_id,
                                 std::vector<std::string> pxefiles, Render render,
                                 CompletionCallback callback)
    : host_id_(std::move(host_id)),
      product_id_(std::move(product_id)),
      pxefiles_(std::move(pxefiles)),
      render_(std::move(render)),
      callback_(std::move(callback)),
      name_("pxecfg-" + std::to_string(++writer_count)),
      start_time_(std::chrono::system_clock::now()) {
  logger.debug("PXEConfigWriter initializing: host_id %r, pxefiles %r", host_id_,
               join_paths(pxefiles_, ", "));
  if (product_id_.empty()) throw std::runtime_error("PXEConfigWriter needs a product in context");
  // Created here and not in start(), so that stop() has a valid descriptor even before the writer
  // is started.
  stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd_) {
    throw std::runtime_error("Failed to create event descriptor: " + errno_text(errno));
  }
}

PXEConfigWriter::~PXEConfigWriter() {
  stop();
  // The join is written out instead of calling join(), because thread_mutex_ is already held and
  // can't be locked twice by one thread.
  std::lock_guard lock(thread_mutex_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself; the join below throws and the process ends.
    logger.critical("PXEConfigWriter %s released on its own thread", name_);
  }
  thread_.join();
}

void PXEConfigWriter::start() {
  std::lock_guard lock(thread_mutex_);
  // A joinable thread means an earlier start succeeded; the stopped event also covers one that
  // failed or whose thread has ended and been joined.
  if (thread_.joinable() || stopped_event_.is_set()) throw std::logic_error("started twice");
  {
    auto context = mirt::logging::log_context({{"instance", "PXEConfigWriter"}});
    try {
      // On the caller's thread: it waits for the files anyway, and is spared the hand-over.
      write_files();
    } catch (...) {
      // The error is stored before the events are set, so whoever wakes up on them finds it.
      // write_files() has already removed its files at this point.
      fail(std::current_exception());
      inotify_.reset();
      ready_event_.set();
      stopped_event_.set();
      return;
    }
    // Set before the thread exists, so the ready event always precedes the stopped event.
    ready_event_.set();
    try {
      thread_ = mirt::Thread(name_, [this] { run(); });
    } catch (...) {
      // The files are already in place but there is no thread to remove them, so it is done here.
      fail(std::current_exception());
      delete_files();
      inotify_.reset();
      stopped_event_.set();
    }
  }
}

void PXEConfigWriter::fail(std::exception_ptr error) {
  try {
    // Rethrown to get at the message and to log while the exception is being handled. The lock is
    // taken only afterwards, for the assignment.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logger.error_exc("%s", e.what());
  } catch (...) {
    logger.error_exc("unknown failure");
  }
  std::lock_guard lock(error_mutex_);
  error_ = std::move(error);
}

void PXEConfigWriter::stop() {
  // The flag goes first, so that the thread finds it set when the write wakes it. The counter is
  // never read back and stays readable, so repeated calls do no harm and a stop made before the
  // thread polls isn't lost.
  stop_requested_.store(true);
  uint64_t one = 1;
  ssize_t n = ::write(stop_fd_.get(), &one, sizeof(one));
  (void)n;  // the counter can only fail to grow when it is full, and then it is readable anyway
}

void PXEConfigWriter::join() {
  // Holds the mutex during the wait, so of several concurrent callers one joins and the others
  // then find nothing left to join.
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

bool PXEConfigWriter::wait_ready(std::chrono::milliseconds timeout) const {
  return ready_event_.wait_for(timeout);
}
bool PXEConfigWriter::is_ready() const { return ready_event_.is_set(); }
bool PXEConfigWriter::wait_stopped(std::chrono::milliseconds timeout) {
  return stopped_event_.wait_for(timeout);
}
bool PXEConfigWriter::is_stopped() const { return stopped_event_.is_set(); }

std::exception_ptr PXEConfigWriter::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

std::string PXEConfigWriter::error_text() const {
  // Works on a copy of the pointer, so error_mutex_ isn't held while the exception is rethrown.
  std::exception_ptr failure = error();
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void PXEConfigWriter::run() {
  {
    auto context = mirt::logging::log_context({{"instance", "PXEConfigWriter"}});
    // An exception that left the thread function would end the process, so each one is turned into
    // the writer's error.
    try {
      wait_and_report();
    } catch (...) {
      fail(std::current_exception());
    }
  }
  // Comes last: once this is seen, the thread no longer touches the files or the callback.
  stopped_event_.set();
}

void PXEConfigWriter::write_files() {
  logger.info("Creating config(s) %r and waiting for access", join_paths(pxefiles_, ", "));
  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) {
    throw std::runtime_error("Failed to create inotify instance: " + errno_text(errno));
  }
  // Rendered before any file is created, so a failing template leaves nothing to clean up. All
  // files get this same text.
  std::string text = render_();

  // A failed group lookup isn't fatal: its message is passed on, and each file is still written
  // but keeps its private mode.
  gid_t admin_gid = static_cast<gid_t>(-1);
  std::string group_error;
  if (!pxefiles_.empty()) {
    try {
      admin_gid = resolve_admin_group();
    } catch (const std::exception& e) {
      group_error = e.what();
    }
  }
  for (const auto& path : pxefiles_) {
    try {
      // Keeps watches_[i] paired with pxefiles_[i]; wait_for_read() and the cleanup rely on equal
      // indexes.
      watches_.push_back(write_config_file(inotify_.get(), path, text, admin_gid, group_error));
    } catch (...) {
      // None of the client's files outlives a failed start.
      for (size_t i = 0; i < watches_.size(); ++i) ::unlink(pxefiles_[i].c_str());
      throw;
    }
  }
}

void PXEConfigWriter::wait_and_report() {
  std::string read_file = wait_for_read(inotify_.get(), watches_);
  for (size_t i = 0; i < watches_.size(); ++i) {
    // The watches go before the files are deleted. A failure here is only logged, as closing the
    // inotify descriptor drops them anyway.
    if (::inotify_rm_watch(inotify_.get(), watches_[i]) != 0) {
      logger.error("Failed to remove inotify watch for '%s': %s", pxefiles_[i], errno_text(errno));
    }
  }
  inotify_.reset();
  if (!read_file.empty()) {
    logger.notice("Config file '%s' was accessed", read_file);
    // Not called when the wait ended through stop(). If the callback throws, control goes to run()
    // and delete_files() is skipped.
    if (callback_) callback_(*this);
  }
  delete_files();
}

int PXEConfigWriter::write_config_file(int inotify_fd, const std::string& path,
                                       const std::string& text, gid_t admin_gid,
                                       const std::string& group_error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Replaced by the rename below, so a reader sees the old text or the new, never a part.
    logger.debug("Removing old config file '%s'", path);
  }
  logger.debug("Creating config file '%s'", path);
  logger.trace("%s", text);

  std::filesystem::path target(path);
  // For "/dir/abc" the template is "/dir/.abc.XXXXXX". It must be in the same directory because
  // rename can't cross file systems. mkostemp fills in the X characters within `temp`, so the
  // string holds the real name from then on.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"));
  mirt::utils::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    throw std::runtime_error("Failed to create config file '" + path + "': " + errno_text(errno));
  }
  int watch = -1;
  // The outer block undoes a partial start: whichever step fails, the watch and the temporary file
  // are removed before the error travels on.
  try {
    try {
      write_all_to(fd.get(), text);
    } catch (const std::system_error& e) {
      throw std::runtime_error("Failed to write config file '" + path +
                               "': " + errno_text(e.code().value()));
    }
    // The group first: without the admin group the file must not become readable to all.
    if (!group_error.empty()) {
      // Only logged, so the file goes into service with the mode 0600 that mkostemp gave it. In
      // the next branch a failed fchown likewise skips fchmod.
      logger.error("Failed to set permissions on '%s': %s", path, group_error);
    } else if (::fchown(fd.get(), static_cast<uid_t>(-1), admin_gid) != 0 ||
               ::fchmod(fd.get(), 0644) != 0) {
      logger.error("Failed to set permissions on '%s': %s", path, errno_text(errno));
    }
    // Closed by hand because a late write error may only show up here, which a destructor couldn't
    // report. Closing before the watch is added also keeps this close out of the events.
    if (::close(fd.release()) != 0) {
      throw std::runtime_error("Failed to write config file '" + path + "': " + errno_text(errno));
    }
    // Watched before it gets its name (the watch follows the file), so no read can slip by.
    logger.debug("Watching config file '%s' for read with inotify", path);
    // All events are requested so that the trace log can show them; only IN_CLOSE_NOWRITE ends the
    // wait.
    watch = ::inotify_add_watch(inotify_fd, temp.c_str(), IN_ALL_EVENTS);
    if (watch < 0) {
      throw std::runtime_error("Failed to watch config file '" + path + "': " + errno_text(errno));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      throw std::runtime_error("Failed to create config file '" + path + "': " + errno_text(errno));
    }
  } catch (...) {
    if (watch >= 0) ::inotify_rm_watch(inotify_fd, watch);
    ::unlink(temp.c_str());
    throw;
  }
  return watch;
}

std::string PXEConfigWriter::wait_for_read(int inotify_fd, const std::vector<int>& watches) {
  // Waits without a timeout on both descriptors, so the thread uses no CPU until there is an event
  // or a stop request.
  pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
  // One read can return several records. The alignment is needed because the bytes are accessed as
  // inotify_event structs.
  alignas(inotify_event) char buffer[8192];
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Failed to wait for inotify events: " + errno_text(errno));
    }
    // Events first: a read that came with a stop request is still a read.
    while (fds[0].revents) {
      // The descriptor is non-blocking, so reading goes on until EAGAIN says that the queue is
      // empty, and only then is the stop flag looked at.
      ssize_t n = ::read(inotify_fd, buffer, sizeof(buffer));
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        throw std::runtime_error("Failed to read inotify events: " + errno_text(errno));
      }
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // Records vary in size: `len` counts the name bytes that follow the fixed part, so both
        // are added to reach the next one.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        std::string path;
        // Finds the file by its watch number. An event that belongs to no file, such as a queue
        // overflow with wd -1, leaves the path empty and can't count as a read.
        for (size_t i = 0; i < watches.size(); ++i) {
          if (watches[i] == event->wd) path = pxefiles_[i];
        }
        if (logger.is_enabled_for(mirt::logging::TRACE)) {
          logger.trace("Inotify event: %s", "wd=" + std::to_string(event->wd) +
                                                " mask=" + describe_mask(event->mask) + " path='" +
                                                path + "'");
        }
        // This event means that a descriptor opened without write access was closed, so the reader
        // is done with the file. Merely opening it isn't enough. The first such event decides, and
        // later ones are ignored.
        if ((event->mask & IN_CLOSE_NOWRITE) && !path.empty()) return path;
      }
    }
    if (stop_requested_.load()) return "";
  }
}

void PXEConfigWriter::delete_files() {
  // Each file is handled on its own: one that is already gone or can't be deleted is logged, and
  // the loop moves on to the rest.
  for (const auto& path : pxefiles_) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      logger.info("Config file '%s' already deleted", path);
      continue;
    }
    logger.info("Deleting config file '%s'", path);
    if (::unlink(path.c_str()) != 0) {
      logger.error("Failed to delete config file '%s': %s", path, errno_text(errno));
    }
  }
}

}  // namespace mirt::daemon
