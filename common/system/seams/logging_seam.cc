// Stand-in for the logging library, linked only while the tree has no mirt_logging target:
// every record is dropped. Keeps this library and its tests linkable on their own.
#include <map>
#include <memory>
#include <mutex>

#include "common/logging/logger.h"

namespace mirt::logging {

LogArg::LogArg(std::string_view v) : kind_(Kind::Text), text_(v) {}
LogArg::LogArg(const char* v) : kind_(Kind::Text), text_(v ? v : "") {}
LogArg::LogArg(bool v) : kind_(Kind::Bool), i_(v) {}
LogArg::LogArg(long long v) : kind_(Kind::Int), i_(v) {}
LogArg::LogArg(unsigned long long v) : kind_(Kind::UInt), u_(v) {}
LogArg::LogArg(double v) : kind_(Kind::Float), f_(v) {}
LogArg::LogArg(std::nullptr_t) : kind_(Kind::Null) {}
LogArg::LogArg(const std::exception& e) : kind_(Kind::Text), text_(e.what()) {}

Logger::Logger(std::string name) : name_(std::move(name)) { effective_level_ = NONE + 1; }

void Logger::emit(int, const Msg&, std::vector<LogArg>, std::exception_ptr) {}

Logger& get_logger(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::lock_guard lock(mutex);
  auto it = loggers.find(name);
  if (it == loggers.end()) {
    it = loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *it->second;
}

}  // namespace mirt::logging
