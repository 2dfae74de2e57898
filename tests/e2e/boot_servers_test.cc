// The boot configuration writer against the servers depots serve the TFTP tree with: in.tftpd,
// atftpd and dnsmasq over TFTP, nginx over HTTP. What a boot loader reads counts once and
// deletes both files; what only opens the file (a size probe, a HEAD, a 304) counts nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/execute.h"
#include "daemon/pxe_config_writer.h"
#include "daemon/test_support.h"
#include "daemon/writer_engine.h"
#include "tests/e2e/http_server.h"
#include "tests/e2e/tftp_server.h"

namespace mirt::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using mirt::daemon::PXEConfigWriter;

constexpr auto kWait = 10s;  // only reached when something is broken
// Long enough for the read to pass by no more than a glance: a second report would come at once.
constexpr auto kSettle = 300ms;

// A boot configuration of several TFTP blocks, so that a read cut short shows.
std::string boot_text() {
  std::string text = "set timeout=0\n";
  for (int i = 0; text.size() < 1500; ++i) {
    text += "menuentry 'install " + std::to_string(i) + "' {\n  linux /vmlinuz otp=0123\n}\n";
  }
  return text;
}

// A pending client's two files in a private TFTP tree that servers running as other users can
// read, and the reports of reads.
class BootServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    for (const auto& d : {root_.root().dir(), tftp_root_, tftp_root_ + "/mirt", dir_}) {
      fs::permissions(d, fs::perms(0755));
    }
  }

  void start_writer() {
    {
      std::lock_guard lock(mutex_);
      reports_ = 0;
    }
    writer_ = std::make_shared<PXEConfigWriter>(
        engine_, "pc1.example.test", "win10-x64",
        std::vector<std::string>{tftp_root_ + "/" + uuid_file_, tftp_root_ + "/" + mac_file_},
        [this] { return text_; },
        [this](PXEConfigWriter&) {
          std::lock_guard lock(mutex_);
          ++reports_;
        });
    writer_->start();
    ASSERT_TRUE(writer_->wait_ready(kWait));
  }
  int reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  bool files_left() const {
    return fs::exists(tftp_root_ + "/" + uuid_file_) || fs::exists(tftp_root_ + "/" + mac_file_);
  }
  // The read counted once, and the writer deleted both files.
  void expect_counted_once() {
    ASSERT_TRUE(writer_->wait_stopped(kWait)) << "the read was not counted";
    writer_->join();
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(reports(), 1);
    EXPECT_FALSE(writer_->error());
    EXPECT_FALSE(files_left());
  }
  // Nothing counted; the files are still there for the boot loader's read.
  void expect_nothing_counted() {
    EXPECT_FALSE(writer_->wait_stopped(kSettle)) << "counted as the boot";
    EXPECT_EQ(reports(), 0);
    EXPECT_TRUE(fs::exists(tftp_root_ + "/" + uuid_file_));
    EXPECT_TRUE(fs::exists(tftp_root_ + "/" + mac_file_));
  }

  mirt::daemon::testing::DaemonRoot root_;
  std::string tftp_root_ = root_.path("/tftpboot");
  std::string dir_ = tftp_root_ + "/mirt/cfg";
  std::string uuid_file_ = "mirt/cfg/1b4e28ba-2fa1-11d2-883f-0016d3cca427.cfg";
  std::string mac_file_ = "mirt/cfg/00-11-22-aa-bb-cc.cfg";
  std::string text_ = boot_text();

  std::mutex mutex_;
  int reports_ = 0;  // guarded by mutex_
  std::shared_ptr<PXEConfigWriter> writer_;
  mirt::daemon::WriterEngine engine_;  // last: ends its writers before the rest goes
};

