#include "daemon/pxe_config_writer.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/base/write_all.h"
#include "common/logging/logger.h"
#include "daemon/admin_group.h"
#include "daemon/metrics.h"
#include "daemon/unix_socket.h"
#include "daemon/writer_engine.h"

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

// What the writer acts on or shows: the read (its close), and the drop of a watch, which
// the kernel sends unasked (IN_IGNORED).
constexpr uint32_t kWatchMask = IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE;

}  // namespace

void PXEConfigWriter::Event::set() {
  {
    mirt::MutexLock lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

bool PXEConfigWriter::Event::is_set() const {
  mirt::MutexLock lock(mutex_);
  return set_;
}

bool PXEConfigWriter::Event::wait_for(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  mirt::MutexLock lock(mutex_);
  while (!set_) {
    if (!cv_.wait_until(lock, deadline)) return set_;
  }
  return true;
}

PXEConfigWriter::PXEConfigWriter(WriterEngine& engine, std::string host_id, std::string product_id,
                                 std::vector<std::string> pxefiles, Render render,
                                 CompletionCallback callback)
    : engine_(engine),
      host_id_(std::move(host_id)),
      product_id_(std::move(product_id)),
      pxefiles_(std::move(pxefiles)),
      render_(std::move(render)),
      callback_(std::move(callback)),
      name_("pxecfg-" + std::to_string(++writer_count)),
      start_time_(std::chrono::system_clock::now()) {
  logger.debug("PXEConfigWriter initializing: host_id %r, pxefiles %r", host_id_,
               join_paths(pxefiles_, ", "));
  if (product_id_.empty()) throw std::runtime_error("PXEConfigWriter needs a product in context");
}

std::string PXEConfigWriter::describe_event(int wd, uint32_t mask, const std::string& path) {
  return "wd=" + std::to_string(wd) + " mask=" + describe_mask(mask) + " path='" + path + "'";
}

void PXEConfigWriter::start() {
  {
    mirt::MutexLock lock(start_mutex_);
    if (stopped_event_.is_set()) return;  // stopped before it started
    if (started_) throw std::logic_error("started twice");
    started_ = true;
  }
  std::shared_ptr<PXEConfigWriter> self = shared_from_this();
  std::string text;
  {
    auto context = mirt::logging::log_context({{"instance", "PXEConfigWriter"}});
    logger.info("Creating config(s) %r and waiting for access", join_paths(pxefiles_, ", "));
    try {
      // On the caller's thread: it waits for the files anyway, and rendering is the costly part.
      text = render_();
      render_ = nullptr;
    } catch (...) {
      render_ = nullptr;
      fail(std::current_exception());
      ready_event_.set();
      stopped_event_.set();
      return;
    }
  }
  engine_.post([self, text = std::move(text)] {
    if (self->engine_.stopping()) {
      self->fail(std::make_exception_ptr(
          std::runtime_error("The boot configuration writers are stopping")));
      self->end();
      return;
    }
    try {
      self->write_files(text);
    } catch (...) {
      self->fail(std::current_exception());
      self->end();
      return;
    }
    self->engine_.activate(self);
    self->state_ = State::kWatching;
    self->ready_event_.set();
    // A stop that came before the files existed.
    if (self->stop_requested_) self->on_stop();
  });
}

void PXEConfigWriter::fail(std::exception_ptr error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
    logger.error_exc("%s", text);
  } catch (...) {
    text = "unknown failure";
    logger.error_exc("%s", text);
  }
  mirt::MutexLock lock(error_mutex_);
  error_ = std::move(error);
  error_text_ = std::move(text);
}

void PXEConfigWriter::stop() {
  {
    mirt::MutexLock lock(start_mutex_);
    if (!started_) {
      // Never started: nothing was written, nothing to delete.
      ready_event_.set();
      stopped_event_.set();
      return;
    }
  }
  if (stopped_event_.is_set()) return;
  engine_.post([self = shared_from_this()] { self->on_stop(); });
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
  mirt::MutexLock lock(error_mutex_);
  return error_;
}

std::string PXEConfigWriter::error_text() const {
  // The text kept with the error: rethrowing it here while the loop replaces it would race.
  mirt::MutexLock lock(error_mutex_);
  return error_text_;
}

void PXEConfigWriter::write_files(const std::string& text) {
  gid_t admin_gid = static_cast<gid_t>(-1);
  std::string group_error;
  if (!pxefiles_.empty()) {
    try {
      admin_gid = resolve_admin_group();
    } catch (const std::exception& e) {
      group_error = e.what();
    }
  }
  for (size_t index = 0; index < pxefiles_.size(); ++index) {
    try {
      Watched watched = write_config_file(index, text, admin_gid, group_error);
      watches_.push_back(watched.wd);
      if (engine_.judges_readers()) judged_.push_back(watched.judged);
      accessed_.push_back(false);
    } catch (...) {
      // None of the client's files outlives a failed start.
      for (size_t i = 0; i < watches_.size(); ++i) {
        ::inotify_rm_watch(engine_.inotify_fd(), watches_[i]);
        engine_.unwatch(watches_[i]);
        if (i < judged_.size() && judged_[i]) engine_.unwatch_reads(*judged_[i]);
        ::unlink(pxefiles_[i].c_str());
        engine_.disown(pxefiles_[i], this);
      }
      watches_.clear();
      judged_.clear();
      accessed_.clear();
      throw;
    }
  }
}

PXEConfigWriter::Watched PXEConfigWriter::write_config_file(size_t index, const std::string& text,
                                                            gid_t admin_gid,
                                                            const std::string& group_error) {
  const std::string& path = pxefiles_[index];
  // Replaced by the rename below, so a reader sees the old text or the new, never a part; the
  // look at the old one is for the line alone (a lookup in a directory of thousands of files).
  struct stat st {};
  if (logger.is_enabled_for(mirt::logging::DEBUG) && ::lstat(path.c_str(), &st) == 0) {
    logger.debug("Removing old config file '%s'", path);
  }
  logger.debug("Creating config file '%s'", path);
  logger.trace("%s", text);

  std::filesystem::path target(path);
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"));
  mirt::utils::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    throw std::runtime_error("Failed to create config file '" + path + "': " + errno_text(errno));
  }
  Watched watched{-1, std::nullopt};
  int& watch = watched.wd;
  try {
    if (!mirt::base::write_all(fd.get(), text)) {
      throw std::runtime_error("Failed to write config file '" + path + "': " + errno_text(errno));
    }
    if (engine_.judges_readers() && ::fstat(fd.get(), &st) == 0 &&
        engine_.watch_reads(target.parent_path(), FileId{st.st_dev, st.st_ino}, shared_from_this(),
                            index)) {
      watched.judged = FileId{st.st_dev, st.st_ino};
    }
    // The group first: without the admin group the file must not become readable to all.
    if (!group_error.empty()) {
      logger.error("Failed to set permissions on '%s': %s", path, group_error);
    } else if (::fchown(fd.get(), static_cast<uid_t>(-1), admin_gid) != 0 ||
               ::fchmod(fd.get(), 0644) != 0) {
      logger.error("Failed to set permissions on '%s': %s", path, errno_text(errno));
    }
    if (::close(fd.release()) != 0) {
      throw std::runtime_error("Failed to write config file '" + path + "': " + errno_text(errno));
    }
    // Watched before it gets its name (the watch follows the file), so no read can slip by.
    logger.debug("Watching config file '%s' for read with inotify", path);
    watch = ::inotify_add_watch(engine_.inotify_fd(), temp.c_str(), kWatchMask);
    if (watch < 0) {
      throw std::runtime_error("Failed to watch config file '" + path + "': " + errno_text(errno));
    }
    engine_.watch(watch, shared_from_this());
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      throw std::runtime_error("Failed to create config file '" + path + "': " + errno_text(errno));
    }
    engine_.own(path, this);
  } catch (...) {
    if (watch >= 0) {
      ::inotify_rm_watch(engine_.inotify_fd(), watch);
      engine_.unwatch(watch);
    }
    if (watched.judged) engine_.unwatch_reads(*watched.judged);
    ::unlink(temp.c_str());
    throw;
  }
  return watched;
}

