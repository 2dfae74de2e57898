#pragma once
// What the control commands `update` and `remove` and the daemon's start reach.

#include <chrono>
#include <string>

namespace mirt::daemon {

class WriterList;

class BootConfigurationManager {
 public:
  virtual ~BootConfigurationManager() = default;
  // "Boot configuration updated", or throws.
  virtual std::string update_boot_configuration(const std::string& host_id) = 0;
  // "Boot configuration removed", or throws.
  virtual std::string remove_boot_configuration(const std::string& host_id) = 0;
  // The task that sets the boot configurations pending at start; stop waits at most `timeout`.
  virtual void start_startup_task() {}
  virtual void stop_startup_task(std::chrono::seconds /*timeout*/) {}
};

// Design seam: a manager without a configuration service behind it. It knows no host, so every
// update withdraws the host's writers and answers as for a host the service does not have.
class NoServiceBootConfiguration : public BootConfigurationManager {
 public:
  explicit NoServiceBootConfiguration(WriterList& writers) : writers_(writers) {}
  std::string update_boot_configuration(const std::string& host_id) override;
  std::string remove_boot_configuration(const std::string& host_id) override;

 private:
  WriterList& writers_;
};

}  // namespace mirt::daemon
