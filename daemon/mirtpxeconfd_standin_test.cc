// The daemon object's control socket reaching the real boot configuration manager and writers
// against the stand-in service: status, update, remove and stop as an administrator sees them.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/config/mirt_config.h"
#include "daemon/mirtpxeconfd.h"
#include "daemon/service_connection.h"
#include "daemon/standin_test_support.h"
#include "daemon/test_support.h"

namespace mirt::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using standin::StandinProcess;
using testing::StandinRoot;

// pc1 is expected under two file names, one per constant, and pc2 under its hardware address
// alone. The values have to match the clients of the demo fixture, since file() turns them into
// the paths the tests look for.
constexpr const char* kPc1Uuid = "4c4c4544-0042-3510-8052-b4c04f4e3032";
constexpr const char* kPc1Mac = "00-11-22-aa-bb-cc";
constexpr const char* kPc2Mac = "00-11-22-aa-bb-dd";

// Sends one request and gathers the answer until an empty chunk, which stands for the daemon's
// close; the protocol has no other end mark for an answer.
std::string ask(const std::string& socket, const std::string& request) {
  UniqueFd fd = connect_unix(socket, 10);
  write_all(fd.get(), request);
  std::string answer;
  for (std::string chunk; !(chunk = read_once(fd.get(), 4096)).empty();) answer += chunk;
  return answer;
}

// The real connection, counting how often the daemon lets it go.
class CountingConnection : public ServiceConnection {
 public:
  // Keeps the real connection alive and passes the call on after counting it, so the service sees
  // the same disconnect as without the wrapper.
  explicit CountingConnection(std::shared_ptr<ServiceConnection> real) : real_(std::move(real)) {}
  void disconnect() override {
    ++disconnects;
    real_->disconnect();
  }
  // Atomic because the test reads it from its own thread while the daemon may disconnect on
  // another.
  std::atomic<int> disconnects{0};

 private:
  std::shared_ptr<ServiceConnection> real_;
};

class DaemonStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One service process serves the whole suite; each test gets its own root and its own daemon.
    standin_ = new StandinProcess(StandinProcess::start_file(testing::kDemoFixture));
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    root_ = std::make_unique<StandinRoot>(*standin_);
    // An admin group the host has: the daemon resolves it through the host's databases.
    std::string conf = StandinRoot::read(root_->path("/etc/mirt/mirt.conf"));
    root_->server_root().root().write(
        "/etc/mirt/mirt.conf",
        conf + "\n[groups]\nadmingroup = \"" + testing::primary_group_name() + "\"\n");
    // Comes after the write and before the daemon is built, because the daemon's constructor
    // already needs the admin group from this file.
    mirt::config::MirtConfig::instance().reset();
    fs::create_directories(pxe_dir());
    fs::create_directories(root_->path("/var/run/mirtpxeconfd"));
    DaemonSeams seams = default_seams();
    // Keeps a typed pointer to what the daemon receives, so that a test can read the count later.
    // The captured fixture outlives the daemon, which TearDown() destroys first.
    seams.service = [this] {
      connection_ = std::make_shared<CountingConnection>(default_seams().service());
      return std::static_pointer_cast<ServiceConnection>(connection_);
    };
    Config config;
    config.command = "start";
    config.port = socket();
    daemon_ = std::make_unique<Mirtpxeconfd>(config, seams);
    daemon_->start();
    // Both waits last at most 500 x 10 ms = 5 s and do not fail by themselves; a daemon that never
    // got ready shows up in the test's own checks.
    for (int i = 0; i < 500 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(10ms);
    // The start-up task sets the demo's two pending clients.
    for (int i = 0; i < 500 && daemon_->boot_configuration_count() < 2; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  void TearDown() override {
    // The daemon goes before the root, because its destructor waits for threads that may still
    // work on files below that root.
    daemon_.reset();
    root_.reset();
  }
  std::string socket() const { return root_->path("/var/run/mirtpxeconfd/mirtpxeconfd.socket"); }
  std::string pxe_dir() const { return fixed_paths().PXE_CONFIG_DIR; }
  std::string file(const char* name) const { return pxe_dir() + "/" + name + ".cfg"; }

  static StandinProcess* standin_;
  std::unique_ptr<StandinRoot> root_;
  std::shared_ptr<CountingConnection> connection_;
  std::unique_ptr<Mirtpxeconfd> daemon_;
};
StandinProcess* DaemonStandin::standin_ = nullptr;

TEST_F(DaemonStandin, StatusListsTheWritersTheStartUpTaskSet) {
  std::string status = ask(socket(), "status");
  const std::string time = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d";
  // The two clients may come in either order, hence the alternation repeated twice. Dots and
  // parentheses of the paths are escaped first: "a.cfg" becomes "a\.cfg" and matches only itself.
  const std::regex expected(
      "mirtpxeconfd status:\n1 control connection\\(s\\) established\n"
      "    Connection 1 established at: " +
      time +
      "\n\n2 boot configuration\\(s\\) set\n"
      "(Boot config for client '(pc1\\.demo\\.test' \\(" +
      std::regex_replace(file(kPc1Uuid) + ", " + file(kPc1Mac), std::regex("[.()]"), "\\$&") +
      "|pc2\\.demo\\.test' \\(" + std::regex_replace(file(kPc2Mac), std::regex("[.()]"), "\\$&") +
      ")\\) set since " + time + "\n){2}");
  EXPECT_TRUE(std::regex_match(status, expected)) << status;
}

TEST_F(DaemonStandin, UpdateAndRemoveWithdrawOnlyThatHostsFiles) {
  // The capital letters show that the host is found whatever its case. The files are checked
  // without waiting, so the answer must not go out before the work is done.
  EXPECT_EQ(ask(socket(), "update PC1.demo.test"), "Boot configuration updated");
  EXPECT_TRUE(fs::exists(file(kPc1Uuid)));
  EXPECT_EQ(daemon_->boot_configuration_count(), 2u);
  EXPECT_EQ(ask(socket(), "remove pc2.demo.test"), "Boot configuration removed");
  EXPECT_FALSE(fs::exists(file(kPc2Mac)));
  EXPECT_TRUE(fs::exists(file(kPc1Mac)));
  // A host without a boot configuration gets the same answer, and the count stays at the 1 that
  // removing pc2 left.
  EXPECT_EQ(ask(socket(), "remove pc3.demo.test"), "Boot configuration removed");
  EXPECT_EQ(daemon_->boot_configuration_count(), 1u);
  std::string status = ask(socket(), "status");
  EXPECT_NE(status.find("1 boot configuration(s) set\nBoot config for client 'pc1.demo.test'"),
            std::string::npos)
      << status;
}

TEST_F(DaemonStandin, StopDeletesEveryFileAndLetsTheServiceGo) {
  EXPECT_EQ(ask(socket(), "stop"), "mirtpxeconfd is going down");
  // The answer goes out before the shutdown is complete, so the files and the disconnect count are
  // checked only once the main daemon thread has ended.
  ASSERT_TRUE(daemon_->wait(10s));
  EXPECT_FALSE(daemon_->error());
  for (const char* name : {kPc1Uuid, kPc1Mac, kPc2Mac}) EXPECT_FALSE(fs::exists(file(name)));
  ASSERT_TRUE(connection_);
  EXPECT_EQ(connection_->disconnects, 1);
  // Nothing was reported: no boot loader read a file.
  for (const auto& call : standin_->calls()) {
    // The empty default lets a recorded call without a method name pass instead of throwing.
    EXPECT_NE(call.value("method", ""), "productOnClient_updateObjects");
  }
}

}  // namespace
}  // namespace mirt::daemon
