// The daemon's metrics and machine-readable status end to end: the daemon process against the
// stand-in service, a boot configuration read over TFTP from a real in.tftpd, the text checked
// by promtool, the HTTP endpoint scraped on loopback, also by hostile scrapers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "common/utils/execute.h"
#include "daemon/metrics_test_support.h"
#include "tests/e2e/boot_rig.h"
#include "tests/e2e/tftp_server.h"

namespace mirt::e2e {
namespace {

using namespace std::chrono_literals;
using mirt::daemon::UniqueFd;

// Every credential of the demo's fixture and host configuration.
const std::vector<std::string> kSecrets = {"ffeeddccbbaa99887766554433221100", kDemoDepotKey,
                                           "0123456789abcdef0123456789abcdef",
                                           "fedcba9876543210fedcba9876543210"};

// The value of one sample ("name{labels}" as written); -1 when there is none.
double sample(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

std::set<std::string> families(const std::string& text) {
  std::set<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# TYPE ", 0) == 0) names.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  return names;
}

using mirt::daemon::testing::connect_loopback;
using mirt::daemon::testing::send_text;

std::string http_get(uint16_t port, const std::string& path) {
  return mirt::daemon::testing::http_exchange(
      port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class MetricsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && rig_) {
      std::string log = slurp_file(rig_->log_file());
      std::cerr << "--- daemon log (end) ---\n"
                << log.substr(log.size() > 12000 ? log.size() - 12000 : 0) << "\n";
    }
  }
  // The daemon with the metrics on a free loopback port, once its start-up task is done.
  void start() {
    rig_ = std::make_unique<BootRig>();
    ASSERT_TRUE(rig_->start({"--log-level", "6", "--metrics-listen", "127.0.0.1:0"}))
        << rig_->daemon().err();
    std::smatch match;
    std::string log;
    const std::regex serving("Serving metrics at http://127\\.0\\.0\\.1:([0-9]+)/metrics");
    ASSERT_TRUE(BootRig::eventually([&] {
      log = slurp_file(rig_->log_file());
      return std::regex_search(log, match, serving) &&
             log.find("Finished setting initial boot configurations") != std::string::npos;
    })) << log;
    port_ = static_cast<uint16_t>(std::stoi(match[1]));
  }
  std::string metrics() const { return rig_->ask("metrics"); }

  std::unique_ptr<BootRig> rig_;
  uint16_t port_ = 0;
};

TEST_F(MetricsTest, CountersFollowOneUpdateAndOneReadAndPromtoolAcceptsThem) {
  if (std::string why = tftp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  start();
  // The demo's two pending clients, set by the start-up task.
  const std::string at_start = metrics();
  EXPECT_EQ(sample(at_start, "mirtpxeconfd_startup_clients_set"), 2) << at_start;
  EXPECT_EQ(sample(at_start, "mirtpxeconfd_startup_clients_pending"), 2);
  EXPECT_EQ(sample(at_start, "mirtpxeconfd_startup_running"), 0);
  EXPECT_GT(sample(at_start, "mirtpxeconfd_startup_duration_seconds"), 0);
  EXPECT_EQ(sample(at_start, "mirtpxeconfd_boot_configurations"), 2);
  EXPECT_EQ(sample(at_start, "mirtpxeconfd_updates_total{outcome=\"set\"}"), 0);
  // Told by the bus's callback thread, which may come a moment later.
  EXPECT_TRUE(BootRig::eventually(
      [&] { return sample(metrics(), "mirtpxeconfd_messagebus_connected") == 1; }));
  EXPECT_EQ(sample(at_start, "mirtpxeconfd_depot_menu_renders_total{outcome=\"rendered\"}"), 1);
  double started = sample(at_start, "mirtpxeconfd_process_start_time_seconds");
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(started, now - 120);
  EXPECT_LE(started, now);

  ASSERT_EQ(rig_->ask("update pc1.demo.test"), "Boot configuration updated");
  ASSERT_EQ(rig_->ask("update nohost.demo.test"), "Boot configuration updated");
  TftpServer tftp(rig_->tftp_root());
  ASSERT_EQ(tftp_fetch(tftp, "mirt/cfg/00-11-22-aa-bb-cc.cfg").status, 0);
  std::string after;
  ASSERT_TRUE(BootRig::eventually([&] {
    after = metrics();
    return sample(after, "mirtpxeconfd_reads_reported_total") == 1;
  })) << after;

  const std::vector<std::pair<std::string, double>> expected = {
      {"mirtpxeconfd_updates_total{outcome=\"set\"}", 1},
      {"mirtpxeconfd_updates_total{outcome=\"skipped\"}", 1},
      {"mirtpxeconfd_updates_total{outcome=\"failed\"}", 0},
      {"mirtpxeconfd_update_duration_seconds_count", 2},
      {"mirtpxeconfd_reads_reported_total", 1},
      {"mirtpxeconfd_read_to_report_seconds_count", 1},
      {"mirtpxeconfd_reports_failed_total", 0},
      {"mirtpxeconfd_reports_retried_total", 0},
      {"mirtpxeconfd_boot_configurations", 1},
      {"mirtpxeconfd_messagebus_reconnects_total", 0},
      {"mirtpxeconfd_service_calls_total{method=\"productOnClient_updateObjects\",outcome=\"ok\"}",
       1},
      {"mirtpxeconfd_service_calls_total{method=\"productOnClient_updateObjects\",outcome="
       "\"failed\"}",
       0},
      {"mirtpxeconfd_service_call_duration_seconds_count{method=\"productOnClient_updateObjects\"}",
       1},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(sample(after, name), value) << name;
  EXPECT_GE(sample(after,
                   "mirtpxeconfd_service_calls_total{method=\"host_getObjects\",outcome="
                   "\"ok\"}"),
            2);

  auto check = mirt::utils::run_process({"promtool", "check", "metrics"}, {.input = after});
  EXPECT_EQ(check.returncode, 0) << check.output() << after;
  // No host in any label or value, and no credential.
  for (std::string host : {"pc1.demo.test", "pc2.demo.test", kDemoDepot}) {
    EXPECT_EQ(after.find(host), std::string::npos) << host;
  }
  for (const auto& secret : kSecrets) EXPECT_EQ(after.find(secret), std::string::npos);

  // The same text over HTTP, and nothing else there.
  std::string scraped = http_get(port_, "/metrics");
  EXPECT_EQ(status_line(scraped), "HTTP/1.1 200 OK");
  EXPECT_EQ(families(body_of(scraped)), families(after));
  EXPECT_EQ(sample(body_of(scraped), "mirtpxeconfd_reads_reported_total"), 1);
  EXPECT_EQ(status_line(http_get(port_, "/")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(http_get(port_, "/metrics/x")), "HTTP/1.1 404 Not Found");
}

TEST_F(MetricsTest, StatusJsonHoldsWhatStatusShowsAndNoSecret) {
  start();
  RunResult text = run({"status"}, rig_->env());
  RunResult json = run({"status", "--json"}, rig_->env());
  ASSERT_EQ(text.status, 0) << text.err;
  ASSERT_EQ(json.status, 0) << json.err;
  Value document = Value::parse(json.out);
  ASSERT_TRUE(document.is_object()) << json.out;
  ASSERT_TRUE(document["connections"].is_array());
  EXPECT_EQ(document["connections"].size(), 1u);  // the asking one
  EXPECT_TRUE(
      std::regex_match(document["connections"][0]["established"].get<std::string>(),
                       std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d")))
      << json.out;

  // The boot configurations of the text, as (host, files).
  std::map<std::string, std::string> listed;
  const std::regex line("Boot config for client '([^']+)' \\(([^)]*)\\) set since ");
  for (std::sregex_iterator it(text.out.begin(), text.out.end(), line), end; it != end; ++it) {
    listed[(*it)[1]] = (*it)[2];
  }
  ASSERT_EQ(listed.size(), 2u) << text.out;
  std::map<std::string, std::string> in_json;
  for (const auto& configuration : document["boot_configurations"]) {
    std::string files;
    for (const auto& file : configuration["files"]) {
      files += (files.empty() ? "" : ", ") + file.get<std::string>();
    }
    in_json[configuration["host"].get<std::string>()] = files;
    EXPECT_EQ(configuration["product"], "demo-netboot");
    EXPECT_TRUE(configuration["error"].is_null());
    EXPECT_TRUE(configuration["since"].is_string());
  }
  EXPECT_EQ(in_json, listed);
  for (const auto& secret : kSecrets) EXPECT_EQ(json.out.find(secret), std::string::npos);

  // `status` itself is unchanged by it; --json belongs to status alone.
  EXPECT_EQ(text.out.rfind("mirtpxeconfd status:\n", 0), 0u) << text.out;
  RunResult misplaced = run({"update", "pc1.demo.test", "--json"}, rig_->env());
  EXPECT_EQ(misplaced.status, 2) << misplaced.out;
  EXPECT_NE(misplaced.err.find("argument --json: only with the command 'status'"),
            std::string::npos)
      << misplaced.err;
}

TEST_F(MetricsTest, HostileScrapersNeitherBlockTheDaemonNorGrowItsMemory) {
  start();
  const pid_t pid = rig_->daemon().pid();
  ASSERT_EQ(status_line(http_get(port_, "/metrics")), "HTTP/1.1 200 OK");
  const long rss_before = rss_kib(pid);

  // As many as it serves at once: some flood it with a request line that never ends, some
  // never read their answer, some send nothing; then more than it serves, all silent.
  std::vector<UniqueFd> flooding, not_reading, silent;
  const std::string flood(256 * 1024, 'a');
  for (int i = 0; i < 8; ++i) {
    UniqueFd fd = connect_loopback(port_);
    ASSERT_TRUE(fd);
    std::string head = "GET /";
    send_text(fd.get(), head);
    for (int k = 0; k < 8; ++k) {
      if (::send(fd.get(), flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
    }
    flooding.push_back(std::move(fd));
  }
  for (int i = 0; i < 4; ++i) {
    UniqueFd fd = connect_loopback(port_);
    ASSERT_TRUE(fd);
    int tiny = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
    std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
    send_text(fd.get(), request);
    not_reading.push_back(std::move(fd));
  }
  for (int i = 0; i < 24; ++i) silent.push_back(connect_loopback(port_));

  // The daemon's own work goes on at once meanwhile.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(rig_->ask("status").rfind("mirtpxeconfd status:\n", 0), 0u);
  EXPECT_EQ(rig_->ask("update pc1.demo.test"), "Boot configuration updated");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_GT(sample(metrics(), "mirtpxeconfd_updates_total{outcome=\"set\"}"), 0);
  const long rss_during = rss_kib(pid);
  // Each connection costs at most its head cap and one answer: a few hundred KiB for all of
  // them, against the megabytes that were sent.
  EXPECT_LT(rss_during - rss_before, 8 * 1024) << rss_before << " KiB before";

  // Once they have had their time (5 s), a scraper is served again.
  ASSERT_TRUE(BootRig::eventually(
      [&] { return status_line(http_get(port_, "/metrics")) == "HTTP/1.1 200 OK"; }, 10s));
  for (auto& fd : silent) {
    pollfd p{fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 1);  // closed by the daemon
  }
}

}  // namespace
}  // namespace mirt::e2e
