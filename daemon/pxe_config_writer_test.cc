#include "daemon/pxe_config_writer.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/utils/log_capture_test_support.h"
#include "daemon/test_support.h"
#include "daemon/writer_engine.h"

namespace mirt::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr auto read_file = &mirt::system::testing::TempRoot::read_file;
constexpr auto write_file = &mirt::system::testing::TempRoot::write_file;

constexpr auto kWait = 10s;  // only reached when something is broken

// A group other than the caller's primary one, so that the group change is visible.
std::string admin_group_name() {
  // Only root may give a file to a group it does not belong to, so other users go straight to the
  // fallback below.
  if (::getuid() == 0) {
    for (const char* name : {"nogroup", "daemon", "adm", "users"}) {
      // A name is taken only if the group exists here and its id differs from the process's own;
      // otherwise the next one is tried.
      if (group* g = ::getgrnam(name); g && g->gr_gid != ::getgid()) return name;
    }
  }
  // Also reached by root when none of the four names fits. The group check then still holds, but
  // it can't tell a changed group from an unchanged one.
  return testing::primary_group_name();
}

class PXEConfigWriterTest : public ::testing::Test {
 protected:
  PXEConfigWriterTest() : root_(admin_group_name()) { fs::create_directories(dir_); }
  ~PXEConfigWriterTest() override { ::umask(old_umask_); }

  // With this mask a file created with 0666 ends up as 0600, so the 0644 that the mode test
  // expects can't come from creation alone. The old mask is kept for the destructor, since the
  // umask belongs to the whole process and would leak into later tests.
  mode_t old_umask_ = ::umask(077);  // the daemon's

  std::shared_ptr<PXEConfigWriter> make(std::vector<std::string> files,
                                        PXEConfigWriter::Render render = nullptr) {
    if (!render) render = [this] { return text_; };
    auto writer = std::make_shared<PXEConfigWriter>(
        engine_, "pc1.example.test", "netboot-product", std::move(files), std::move(render),
        [this](PXEConfigWriter& w) {
          ++calls_;
          seen_.push_back(w.host_id());
          // Both files are still there when the read is reported.
          for (const auto& f : w.pxefiles()) files_at_callback_ += fs::exists(f) ? 1 : 0;
          if (failing_reports_ > 0) {
            --failing_reports_;
            throw std::runtime_error("service unreachable");
          }
        });
    writer->start();
    return writer;
  }
  void read_once(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    char buffer[64];
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
    ::close(fd);
  }

  testing::DaemonRoot root_;
  std::string dir_ = root_.path("/tftpboot/mirt/cfg");
  std::string uuid_ = dir_ + "/1b4e28ba-2fa1-11d2-883f-0016d3cca427.cfg";
  std::string mac_ = dir_ + "/00-11-22-aa-bb-cc.cfg";
  std::string text_ = "menuentry 'install' {\n  linux /vmlinuz pckey=secret\n}\n";
  std::atomic<int> calls_{0};
  std::vector<std::string> seen_;
  int files_at_callback_ = 0;
  std::atomic<int> failing_reports_{0};  // reports that fail before one succeeds
  mirt::utils::testing::LogCapture log_{"mirt.daemon.pxeconfigwriter"};
  // After root_: gone before the root's files are. Failed reports are made again soon.
  WriterEngine engine_{{.first_retry = 20ms, .max_retry = 80ms}};
};

TEST_F(PXEConfigWriterTest, WritesEveryFileWithAdminGroupAndReadableMode) {
  auto writer = make({uuid_, mac_});
  ASSERT_TRUE(writer->wait_ready(kWait));
  EXPECT_FALSE(writer->error());
  // No temporary file is left beside them. Listed before any read: a read makes the
  // writer report and delete both files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  for (const auto& path : {uuid_, mac_}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission bits together with setuid, setgid and sticky, so an unexpected
    // special bit fails the check as well.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
    EXPECT_EQ(st.st_gid, ::getgrnam(admin_group_name().c_str())->gr_gid) << path;
  }
  // Both opened before either is closed: the close after the read is what counts.
  std::ifstream uuid_in(uuid_), mac_in(mac_);
  // The streams stay open until the test returns, which is after join(), so these reads are not
  // reported and neither file vanishes between the two checks.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(uuid_in), {}), text_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mac_in), {}), text_);
  writer->stop();
  writer->join();
}

