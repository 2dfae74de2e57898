#pragma once
// Tests only: the whole boot configuration cycle under a private root. The stand-in service
// with a fixture (the demo's unless a test changes it), the host configuration pointing at it
// with its CA, the installed templates, the TFTP tree, and the daemon as a child process in the
// foreground.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/types/value.h"
#include "daemon/test_support.h"
#include "daemon/unix_socket.h"
#include "tests/e2e/process.h"
#include "tools/standin/standin_process.h"

namespace mirt::e2e {

inline constexpr const char* kDemoFixture = "tools/standin/fixtures/demo.json";
inline constexpr const char* kDemoDepot = "depot.demo.test";
inline constexpr const char* kDemoDepotKey = "00112233445566778899aabbccddeeff";

inline std::string slurp_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline Value demo_fixture() { return Value::parse(slurp_file(kDemoFixture)); }

// What the host setup of `start` and `setup` needs in a private root beside the accounts of
// DaemonRoot: the installed templates and the TFTP tree, readable by a TFTP server running
// unprivileged. The root's /proc is the host's (the check for another instance needs the process
// list), so the inotify limits are the host's: raised to the daemon's minimum where a test runs
// as root on a host (not in a container) with lower ones.
inline void prepare_host_setup(const mirt::daemon::testing::DaemonRoot& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root.path("/usr/share/mirtpxeconfd"));
  fs::create_directories(root.path("/tftpboot/mirt/mirt-linux-bootimage"));
  fs::create_directories(root.path("/tftpboot/mirt/cfg"));
  fs::copy_file(std::string(MIRT_BOOT_TEMPLATES) + "/grub.cfg",
                root.path("/usr/share/mirtpxeconfd/grub.cfg"),
                fs::copy_options::overwrite_existing);
  fs::copy_file(std::string(MIRT_BOOT_TEMPLATES) + "/default-product.cfg",
                root.path("/tftpboot/mirt/mirt-linux-bootimage/grub.cfg"),
                fs::copy_options::overwrite_existing);
  // Where the package puts it, for the setup of a bare tree to lay it out.
  fs::copy_file(std::string(MIRT_BOOT_TEMPLATES) + "/default-product.cfg",
                root.path("/usr/share/mirtpxeconfd/default-product.cfg"),
                fs::copy_options::overwrite_existing);
  for (const char* dir : {"/tftpboot", "/tftpboot/mirt", "/tftpboot/mirt/cfg"}) {
    ::chmod(root.path(dir).c_str(), 0755);
  }
}

// A stand-in service that knows the depot of daemon/test_support.h's host configuration, with
// that configuration and the CA file of the private root pointed at it.
inline standin::StandinProcess serve_daemon_root(const mirt::daemon::testing::DaemonRoot& root) {
  Value depot = {{"type", "MirtDepotserver"},
                 {"id", "depot.example.test"},
                 {"mirtHostKey", "0123456789abcdef0123456789abcdef"},
                 {"isMasterDepot", true}};
  auto standin = standin::StandinProcess::start(Value{{"objects", Value::array({depot})}});
  std::string config =
      mirt::daemon::testing::host_config(mirt::daemon::testing::primary_group_name());
  std::string old_url = "https://localhost:4447";
  config.replace(config.find(old_url), old_url.size(), standin.url());
  root.root().write("/etc/mirt/mirt.conf", config);
  std::filesystem::create_directories(root.path("/etc/mirt/ssl"));
  std::filesystem::copy_file(standin.ca_file(), root.path("/etc/mirt/ssl/mirt-ca-cert.pem"),
                             std::filesystem::copy_options::overwrite_existing);
  prepare_host_setup(root);
  return standin;
}

class BootRig {
 public:
  // `host_key`: what the host configuration says the depot's key is.
  explicit BootRig(const Value& fixture = demo_fixture(),
                   const std::string& host_key = kDemoDepotKey)
      : fixture_(fixture), standin_(start_standin(fixture, "127.0.0.1:0")) {
    write_host_config(standin_.url(), host_key);
    std::filesystem::create_directories(path("/etc/mirt/ssl"));
    std::filesystem::copy_file(standin_.ca_file(), path("/etc/mirt/ssl/mirt-ca-cert.pem"));
    prepare_host_setup(root_);
  }
  ~BootRig() {
    if (daemon_ && !daemon_->wait(std::chrono::milliseconds(0))) {
      ::kill(daemon_->pid(), SIGTERM);
      daemon_->wait(std::chrono::seconds(15));
    }
  }

