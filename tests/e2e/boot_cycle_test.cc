// The boot configuration cycle end to end: the daemon process against the stand-in service,
// boot configuration files read over TFTP by curl from a real in.tftpd, reported back and gone.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "common/utils/execute.h"
#include "tests/e2e/boot_rig.h"
#include "tests/e2e/tftp_server.h"

namespace mirt::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPc1 = "pc1.demo.test";
constexpr const char* kPc1Key = "0123456789abcdef0123456789abcdef";
constexpr const char* kPc1Uuid = "4c4c4544-0042-3510-8052-b4c04f4e3032";
constexpr const char* kPc1Mac = "00-11-22-aa-bb-cc";
constexpr const char* kPc2 = "pc2.demo.test";
constexpr const char* kPc2Mac = "00-11-22-aa-bb-dd";

// What grub-script-check says of a rendered configuration.
void expect_grub_script(const std::string& text) {
  // The process id keeps test processes that run side by side from sharing the file.
  std::string path = fs::temp_directory_path() / ("mirt-grub-" + std::to_string(::getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the checker opens it.
  std::ofstream(path) << text;
  auto check = mirt::utils::run_process({"grub-script-check", path});
  fs::remove(path);
  EXPECT_EQ(check.returncode, 0) << check.output() << text;
}

// Works on its own copy of the fixture, so the caller's stays as it was. The extra objects go
// after the fixture's own, with no check for duplicates.
Value with_objects(Value fixture, const std::vector<Value>& extra) {
  for (const auto& object : extra) fixture["objects"].push_back(object);
  return fixture;
}

// Sets one configuration value for one object only. The values are a JSON array even when there is
// one, hence Value::array at the call sites.
Value config_state(const std::string& config, const std::string& object, Value values) {
  return {{"type", "ConfigState"}, {"configId", config}, {"objectId", object}, {"values", values}};
}

// The object of that type and attributes in the stand-in's store.
Value find_object(const Value& objects, const Value& match) {
  for (const auto& object : objects) {
    bool all = true;
    // A key that the object lacks reads as null, so it fails the match unless null is what was
    // asked for. Attributes not named in match are ignored.
    for (const auto& [k, v] : match.items()) all = all && object.value(k, Value()) == v;
    if (all) return object;
  }
  return nullptr;
}

// Owns the rig for one test. rig_ stays null until make_rig() or the test itself sets it, and
// file(), client_files(), daemon_log() and start_daemon() all dereference it.
class BootCycleTest : public ::testing::Test {
 protected:
  // tftp_unavailable() gives the reason as text, empty when there is none. Skipping here keeps the
  // test body from running, also for tests that fetch nothing.
  void SetUp() override {
    if (std::string why = tftp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  // Runs before the members are destroyed, so the rig can still be asked for its log. rig_ is null
  // here when SetUp skipped the test.
  void TearDown() override {
    if (HasFailure() && rig_) {
      std::string log = daemon_log();
      // The sizes are unsigned, so a shorter log is printed from 0 instead of letting the
      // subtraction wrap; a log of 15000 bytes is printed from byte 3000.
      std::cerr << "--- daemon log (end) ---\n"
                << log.substr(log.size() > 12000 ? log.size() - 12000 : 0) << "\n";
    }
  }
  // The name is a UUID or a MAC address in dashed form: file(kPc1Mac) ends in
  // "/00-11-22-aa-bb-cc.cfg".
  std::string file(const std::string& name) const { return rig_->pxe_dir() + "/" + name + ".cfg"; }
  // The clients' boot configuration files (the depot's menu beside them is not one).
  std::vector<std::string> client_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(rig_->pxe_dir())) {
      if (entry.path().filename() != "grub.cfg") names.push_back(entry.path().filename());
    }
    // Directory iteration has no fixed order; sorting allows comparison with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string daemon_log() const { return slurp_file(rig_->log_file()); }

  void make_rig(const Value& fixture = demo_fixture()) {
    rig_ = std::make_unique<BootRig>(fixture);
    start_daemon();
  }
  // ASSERT macros return from the enclosing function, so this helper has to return void.
  void start_daemon() {
    ASSERT_TRUE(rig_->start()) << rig_->daemon().err();
    // The start-up task handles the demo's pending clients; wait until it has.
    ASSERT_TRUE(BootRig::eventually([&] {
      return daemon_log().find("Finished setting initial boot configurations") != std::string::npos;
    })) << daemon_log();
  }

  std::unique_ptr<BootRig> rig_;
};

// pc1 has both a UUID and a MAC address, so one update writes two files. Reading either one uses
// up both: the test fetches the MAC file and expects a single report, both files gone and the
// client no longer in the status.
TEST_F(BootCycleTest, ClientGetsBothFilesAndOneTftpReadReportsAndDeletesThem) {
  make_rig();
  EXPECT_EQ(rig_->ask("update pc1.demo.test"), "Boot configuration updated");
  std::string uuid_file = file(kPc1Uuid), mac_file = file(kPc1Mac);
  gid_t admin = ::getgrnam(mirt::daemon::testing::primary_group_name().c_str())->gr_gid;
  // Any read counts as the boot loader's: look at the files only through stat until the fetch.
  for (const auto& path : {uuid_file, mac_file}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type but keeps the set-id and sticky bits, so 0644 also means that
    // none of those is set.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
    EXPECT_EQ(st.st_gid, admin) << path;
  }
  std::string status = rig_->ask("status");
  EXPECT_NE(status.find("Boot config for client 'pc1.demo.test' (" + uuid_file + ", " + mac_file +
                        ") set since "),
            std::string::npos)
      << status;

  // The calls of the start-up task and of the update are dropped, so that the count below covers
  // the read alone.
  rig_->standin().clear_calls();
  TftpServer tftp(rig_->tftp_root());
  // The TFTP path is relative to the server's root; it names the same file as mac_file.
  TftpFetch fetched = tftp_fetch(tftp, std::string("mirt/cfg/") + kPc1Mac + ".cfg");
  ASSERT_EQ(fetched.status, 0) << fetched.error;
  expect_grub_script(fetched.content);
  EXPECT_NE(fetched.content.find("host_id=pc1.demo.test"), std::string::npos) << fetched.content;
  EXPECT_NE(fetched.content.find(std::string("pckey=") + kPc1Key), std::string::npos);
  // Without the one-time password setting the host key is the credential, and no otp may stand
  // beside it.
  EXPECT_EQ(fetched.content.find("otp="), std::string::npos) << fetched.content;
  EXPECT_TRUE(BootRig::eventually([&] { return !fs::exists(uuid_file) && !fs::exists(mac_file); }));
  ASSERT_TRUE(BootRig::eventually(
      [&] { return rig_->calls_of("productOnClient_updateObjects").size() == 1; }));
  std::this_thread::sleep_for(100ms);  // a second report would come at once
  // Asked again after the pause, because eventually() is satisfied as soon as the count is one and
  // would miss a duplicate.
  auto updates = rig_->calls_of("productOnClient_updateObjects");
  ASSERT_EQ(updates.size(), 1u);
  Value poc =
      find_object(rig_->standin().objects(),
                  {{"type", "ProductOnClient"}, {"clientId", kPc1}, {"productId", "demo-netboot"}});
  EXPECT_EQ(poc["actionProgress"], "pxe boot configuration read") << poc.dump();
  EXPECT_EQ(poc["actionRequest"], "none") << poc.dump();
  EXPECT_EQ(rig_->ask("status").find("pc1.demo.test"), std::string::npos);
}

// The read sets the progress for pc2 as it does for pc1, but a request of "always" is kept where
// "setup" turns to "none". The file is deleted all the same.
TEST_F(BootCycleTest, AlwaysStaysAlwaysAfterTheRead) {
  make_rig();
  std::string mac_file = file(kPc2Mac);
  ASSERT_TRUE(fs::exists(mac_file));  // set by the start-up task
  TftpServer tftp(rig_->tftp_root());
  ASSERT_EQ(tftp_fetch(tftp, std::string("mirt/cfg/") + kPc2Mac + ".cfg").status, 0);
  // The calls are not cleared in this test. Start-up sends no such update, as the start and stop
  // test checks, so the one counted here is the report of the read.
  ASSERT_TRUE(BootRig::eventually(
      [&] { return rig_->calls_of("productOnClient_updateObjects").size() == 1; }));
  Value poc =
      find_object(rig_->standin().objects(),
                  {{"type", "ProductOnClient"}, {"clientId", kPc2}, {"productId", "demo-netboot"}});
  EXPECT_EQ(poc["actionProgress"], "pxe boot configuration read") << poc.dump();
  EXPECT_EQ(poc["actionRequest"], "always") << poc.dump();
  EXPECT_TRUE(BootRig::eventually([&] { return !fs::exists(mac_file); }));
}

// The service must hold the password before the file can be read; otherwise a client could present
// one that the service does not know yet. The setting is made for pc1 alone.
TEST_F(BootCycleTest, OneTimePasswordIsStoredBeforeTheFileAndReplacesTheHostKey) {
  make_rig(with_objects(demo_fixture(), {config_state("netboot.use_host_onetime_password", kPc1,
                                                      Value::array({true}))}));
  // The start-up task stored one already; every update makes a new one.
  Value first = find_object(rig_->standin().objects(),
                            {{"type", "MirtClient"}, {"id", kPc1}})["oneTimePassword"];
  // Start-up stored a password too; without this the count of host_updateObjects below would
  // include that call.
  rig_->standin().clear_calls();
  EXPECT_EQ(rig_->ask("update pc1.demo.test"), "Boot configuration updated");
  TftpServer tftp(rig_->tftp_root());
  TftpFetch fetched = tftp_fetch(tftp, std::string("mirt/cfg/") + kPc1Uuid + ".cfg");
  ASSERT_EQ(fetched.status, 0) << fetched.error;
  const std::string& content = fetched.content;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(content, match, std::regex("otp=([0-9a-f]{32})"))) << content;
  std::string otp = match[1];
  EXPECT_NE(first, otp) << "a fresh one-time password on each update";
  EXPECT_EQ(content.find("pckey"), std::string::npos) << content;
  auto stored = rig_->calls_of("host_updateObjects");
  ASSERT_EQ(stored.size(), 1u);
  // Searching the dumped parameters finds the password wherever it stands in the argument.
  EXPECT_NE(stored[0]["params"].dump().find(otp), std::string::npos) << stored[0].dump();
  Value host = find_object(rig_->standin().objects(), {{"type", "MirtClient"}, {"id", kPc1}});
  EXPECT_EQ(host["oneTimePassword"], otp);
  EXPECT_EQ(host["mirtHostKey"], kPc1Key) << "only the one-time password is changed";
  // Stored before the writer started: its store call comes before the writer's first line.
  std::string log = daemon_log();
  // Start-up logged the same two lines for pc1 earlier. Searching from the end finds the last of
  // each, which belong to the update.
  size_t stored_at = log.rfind("\"method\":\"host_updateObjects\"");
  size_t writer_at = log.rfind("Creating thread for pxeconfig");
  ASSERT_NE(stored_at, std::string::npos);
  EXPECT_LT(stored_at, writer_at);
  // The store call itself is logged, yet neither the password nor the host key may appear in the
  // log.
  EXPECT_EQ(log.find(otp), std::string::npos);
  EXPECT_EQ(log.find(kPc1Key), std::string::npos);
}

TEST_F(BootCycleTest, TwoClientsWithOneMacAddressClash) {
  // The same address as pc1's in colon form; as a file name it becomes 00-11-22-aa-bb-cc, equal to
  // kPc1Mac. There is no systemUUID, so the MAC file is the only one pc3 can ask for.
  Value pc3 = {{"type", "MirtClient"},
               {"id", "pc3.demo.test"},
               {"mirtHostKey", "11111111111111111111111111111111"},
               {"hardwareAddress", "00:11:22:aa:bb:cc"}};
  Value pc3_poc = {{"type", "ProductOnClient"},
                   {"productId", "demo-netboot"},
                   {"productType", "NetbootProduct"},
                   {"clientId", "pc3.demo.test"},
                   {"actionRequest", "setup"},
                   {"productVersion", "1.0"},
                   {"packageVersion", "1"}};
  make_rig(with_objects(demo_fixture(), {pc3, pc3_poc}));
  // Which of the two the start-up task set first is its own affair.
  EXPECT_EQ(rig_->ask("remove pc3.demo.test"), "Boot configuration removed");
  // Removing pc3 first frees the shared name whichever client held it, so this update makes pc1
  // the holder and the next one must clash.
  EXPECT_EQ(rig_->ask("update pc1.demo.test"), "Boot configuration updated");
  std::string answer = rig_->ask("update pc3.demo.test");
  // The list names the MAC file alone, since pc1's UUID file is no obstacle to pc3.
  EXPECT_EQ(answer, "(ERROR): PXE boot configuration files ['" + file(kPc1Mac) +
                        "'] already exist. Clients 'pc3.demo.test' and 'pc1.demo.test' using "
                        "same address?");
  // The first client's configuration stays, and the daemon goes on serving.
  EXPECT_TRUE(fs::exists(file(kPc1Uuid)));
  EXPECT_TRUE(fs::exists(file(kPc1Mac)));
  EXPECT_EQ(rig_->ask("update pc2.demo.test"), "Boot configuration updated");
}

// Two clients give three files, because pc2 has a MAC file only; the status counts configurations,
// not files.
TEST_F(BootCycleTest, StartSetsEveryPendingClientAndStopRemovesEveryFile) {
  make_rig();
  for (const auto& name : {kPc1Uuid, kPc1Mac, kPc2Mac}) EXPECT_TRUE(fs::exists(file(name))) << name;
  std::string status = rig_->ask("status");
  EXPECT_NE(status.find("2 boot configuration(s) set"), std::string::npos) << status;
  EXPECT_EQ(rig_->ask("stop"), "mirtpxeconfd is going down");
  // The directory is looked at only once the process has ended, so the removal must be complete by
  // then.
  EXPECT_EQ(rig_->daemon().wait(20s), 0) << rig_->daemon().err();
  EXPECT_EQ(client_files(), std::vector<std::string>{});
  // Deletion at stop is not a read: nothing may be reported to the service, or the pending actions
  // would be lost.
  EXPECT_TRUE(rig_->calls_of("productOnClient_updateObjects").empty());
  // A second start after the stop leaves nothing behind either.
  ASSERT_TRUE(rig_->start());
  // Waits for one file instead of the end of the start-up task, so the stop may arrive while that
  // task is still at work.
  ASSERT_TRUE(BootRig::eventually([&] { return fs::exists(file(kPc2Mac)); }));
  EXPECT_EQ(rig_->ask("stop"), "mirtpxeconfd is going down");
  EXPECT_EQ(rig_->daemon().wait(20s), 0);
  EXPECT_EQ(client_files(), std::vector<std::string>{});
}

// The methods of the calls the stand-in received that change something.
std::vector<std::string> writing_calls(const BootRig& rig) {
  // Goes by a part of the method name: "host_updateObjects" contains "_update" and is listed. A
  // call without a method reads as an empty string and matches no verb.
  std::vector<std::string> found;
  for (const auto& call : rig.standin().calls()) {
    std::string method = call.value("method", "");
    for (const char* verb : {"_update", "_create", "_insert", "_delete"}) {
      if (method.find(verb) != std::string::npos) found.push_back(method);
    }
  }
  return found;
}

TEST_F(BootCycleTest, PreviewIsWhatTheUpdateWritesWithTheCredentialMaskedAndChangesNothing) {
  // The rig is made without starting the daemon, so the empty directory and the absence of writing
  // calls below speak for the preview alone.
  rig_ = std::make_unique<BootRig>();
  RunResult preview = run({"preview", "pc1.demo.test"}, rig_->env());
  ASSERT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.out.find(kPc1Key), std::string::npos) << preview.out;
  EXPECT_TRUE(fs::is_empty(rig_->pxe_dir()));
  EXPECT_EQ(writing_calls(*rig_), std::vector<std::string>{});

  // Where the host is unknown, the preview fails with what the update logs.
  RunResult unknown = run({"preview", "nohost.demo.test"}, rig_->env());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("ERROR: Host 'nohost.demo.test' not found"), std::string::npos)
      << unknown.err;

  // The daemon's start-up task writes the same text, with the key.
  start_daemon();
  TftpServer tftp(rig_->tftp_root());
  TftpFetch fetched = tftp_fetch(tftp, std::string("mirt/cfg/") + kPc1Uuid + ".cfg");
  ASSERT_EQ(fetched.status, 0) << fetched.error;
  std::string written = fetched.content;
  std::string key = std::string("pckey=") + kPc1Key;
  ASSERT_NE(written.find(key), std::string::npos) << written;
  // Puts the preview's mask in place of the key, after which the two texts must be equal byte for
  // byte. Only the first occurrence is replaced, so a second copy of the key would fail the
  // comparison.
  written.replace(written.find(key), key.size(), "pckey=***secret***");
  EXPECT_EQ(preview.out, written);
}

