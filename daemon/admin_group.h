#pragma once
// The admin group of the host configuration, which owns the control socket and the boot
// configuration files. Safe to call from any thread.

#include <sys/types.h>

namespace mirt::daemon {

// Group id of the admin group of the host configuration; throws when no such group exists.
gid_t resolve_admin_group();

}  // namespace mirt::daemon
