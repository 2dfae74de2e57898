#pragma once
// Test support: runs build/bin/mirtconfd-standin as a child process for a test and talks to
// its admin paths. The binary is found in $MIRT_BIN_DIR (ctest sets it), else in the build
// tree this library was built in.
//
//   auto standin = StandinProcess::start(fixture);        // a JSON object or a file path
//   client.connect(standin.url(), standin.ca_file(), ...);
//   Value calls = standin.calls();                         // GET /admin/calls
//   standin.admin_post("/admin/fault", {{"status", 503}, {"headers", {{"Retry-After", "5"}}}});
//
// Thread contract: one StandinProcess object is used by one thread at a time; the admin calls
// may run while other threads of the test talk to the stand-in.
//
// The stand-in ends with the test process, also when that is killed (it gets SIGKILL when its
// parent dies). The kernel ties this to the thread that forked: start it from a thread that
// lives as long as the stand-in is used (the test's own, not a short-lived helper thread).

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/types/value.h"

namespace mirt::standin {

struct StandinOptions {
  std::string server_version;  // empty: the binary's default (a current 4.3)
  int threads = 2;
  std::string state_dir;                // empty: a new temporary directory, removed at the end
  std::vector<std::string> extra_args;  // e.g. {"--require-client-cert", ca_path}
  std::string listen = "127.0.0.1:0";
};

class StandinProcess {
 public:
  // `fixture` is a fixture object ({"objects": [...]}); the fixture file form takes a path.
  // std::runtime_error when the binary does not start or prints no listening line within
  // 20 seconds (its standard error goes to the test's).
  static StandinProcess start(const Value& fixture, StandinOptions options = {});
  static StandinProcess start_file(const std::string& fixture_path, StandinOptions options = {});
  // The binary's path: $MIRT_BIN_DIR/mirtconfd-standin, else the build tree's.
  static std::string binary();

  StandinProcess(StandinProcess&& other) noexcept;
  StandinProcess& operator=(StandinProcess&& other) noexcept;
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;
  // Stops the process (SIGTERM, then SIGKILL after 5 seconds) and removes its temporary state.
  ~StandinProcess();

  std::string url() const { return url_; }  // "https://127.0.0.1:PORT"
  std::string rpc_url() const { return url_ + "/rpc"; }
  int port() const { return port_; }
  std::string ca_file() const { return state_dir_ + "/ca.pem"; }
  std::string state_dir() const { return state_dir_; }
  pid_t pid() const { return pid_; }

  // Admin requests (GET, POST with a JSON body, DELETE); the decoded JSON answer.
  // std::runtime_error for a transport failure or a status other than 200.
  Value admin_get(const std::string& path) const;
  Value admin_post(const std::string& path, const Value& body) const;
  Value admin_delete(const std::string& path) const;
  Value calls() const { return admin_get("/admin/calls"); }
  void clear_calls() const { admin_delete("/admin/calls"); }
  Value objects() const { return admin_get("/admin/objects"); }
  Value stats() const { return admin_get("/admin/stats"); }
  // The next JSON-RPC call gets `result` as its answer instead of the stand-in's own.
  void answer_next_rpc(const Value& result) const {
    admin_post("/admin/fault",
               {{"path", "/rpc"},
                {"count", 1},
                {"status", 200},
                {"headers", {{"Content-Type", "application/json"}}},
                {"body", Value{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump()}});
  }

  // SIGTERM and wait; the exit status as waitpid reports it (0 after a clean stop).
  int stop();

 private:
  StandinProcess() = default;
  Value admin(const char* method, const std::string& path, const std::string* body) const;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_;
  std::string state_dir_;
  bool remove_state_ = false;
};

}  // namespace mirt::standin
