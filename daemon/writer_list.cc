/*
 * Numbers each writer as it is added and keeps it in by_seq_, the map that shares its ownership;
 * the indexes by pointer, host and file hold just that number. The four maps change together under
 * one lock. Removal by host unlinks the writers under the lock, then stops them and waits for them
 * outside it.
 */
#include "daemon/writer_list.h"

#include <algorithm>
#include <set>

#include "common/logging/logger.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.writers");

// A key may have several writers, so erasing by key alone would drop the others: with 4 and 7
// under one host, removing 7 leaves 4.
void erase_pair(std::unordered_multimap<std::string, uint64_t>& index, const std::string& key,
                uint64_t seq) {
  auto [begin, end] = index.equal_range(key);
  for (auto it = begin; it != end; ++it) {
    if (it->second == seq) {
      index.erase(it);
      return;
    }
  }
}

}  // namespace

void WriterList::add(std::shared_ptr<BootConfigWriter> writer) {
  std::string host = writer->host_id();
  std::vector<std::string> files = writer->files();
  mirt::MutexLock lock(mutex_);
  add_locked(std::move(writer), std::move(host), std::move(files));
}

std::shared_ptr<BootConfigWriter> WriterList::add_unless_held(
    std::shared_ptr<BootConfigWriter> writer) {
  std::string host = writer->host_id();
  std::vector<std::string> files = writer->files();
  mirt::MutexLock lock(mutex_);
  for (const auto& file : files) {
    auto [begin, end] = by_file_.equal_range(file);
    for (auto it = begin; it != end; ++it) {
      const auto& holder = by_seq_.at(it->second);
      // A holder of the same host does not block, so two writers of one host may be listed for the
      // same file.
      if (holder->host_id() != host) return holder;
    }
  }
  add_locked(std::move(writer), std::move(host), std::move(files));
  return nullptr;
}

void WriterList::add_locked(std::shared_ptr<BootConfigWriter> writer, std::string host,
                            std::vector<std::string> files) {
  if (seq_of_.count(writer.get())) return;
  uint64_t seq = next_seq_++;
  seq_of_.emplace(writer.get(), seq);
  by_host_.emplace(std::move(host), seq);
  for (auto& file : files) by_file_.emplace(std::move(file), seq);
  by_seq_.emplace(seq, std::move(writer));
}

void WriterList::erase_locked(uint64_t seq) {
  auto it = by_seq_.find(seq);
  if (it == by_seq_.end()) return;
  const std::shared_ptr<BootConfigWriter>& writer = it->second;
  // host_id() and files() must still give what they gave on adding: an index entry left behind
  // would make by_seq_.at() throw later. `writer` refers into by_seq_, so that entry goes last.
  erase_pair(by_host_, writer->host_id(), seq);
  for (const auto& file : writer->files()) erase_pair(by_file_, file, seq);
  seq_of_.erase(writer.get());
  by_seq_.erase(it);
}

bool WriterList::remove(const BootConfigWriter* writer) {
  std::shared_ptr<BootConfigWriter> released;  // freed outside the lock
  mirt::MutexLock lock(mutex_);
  auto it = seq_of_.find(writer);
  if (it == seq_of_.end()) return false;
  released = by_seq_.at(it->second);
  erase_locked(it->second);
  return true;
}

WriterList::Writers WriterList::snapshot() const {
  mirt::MutexLock lock(mutex_);
  Writers out;
  out.reserve(by_seq_.size());
  for (const auto& [seq, writer] : by_seq_) out.push_back(writer);
  return out;
}

size_t WriterList::size() const {
  mirt::MutexLock lock(mutex_);
  return by_seq_.size();
}

WriterList::Writers WriterList::holding(const std::vector<std::string>& files) const {
  mirt::MutexLock lock(mutex_);
  // Sorts and drops duplicates: numbers met as 5, 2, 5 come out as 2, 5.
  std::set<uint64_t> found;
  for (const auto& file : files) {
    auto [begin, end] = by_file_.equal_range(file);
    for (auto it = begin; it != end; ++it) found.insert(it->second);
  }
  Writers out;
  for (uint64_t seq : found) out.push_back(by_seq_.at(seq));
  return out;
}

WriterList::Removal WriterList::begin_host_removal(const std::string& host_id) {
  Writers taken;
  {
    mirt::MutexLock lock(mutex_);
    // The numbers are gathered first because erase_locked() removes entries from the by_host_
    // range being walked.
    std::set<uint64_t> found;
    auto [begin, end] = by_host_.equal_range(host_id);
    for (auto it = begin; it != end; ++it) found.insert(it->second);
    for (uint64_t seq : found) {
      taken.push_back(by_seq_.at(seq));
      erase_locked(seq);
    }
  }
  logger.debug("Removing %s existing config writers for '%s'", taken.size(), host_id);
  // Outside the lock, so a writer that calls back into the list does not deadlock. Every stop is
  // requested before finish() starts to wait, so the writers can end side by side.
  for (const auto& writer : taken) writer->stop();
  return Removal(host_id, std::move(taken));
}

WriterList::Removal::Removal(std::string host_id, Writers writers)
    : host_id_(std::move(host_id)), writers_(std::move(writers)) {}

void WriterList::Removal::finish() {
  for (const auto& writer : writers_) {
    writer->wait_stopped(std::chrono::seconds(5));
    logger.notice("PXE boot configuration for host '%s' removed", host_id_);
  }
  // Leaves the destructor's finish() nothing to wait for after an explicit call.
  writers_.clear();
}

}  // namespace mirt::daemon
