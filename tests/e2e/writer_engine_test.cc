// The writer engine as a depot lives with it: concurrent requests for one host, a report that is
// slow, thousands of clients under a small descriptor limit, many boot loaders reading at once.
// The daemon process against the stand-in, the files read over TFTP from a real in.tftpd.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "tests/e2e/boot_rig.h"
#include "tests/e2e/tftp_server.h"

namespace mirt::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPc1 = "pc1.demo.test";
constexpr const char* kPc1Uuid = "4c4c4544-0042-3510-8052-b4c04f4e3032";
constexpr const char* kPc2 = "pc2.demo.test";
constexpr const char* kPc2Mac = "00-11-22-aa-bb-dd";

Value config_state(const std::string& config, const std::string& object, Value values) {
  return {{"type", "ConfigState"}, {"configId", config}, {"objectId", object}, {"values", values}};
}

// The demo's data with one-time passwords for its clients and every netboot action "always",
// so that a host stays pending after each read.
Value always_pending_with_otp() {
  Value fixture = demo_fixture();
  for (auto& object : fixture["objects"]) {
    if (object["type"] == "ProductOnClient" && object["productType"] == "NetbootProduct") {
      object["actionRequest"] = "always";
    }
  }
  for (const char* host : {kPc1, kPc2}) {
    fixture["objects"].push_back(
        config_state("netboot.use_host_onetime_password", host, Value::array({true})));
  }
  return fixture;
}

// The demo's data and `count` more pending clients c00000.many.test... with both file names.
Value many_clients(int count) {
  Value fixture = demo_fixture();
  for (int i = 0; i < count; ++i) {
    char id[32], mac[32], uuid[48], key[40];
    std::snprintf(id, sizeof id, "c%05d.many.test", i);
    std::snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff,
                  i & 0xff);
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012x", i);
    std::snprintf(key, sizeof key, "%032x", i + 1);
    fixture["objects"].push_back({{"type", "MirtClient"},
                                  {"id", id},
                                  {"mirtHostKey", key},
                                  {"hardwareAddress", mac},
                                  {"systemUUID", uuid}});
    fixture["objects"].push_back({{"type", "ProductOnClient"},
                                  {"productId", "demo-netboot"},
                                  {"productType", "NetbootProduct"},
                                  {"clientId", id},
                                  {"actionRequest", "setup"},
                                  {"productVersion", "1.0"},
                                  {"packageVersion", "1"}});
  }
  return fixture;
}

std::string many_uuid_file(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "mirt/cfg/00000000-0000-4000-8000-%012x.cfg", i);
  return name;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The client ids of the reports the stand-in received, each with its number of reports.
std::map<std::string, int> reported_clients(const BootRig& rig) {
  std::map<std::string, int> clients;
  for (const auto& call : rig.calls_of("productOnClient_updateObjects")) {
    std::smatch match;
    std::string params = call["params"].dump();
    if (std::regex_search(params, match, std::regex("\"clientId\":\"([^\"]+)\""))) {
      ++clients[match[1]];
    }
  }
  return clients;
}

// The one-time password of the last host_updateObjects for `host` the stand-in received.
std::string last_stored_otp(const BootRig& rig, const std::string& host) {
  std::string otp;
  for (const auto& call : rig.calls_of("host_updateObjects")) {
    std::string params = call["params"].dump();
    std::smatch match;
    if (params.find(host) != std::string::npos &&
        std::regex_search(params, match, std::regex("\"oneTimePassword\":\"([0-9a-f]{32})\""))) {
      otp = match[1];
    }
  }
  return otp;
}

std::string otp_in(const std::string& text) {
  std::smatch match;
  return std::regex_search(text, match, std::regex("otp=([0-9a-f]{32})")) ? std::string(match[1])
                                                                          : "";
}

class WriterEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = tftp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (HasFailure() && rig_) {
      std::string log = slurp_file(rig_->log_file());
      std::cerr << "--- daemon log (end) ---\n"
                << log.substr(log.size() > 12000 ? log.size() - 12000 : 0) << "\n";
    }
  }
  void start(const Value& fixture, std::vector<std::string> args = {"--log-level", "7"},
             rlim_t max_files = 0, std::chrono::seconds startup = 30s) {
    rig_ = std::make_unique<BootRig>(fixture);
    ASSERT_TRUE(rig_->start(args, max_files)) << rig_->daemon().err();
    ASSERT_TRUE(BootRig::eventually(
        [&] {
          return slurp_file(rig_->log_file())
                     .find("Finished setting initial boot configurations") != std::string::npos;
        },
        startup));
    tftp_ = std::make_unique<TftpServer>(rig_->tftp_root());
  }
  std::string file(const std::string& name) const { return rig_->pxe_dir() + "/" + name + ".cfg"; }
  std::vector<std::string> asked_at_once(const std::vector<std::string>& requests) {
    std::vector<std::string> answers(requests.size());
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (size_t i = 0; i < requests.size(); ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < static_cast<int>(requests.size())) std::this_thread::yield();
        answers[i] = rig_->ask(requests[i]);
      });
    }
    for (auto& t : threads) t.join();
    return answers;
  }
  // The UUID files of clients 0 to count-1 read over TFTP by `readers` boot loaders that start
  // together; the number of reads that failed.
  int read_at_once(int count, int readers) {
    std::atomic<int> next{0}, ready{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (ready < readers) std::this_thread::yield();
        for (int i; (i = next++) < count;) {
          try {
            tftp_read(tftp_->port(), many_uuid_file(i));
          } catch (const std::exception&) {
            ++failures;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    return failures;
  }
  // `count` clients reported, each once.
  void expect_each_reported_once(int count, std::chrono::seconds timeout) {
    ASSERT_TRUE(BootRig::eventually(
        [&] { return reported_clients(*rig_).size() >= static_cast<size_t>(count); }, timeout));
    std::this_thread::sleep_for(200ms);  // a second report would come at once
    auto reported = reported_clients(*rig_);
    EXPECT_EQ(reported.size(), static_cast<size_t>(count));
    for (const auto& [client, times] : reported) EXPECT_EQ(times, 1) << client;
  }
  // No client file left in the TFTP tree (the depot's menu is not one).
  std::vector<std::string> client_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(rig_->pxe_dir())) {
      if (entry.path().filename() != "grub.cfg") names.push_back(entry.path().filename());
    }
    return names;
  }

  std::unique_ptr<BootRig> rig_;
  std::unique_ptr<TftpServer> tftp_;
};

// However many updates of one host arrive at once, one writer is left, the file carries the
// one-time password the service holds last, and one read is reported once.
TEST_F(WriterEngineTest, ConcurrentUpdatesOfOneHostLeaveOneWriter) {
  start(always_pending_with_otp());
  for (int n : {2, 5, 50}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("n=" + std::to_string(n) + " round " + std::to_string(round));
      rig_->standin().clear_calls();
      for (const auto& answer : asked_at_once(std::vector<std::string>(n, "update pc1.demo.test")))
        EXPECT_EQ(answer, "Boot configuration updated");
      std::string status = rig_->ask("status");
      EXPECT_EQ(count_of(status, "Boot config for client 'pc1.demo.test'"), 1u) << status;
      EXPECT_NE(status.find("2 boot configuration(s) set"), std::string::npos) << status;

      std::string content = tftp_read(tftp_->port(), std::string("mirt/cfg/") + kPc1Uuid + ".cfg");
      EXPECT_EQ(otp_in(content), last_stored_otp(*rig_, kPc1)) << content;
      ASSERT_TRUE(BootRig::eventually([&] { return reported_clients(*rig_).count(kPc1); }));
      ASSERT_TRUE(BootRig::eventually([&] { return !fs::exists(file(kPc1Uuid)); }));
      std::this_thread::sleep_for(100ms);  // a second report would come at once
      EXPECT_EQ(reported_clients(*rig_), (std::map<std::string, int>{{kPc1, 1}}));
      EXPECT_EQ(count_of(rig_->ask("status"), "pc1.demo.test"), 0u);
      ASSERT_EQ(rig_->ask("update pc1.demo.test"), "Boot configuration updated");
    }
  }
}

// Two hosts that share an address, updated at once: one gets the files, the other the clash.
TEST_F(WriterEngineTest, TwoHostsWithOneAddressUpdatedAtOnceCannotBothBeSet) {
  Value fixture = demo_fixture();
  fixture["objects"].push_back({{"type", "MirtClient"},
                                {"id", "pc3.demo.test"},
                                {"mirtHostKey", std::string(32, '3')},
                                {"hardwareAddress", "00:11:22:aa:bb:cc"}});
  fixture["objects"].push_back({{"type", "ProductOnClient"},
                                {"productId", "demo-netboot"},
                                {"productType", "NetbootProduct"},
                                {"clientId", "pc3.demo.test"},
                                {"actionRequest", "setup"},
                                {"productVersion", "1.0"},
                                {"packageVersion", "1"}});
  start(fixture);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(rig_->ask("remove pc1.demo.test"), "Boot configuration removed");
    ASSERT_EQ(rig_->ask("remove pc3.demo.test"), "Boot configuration removed");
    auto answers = asked_at_once({"update pc1.demo.test", "update pc3.demo.test"});
    int set = 0, clashes = 0;
    for (const auto& answer : answers) {
      set += answer == "Boot configuration updated";
      clashes += answer.find("using same address?") != std::string::npos;
    }
    EXPECT_EQ(set, 1) << answers[0] << " / " << answers[1];
    EXPECT_EQ(clashes, 1) << answers[0] << " / " << answers[1];
    std::string status = rig_->ask("status");
    EXPECT_EQ(count_of(status, "Boot config for client 'pc1.demo.test'") +
                  count_of(status, "Boot config for client 'pc3.demo.test'"),
              1u)
        << status;
  }
}