TEST_F(BootCycleTest, MalformedAddressFromTheServiceFailsTheUpdateAndOthersAreServed) {
  make_rig();
  // With pc1's files gone, any that turn up later would come from the failed update.
  rig_->ask("remove pc1.demo.test");
  // The address becomes part of a file name, where "../" would lead out of the PXE directory, so
  // it has to be refused before a path is built.
  Value host = {{"type", "MirtClient"},
                {"id", kPc1},
                {"mirtHostKey", kPc1Key},
                {"hardwareAddress", "../../../etc/cron.d/x"}};
  // Applies to the next call only, so it is set directly before the update; the second update
  // below gets the real host again.
  rig_->standin().answer_next_rpc(Value::array({host}));
  // The host key in the message is masked (the object model hides it).
  EXPECT_EQ(rig_->ask("update pc1.demo.test"),
            "(ERROR): Failed to create object from dict {\"id\":\"pc1.demo.test\",\"mirtHostKey\":"
            "\"***secret***\",\"hardwareAddress\":\"../../../etc/cron.d/x\"}: Invalid hardware "
            "address: ../../../etc/cron.d/x");
  // Only pc2's file, set at start, is there (beside the depot's menu); nothing was written
  // anywhere else in the root.
  EXPECT_EQ(client_files(), std::vector<std::string>{std::string(kPc2Mac) + ".cfg"});
  EXPECT_FALSE(fs::exists(rig_->path("/etc/cron.d")));
  EXPECT_EQ(rig_->ask("update pc1.demo.test"), "Boot configuration updated");
  EXPECT_TRUE(fs::exists(file(kPc1Mac)));
}