// A read of either file reports once and deletes both.
TEST_F(PXEConfigWriterTest, ReadOfAnyFileReportsOnceAndDeletesAll) {
  for (int which : {0, 1}) {
    // The counters start afresh for each of the two rounds, but seen_ is left to grow, which is
    // why the last check expects the host id twice.
    calls_ = 0;
    files_at_callback_ = 0;
    auto writer = make({uuid_, mac_});
    ASSERT_TRUE(writer->wait_ready(kWait));
    read_once(which == 0 ? uuid_ : mac_);
    ASSERT_TRUE(writer->wait_stopped(kWait)) << which;
    writer->join();
    EXPECT_EQ(calls_, 1) << which;
    EXPECT_EQ(files_at_callback_, 2) << which;
    EXPECT_FALSE(fs::exists(uuid_));
    EXPECT_FALSE(fs::exists(mac_));
    EXPECT_FALSE(writer->error());
    EXPECT_TRUE(log_.contains("Config file '" + (which == 0 ? uuid_ : mac_) + "' was accessed"));
  }
  EXPECT_EQ(seen_, (std::vector<std::string>{"pc1.example.test", "pc1.example.test"}));
}

// The other way for a writer to end: stop() removes the files just as a read does, but the
// callback must not run.
TEST_F(PXEConfigWriterTest, StopWithoutReadDeletesFilesAndReportsNothing) {
  auto writer = make({uuid_, mac_});
  ASSERT_TRUE(writer->wait_ready(kWait));
  writer->stop();
  ASSERT_TRUE(writer->wait_stopped(kWait));
  writer->join();
  EXPECT_EQ(calls_, 0);
  EXPECT_FALSE(fs::exists(uuid_));
  EXPECT_FALSE(fs::exists(mac_));
  EXPECT_TRUE(log_.contains("Deleting config file '" + uuid_ + "'"));
}

// Writing, changing rights or listing are not a boot loader's read.
TEST_F(PXEConfigWriterTest, OnlyACloseAfterReadOnlyOpenCounts) {
  auto writer = make({uuid_});
  ASSERT_TRUE(writer->wait_ready(kWait));
  // O_RDWR would allow reading too, yet its close must not count: what matters is how the file was
  // opened.
  for (int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_APPEND}) {
    int fd = ::open(uuid_.c_str(), flags);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ::chmod(uuid_.c_str(), 0644);
  struct stat st {};
  ::stat(uuid_.c_str(), &st);
  (void)fs::directory_iterator(dir_);
  // Here the wait is meant to time out: false means the writer is still running. The real read
  // that follows shows that the watch survived everything above.
  EXPECT_FALSE(writer->wait_stopped(200ms));
  read_once(uuid_);
  ASSERT_TRUE(writer->wait_stopped(kWait));
  writer->join();
  EXPECT_EQ(calls_, 1);
}