// An update that arrives while a read is being reported waits for the report; the report's end
// leaves the update's file alone, and the password in it is the one stored after the report.
TEST_F(WriterEngineTest, UpdateDuringASlowReportWaitsAndKeepsItsFile) {
  start(always_pending_with_otp());
  rig_->standin().clear_calls();
  rig_->standin().admin_post("/admin/fault", {{"path", "/rpc"},
                                              {"rpc_method", "productOnClient_updateObjects"},
                                              {"delay", 1.5},
                                              {"count", 1}});
  std::string mac = std::string("mirt/cfg/") + kPc2Mac + ".cfg";
  size_t log_before = slurp_file(rig_->log_file()).size();
  tftp_read(tftp_->port(), mac);
  ASSERT_TRUE(BootRig::eventually(
      [&] { return !rig_->calls_of("productOnClient_updateObjects").empty(); }));
  EXPECT_EQ(rig_->ask("update pc2.demo.test"), "Boot configuration updated");
  // Once the slow report has ended and its writer has cleaned up, the update's file is there.
  const std::string deleted = "Deleting config file '" + file(kPc2Mac) + "'";
  ASSERT_TRUE(BootRig::eventually(
      [&] { return slurp_file(rig_->log_file()).find(deleted, log_before) != std::string::npos; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fs::exists(file(kPc2Mac)));
  EXPECT_EQ(reported_clients(*rig_), (std::map<std::string, int>{{kPc2, 1}}));
  // The new password was made after the report had ended.
  std::string log = slurp_file(rig_->log_file());
  EXPECT_LT(log.find(deleted, log_before),
            log.rfind("Using one time password for host 'pc2.demo.test'"));
  std::string content = tftp_read(tftp_->port(), mac);
  EXPECT_EQ(otp_in(content), last_stored_otp(*rig_, kPc2));
  ASSERT_TRUE(BootRig::eventually([&] { return reported_clients(*rig_)[kPc2] == 2; }));
  EXPECT_TRUE(BootRig::eventually([&] { return !fs::exists(file(kPc2Mac)); }));
}

// A remove that arrives while an update waits on the service wins: nothing of the update stays.
TEST_F(WriterEngineTest, RemoveDuringAnUpdateWins) {
  start(demo_fixture());
  ASSERT_EQ(rig_->ask("remove pc1.demo.test"), "Boot configuration removed");
  rig_->standin().admin_post(
      "/admin/fault",
      {{"path", "/rpc"}, {"rpc_method", "host_getObjects"}, {"delay", 1.0}, {"count", 1}});
  std::string updated;
  std::thread update([&] { updated = rig_->ask("update pc1.demo.test"); });
  ASSERT_TRUE(BootRig::eventually([&] {
    return slurp_file(rig_->log_file())
               .find("Updating PXE boot configuration for host 'pc1.demo.test'") !=
           std::string::npos;
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig_->ask("remove pc1.demo.test"), "Boot configuration removed");
  update.join();
  EXPECT_EQ(updated, "Boot configuration updated");
  EXPECT_FALSE(fs::exists(file(kPc1Uuid)));
  EXPECT_EQ(count_of(rig_->ask("status"), "pc1.demo.test"), 0u);
}

// More clients than the old one-thread-per-writer daemon could hold under this descriptor limit;
// every read of them is reported once, and a stop with thousands set leaves no file.
TEST_F(WriterEngineTest, ThousandsOfClientsUnderASmallDescriptorLimit) {
  constexpr int kClients = 3000;
  start(many_clients(kClients), {"--log-level", "5"}, 256, 180s);
  std::string status = rig_->ask("status");
  ASSERT_NE(status.find(std::to_string(kClients + 2) + " boot configuration(s) set"),
            std::string::npos)
      << status.substr(0, 400);
  constexpr int kRead = 1000;
  EXPECT_EQ(read_at_once(kRead, 8), 0);
  expect_each_reported_once(kRead, 60s);
  EXPECT_EQ(client_files().size(), static_cast<size_t>(2 * (kClients - kRead) + 3));

  EXPECT_EQ(rig_->ask("stop"), "mirtpxeconfd is going down");
  EXPECT_EQ(rig_->daemon().wait(60s), 0) << rig_->daemon().err();
  EXPECT_EQ(client_files(), std::vector<std::string>{});
}

// Boot loaders reading at once through one TFTP server: each read reported once, no file left.
TEST_F(WriterEngineTest, HundredSimultaneousReads) {
  constexpr int kClients = 100;
  start(many_clients(kClients), {"--log-level", "6"});
  rig_->standin().clear_calls();
  EXPECT_EQ(read_at_once(kClients, kClients), 0);
  expect_each_reported_once(kClients, 10s);
  // Only the demo's two clients are left.
  EXPECT_TRUE(BootRig::eventually([&] { return client_files().size() == 3; }))
      << client_files().size();
}

}  // namespace
}  // namespace mirt::e2e
