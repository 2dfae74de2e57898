#include "daemon/seams.h"

#include "common/logging/logger.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.setup");

}  // namespace

DaemonSeams default_seams() {
  DaemonSeams seams;
  seams.service = [] {
    static auto connection = std::make_shared<NoServiceConnection>();
    return std::static_pointer_cast<ServiceConnection>(connection);
  };
  seams.boot_configuration = [](WriterList& writers) {
    return std::make_unique<NoServiceBootConfiguration>(writers);
  };
  // Design seam: the host setup (limits, accounts, directories, GRUB menu) plugs in here.
  seams.host_setup = [] {
    logger.notice("Running mirtpxeconfd setup");
    logger.notice("Setup finished");
  };
  return seams;
}

}  // namespace mirt::daemon
