// `boot-readers`: with the TFTP server's program listed, an administrator's `cat` of a pending
// file or a program that reads it and ends at once is no boot; the TFTP read is, once. The
// daemon process against the stand-in, the file read over TFTP from a real in.tftpd.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include "common/utils/errno_text.h"
#include "tests/e2e/boot_rig.h"
#include "tests/e2e/tftp_server.h"
#include "tools/standin/pending_fixture.h"

namespace mirt::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPc1Uuid = "4c4c4544-0042-3510-8052-b4c04f4e3032";
constexpr const char* kPc1Mac = "00-11-22-aa-bb-cc";

// Tries the call itself, since a kernel may lack fanotify or refuse it to this user; an empty
// string means it works.
std::string fanotify_unavailable() {
  int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) return "fanotify is not usable here: " + mirt::utils::errno_text(errno);
  ::close(fd);
  return "";
}

// Runs `argv` with its output dropped; its pid once it has ended, -1 when it failed.
pid_t run_reader(const std::vector<std::string>& argv) {
  // execv() takes non-const char pointers. Those in `args` point into `copy`, which must therefore
  // stay unchanged until the child has called it.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  // The argument list is built before the fork, so the child only makes system calls. It leaves
  // with _exit(), which keeps it from flushing the test's buffered output a second time.
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // The process is already reaped, so the pid serves only to recognize the reader in the daemon's
  // log.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? pid : -1;
}

