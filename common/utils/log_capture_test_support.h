/*
 * Construction saves the logger's level, sets it to TRACE and attaches a handler that stores each
 * record's message; destruction removes the handler and puts the level back. The handler's mutex
 * guards the list for both storing and reading, so messages can be inspected while other threads
 * log.
 */
#pragma once
// Collects the messages that reach one logger while it is in scope.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging/config.h"
#include "common/logging/handler.h"
#include "common/logging/logger.h"

namespace mirt::utils::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name = "mirt.utils")
      : logger_(mirt::logging::get_logger(logger_name)), old_level_(logger_.level()) {
    handler_ = std::make_shared<Handler>();
    handler_->set_name("utils-test-capture");
    logger_.set_level(mirt::logging::TRACE);
    mirt::logging::add_handler(handler_, logger_name);
  }
  ~LogCapture() {
    mirt::logging::remove_all_handlers(std::nullopt, std::string("utils-test-capture"));
    logger_.set_level(old_level_);
  }

  // Returns a copy made under the lock, so callers can loop over it without blocking emit.
  std::vector<std::string> messages() const {
    std::lock_guard lock(handler_->mutex);
    return handler_->messages;
  }
  // Matches a whole message, not a part of one.
  bool contains(const std::string& message) const {
    for (const auto& m : messages()) {
      if (m == message) return true;
    }
    return false;
  }
  std::string all() const {
    std::string out;
    for (const auto& m : messages()) out += m + "\n";
    return out;
  }

 private:
  struct Handler : mirt::logging::Handler {
    Handler() : mirt::logging::Handler(mirt::logging::HandlerKind::Observable) {}
    void emit(mirt::logging::LogRecord& record,
              const mirt::logging::ContextSecretFormatter&) override {
      std::lock_guard lock(mutex);
      messages.push_back(record.message());
    }
    mutable std::mutex mutex;
    std::vector<std::string> messages;
  };
  // Must stay declared before old_level_, whose initializer reads the level through it.
  mirt::logging::Logger& logger_;
  int old_level_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace mirt::utils::testing
