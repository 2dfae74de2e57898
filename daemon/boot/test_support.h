#pragma once
// Tests only: a private root with template files, captured lines of the template logger, and
// the objects of a boot configuration.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/logging/config.h"
#include "common/logging/handler.h"
#include "common/logging/levels.h"
#include "common/logging/logger.h"
#include "common/logging/record.h"
#include "common/objects/object.h"
#include "daemon/boot/constants.h"
#include "daemon/boot/template_cache.h"
#include "daemon/boot/template_context.h"
#include "daemon/test_support.h"

namespace mirt::boot::testing {

// Malformed text throws the parser's exception, which fails the calling test.
inline Value J(const char* json) { return Value::parse(json); }

struct Line {
  int level;
  std::string message;
};

// Every record of the template logger (debug and up) while it lives.
class LogCapture {
 public:
  // The level is saved before it is lowered to DEBUG, so that the destructor can put it back. The
  // handler gets a name because the destructor removes it by that name.
  LogCapture() : handler_(std::make_shared<Collector>(this)) {
    handler_->set_name(kName);
    auto& templates = mirt::logging::get_logger("mirt.daemon.templates");
    saved_level_ = templates.level();
    templates.set_level(mirt::logging::DEBUG);
    mirt::logging::add_handler(handler_, "mirt.daemon.templates");
  }
  // The handler goes first: it holds a plain pointer to this capture and must not be reachable
  // from the logger once the members are destroyed.
  ~LogCapture() {
    mirt::logging::remove_all_handlers(std::nullopt, std::string(kName));
    mirt::logging::get_logger("mirt.daemon.templates").set_level(saved_level_);
  }
  // A copy would share the handler, which still writes to the first capture.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Matches the level exactly, not "this level and above", and returns copies in the order the
  // records arrived.
  std::vector<std::string> messages(int level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Line& l : lines_)
      if (l.level == level) out.push_back(l.message);
    return out;
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Line& l : lines_) out.push_back(l.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static constexpr const char* kName = "boot-test-capture";
  class Collector : public mirt::logging::Handler {
   public:
    explicit Collector(LogCapture* owner)
        : Handler(mirt::logging::HandlerKind::Other), owner_(owner) {}

   protected:
    // May run on whichever thread logs, hence the lock. The formatter is not used, so the text is
    // stored as the record's message() gives it.
    void emit(mirt::logging::LogRecord& record,
              const mirt::logging::ContextSecretFormatter&) override {
      std::lock_guard lock(owner_->mutex_);
      owner_->lines_.push_back({record.levelno, record.message()});
    }

   private:
    LogCapture* owner_;
  };
  mutable std::mutex mutex_;
  std::vector<Line> lines_;  // guarded by mutex_
  std::shared_ptr<Collector> handler_;
  int saved_level_ = mirt::logging::NOTSET;
};

// A private root for the daemon, with empty template caches before and after.
class BootRoot {
 public:
  // The member root_ is constructed before this body runs and destroyed after the destructor's
  // body, so both clearings happen while the private root exists.
  BootRoot() { clear_template_caches(); }
  ~BootRoot() { clear_template_caches(); }
  const daemon::FixedPaths& paths() const { return daemon::fixed_paths(); }
  // Writes a file at a real path (one of paths()), creating its directories.
  static void write(const std::string& file, const std::string& content) {
    mirt::system::testing::TempRoot::write_file(file, content);
  }
  static std::string read(const std::string& file) {
    return mirt::system::testing::TempRoot::read_file(file);
  }
  // Sets a file's modification time (to the nanosecond).
  static void set_mtime(const std::string& file, time_t sec, long nsec) {
    // The first entry is the access time and the second the modification time; both get the same
    // value. A failure is recorded without ending the test at this point.
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) ADD_FAILURE() << "utimensat " << file;
  }
  std::string dir() const { return root_.root().dir(); }

 private:
  daemon::testing::DaemonRoot root_;
};

inline objects::BaseObject make_object(const char* type, const char* args) {
  return objects::BaseObject::create(type, J(args));
}

// Passing nullptr for mac or uuid leaves the attribute out instead of setting it empty.
// client("pc1.example.test", nullptr) thus gives a host with neither address nor UUID, for which
// no config file name can be formed.
inline objects::BaseObject client(const char* id = "pc1.example.test",
                                  const char* mac = "00:11:22:aa:bb:cc",
                                  const char* uuid = nullptr) {
  Value args = {{"id", id}, {"mirtHostKey", "0123456789abcdef0123456789abcdef"}};
  if (mac) args["hardwareAddress"] = mac;
  if (uuid) args["systemUUID"] = uuid;
  return objects::BaseObject::create("MirtClient", args);
}

inline objects::BaseObject depot(const char* id = "depot.example.test") {
  return objects::BaseObject::create(
      "MirtDepotserver", Value{{"id", id}, {"mirtHostKey", "fedcba9876543210fedcba9876543210"}});
}

// The template attribute is set just when one is given, so the default product has whatever
// create() makes of its absence.
inline objects::BaseObject netboot_product(const char* id = "win11-x64",
                                           const char* pxe_config_template = nullptr) {
  Value args = {
      {"id", id}, {"productVersion", "1.0"}, {"packageVersion", "2"}, {"name", "Windows 11"}};
  if (pxe_config_template) args["pxeConfigTemplate"] = pxe_config_template;
  return objects::BaseObject::create("NetbootProduct", args);
}

// Renders text as a template with the context.
inline std::string render_text(const TemplateContext& context, const std::string& text) {
  return context.render(jinja::Template::compile(text));
}

}  // namespace mirt::boot::testing
