// The boot configuration writer against a real TFTP server (in.tftpd) and a real TFTP client
// (curl) reading the private TFTP root as a boot loader would.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "daemon/pxe_config_writer.h"
#include "daemon/test_support.h"
#include "daemon/writer_engine.h"
#include "tests/e2e/tftp_server.h"

namespace mirt::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using mirt::daemon::PXEConfigWriter;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;  // only reached when something is broken

class WriterTftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = tftp_unavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(dir_);
    // The server reads as an unprivileged user after its chroot into the TFTP root.
    for (const auto& d : {tftp_root_, tftp_root_ + "/mirt", dir_}) {
      fs::permissions(d, fs::perms(0755));
    }
    server_ = std::make_unique<TftpServer>(tftp_root_);
  }

  std::shared_ptr<PXEConfigWriter> start_writer(const std::vector<std::string>& files) {
    auto writer = std::make_shared<PXEConfigWriter>(
        engine_, "pc1.example.test", "win10-x64", files, [this] { return text_; },
        [this](PXEConfigWriter&) {
          std::lock_guard lock(mutex_);
          reported_at_.push_back(Clock::now());
          if (fail_report_) throw std::runtime_error("Failed to report: service down");
        });
    writer->start();
    if (!writer->wait_ready(kWait)) throw std::runtime_error("writer not ready");
    return writer;
  }
  size_t reports() {
    std::lock_guard lock(mutex_);
    return reported_at_.size();
  }

  // Not the caller's primary group, so that the group change shows (the tests run as root).
  mirt::daemon::testing::DaemonRoot root_{"nogroup"};
  std::string tftp_root_ = root_.path("/tftpboot");
  std::string dir_ = tftp_root_ + "/mirt/cfg";
  std::string uuid_file_ = "mirt/cfg/1b4e28ba-2fa1-11d2-883f-0016d3cca427.cfg";
  std::string mac_file_ = "mirt/cfg/00-11-22-aa-bb-cc.cfg";
  std::string text_ = "set timeout=0\nmenuentry 'install' {\n  linux /vmlinuz otp=0123\n}\n";
  std::unique_ptr<TftpServer> server_;

  std::mutex mutex_;
  std::vector<Clock::time_point> reported_at_;  // guarded by mutex_
  bool fail_report_ = false;
  mirt::daemon::WriterEngine engine_;  // last: ends its writers before the rest goes
};

TEST_F(WriterTftpTest, ReadOfEitherFileOverTftpReportsOnceAndDeletesBoth) {
  for (const std::string& fetched : {uuid_file_, mac_file_}) {
    {
      std::lock_guard lock(mutex_);
      reported_at_.clear();
    }
    auto writer = start_writer({tftp_root_ + "/" + uuid_file_, tftp_root_ + "/" + mac_file_});
    TftpFetch fetch = tftp_fetch(*server_, fetched);
    Clock::time_point fetched_at = Clock::now();
    ASSERT_EQ(fetch.status, 0) << fetch.error;
    EXPECT_EQ(fetch.content, text_);
    ASSERT_TRUE(writer->wait_stopped(kWait)) << fetched;
    writer->join();
    EXPECT_FALSE(writer->error());
    ASSERT_EQ(reports(), 1u) << fetched;
    EXPECT_FALSE(fs::exists(tftp_root_ + "/" + uuid_file_));
    EXPECT_FALSE(fs::exists(tftp_root_ + "/" + mac_file_));
    // Figures belong to bench/writer; this only shows the order of magnitude in the log.
    std::printf("%s: reported %+.1f ms after curl returned\n", fetched.c_str(),
                std::chrono::duration<double, std::milli>(reported_at_[0] - fetched_at).count());
  }
}

TEST_F(WriterTftpTest, StopWithoutReadDeletesFilesAndReportsNothing) {
  auto writer = start_writer({tftp_root_ + "/" + uuid_file_, tftp_root_ + "/" + mac_file_});
  writer->stop();
  ASSERT_TRUE(writer->wait_stopped(kWait));
  writer->join();
  EXPECT_EQ(reports(), 0u);
  EXPECT_FALSE(writer->error());
  TftpFetch fetch = tftp_fetch(*server_, uuid_file_);
  EXPECT_NE(fetch.status, 0) << "served after the stop";
}

// The server runs unprivileged: it can serve the files only because of their mode.
TEST_F(WriterTftpTest, FilesAreServedWithAdminGroupAndMode0644) {
  auto writer = start_writer({tftp_root_ + "/" + mac_file_});
  struct stat st {};
  ASSERT_EQ(::stat((tftp_root_ + "/" + mac_file_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_gid, ::getgrnam("nogroup")->gr_gid);
  EXPECT_EQ(tftp_fetch(*server_, mac_file_).content, text_);
  ASSERT_TRUE(writer->wait_stopped(kWait));
  writer->join();
  EXPECT_EQ(reports(), 1u);
}

// Without the admin group the file stays private: the server cannot open it, nothing is read.
TEST_F(WriterTftpTest, WithoutAdminGroupTheFileIsNotServed) {
  root_.root().write("/etc/mirt/mirt.conf", mirt::daemon::testing::host_config("no-such-group"));
  mirt::daemon::testing::DaemonRoot::refresh();
  mode_t old = ::umask(077);
  auto writer = start_writer({tftp_root_ + "/" + mac_file_});
  ::umask(old);
  TftpFetch fetch = tftp_fetch(*server_, mac_file_);
  EXPECT_NE(fetch.status, 0);
  EXPECT_FALSE(writer->wait_stopped(200ms)) << "a refused open counted as a read";
  writer->stop();
  writer->join();
  EXPECT_EQ(reports(), 0u);
}

// A failed report keeps the files where they are, with the failure as the writer's error; it
// is made again later, and reads meanwhile add no report.
TEST_F(WriterTftpTest, FailedReportLeavesFilesAndStoresError) {
  fail_report_ = true;
  auto writer = start_writer({tftp_root_ + "/" + uuid_file_, tftp_root_ + "/" + mac_file_});
  ASSERT_EQ(tftp_fetch(*server_, uuid_file_).status, 0);
  for (auto until = Clock::now() + kWait; writer->error_text().empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(reports(), 1u);
  EXPECT_EQ(writer->error_text(), "Failed to report: service down");
  EXPECT_TRUE(fs::exists(tftp_root_ + "/" + uuid_file_));
  EXPECT_TRUE(fs::exists(tftp_root_ + "/" + mac_file_));
  // Still served, no longer watched.
  EXPECT_EQ(tftp_fetch(*server_, mac_file_).content, text_);
  EXPECT_EQ(reports(), 1u);
  writer->stop();
  writer->join();
}

}  // namespace
}  // namespace mirt::e2e
