#include "daemon/seams.h"

#include "daemon/boot_config_manager.h"
#include "daemon/host_setup.h"
#include "daemon/options.h"
#include "daemon/service_connection.h"

namespace mirt::daemon {

DaemonSeams default_seams() {
  DaemonSeams seams;
  seams.service = [] {
    return std::static_pointer_cast<ServiceConnection>(
        std::make_shared<ClientServiceConnection>(get_service_connection()));
  };
  seams.boot_configuration = [](WriterList& writers, const Config& config) {
    BootConfigManager::Options options;
    options.writers.boot_readers = config.bootReaders;
    return std::make_unique<BootConfigManager>(
        writers, [] { return get_service_connection(); }, std::move(options));
  };
  seams.host_setup = setup;
  return seams;
}

DaemonSeams no_service_seams() {
  DaemonSeams seams = default_seams();
  seams.service = [] {
    static auto connection = std::make_shared<NoServiceConnection>();
    return std::static_pointer_cast<ServiceConnection>(connection);
  };
  seams.boot_configuration = [](WriterList& writers, const Config&) {
    return std::make_unique<NoServiceBootConfiguration>(writers);
  };
  // The depot's menu needs the service; the rest of the setup touches the host's accounts.
  seams.host_setup = [] {};
  return seams;
}

}  // namespace mirt::daemon
