/*
 * Both commands end in WriterList::remove_host_writers, and their fixed answer follows only once
 * that has returned; an exception from it reaches the caller instead.
 */
#include "daemon/boot_configuration.h"

#include "common/logging/logger.h"
#include "common/types/force.h"
#include "daemon/writer_list.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.bootconfig");

}  // namespace

std::string NoServiceBootConfiguration::update_boot_configuration(const std::string& host_id) {
  // A malformed id throws here, before any writer is touched.
  std::string id = mirt::types::forceHostId(host_id);
  logger.info("Updating PXE boot configuration for host '%s'", id);
  writers_.remove_host_writers(id);
  logger.info("Host %r not found", id);
  return "Boot configuration updated";
}

std::string NoServiceBootConfiguration::remove_boot_configuration(const std::string& host_id) {
  writers_.remove_host_writers(host_id);
  return "Boot configuration removed";
}

}  // namespace mirt::daemon
