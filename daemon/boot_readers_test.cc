/*
 * Checks which programs' reads of a boot configuration file count as a boot. The name functions
 * are tested on plain strings; the rest runs a WriterEngine and a PXEConfigWriter on two files
 * under a private root, which real child processes then read. Results arrive asynchronously, so a
 * test waits for a log line or for the writer to stop before it looks at the report count and the
 * files. The fixture's tests are skipped where a ReaderEvents cannot be made.
 */
#include "daemon/boot_readers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/utils/log_capture_test_support.h"
#include "daemon/pxe_config_writer.h"
#include "daemon/test_support.h"
#include "daemon/writer_engine.h"

extern char** environ;

namespace mirt::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 10s;  // only reached when something is broken

TEST(BootReadersNames, SplitOnBlanksAndCommas) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {" , ", {}},
      {"in.tftpd", {"in.tftpd"}},
      {"in.tftpd atftpd\tdnsmasq,nginx", {"in.tftpd", "atftpd", "dnsmasq", "nginx"}},
      {" ,in.tftpd,, /usr/sbin/nginx ", {"in.tftpd", "/usr/sbin/nginx"}},
  };
  // A run of separators yields no empty names: " ,in.tftpd,, /usr/sbin/nginx " has five separators
  // around two names and gives just those two.
  for (const auto& c : cases) EXPECT_EQ(split_boot_readers(c.text), c.names) << c.text;
}

TEST(BootReadersNames, MatchByNameOrWholePath) {
  const std::vector<std::string> names = {"in.tftpd", "/usr/sbin/nginx"};
  struct Case {
    const char* program;
    bool counted;
  } cases[] = {
      {"/usr/sbin/in.tftpd", true},
      {"/opt/tftp/in.tftpd", true},  // a name matches wherever the program lies
      {"in.tftpd", true},            // a kernel thread's task name
      {"/usr/sbin/nginx", true},
      {"/usr/local/sbin/nginx", false},  // a path matches only itself
      {"/usr/bin/cat", false},
      {"/usr/sbin/in.tftpd.old", false},
      {"/usr/sbin/in", false},
      {"", false},  // the reader is gone or outside the namespace
  };
  for (const auto& c : cases) EXPECT_EQ(is_boot_reader(names, c.program), c.counted) << c.program;
  // An empty list matches no program; it does not mean that every program counts.
  EXPECT_FALSE(is_boot_reader({}, "/usr/sbin/in.tftpd"));
}

TEST(BootReadersNames, ProgramOfThisProcess) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink() writes no terminating null, so the expected path is built from the returned length.
  EXPECT_EQ(program_of(::getpid()), std::string(self, static_cast<size_t>(n)));
  // 0 is the pid an Event carries for a process outside the namespace, so it must give an empty
  // name rather than an error.
  EXPECT_EQ(program_of(0), "");
}

// Runs `argv` to its end; its pid, or -1 when it failed.
pid_t run(std::vector<std::string> argv) {
  // The pointers lead into the strings of `argv`, which is taken by value so that they are
  // writable and live until the child is started.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output is discarded, so what `cat` and `head` print stays out of the
  // test's output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // No PATH search is made: the first argument must be the program's path.
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child has been reaped by now, so the pid is only a number to compare with the log. A
  // reader that exits with an error gives -1, which the callers' checks for a positive pid catch.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? pid : -1;
}

// The program as the kernel names it (/usr/bin/python3 is a link).
std::string real(const char* program) { return fs::canonical(program).string(); }

// The writer engine with `boot-readers`: only the listed programs' reads count.
class BootReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    // The probe is closed again at once; it only shows whether fanotify works for this process.
    try {
      ReaderEvents probe;
    } catch (const std::system_error& e) {
      GTEST_SKIP() << "fanotify is not usable here: " << e.what();
    }
  }
  void start(std::vector<std::string> boot_readers) {
    // The engine comes first because the writer is constructed with a reference to it.
    engine_ = std::make_unique<WriterEngine>(
        WriterEngine::Options{.boot_readers = std::move(boot_readers)});
    writer_ = std::make_shared<PXEConfigWriter>(
        *engine_, "pc1.example.test", "netboot-product", std::vector<std::string>{uuid_, mac_},
        [] { return std::string("menuentry 'install' {\n}\n"); },
        [this](PXEConfigWriter&) { ++reports_; });
    writer_->start();
    // The readers are spawned only after this, when the writer has reported itself ready.
    ASSERT_TRUE(writer_->wait_ready(kWait));
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there is no writer.
    if (writer_) {
      writer_->stop();
      writer_->join();
    }
  }
  bool logged(const std::string& line) {
    return eventually([&] { return log_.contains(line); });
  }
  bool logged_part(const std::string& part) {
    return eventually([&] { return log_.all().find(part) != std::string::npos; });
  }
  template <class Done>
  static bool eventually(Done done) {
    auto until = std::chrono::steady_clock::now() + kWait;
    // The condition is tested before the clock, so one that already holds returns without
    // sleeping.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // The order matters: the paths are built from the root, and destruction runs backwards, so the
  // writer goes before its engine, and both before the log capture and the counter that the
  // callback uses.
  testing::DaemonRoot root_;
  std::string dir_ = root_.path("/tftpboot/mirt/cfg");
  std::string uuid_ = dir_ + "/1b4e28ba-2fa1-11d2-883f-0016d3cca427.cfg";
  std::string mac_ = dir_ + "/00-11-22-aa-bb-cc.cfg";
  std::atomic<int> reports_{0};
  mirt::utils::testing::LogCapture log_{"mirt.daemon.pxeconfigwriter"};
  std::unique_ptr<WriterEngine> engine_;
  std::shared_ptr<PXEConfigWriter> writer_;
};

