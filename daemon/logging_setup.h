#pragma once

#include "daemon/options.h"

namespace mirt::daemon {

// Configures the log file and standard error from the record (through
// configure_daemon_logging). A failure is reported with handle_log_exception and the process
// carries on.
void init_logging(const Config& config);

}  // namespace mirt::daemon
