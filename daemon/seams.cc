#include "daemon/seams.h"

#include "common/logging/logger.h"
#include "daemon/boot_config_manager.h"
#include "daemon/service_connection.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.setup");

}  // namespace

DaemonSeams default_seams() {
  DaemonSeams seams;
  seams.service = [] {
    return std::static_pointer_cast<ServiceConnection>(
        std::make_shared<ClientServiceConnection>(get_service_connection()));
  };
  seams.boot_configuration = [](WriterList& writers) {
    return std::make_unique<BootConfigManager>(writers, [] { return get_service_connection(); });
  };
  // Design seam: the host setup (limits, accounts, directories, GRUB menu) plugs in here.
  seams.host_setup = [] {
    logger.notice("Running mirtpxeconfd setup");
    logger.notice("Setup finished");
  };
  return seams;
}

DaemonSeams no_service_seams() {
  DaemonSeams seams = default_seams();
  seams.service = [] {
    static auto connection = std::make_shared<NoServiceConnection>();
    return std::static_pointer_cast<ServiceConnection>(connection);
  };
  seams.boot_configuration = [](WriterList& writers) {
    return std::make_unique<NoServiceBootConfiguration>(writers);
  };
  return seams;
}

}  // namespace mirt::daemon