// Opens closed without a read (a size probe, a HEAD, a stat through open) count for nothing;
// the read after them counts once.
TEST_F(PXEConfigWriterTest, AnOpenClosedWithoutAReadIsNoRead) {
  auto writer = make({uuid_, mac_});
  ASSERT_TRUE(writer->wait_ready(kWait));
  for (int i = 0; i < 3; ++i) {
    int fd = ::open(uuid_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
  }
  EXPECT_FALSE(writer->wait_stopped(200ms));
  EXPECT_EQ(calls_, 0);
  EXPECT_TRUE(log_.contains("Config file '" + uuid_ + "' was opened and closed without a read"));
  read_once(uuid_);
  ASSERT_TRUE(writer->wait_stopped(kWait));
  EXPECT_EQ(calls_, 1);
}

TEST_F(PXEConfigWriterTest, LeftoverFileIsReplacedNotAppended) {
  // The old text is longer than the new one, so writing over it without truncating would leave a
  // tail that the comparison below catches.
  write_file(uuid_, "old configuration that is longer than the new one ........................\n");
  ::chmod(uuid_.c_str(), 0600);
  auto writer = make({uuid_});
  ASSERT_TRUE(writer->wait_ready(kWait));
  EXPECT_EQ(read_file(uuid_), text_);
  EXPECT_TRUE(log_.contains("Removing old config file '" + uuid_ + "'"));
  writer->stop();
  writer->join();
}

// A link planted at a file's name is replaced; what it points to stays untouched.
TEST_F(PXEConfigWriterTest, PlantedLinkIsReplacedNotFollowed) {
  std::string target = root_.path("/etc/elsewhere");
  write_file(target, "keep\n");
  fs::create_symlink(target, uuid_);
  auto writer = make({uuid_});
  ASSERT_TRUE(writer->wait_ready(kWait));
  // Checked before read_file, because that is itself a read and may make the writer delete the
  // file; a missing path is no symlink either, and the check would then prove nothing.
  EXPECT_FALSE(fs::is_symlink(uuid_));
  EXPECT_EQ(read_file(uuid_), text_);
  writer->stop();
  writer->join();
  EXPECT_EQ(read_file(target), "keep\n");
}

// An empty list is not an error: the writer becomes ready, stays alive past the short wait and
// ends only through stop().
TEST_F(PXEConfigWriterTest, WithoutFilesItWatchesNothingUntilStopped) {
  auto writer = make({});
  ASSERT_TRUE(writer->wait_ready(kWait));
  EXPECT_FALSE(writer->wait_stopped(100ms));
  writer->stop();
  ASSERT_TRUE(writer->wait_stopped(kWait));
  writer->join();
  EXPECT_FALSE(writer->error());
  EXPECT_EQ(calls_, 0);
}

TEST_F(PXEConfigWriterTest, StopBeforeStartEndsAtOnce) {
  auto writer = std::make_shared<PXEConfigWriter>(
      engine_, "pc1.example.test", "p", std::vector<std::string>{uuid_}, [this] { return text_; });
  writer->stop();
  writer->start();
  ASSERT_TRUE(writer->wait_stopped(kWait));
  writer->join();
  EXPECT_FALSE(fs::exists(uuid_));
}

// Failures before the watch: the error is stored, ready_event comes only with the end.
TEST_F(PXEConfigWriterTest, FailuresBeforeWatchingAreStored) {
  // A directory that does not exist stands for one that cannot be written (root writes anywhere).
  std::string missing = root_.path("/tftpboot/missing/00-11-22-aa-bb-cc.cfg");
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool render_fails;
    // A part of the expected message, not all of it: the text after the path comes from the system
    // and is left open.
    std::string error;
  } cases[] = {
      {"render fails", {uuid_, mac_}, true, "template broken"},
      {"directory missing", {missing}, false, "Failed to create config file '" + missing + "': "},
      // The first file goes too: nobody would watch it, report its read or delete it.
      {"second file fails", {uuid_, missing}, false, "Failed to create config file"},
  };
  for (const auto& c : cases) {
    // The render function holds a reference to the current case, which is valid because the writer
    // is joined before the loop moves on.
    auto writer = make(c.files, [&c, this]() -> std::string {
      if (c.render_fails) throw std::runtime_error("template broken");
      return text_;
    });
    ASSERT_TRUE(writer->wait_stopped(kWait)) << c.name;
    writer->join();
    // Ready is set even though nothing is being watched, so whoever waits for it wakes up and has
    // to look at error() to tell the two apart.
    EXPECT_TRUE(writer->is_ready()) << c.name;
    ASSERT_TRUE(writer->error()) << c.name;
    EXPECT_NE(writer->error_text().find(c.error), std::string::npos)
        << c.name << ": " << writer->error_text();
    // Counts directory entries rather than checking names, so a leftover temporary file would be
    // noticed too.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0) << c.name;
    EXPECT_EQ(calls_, 0);
  }
}

// Root writes anywhere, so the engine's loop, which writes the files, runs under a file-system
// user without that right for the time of the write (the file-system user is per thread).
TEST_F(PXEConfigWriterTest, UnwritableDirectoryStoresError) {
  fs::permissions(dir_, fs::perms(0555));
  std::atomic<int> old_fsuid{-1};
  if (::geteuid() == 0) engine_.post([&] { old_fsuid = ::setfsuid(65534); });
  auto writer = make({uuid_, mac_});
  engine_.post([&] {
    if (old_fsuid >= 0) ::setfsuid(static_cast<uid_t>(old_fsuid.load()));
  });
  ASSERT_TRUE(writer->wait_stopped(kWait));
  writer->join();
  EXPECT_EQ(writer->error_text().rfind("Failed to create config file '" + uuid_ + "': ", 0), 0u)
      << writer->error_text();
  EXPECT_NE(writer->error_text().find("ermission denied"), std::string::npos);
  EXPECT_FALSE(fs::exists(uuid_));
  fs::permissions(dir_, fs::perms(0755));
}