  void write_host_config(const std::string& url, const std::string& host_key) {
    root_.root().write("/etc/mirt/mirt.conf",
                       "[host]\nid = \"" + std::string(kDemoDepot) + "\"\nkey = \"" + host_key +
                           "\"\nserver-role = \"depotserver\"\n\n[service]\nurl = \"" + url +
                           "\"\n\n[groups]\nadmingroup = \"" +
                           mirt::daemon::testing::primary_group_name() + "\"\n");
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> env = {{"MIRT_ROOT", root_.root().dir()}};
    for (const auto& [k, v] : extra_env_) env[k] = v;
    return env;
  }
  void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }

  std::string path(const std::string& absolute) const { return root_.path(absolute); }
  std::string pxe_dir() const { return path("/tftpboot/mirt/cfg"); }
  std::string tftp_root() const { return path("/tftpboot"); }
  std::string log_file() const { return path("/var/log/mirt/mirtpxeconfd/mirtpxeconfd.log"); }
  std::string socket() const { return root_.socket_path(); }
  const standin::StandinProcess& standin() const { return standin_; }
  // The service goes away (its port refuses connections) until restart_standin().
  void stop_standin() { standin_.stop(); }
  // The service back on the same port with the same CA and its fixture's data.
  void restart_standin() {
    standin_ = start_standin(fixture_, "127.0.0.1:" + std::to_string(standin_.port()));
  }

  // Starts the daemon in the foreground and waits for its control socket; false when it ended
  // first (its output is then in daemon()). `max_files`: its descriptor limit (0: this one's).
  bool start(std::vector<std::string> extra = {"--log-level", "9"}, rlim_t max_files = 0) {
    launch(std::move(extra), max_files);
    return wait_started();
  }
  // start() in two steps, for a test that acts between them. The daemon is the child of the
  // calling thread, and ends when that thread does.
  void launch(std::vector<std::string> extra = {"--log-level", "9"}, rlim_t max_files = 0) {
    std::vector<std::string> args = {"start", "--no-fork"};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<Process>(args, env(), max_files);
  }
  bool wait_started() {
    for (int i = 0; i < 1000; ++i) {
      struct stat st {};
      if (::stat(socket().c_str(), &st) == 0 && (st.st_mode & 07777) == 0660) return true;
      if (daemon_->wait(std::chrono::milliseconds(20))) return false;
    }
    return false;
  }
  Process& daemon() { return *daemon_; }

  // One request over the control socket; the whole answer.
  std::string ask(const std::string& request) const {
    mirt::daemon::UniqueFd fd = mirt::daemon::connect_unix(socket(), 30);
    mirt::daemon::write_all(fd.get(), request);
    std::string answer;
    for (std::string chunk; !(chunk = mirt::daemon::read_once(fd.get(), 4096)).empty();) {
      answer += chunk;
    }
    return answer;
  }

  // The calls the stand-in received of that method, in order.
  std::vector<Value> calls_of(const std::string& method) const {
    std::vector<Value> found;
    for (const auto& call : standin_.calls()) {
      if (call.is_object() && call.value("method", "") == method) found.push_back(call);
    }
    return found;
  }

  // Polls `done` every 10 ms for at most `timeout`.
  template <class Done>
  static bool eventually(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  standin::StandinProcess start_standin(const Value& fixture, const std::string& listen) const {
    std::string state = root_.path("/standin-state");
    std::filesystem::create_directories(state);
    standin::StandinOptions options;
    options.state_dir = state;
    options.listen = listen;
    return standin::StandinProcess::start(fixture, options);
  }

  mirt::daemon::testing::DaemonRoot root_;
  Value fixture_;
  standin::StandinProcess standin_;
  std::map<std::string, std::string> extra_env_;
  std::unique_ptr<Process> daemon_;
};

}  // namespace mirt::e2e