void PXEConfigWriter::on_inotify_event(int wd, uint32_t mask) {
  std::string path;
  size_t index = 0;
  for (; index < watches_.size(); ++index) {
    if (watches_[index] == wd) {
      path = pxefiles_[index];
      break;
    }
  }
  if (logger.is_enabled_for(mirt::logging::TRACE)) {
    logger.trace("Inotify event: %s", describe_event(wd, mask, path));
  }
  if (path.empty()) return;
  if (mask & IN_IGNORED) {
    // The file went (deleted by someone else): the kernel dropped the watch.
    engine_.unwatch(wd);
    watches_[index] = -1;
    return;
  }
  // Its reads come with their reader, from the engine.
  if (!judged_.empty() && judged_[index]) return;
  if (mask & IN_ACCESS) accessed_[index] = true;
  if ((mask & IN_CLOSE_NOWRITE) && state_ == State::kWatching) {
    // An open closed without a read is a size probe (a TFTP tsize request given up after the
    // server's answer, an HTTP HEAD or 304, a stat through open): the boot loader's read comes
    // after it.
    if (accessed_[index]) {
      on_read(path);
    } else {
      logger.debug("Config file '%s' was opened and closed without a read", path);
    }
  }
}

void PXEConfigWriter::on_read_closed(size_t index, pid_t pid, const std::string* program,
                                     bool counted) {
  if (state_ != State::kWatching || index >= judged_.size()) return;
  const std::string& path = pxefiles_[index];
  if (!program) {
    logger.debug("Config file '%s' was opened and closed without a read", path);
  } else if (program->empty()) {
    // Outside this process's pid namespace (pid 0), or its /proc entry could not be read.
    logger.notice("Config file '%s' read by an unknown program (pid %d), not counted", path,
                  static_cast<long long>(pid));
  } else if (!counted) {
    logger.notice("Config file '%s' read by '%s' (pid %d), not counted", path,
                  std::string(program_name(*program)), static_cast<long long>(pid));
  } else {
    logger.debug("Config file '%s' read by '%s' (pid %d)", path,
                 std::string(program_name(*program)), static_cast<long long>(pid));
    on_read(path);
  }
}