// A failed report keeps the files and the error, and is made again until it succeeds; reads
// meanwhile add no report.
TEST_F(PXEConfigWriterTest, AFailedReportKeepsTheFilesAndIsMadeAgain) {
  failing_reports_ = 3;
  auto writer = make({uuid_, mac_});
  ASSERT_TRUE(writer->wait_ready(kWait));
  read_once(mac_);
  for (auto until = std::chrono::steady_clock::now() + kWait;
       writer->error_text().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(writer->error_text(), "service unreachable");
  EXPECT_TRUE(fs::exists(uuid_));
  EXPECT_TRUE(fs::exists(mac_));
  read_once(uuid_);
  ASSERT_TRUE(writer->wait_stopped(kWait));
  EXPECT_EQ(calls_, 4);  // three failed, one taken; the second read changed nothing
  EXPECT_FALSE(writer->error());
  EXPECT_FALSE(fs::exists(uuid_));
  EXPECT_FALSE(fs::exists(mac_));
}

// A stop while the report is failing ends the retries: the files go, no report is made again.
TEST_F(PXEConfigWriterTest, AStopEndsTheRetriesOfAFailedReport) {
  failing_reports_ = 1000;
  auto writer = make({uuid_, mac_});
  ASSERT_TRUE(writer->wait_ready(kWait));
  read_once(mac_);
  for (auto until = std::chrono::steady_clock::now() + kWait;
       calls_ < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(calls_, 2) << "the failed report was not made again";
  writer->stop();
  ASSERT_TRUE(writer->wait_stopped(kWait));
  int calls = calls_;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls_, calls);
  EXPECT_FALSE(fs::exists(uuid_));
  EXPECT_FALSE(fs::exists(mac_));
}

// A deletion from outside is neither a read nor an error: the writer goes on watching until
// stop(), logs the missing file and still deletes the other one.
TEST_F(PXEConfigWriterTest, FileDeletedByOthersIsLoggedOnStop) {
  auto writer = make({uuid_, mac_});
  ASSERT_TRUE(writer->wait_ready(kWait));
  fs::remove(mac_);
  EXPECT_FALSE(writer->wait_stopped(100ms));
  writer->stop();
  ASSERT_TRUE(writer->wait_stopped(kWait));
  writer->join();
  EXPECT_FALSE(writer->error());
  EXPECT_EQ(calls_, 0);
  EXPECT_TRUE(log_.contains("Config file '" + mac_ + "' already deleted"));
  EXPECT_TRUE(log_.contains("Deleting config file '" + uuid_ + "'"));
}

TEST(PXEConfigWriterConstruction, NeedsAProduct) {
  WriterEngine engine;
  try {
    PXEConfigWriter writer(engine, "pc1.example.test", "", {}, [] { return std::string(); });
    FAIL() << "constructed without a product";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PXEConfigWriter needs a product in context");
  }
}

// Without the admin group the file keeps its private mode.
TEST(PXEConfigWriterGroup, MissingAdminGroupLeavesFilePrivate) {
  testing::DaemonRoot root("no-such-group-here");
  mirt::utils::testing::LogCapture log("mirt.daemon.pxeconfigwriter");
  std::string dir = root.path("/tftpboot/mirt/cfg");
  fs::create_directories(dir);
  std::string path = dir + "/00-11-22-aa-bb-cc.cfg";
  mode_t old = ::umask(077);
  WriterEngine engine;
  auto shared = std::make_shared<PXEConfigWriter>(engine, "pc1.example.test", "p",
                                                  std::vector<std::string>{path},
                                                  [] { return std::string("x\n"); });
  PXEConfigWriter& writer = *shared;
  writer.start();
  ASSERT_TRUE(writer.wait_ready(kWait));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(writer.error());
  EXPECT_TRUE(log.contains("Failed to set permissions on '" + path +
                           "': Admin group 'no-such-group-here' not found"))
      << log.all();
  writer.stop();
  writer.join();
}

}  // namespace
}  // namespace mirt::daemon