class TftpServersTest : public BootServerTest,
                        public ::testing::WithParamInterface<TftpServerKind> {
 protected:
  void SetUp() override {
    if (std::string why = tftp_unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    if (!mirt::utils::find_executable("tftp")) GTEST_SKIP() << "tftp (tftp-hpa) is not installed";
    BootServerTest::SetUp();
    server_ = std::make_unique<TftpServer>(tftp_root_, GetParam());
  }

  std::unique_ptr<TftpServer> server_;
};

TEST_P(TftpServersTest, AClientsReadOfEitherFileCountsOnceAndDeletesBoth) {
  struct Client {
    const char* name;
    TftpFetch (*fetch)(const TftpServer&, const std::string& path, const std::string& local);
  };
  const Client clients[] = {
      {"curl", [](const TftpServer& s, const std::string& path,
                  const std::string&) { return tftp_fetch(s, path); }},
      {"tftp-hpa", tftp_hpa_fetch},
  };
  for (const Client& client : clients) {
    for (const std::string& fetched : {uuid_file_, mac_file_}) {
      SCOPED_TRACE(std::string(client.name) + " reads " + fetched);
      start_writer();
      TftpFetch fetch = client.fetch(*server_, fetched, root_.path("/fetched"));
      ASSERT_EQ(fetch.status, 0) << fetch.error;
      EXPECT_EQ(fetch.content, text_);
      expect_counted_once();
    }
  }
}

// The second transfer has the file open when the first ends and the files go: it still gets
// all of it, and its end counts for nothing more.
TEST_P(TftpServersTest, TwoReadsAtOnceCountOnceAndBothGetTheWholeFile) {
  start_writer();
  auto read = run_tftp_client(*server_, {"read-together", mac_file_, "2"});
  ASSERT_EQ(read.returncode, 0) << read.stderr_text;
  EXPECT_EQ(read.stdout_text, text_ + '\0' + text_ + '\0');
  expect_counted_once();
}

TEST_P(TftpServersTest, ASizeProbeCountsNothingAndTheReadAfterItCountsOnce) {
  start_writer();
  auto probe = run_tftp_client(*server_, {"size-probe", mac_file_});
  ASSERT_EQ(probe.returncode, 0) << probe.stderr_text;
  EXPECT_EQ(probe.stdout_text, std::to_string(text_.size()) + "\n");
  expect_nothing_counted();
  TftpFetch fetched = tftp_fetch(*server_, mac_file_);
  ASSERT_EQ(fetched.status, 0) << fetched.error;
  EXPECT_EQ(fetched.content, text_);
  expect_counted_once();
}

INSTANTIATE_TEST_SUITE_P(Servers, TftpServersTest,
                         ::testing::Values(TftpServerKind::kTftpdHpa, TftpServerKind::kAtftpd,
                                           TftpServerKind::kDnsmasq),
                         [](const auto& server) {
                           std::string name = server_name(server.param);
                           return name == "in.tftpd" ? std::string("tftpd_hpa") : name;
                         });

class NginxTest : public BootServerTest {
 protected:
  void SetUp() override {
    if (std::string why = nginx_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!mirt::utils::find_executable("curl")) GTEST_SKIP() << "curl is not installed";
    BootServerTest::SetUp();
    nginx_ = std::make_unique<NginxServer>(tftp_root_);
  }
  // curl's answer: the status line's code and the body.
  std::pair<int, std::string> curl(std::vector<std::string> options, const std::string& path) {
    std::vector<std::string> command = {"curl", "--silent",    "--show-error",  "--max-time",
                                        "10",   "--write-out", "\n%{http_code}"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(nginx_->url(path));
    auto done = mirt::utils::run_process(command, {.timeout = 20.0});
    if (done.returncode != 0) throw std::runtime_error("curl failed: " + done.stderr_text);
    size_t at = done.stdout_text.rfind('\n');
    return {std::stoi(done.stdout_text.substr(at + 1)), done.stdout_text.substr(0, at)};
  }

  std::unique_ptr<NginxServer> nginx_;
};

TEST_F(NginxTest, AGetCountsOnceAndDeletesBoth) {
  for (const std::string& fetched : {uuid_file_, mac_file_}) {
    SCOPED_TRACE(fetched);
    start_writer();
    EXPECT_EQ(curl({}, fetched), std::make_pair(200, text_)) << nginx_->error_log();
    expect_counted_once();
    EXPECT_EQ(curl({}, fetched).first, 404);
  }
}

// A HEAD, and a GET that the file's date answers with 304 (how a boot loader or a cache that
// already has the file asks), open and close it without a read.
TEST_F(NginxTest, AHeadAndANotModifiedCountNothingAndTheGetAfterThemCountsOnce) {
  start_writer();
  struct stat st {};
  ASSERT_EQ(::stat((tftp_root_ + "/" + mac_file_).c_str(), &st), 0);
  auto head = curl({"--head"}, mac_file_);
  EXPECT_EQ(head.first, 200);
  EXPECT_NE(head.second.find("Content-Length: " + std::to_string(text_.size())), std::string::npos)
      << head.second;
  expect_nothing_counted();
  // curl sends the reference file's date as If-Modified-Since: the served file's own.
  EXPECT_EQ(curl({"--time-cond", tftp_root_ + "/" + mac_file_}, mac_file_),
            std::make_pair(304, std::string()));
  expect_nothing_counted();
  EXPECT_EQ(curl({}, mac_file_), std::make_pair(200, text_));
  expect_counted_once();
}

}  // namespace
}  // namespace mirt::e2e