TEST_F(BootCycleTest, AFailedReportLeavesBothFiles) {
  make_rig();
  rig_->standin().clear_calls();
  // The fault covers up to 100 calls, so a repeated call meets it as well until it is deleted
  // below.
  rig_->standin().admin_post("/admin/fault", {{"path", "/rpc"}, {"count", 100}, {"status", 500}});
  TftpServer tftp(rig_->tftp_root());
  ASSERT_EQ(tftp_fetch(tftp, std::string("mirt/cfg/") + kPc1Mac + ".cfg").status, 0);
  // The files exist from the start, so their presence proves something only after the log shows
  // that the service refused a call.
  ASSERT_TRUE(BootRig::eventually([&] {
    return daemon_log().find("Mirt rpc error: 500 - Internal Server Error") != std::string::npos;
  }));
  // Without this the update of pc2 at the end would run into the fault as well.
  rig_->standin().admin_delete("/admin/fault");
  EXPECT_TRUE(fs::exists(file(kPc1Uuid)));
  EXPECT_TRUE(fs::exists(file(kPc1Mac)));
  EXPECT_EQ(writing_calls(*rig_), std::vector<std::string>{});
  // The daemon goes on serving.
  EXPECT_EQ(rig_->ask("update pc2.demo.test"), "Boot configuration updated");
}

