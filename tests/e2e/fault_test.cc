// Faults a depot lives through, between the daemon and its service: the daemon process against
// the stand-in, the files read over TFTP from a real in.tftpd.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "common/client/loopback_server_test_support.h"
#include "tests/e2e/boot_rig.h"
#include "tests/e2e/tftp_server.h"

namespace mirt::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPc1 = "pc1.demo.test";
constexpr const char* kPc1Uuid = "4c4c4544-0042-3510-8052-b4c04f4e3032";
constexpr const char* kPc1Mac = "00-11-22-aa-bb-cc";
constexpr const char* kPc2Mac = "00-11-22-aa-bb-dd";

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = tftp_unavailable(); !why.empty()) GTEST_SKIP() << why;
    rig_ = std::make_unique<BootRig>();
    ASSERT_TRUE(rig_->start({"--log-level", "7"})) << rig_->daemon().err();
    ASSERT_TRUE(BootRig::eventually([&] {
      return log().find("Finished setting initial boot configurations") != std::string::npos;
    }));
    tftp_ = std::make_unique<TftpServer>(rig_->tftp_root());
  }
  void TearDown() override {
    if (HasFailure() && rig_) {
      std::string text = log();
      std::cerr << "--- daemon log (end) ---\n"
                << text.substr(text.size() > 12000 ? text.size() - 12000 : 0) << "\n";
    }
  }
  std::string log() const { return slurp_file(rig_->log_file()); }
  std::string file(const std::string& name) const { return rig_->pxe_dir() + "/" + name + ".cfg"; }
  size_t reports_of(const std::string& client) const {
    size_t n = 0;
    for (const auto& call : rig_->calls_of("productOnClient_updateObjects")) {
      n += call["params"].dump().find("\"clientId\":\"" + client + "\"") != std::string::npos;
    }
    return n;
  }
  // Reads pc1's MAC file, waits until `status` shows its failed report, and checks that both
  // files are still there.
  void read_while_the_report_fails() {
    tftp_read(tftp_->port(), std::string("mirt/cfg/") + kPc1Mac + ".cfg");
    std::string status;
    ASSERT_TRUE(BootRig::eventually(
        [&] {
          status = rig_->ask("status");
          return status.find("    Last report failed: ") != std::string::npos;
        },
        30s))
        << status;
    EXPECT_NE(status.find("Boot config for client 'pc1.demo.test'"), std::string::npos) << status;
    EXPECT_TRUE(fs::exists(file(kPc1Uuid)));
    EXPECT_TRUE(fs::exists(file(kPc1Mac)));
  }
  // Once the service takes it, the report arrives once and the files go.
  void expect_one_report() {
    ASSERT_TRUE(BootRig::eventually([&] { return reports_of(kPc1) >= 1; }, 60s));
    EXPECT_TRUE(BootRig::eventually([&] { return !fs::exists(file(kPc1Mac)); }));
    EXPECT_FALSE(fs::exists(file(kPc1Uuid)));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reports_of(kPc1), 1u);
    EXPECT_EQ(rig_->ask("status").find(kPc1), std::string::npos);
  }

  std::unique_ptr<BootRig> rig_;
  std::unique_ptr<TftpServer> tftp_;
};

TEST_F(FaultTest, AReadWhileTheServiceIsAwayIsReportedOnceItIsBack) {
  rig_->stop_standin();
  read_while_the_report_fails();
  // Reads meanwhile add nothing.
  tftp_read(tftp_->port(), std::string("mirt/cfg/") + kPc1Uuid + ".cfg");
  rig_->restart_standin();
  expect_one_report();
  // The metrics say so: reports failed and made again, one read reported with the outage in
  // its latency, the failed calls, and the messagebus back after the service.
  auto sample = [](const std::string& text, const std::string& name) {
    auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  std::string metrics;
  EXPECT_TRUE(BootRig::eventually(
      [&] {
        metrics = rig_->ask("metrics");
        return sample(metrics, "mirtpxeconfd_messagebus_reconnects_total") >= 1 &&
               sample(metrics, "mirtpxeconfd_messagebus_connected") == 1;
      },
      30s))
      << metrics;
  EXPECT_GE(sample(metrics, "mirtpxeconfd_reports_failed_total"), 1) << metrics;
  EXPECT_GE(sample(metrics, "mirtpxeconfd_reports_retried_total"), 1);
  EXPECT_EQ(sample(metrics, "mirtpxeconfd_reads_reported_total"), 1);
  EXPECT_EQ(sample(metrics, "mirtpxeconfd_read_to_report_seconds_count"), 1);
  EXPECT_GT(sample(metrics, "mirtpxeconfd_read_to_report_seconds_sum"), 1.0);
  EXPECT_GE(sample(metrics,
                   "mirtpxeconfd_service_calls_total{method=\"productOnClient_getObjects\","
                   "outcome=\"failed\"}"),
            1);
}

TEST_F(FaultTest, AReadWhileTheServiceAnswers503IsReportedAfterItsRetryAfter) {
  rig_->standin().clear_calls();
  rig_->standin().admin_post("/admin/fault", {{"path", "/rpc"},
                                              {"rpc_method", "productOnClient_getObjects"},
                                              {"status", 503},
                                              {"headers", {{"Retry-After", "3"}}},
                                              {"count", 1}});
  read_while_the_report_fails();
  expect_one_report();
}

// After a kill -9 nothing watches the files any more: the next start removes every client file,
// says how many, and writes only the pending ones anew; a remove deletes a host's files that no
// writer holds.
TEST_F(FaultTest, FilesLeftByAKilledDaemonAreRemovedAtTheNextStart) {
  for (const char* name : {kPc1Uuid, kPc1Mac, kPc2Mac}) ASSERT_TRUE(fs::exists(file(name)));
  // A temporary file of a write cut short, and a file that is not the daemon's.
  std::string temp = rig_->pxe_dir() + "/." + kPc1Mac + ".cfg.Ab12Cd";
  std::string other = rig_->pxe_dir() + "/notes.txt";
  std::ofstream(temp) << "half";
  std::ofstream(other) << "keep";
  ::kill(rig_->daemon().pid(), SIGKILL);
  rig_->daemon().wait(10s);
  // pc1 is no longer pending.
  Value objects = rig_->standin().objects();
  for (auto& object : objects) {
    if (object["type"] == "ProductOnClient" && object["clientId"] == kPc1) {
      object["actionRequest"] = "none";
      rig_->standin().admin_post("/admin/objects", Value::array({object}));
    }
  }
  ASSERT_TRUE(rig_->start({"--log-level", "7"})) << rig_->daemon().err();
  ASSERT_TRUE(BootRig::eventually([&] {
    return log().rfind("Finished setting initial boot configurations") >
           log().find("Removed 4 boot configuration file(s) left from an earlier run");
  })) << log();
  EXPECT_FALSE(fs::exists(file(kPc1Uuid)));
  EXPECT_FALSE(fs::exists(file(kPc1Mac)));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(file(kPc2Mac)));

  // A file of pc1 that no writer holds goes with its remove.
  std::ofstream(file(kPc1Mac)) << "stale";
  EXPECT_EQ(rig_->ask("remove pc1.demo.test"), "Boot configuration removed");
  EXPECT_FALSE(fs::exists(file(kPc1Mac)));
  EXPECT_TRUE(fs::exists(file(kPc2Mac)));
}

