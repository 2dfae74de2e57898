/*
 * Records log output for tests and builds JSON values from text. A LogCapture installs a handler
 * in its constructor, each record handed to that handler is copied into one vector, and a test
 * then reads the vector whole or filtered by level. The destructor takes the handler out and puts
 * the logger's former level back, so the capture must stay in scope while the code under test
 * logs.
 */
#pragma once
// Test helpers: records of the object model's loggers, and hashes written as JSON text.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/logging/config.h"
#include "common/logging/handler.h"
#include "common/logging/logger.h"
#include "common/logging/record.h"
#include "common/types/value.h"

namespace mirt::objects::testing {

inline Value J(const char* json) { return Value::parse(json); }

struct Line {
  int level;
  std::string logger;
  std::string message;
};

// Collects every record that reaches the root logger while it lives (TRACE and up for the
// object model's logger).
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<Collector>(lines_)) {
    // The destructor removes the handler by this name, so both must use the same constant.
    handler_->set_name(kName);
    auto& objects = mirt::logging::get_logger("mirt.objects");
    saved_level_ = objects.level();
    objects.set_level(mirt::logging::TRACE);
    mirt::logging::add_handler(handler_);
  }
  ~LogCapture() {
    mirt::logging::remove_all_handlers(std::nullopt, std::string(kName));
    mirt::logging::get_logger("mirt.objects").set_level(saved_level_);
  }
  // A copy's handler would still write into the lines_ of the first object, and both destructors
  // would undo the same setup.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<Line>& lines() const { return lines_; }
  std::vector<std::string> messages(int level) const {
    std::vector<std::string> out;
    for (const Line& l : lines_) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }

 private:
  static constexpr const char* kName = "objects-test-capture";
  class Collector : public mirt::logging::Handler {
   public:
    explicit Collector(std::vector<Line>& lines)
        : Handler(mirt::logging::HandlerKind::Stream), lines_(lines) {}

   protected:
    void emit(mirt::logging::LogRecord& record,
              const mirt::logging::ContextSecretFormatter&) override {
      lines_.push_back({record.levelno, record.name, record.message()});
    }

   private:
    std::vector<Line>& lines_;
  };
  // Declared before handler_, so it exists when the Collector takes its reference to it.
  std::vector<Line> lines_;
  std::shared_ptr<Collector> handler_;
  int saved_level_ = mirt::logging::NOTSET;
};

}  // namespace mirt::objects::testing