struct BadUpdateCase {
  // Becomes the suffix of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  std::vector<Value> extra;  // objects added to the demo fixture
  const char* host;
  std::string answer;
};

// BootCycleTest derives from the plain Test class; WithParamInterface adds GetParam() to it.
class BadUpdateTest : public BootCycleTest, public ::testing::WithParamInterface<BadUpdateCase> {};

// Both demo clients are removed first, so an empty directory shows that neither start-up nor the
// update left a file for the bad host. The last update shows that the daemon still serves others.
TEST_P(BadUpdateTest, FailsWithTheMessageAndWritesNothing) {
  const auto& c = GetParam();
  make_rig(with_objects(demo_fixture(), c.extra));
  rig_->ask("remove pc1.demo.test");
  rig_->ask("remove pc2.demo.test");
  std::string answer = rig_->ask(std::string("update ") + c.host);
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(client_files(), std::vector<std::string>{});
  EXPECT_EQ(rig_->ask("update pc2.demo.test"), "Boot configuration updated");
}

// Entries of extra are set last and replace a default of the same name; an empty object leaves a
// host with no UUID and no address.
Value client(const std::string& id, Value extra) {
  Value host = {{"type", "MirtClient"}, {"id", id}, {"mirtHostKey", std::string(32, 'a')}};
  for (const auto& [k, v] : extra.items()) host[k] = v;
  return host;
}

