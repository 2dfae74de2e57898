#include "daemon/init.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/logging/logger.h"
#include "daemon/boot/constants.h"
#include "daemon/logging_setup.h"
#include "daemon/mirtpxeconfd.h"
#include "daemon/netboot_listener.h"
#include "daemon/pid_file.h"
#include "daemon/preview.h"
#include "daemon/server_connection.h"
#include "daemon/service_connection.h"
#include "daemon/service_notify.h"
#include "daemon/unix_socket.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.init");

using Clock = std::chrono::steady_clock;

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Turns SIGHUP, SIGTERM and SIGINT into readable events on the start-up thread. Blocking them
// here, before any thread exists, makes every later thread inherit the mask.
class SignalQueue {
 public:
  SignalQueue() {
    sigemptyset(&set_);
    for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&set_, sig);
    if (pthread_sigmask(SIG_BLOCK, &set_, nullptr) != 0) {
      throw std::runtime_error("Failed to block signals");
    }
    fd_.reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_) throw std::runtime_error("Failed to create signal descriptor: " + errno_text(errno));
  }
  int fd() const { return fd_.get(); }
  // The next pending signal, 0 when none.
  int next() {
    signalfd_siginfo info{};
    ssize_t n = ::read(fd_.get(), &info, sizeof(info));
    return n == static_cast<ssize_t>(sizeof(info)) ? static_cast<int>(info.ssi_signo) : 0;
  }

 private:
  sigset_t set_{};
  UniqueFd fd_;
};

// The number the service manager shows as the daemon's status.
size_t boot_configuration_count(Mirtpxeconfd& daemon) { return daemon.writers().size(); }

// How often the start-up thread looks for the control socket until it accepts.
constexpr std::chrono::milliseconds kReadinessPoll{50};

extern "C" void on_interrupt(int) {
  constexpr char kText[] = "Interrupted\n";
  ssize_t ignored = ::write(2, kText, sizeof(kText) - 1);
  (void)ignored;
  ::_exit(1);
}

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logger.warning("Failed to raise the descriptor limit: %s", errno_text(errno));
    return;
  }
  if (limit.rlim_cur >= limit.rlim_max) {
    logger.info("Descriptor limit is %d", static_cast<unsigned long long>(limit.rlim_cur));
    return;
  }
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logger.warning("Failed to raise the descriptor limit from %d to %d: %s",
                   static_cast<unsigned long long>(was),
                   static_cast<unsigned long long>(limit.rlim_max), errno_text(errno));
    return;
  }
  logger.info("Set descriptor limit to %d (was %d)",
              static_cast<unsigned long long>(limit.rlim_cur),
              static_cast<unsigned long long>(was));
}

