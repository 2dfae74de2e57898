/*
 * Keeps the active writers in the order they were added and removes them per host in two phases.
 * begin_host_removal() takes them off the list and asks them to stop, and the returned Removal
 * waits for their threads. The list's lock covers only changes and copies of the vector, not calls
 * to stop() or wait_stopped().
 */
#include "daemon/writer_list.h"

#include <algorithm>

#include "common/logging/logger.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.writers");

}  // namespace

void WriterList::add(std::shared_ptr<BootConfigWriter> writer) {
  mirt::MutexLock lock(mutex_);
  writers_.push_back(std::move(writer));
}

bool WriterList::remove(const BootConfigWriter* writer) {
  mirt::MutexLock lock(mutex_);
  auto it = std::find_if(writers_.begin(), writers_.end(),
                         [&](const auto& w) { return w.get() == writer; });
  if (it == writers_.end()) return false;
  writers_.erase(it);
  return true;
}

std::vector<std::shared_ptr<BootConfigWriter>> WriterList::snapshot() const {
  mirt::MutexLock lock(mutex_);
  return writers_;
}

size_t WriterList::size() const {
  mirt::MutexLock lock(mutex_);
  return writers_.size();
}

WriterList::Removal WriterList::begin_host_removal(const std::string& host_id) {
  std::vector<std::shared_ptr<BootConfigWriter>> taken;
  {
    mirt::MutexLock lock(mutex_);
    // The stable form keeps the remaining writers in order: from hosts a, b, a, c, removing a
    // leaves b, c and takes both a writers.
    auto keep = std::stable_partition(writers_.begin(), writers_.end(),
                                      [&](const auto& w) { return w->host_id() != host_id; });
    taken.assign(keep, writers_.end());
    writers_.erase(keep, writers_.end());
  }
  logger.debug("Removing %s existing config writers for '%s'", taken.size(), host_id);
  // Called after the lock is released, so a writer that uses the list while it stops does not
  // block on it. All are asked before any is waited for, so they can end in parallel.
  for (const auto& writer : taken) writer->stop();
  return Removal(host_id, std::move(taken));
}

WriterList::Removal::Removal(std::string host_id,
                             std::vector<std::shared_ptr<BootConfigWriter>> writers)
    : host_id_(std::move(host_id)), writers_(std::move(writers)) {}

void WriterList::Removal::finish() {
  for (const auto& writer : writers_) {
    writer->wait_stopped(std::chrono::seconds(5));
    logger.notice("PXE boot configuration for host '%s' removed", host_id_);
  }
  // Makes a second call harmless: after remove_host_writers() has called finish(), the destructor
  // calls it again and finds nothing to wait for.
  writers_.clear();
}

}  // namespace mirt::daemon