// A requested netboot action for the client, so that an update has a configuration to set and gets
// as far as choosing file names.
Value pending(const std::string& id) {
  return {{"type", "ProductOnClient"},
          {"productId", "demo-netboot"},
          {"productType", "NetbootProduct"},
          {"clientId", id},
          {"actionRequest", "setup"},
          {"productVersion", "1.0"},
          {"packageVersion", "1"}};
}

// The first host has neither identifier. The second has a UUID, but its host_identifiers setting
// allows the MAC address alone, so the UUID does not help. The third is refused as a host name and
// needs no extra objects.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadUpdateTest,
    ::testing::Values(
        BadUpdateCase{"neither_name",
                      {client("pc4.demo.test", Value::object()), pending("pc4.demo.test")},
                      "pc4.demo.test",
                      "(ERROR): Neither system UUID nor hardware address known for host "
                      "'pc4.demo.test'"},
        BadUpdateCase{
            "mac_wanted_but_unknown",
            {client("pc4.demo.test", {{"systemUUID", "11111111-2222-3333-4444-555555555555"}}),
             pending("pc4.demo.test"),
             config_state("netboot.host_identifiers", "pc4.demo.test",
                          Value::array({"mac_address"}))},
            "pc4.demo.test",
            "(ERROR): Hardware address not known for host 'pc4.demo.test'"},
        BadUpdateCase{
            "path_in_host_id", {}, "../../etc/passwd", "(ERROR): Bad fqdn: '../../etc/passwd'"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mirt::e2e
