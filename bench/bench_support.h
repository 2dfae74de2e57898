#pragma once
// Benchmarks only: what the daemon's benchmarks share. Timing and percentiles, the process's
// figures from /proc, quiet logging, and the service calls of the daemon made bare by a
// ServiceClient of its own, the reference that the daemon's figures stand beside.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/client/service_client.h"
#include "common/logging/config.h"
#include "common/utils/ahead.h"
#include "common/utils/work_pool.h"
#include "tests/e2e/boot_rig.h"

namespace mirt::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// Every sample, one a line, added to $MIRT_BENCH_SAMPLES/NAME.txt when that directory is given
// (repetitions add theirs): the distributions that bench/report.py plots. A sample file that
// cannot be written ends the bench.
inline void write_samples(const std::string& name, const std::vector<double>& values) {
  const char* dir = std::getenv("MIRT_BENCH_SAMPLES");
  if (dir == nullptr || *dir == '\0') return;
  const std::string path = std::string(dir) + "/" + name + ".txt";
  std::ofstream out(path, std::ios::app);
  for (double value : values) out << value << '\n';
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Nothing on standard error from this process; called once, through a static.
inline bool quiet_logging() {
  mirt::logging::LoggingConfig config;
  config.stderr_level = 0;
  mirt::logging::logging_config(config);
  return true;
}

// A value of /proc/PID/status in kB or as a count; -1 when absent.
inline long proc_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A client with the depot's credentials against the rig's stand-in, connected.
inline std::shared_ptr<mirt::client::ServiceClient> bare_client(const mirt::e2e::BootRig& rig) {
  auto client = std::make_shared<mirt::client::ServiceClient>(
      mirt::client::ServiceClientOptions{.address = {rig.standin().url()},
                                         .username = mirt::e2e::kDemoDepot,
                                         .password = mirt::e2e::kDemoDepotKey,
                                         .ca_cert_file = rig.standin().ca_file(),
                                         .proxy_url = "none",
                                         .jsonrpc_create_objects = true,
                                         .jsonrpc_create_methods = true});
  client->connect();
  return client;
}

inline Value pending_list() {
  return Value::array({"setup", "uninstall", "update", "always", "once", "custom"});
}

// The calls of one update of `host` (pending on the demo's netboot product), as the daemon
// makes them: in turn, or with `ahead` side by side as far as their answers allow (the product
// on client with the host, then the product on depot with both getValues calls).
inline void bare_update_calls(mirt::client::ServiceClient& client, const std::string& host,
                              mirt::WorkPool* ahead = nullptr) {
  using mirt::objects::Item;
  auto call = [&](std::function<Item()> work) -> std::unique_ptr<mirt::Ahead<Item>> {
    if (!ahead) {
      work();
      return nullptr;
    }
    return std::make_unique<mirt::Ahead<Item>>(*ahead, std::move(work));
  };
  auto poc = call([&] {
    return client.call(
        "productOnClient_getObjects", Value::array(),
        {{"productType", "NetbootProduct"}, {"clientId", host}, {"actionRequest", pending_list()}});
  });
  client.call("host_getObjects", Value::array(), {{"id", host}});
  if (poc) poc->get();
  auto states = call([&] {
    return client.jsonrpc(
        "configState_getValues",
        Value::array(
            {Value::array({"clientconfig.configserver.url", "netboot.*"}), Value::array({host})}));
  });
  auto properties = call([&] {
    return client.jsonrpc(
        "productPropertyState_getValues",
        Value::array({Value::array({"demo-netboot"}), nullptr, Value::array({host})}));
  });
  client.call("productOnDepot_getObjects", Value::array(),
              {{"productType", "NetbootProduct"},
               {"productId", "demo-netboot"},
               {"depotId", mirt::e2e::kDemoDepot}});
  client.call("product_getObjects", Value::array(),
              {{"type", "NetbootProduct"},
               {"id", "demo-netboot"},
               {"productVersion", "1.0"},
               {"packageVersion", "1"}});
  if (states) states->get();
  if (properties) properties->get();
}

}  // namespace mirt::bench