// Another program's read, also one that ends right after it, is logged with its name and pid
// and changes nothing; an open without a read neither.
TEST_F(BootReadersTest, OtherProgramsReadsCountNothing) {
  start({"in.tftpd"});
  const std::vector<std::string> readers[] = {
      {"/usr/bin/cat", mac_},
      {"/usr/bin/head", "-c", "1", uuid_},
      {"/usr/bin/python3", "-c", "import sys; open(sys.argv[1]).read()", mac_},
  };
  for (const auto& argv : readers) {
    pid_t pid = run(argv);
    ASSERT_GT(pid, 0) << argv[0];
    // The log carries the resolved executable's name: if /usr/bin/python3 links to python3.11, the
    // line says 'python3.11'. The path read is the last argument of each command.
    EXPECT_TRUE(logged("Config file '" + argv.back() + "' read by '" +
                       fs::path(real(argv[0].c_str())).filename().string() + "' (pid " +
                       std::to_string(pid) + "), not counted"))
        << log_.all();
  }
  // The test process itself opens the file, so this close has no read before it.
  int fd = ::open(mac_.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(fd);
  EXPECT_TRUE(logged("Config file '" + mac_ + "' was opened and closed without a read"));
  // Gives a wrongly counted read time to show; the checks below expect that nothing happened and
  // would otherwise pass too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reports_, 0);
  EXPECT_TRUE(fs::exists(uuid_));
  EXPECT_TRUE(fs::exists(mac_));
  EXPECT_FALSE(writer_->is_stopped());
}

// A listed program's read counts once, after others' reads that did not.
TEST_F(BootReadersTest, AListedProgramsReadCounts) {
  // An entry with a '/' is compared with the whole path, so it has to be the resolved one, as the
  // kernel reports the executable and not a link to it.
  start({"in.tftpd", real("/usr/bin/cat")});
  ASSERT_GT(run({"/usr/bin/head", "-c", "1", uuid_}), 0);
  // Once this line is logged the read by `head` has been judged, so the zero below is a result and
  // not just an early look.
  ASSERT_TRUE(logged_part("' read by 'head' (pid "));
  EXPECT_EQ(reports_, 0);
  ASSERT_GT(run({"/usr/bin/cat", uuid_}), 0);
  ASSERT_TRUE(writer_->wait_stopped(kWait));
  EXPECT_EQ(reports_, 1);
  // One counted read ends the writer as a whole: the file named after the MAC address goes too,
  // though only the UUID's was read.
  EXPECT_FALSE(fs::exists(uuid_));
  EXPECT_FALSE(fs::exists(mac_));
  EXPECT_TRUE(log_.contains("Config file '" + uuid_ + "' was accessed"));
}

// Drops CAP_SYS_ADMIN from the calling thread's effective set (capabilities are per thread).
bool drop_sys_admin() {
  // Pid 0 in the header means the calling thread. Version 3 splits the 64 capability bits over two
  // 32-bit words, hence the array of two; CAP_TO_INDEX picks the word and CAP_TO_MASK the bit in
  // it.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // The current sets are read first so that the call below changes this one bit and keeps the
  // others.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Where fanotify cannot be used the engine says so once and every read counts.
TEST_F(BootReadersTest, WithoutFanotifyEveryReadCounts) {
  // The capability is dropped on a thread that ends right away, so the main thread keeps it for
  // the tests that follow.
  std::thread unprivileged([this] {
    ASSERT_TRUE(drop_sys_admin());
    engine_ = std::make_unique<WriterEngine>(WriterEngine::Options{.boot_readers = {"in.tftpd"}});
  });
  unprivileged.join();
  // A failed assertion in the lambda leaves only the lambda; it shows here as a missing engine.
  ASSERT_TRUE(engine_);
  size_t warnings = 0;
  // The warning must come from the engine's construction: no writer exists yet.
  for (const auto& line : log_.messages()) {
    warnings += line ==
                "boot-readers is set, but which program reads a boot configuration file cannot "
                "be learned here (fanotify: [Errno 1] Operation not permitted): every read counts";
  }
  EXPECT_EQ(warnings, 1u) << log_.all();
  EXPECT_FALSE(engine_->judges_readers());
  writer_ = std::make_shared<PXEConfigWriter>(
      *engine_, "pc1.example.test", "netboot-product", std::vector<std::string>{uuid_, mac_},
      [] { return std::string("x\n"); }, [this](PXEConfigWriter&) { ++reports_; });
  writer_->start();
  ASSERT_TRUE(writer_->wait_ready(kWait));
  // `cat` is not in the list, yet its read has to end the writer.
  ASSERT_GT(run({"/usr/bin/cat", mac_}), 0);
  ASSERT_TRUE(writer_->wait_stopped(kWait));
  EXPECT_EQ(reports_, 1);
  EXPECT_FALSE(fs::exists(uuid_));
}

}  // namespace
}  // namespace mirt::daemon
