// Fuzzes the control socket's request handling: word splitting and command dispatch, against a
// target without side effects. Aborts when an answer is not one the protocol allows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/logging/config.h"
#include "common/types/text.h"
#include "daemon/request.h"

namespace {

class QuietTarget : public mirt::daemon::CommandTarget {
 public:
  void stop() override {}
  std::string status() override { return "status"; }
  std::string update_boot_configuration(const std::string&) override {
    return "Boot configuration updated";
  }
  std::string remove_boot_configuration(const std::string&) override {
    return "Boot configuration removed";
  }
};

bool quiet_logging() {
  mirt::logging::LoggingConfig config;
  config.stderr_level = 0;  // nothing to standard error
  mirt::logging::logging_config(config);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = quiet_logging();
  (void)quiet;
  std::string_view raw(reinterpret_cast<const char*>(data),
                       std::min(size, mirt::daemon::kMaxRequestBytes));
  QuietTarget target;
  std::string answer = mirt::daemon::process_request(raw, target);
  bool allowed = answer == "status" || answer == "mirtpxeconfd is going down" ||
                 answer == "Boot configuration updated" || answer == "Boot configuration removed" ||
                 answer.rfind("(ERROR): ", 0) == 0;
  if (!allowed || !mirt::types::is_valid_utf8(answer)) std::abort();

  // Quoting and splitting are inverses.
  if (auto words = mirt::daemon::shell_split(raw)) {
    std::string joined;
    for (const auto& word : *words) joined += mirt::daemon::shell_quote(word) + " ";
    if (mirt::daemon::shell_split(joined) != words) std::abort();
  }
  return 0;
}