void daemonize() {
  std::fflush(nullptr);
  pid_t invoker = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("First fork failed: " + errno_text(errno));
  if (pid > 0) {
    // Reaping the short-lived first child here keeps it from lingering as a process of our
    // name, which the check for another instance would count.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::_exit(0);
  }
  if (::chdir("/") != 0) throw std::runtime_error("chdir failed: " + errno_text(errno));
  ::setsid();
  pid = ::fork();
  if (pid < 0) throw std::runtime_error("Second fork failed: " + errno_text(errno));
  if (pid > 0) ::_exit(0);
  // Likewise the invoking process, until whoever started it has reaped it (2 s at most).
  for (int i = 0; i < 200 && ::kill(invoker, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int fd : {0, 1, 2}) ::close(fd);
  int null_fd = ::open("/dev/null", O_RDWR);  // becomes descriptor 0
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
}

MirtpxeconfdInit::MirtpxeconfdInit(std::vector<std::string> args, DaemonSeams seams)
    : args_(std::move(args)), seams_(std::move(seams)) {
  ParseResult parsed = parse_arguments(args_, process_environment());
  if (parsed.exit_status) {
    print(stdout, parsed.out);
    print(stderr, parsed.err);
    exit_status_ = *parsed.exit_status;
    return;
  }
  config_ = std::move(parsed.config);
  const FixedPaths& paths = fixed_paths();
  config_.port = paths.SOCKET_PATH;
  config_.daemon = !(config_.command == "start" && config_.nofork);
  ::umask(077);
  if (config_.logFilter && !config_.logFilter->empty()) {
    mirt::logging::set_filter_from_string(std::string_view(*config_.logFilter));
  }
  init_logging(config_);
  const std::string& command = *config_.command;
  if (command == "setup") {
    auto context = mirt::logging::log_context({{"instance", "Mirtpxeconfd setup"}});
    seams_.host_setup();
  } else if (command == "preview") {
    auto context = mirt::logging::log_context({{"instance", "mirtpxeconfd preview"}});
    print(stdout, preview_command(*config_.host_id, config_.product_id));
  } else if (command == "start") {
    start();
  } else {
    run_client_command();
  }
}

void MirtpxeconfdInit::run_client_command() {
  auto context = mirt::logging::log_context({{"instance", "mirtpxeconfd " + *config_.command}});
  ServerConnection connection(config_.port, 5);
  print(stdout, connection.send_command(assemble_command(config_)) + "\n");
}

void MirtpxeconfdInit::start() {
  SignalQueue signals;
  if (config_.daemon) daemonize();
  auto context = mirt::logging::log_context({{"instance", "mirtpxeconfd start"}});
  raise_descriptor_limit();
  ServiceNotifier notifier;
  PidFile pid_file(fixed_paths().PID_FILE);
  seams_.host_setup();
  auto server = std::make_unique<Mirtpxeconfd>(config_, seams_);
  // Signals that came while there was no daemon object to act on are dropped.
  while (signals.next() != 0) {
  }

  UniqueFd ended(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ended) throw std::runtime_error("Failed to create event descriptor: " + errno_text(errno));
  server->set_end_notifier([fd = ended.get()] {
    uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof(one));
    (void)ignored;
  });

  auto handle = [&](int sig) {
    logger.debug("Processing signal %r", sig);
    if (sig == SIGHUP) {
      ParseResult parsed = parse_arguments(args_, process_environment());
      if (parsed.exit_status) {
        logger.error("Failed to read the configuration again: %s", parsed.err);
        return;
      }
      Config merged = std::move(parsed.config);
      merged.port = config_.port;
      merged.daemon = config_.daemon;
      config_ = merged;
      server->set_config(merged);
      notifier.reloading();
      server->reload();
      // The depot's menu follows upgraded templates too, debounced like a netboot change so
      // that the refresh never holds up the signals.
      logger.info("GRUB configuration to be rendered again within %d seconds",
                  GRUB_CFG_MAX_UPDATE_INTERVAL + 1);
      get_messagebus_listener()->netboot_config_changed();
      if (server->is_running()) notifier.reloaded();
    } else {
      notifier.stopping();
      server->stop();
    }
  };
  // The service manager hears "ready" once the control socket accepts; the main daemon thread
  // has begun the start-up task by then. Afterwards the status follows the count.
  const std::string control_socket = config_.port;
  auto tell_service_manager = [&] {
    if (!notifier.enabled() || !server->is_running()) return;
    if (notifier.is_ready()) {
      notifier.status(boot_configuration_count(*server));
    } else if (control_socket_listening(control_socket)) {
      notifier.ready(boot_configuration_count(*server));
    }
  };
  // One second, handling signals as they come; ends early once the main daemon thread is gone.
  // Until the service manager has heard "ready", it looks for the socket in short steps.
  auto sleep_second = [&] {
    auto until = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      if (notifier.enabled() && !notifier.is_ready()) left = std::min(left, kReadinessPoll);
      pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
      int rc = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
      if (rc > 0 && (fds[0].revents & POLLIN)) {
        while (int sig = signals.next()) handle(sig);
      }
      if (rc > 0 && (fds[1].revents & POLLIN)) return;
      if (!notifier.is_ready()) tell_service_manager();
    }
    tell_service_manager();
  };

  server->start();
  sleep_second();
  while (server->is_running()) sleep_second();
  notifier.stopping();
  if (!server->wait(std::chrono::seconds(30))) {
    // The thread is stuck; leave it to the process's end rather than block on it.
    logger.error("Main daemon thread did not end within 30 seconds");
    static_cast<void>(server.release());
    return;
  }
  if (auto error = server->error()) {
    print(stdout, "ERROR: " + *error + "\n");
    exit_status_ = 1;
  }
}

int mirtpxeconfd_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, on_interrupt);  // start replaces this with its own handling
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = 1;
  try {
    MirtpxeconfdInit init(std::move(args));
    status = init.exit_status();
  } catch (const std::exception& e) {
    logger.error_exc("%s", e.what());
    print(stderr, std::string("ERROR: ") + e.what() + "\n");
  }
  // The service connection's threads end here: left to static destruction, they would still
  // use the TLS library after the process's exit handlers have taken it down.
  reset_service_connection();
  return status;
}

}  // namespace mirt::daemon
