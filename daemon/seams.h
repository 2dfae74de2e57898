#pragma once
// The parts of the daemon that other subsystems plug in: the connection to the configuration
// service, the boot configuration manager and the host setup. default_seams() is what the
// executable uses; tests hand in their own.

#include <functional>
#include <memory>

#include "daemon/boot_configuration.h"

namespace mirt::daemon {

class WriterList;
struct Config;

class ServiceConnection {
 public:
  virtual ~ServiceConnection() = default;
  virtual void disconnect() = 0;
};

// Design seam: no configuration service connected.
class NoServiceConnection : public ServiceConnection {
 public:
  void disconnect() override {}
};

struct DaemonSeams {
  // The process-wide service connection (connects on first use).
  std::function<std::shared_ptr<ServiceConnection>()> service;
  // Made once, with the configuration the daemon starts with.
  std::function<std::unique_ptr<BootConfigurationManager>(WriterList&, const Config&)>
      boot_configuration;
  // Prepares the host before the daemon serves (also the `setup` command).
  std::function<void()> host_setup;
};

DaemonSeams default_seams();
// The daemon without a configuration service (tests of the process side alone).
DaemonSeams no_service_seams();

}  // namespace mirt::daemon
