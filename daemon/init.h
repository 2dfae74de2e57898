#pragma once
// Start-up: options, logging, and the command: a request to the running daemon, the host setup,
// or the daemon itself (detaching, PID file, signals, main daemon thread).

#include <string>
#include <vector>

#include "daemon/options.h"
#include "daemon/seams.h"

namespace mirt::daemon {

class MirtpxeconfdInit {
 public:
  // Does all the work; failures propagate as exceptions. `args` excludes the program name.
  explicit MirtpxeconfdInit(std::vector<std::string> args, DaemonSeams seams = default_seams());

  // The status the process should end with.
  int exit_status() const { return exit_status_; }

 private:
  void run_client_command();
  void start();

  std::vector<std::string> args_;
  DaemonSeams seams_;
  Config config_;
  int exit_status_ = 0;
};

// Raises the soft limit of open descriptors to the hard limit (control connections and the
// service's connections each take one); a failure is a warning.
void raise_descriptor_limit();

// Double fork: the invoking process and the first child end with status 0; the grandchild goes
// on with its standard streams on /dev/null.
void daemonize();

// The executable's entry: maps the outcome of MirtpxeconfdInit to the process's exit status.
int mirtpxeconfd_main(int argc, char** argv);

}  // namespace mirt::daemon