void PXEConfigWriter::remove_watches() {
  for (size_t i = 0; i < watches_.size(); ++i) {
    if (watches_[i] < 0) {
      logger.error("Failed to remove inotify watch for '%s': %s", pxefiles_[i], errno_text(EINVAL));
      continue;
    }
    if (::inotify_rm_watch(engine_.inotify_fd(), watches_[i]) != 0) {
      logger.error("Failed to remove inotify watch for '%s': %s", pxefiles_[i], errno_text(errno));
    }
    engine_.unwatch(watches_[i]);
  }
  for (const auto& judged : judged_) {
    if (judged) engine_.unwatch_reads(*judged);
  }
  watches_.clear();
  judged_.clear();
  accessed_.clear();
}

void PXEConfigWriter::on_read(const std::string& path) {
  read_at_ = std::chrono::steady_clock::now();
  remove_watches();
  logger.notice("Config file '%s' was accessed", path);
  if (!callback_) {
    on_report_done(nullptr);
    return;
  }
  start_report();
}

void PXEConfigWriter::start_report() {
  state_ = State::kReporting;
  reporting_.store(true);
  engine_.report([self = shared_from_this()] {
    std::exception_ptr failure;
    try {
      self->callback_(*self);
      Metrics::instance().read_reported(std::chrono::steady_clock::now() - self->read_at_);
    } catch (...) {
      failure = std::current_exception();
    }
    self->engine_.post([self, failure] { self->on_report_done(failure); });
  });
}

void PXEConfigWriter::on_report_done(std::exception_ptr failure) {
  reporting_.store(false);
  if (!failure) {
    {
      mirt::MutexLock lock(error_mutex_);
      error_ = nullptr;
      error_text_.clear();
    }
    delete_files();
    end();
    return;
  }
  // The files stay: the boot was not reported.
  Metrics::instance().report_failed();
  fail(failure);
  if (stop_requested_) {
    // Withdrawn (an update, a remove, the daemon's stop) while the report ran.
    delete_files();
    end();
    return;
  }
  // The read is not lost: the report is made again until the service takes it, however often
  // the client reads its file meanwhile (no watch is left to see that).
  std::chrono::milliseconds wait = engine_.retry_delay(retries_++, failure);
  logger.notice("Reporting the read of PXE boot configuration of host '%s' again in %d seconds",
                host_id_, static_cast<long long>((wait.count() + 999) / 1000));
  state_ = State::kRetrying;
  engine_.post_after(wait, [self = shared_from_this()] {
    if (self->state_ != State::kRetrying) return;
    Metrics::instance().report_retried();
    self->start_report();
  });
}

void PXEConfigWriter::on_stop() {
  switch (state_) {
    case State::kCreated:    // not written yet: the write task sees the request once it runs
    case State::kReporting:  // the report finishes; its end decides about the files
      stop_requested_ = true;
      return;
    case State::kEnded:
      return;
    case State::kWatching:
      remove_watches();
      delete_files();
      end();
      return;
    case State::kRetrying:
      delete_files();
      end();
      return;
  }
}

void PXEConfigWriter::delete_files() {
  for (const auto& path : pxefiles_) {
    if (!engine_.owns(path, this)) {
      // Written anew by a later writer of the host: that one owns it now.
      logger.debug("Config file '%s' belongs to a newer writer", path);
      continue;
    }
    engine_.disown(path, this);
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

void PXEConfigWriter::end() {
  state_ = State::kEnded;
  reporting_.store(false);
  ready_event_.set();
  stopped_event_.set();
  // Last: this may drop the engine's reference to the writer.
  engine_.deactivate(this);
}

}  // namespace mirt::daemon
