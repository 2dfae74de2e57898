#pragma once
// Prepares the host before the daemon serves and for the `setup` command: the inotify limits,
// the suite's accounts, the daemon's directories with their rights and the depot-wide GRUB menu.
// The menu is also what the netboot listener refreshes after netboot configuration changes.
//
// Thread contract: setup() runs on the start-up thread. setup_grub_cfg() may be called from any
// thread; one process-wide lock lets one rendering run at a time, so the start-up thread and the
// listener's debouncer never write the menu at once. The other operations touch only the files
// they name.

namespace mirt::daemon {

// The inotify instance and watch limits are raised to this when below it.
inline constexpr int INOTIFY_MIN_LIMIT = 8192;
// The event queue of one inotify instance is raised to this when below it: every boot
// configuration is watched through one instance, and an overflowing queue loses reads.
inline constexpr int INOTIFY_MIN_QUEUED_EVENTS = 65536;

// The whole host setup; the first failure ends it and is thrown on.
void setup();
// True in a container: process 2 is not the kernel thread daemon, or there is no process 2.
bool running_in_docker();
// Raises max_user_instances, max_user_watches and max_queued_events; a failure is logged and
// the next one handled.
void setup_limits();
// Creates the log directory and the boot configuration directory and sets their rights; lays
// the packaged default product template into place when there is none.
void setup_files();
// Renders the depot's GRUB menu into GRUB_CFG. The file is replaced as a whole (a reader sees the
// old menu or the new one, never a part), and a failure leaves the old menu in place.
void setup_grub_cfg();

}  // namespace mirt::daemon