// A TFTP tree on a full file system: the update answers the write error, nothing is left half
// written, and once there is room again the next update works. The test mounts a small tmpfs
// over the boot configuration directory in a mount namespace of its own.
TEST(FullDiskTest, AWriteErrorIsAnsweredAndLeavesNothingHalfWritten) {
  if (std::string why = tftp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
  }
  BootRig rig;
  const std::string dir = rig.pxe_dir();
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  ASSERT_TRUE(rig.start({"--log-level", "7"})) << rig.daemon().err();
  ASSERT_TRUE(BootRig::eventually([&] {
    return slurp_file(rig.log_file()).find("Finished setting initial boot configurations") !=
           std::string::npos;
  }));
  ASSERT_EQ(rig.ask("remove pc1.demo.test"), "Boot configuration removed");
  // Fill what is left.
  const std::string filler = dir + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    std::string block(4096, 'x');
    for (int i = 0; i < 64 && out; ++i) out << block;
  }
  std::string answer = rig.ask("update pc1.demo.test");
  EXPECT_EQ(answer.rfind("(ERROR): Failed to write config file '" + dir + "/" + kPc1Uuid, 0), 0u)
      << answer;
  EXPECT_NE(answer.find("No space left on device"), std::string::npos) << answer;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name == "filler" || name == "grub.cfg" || name == std::string(kPc2Mac) + ".cfg")
        << name;
  }
  EXPECT_EQ(rig.ask("status").find("'pc1.demo.test'"), std::string::npos);
  fs::remove(filler);
  EXPECT_EQ(rig.ask("update pc1.demo.test"), "Boot configuration updated");
  EXPECT_TRUE(fs::exists(dir + "/" + kPc1Uuid + ".cfg"));
  EXPECT_TRUE(fs::exists(dir + "/" + kPc1Mac + ".cfg"));
  EXPECT_EQ(rig.ask("stop"), "mirtpxeconfd is going down");
  EXPECT_EQ(rig.daemon().wait(20s), 0);
}

// A service whose port takes connections and drops them in the TLS handshake: the daemon's
// connect fails as a connection failure and is tried again, and the daemon comes up once a real
// service answers on that port.
TEST(TlsHandshakeFault, TheDaemonRetriesUntilTheServiceAnswers) {
  if (std::string why = tftp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  BootRig rig;
  const int port = rig.standin().port();
  rig.stop_standin();
  std::atomic<int> dropped{0};
  auto dropper = std::make_unique<mirt::client::testing::LoopbackServer>(
      [&](int fd, const std::stop_token& stop) {
        mirt::client::testing::LoopbackServer::read_some(fd, stop, 1);  // the client hello
        ++dropped;
      },
      port);
  rig.launch({"--log-level", "7"});
  EXPECT_TRUE(BootRig::eventually([&] { return dropped > 0; }, 20s));
  dropper.reset();
  rig.restart_standin();
  ASSERT_TRUE(rig.wait_started()) << rig.daemon().err();
  const std::string log = slurp_file(rig.log_file());
  EXPECT_NE(log.find("Mirt service connection error"), std::string::npos) << log;
  EXPECT_NE(log.find("(attempt 2)"), std::string::npos) << log;
  EXPECT_TRUE(BootRig::eventually(
      [&] { return fs::exists(rig.pxe_dir() + "/" + std::string(kPc2Mac) + ".cfg"); }));
  EXPECT_EQ(rig.ask("stop"), "mirtpxeconfd is going down");
  EXPECT_EQ(rig.daemon().wait(20s), 0);
}

}  // namespace
}  // namespace mirt::e2e