class BootReadersE2eTest : public ::testing::Test {
 protected:
  // GTEST_SKIP() returns from here and the test body is not run, so `rig_` is still null in
  // TearDown().
  void SetUp() override {
    if (std::string why = tftp_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = fanotify_unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (HasFailure() && rig_) {
      std::string log = slurp_file(rig_->log_file());
      // Compared first because the sizes are unsigned: a log of 15000 bytes is printed from offset
      // 3000, one of 500 from 0 rather than from a wrapped offset.
      std::cerr << "--- daemon log (end) ---\n"
                << log.substr(log.size() > 12000 ? log.size() - 12000 : 0) << "\n";
    }
  }
  std::string file(const std::string& name) const { return rig_->pxe_dir() + "/" + name + ".cfg"; }
  // Rereads the whole log until the line shows up, or gives false after the 10 seconds of
  // eventually(). A line logged earlier matches too.
  bool logged(const std::string& line) const {
    return BootRig::eventually(
        [&] { return slurp_file(rig_->log_file()).find(line) != std::string::npos; });
  }

  // Destroyed after TearDown(), so the log is read before the rig ends the daemon.
  std::unique_ptr<BootRig> rig_;
};

TEST_F(BootReadersE2eTest, OnlyTheTftpServersReadCounts) {
  rig_ = std::make_unique<BootRig>();
  ASSERT_TRUE(rig_->start({"--log-level", "7", "--boot-readers", "in.tftpd"}))
      << rig_->daemon().err();
  ASSERT_TRUE(logged("Finished setting initial boot configurations"));
  const std::string uuid = file(kPc1Uuid), mac = file(kPc1Mac);
  ASSERT_TRUE(fs::exists(uuid));
  // From here on the calls counted are those that follow the initial setup.
  rig_->standin().clear_calls();

  // The expected log line names the program by its file name, and python3 is often a link to a
  // versioned binary, so the link is resolved first.
  const std::string python = fs::canonical("/usr/bin/python3");
  // The file comes last in each command, as the check below takes it from argv.back().
  const std::vector<std::string> readers[] = {
      {"/usr/bin/cat", uuid},
      {python, "-c", "import sys; open(sys.argv[1], 'rb').read(); sys.exit(0)", mac},
  };
  for (const auto& argv : readers) {
    pid_t pid = run_reader(argv);
    ASSERT_GT(pid, 0) << argv[0];
    EXPECT_TRUE(logged("Config file '" + argv.back() + "' read by '" +
                       fs::path(argv[0]).filename().string() + "' (pid " + std::to_string(pid) +
                       "), not counted"))
        << argv[0];
  }
  std::this_thread::sleep_for(200ms);  // a report would come at once
  EXPECT_TRUE(fs::exists(uuid));
  EXPECT_TRUE(fs::exists(mac));
  EXPECT_EQ(rig_->calls_of("productOnClient_updateObjects").size(), 0u);

  TftpServer tftp(rig_->tftp_root());
  std::string content = tftp_read(tftp.port(), std::string("mirt/cfg/") + kPc1Mac + ".cfg");
  EXPECT_NE(content.find("menuentry"), std::string::npos);
  // Only the MAC file was fetched, yet the UUID file has to go with it.
  ASSERT_TRUE(BootRig::eventually([&] { return !fs::exists(uuid) && !fs::exists(mac); }));
  std::this_thread::sleep_for(200ms);  // a second report would come at once
  EXPECT_EQ(rig_->calls_of("productOnClient_updateObjects").size(), 1u);
  // The pid is left open, as the test does not know which server process did the read.
  EXPECT_TRUE(logged("Config file '" + mac + "' read by 'in.tftpd' (pid "));
}

// Boot loaders reading at once, each read held until the daemon has seen its reader: every one
// reported once, no client file left.
TEST_F(BootReadersE2eTest, SimultaneousTftpReadsEachCountOnce) {
  constexpr int kClients = 100;
  rig_ = std::make_unique<BootRig>(
      mirt::standin::pending_fixture(demo_fixture(), {.clients = kClients}));
  ASSERT_TRUE(rig_->start({"--log-level", "5", "--boot-readers", "in.tftpd"}))
      << rig_->daemon().err();
  ASSERT_TRUE(logged("Finished setting initial boot configurations"));
  std::vector<std::string> uuid_files;
  for (const auto& object : rig_->standin().objects()) {
    if (object.value("type", "") == "MirtClient") {
      uuid_files.push_back("mirt/cfg/" + object.value("systemUUID", "") + ".cfg");
    }
  }
  ASSERT_EQ(uuid_files.size(), static_cast<size_t>(kClients));
  rig_->standin().clear_calls();

  TftpServer tftp(rig_->tftp_root());
  std::atomic<int> ready{0}, failures{0};
  std::vector<std::thread> readers;
  for (const auto& path : uuid_files) {
    readers.emplace_back([&, path] {
      // Holds each thread until all of them run, so that the reads overlap.
      ++ready;
      while (ready < kClients) std::this_thread::yield();
      try {
        tftp_read(tftp.port(), path);
      } catch (const std::exception&) {
        // An exception leaving a thread would end the whole test program, so it is counted here
        // and checked after the joins.
        ++failures;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures, 0);
  auto reported = [&] {
    std::map<std::string, int> clients;
    for (const auto& call : rig_->calls_of("productOnClient_updateObjects")) {
      std::smatch match;
      std::string params = call["params"].dump();
      // dump() without an indent puts no space after the colon, which the pattern relies on.
      if (std::regex_search(params, match, std::regex("\"clientId\":\"([^\"]+)\""))) {
        ++clients[match[1]];
      }
    }
    return clients;
  };
  // Counts distinct clients: 100 calls with one client twice give 99 and keep waiting, while 101
  // calls for all 100 pass here and fail the check per client below.
  ASSERT_TRUE(BootRig::eventually([&] { return reported().size() >= kClients; }));
  std::this_thread::sleep_for(200ms);  // a second report would come at once
  for (const auto& [client, times] : reported()) EXPECT_EQ(times, 1) << client;
  EXPECT_EQ(reported().size(), static_cast<size_t>(kClients));
  EXPECT_TRUE(BootRig::eventually([&] {
    // Each client's MAC file must be gone as well, though only the UUID files were fetched.
    return std::distance(fs::directory_iterator(rig_->pxe_dir()), fs::directory_iterator()) == 1;
  }));  // the depot's menu
}

}  // namespace
}  // namespace mirt::e2e
