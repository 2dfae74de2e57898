// The boot configuration manager and the preview against the stand-in service: what a preview
// shows and never does, answers the service sends malformed, and a report that fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/log_capture_test_support.h"
#include "daemon/boot_config_manager.h"
#include "daemon/preview.h"
#include "daemon/service_connection.h"
#include "daemon/standin_test_support.h"
#include "tools/standin/pending_fixture.h"

namespace mirt::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using standin::StandinProcess;
using testing::StandinRoot;

// pc1 comes from the demo data, not from the clients that fixture() adds, so this must equal the
// key stored there: with another value the checks that it is hidden would pass without testing
// anything.
constexpr const char* kPc1Key = "0123456789abcdef0123456789abcdef";
constexpr const char* kPc5Key = "55555555555555555555555555555555";
// Differs from kPc5Key so that the masking of the host key and of the stored one-time password are
// checked separately.
constexpr const char* kPc5StoredOtp = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

// Entries of `extra` are assigned last, so one named "type" or "id" would replace the value set
// here. Whatever is left out stays absent, which is how pc10 gets no host key.
Value client(const std::string& id, Value extra) {
  Value host = {{"type", "MirtClient"}, {"id", id}};
  for (const auto& [k, v] : extra.items()) host[k] = v;
  return host;
}

// The versions match those of inline_product. There is no modificationTime; the test that compares
// dates adds its own.
Value product_on_client(const std::string& client_id, const std::string& product_id,
                        const std::string& action) {
  return {{"type", "ProductOnClient"}, {"productId", product_id}, {"productType", "NetbootProduct"},
          {"clientId", client_id},     {"actionRequest", action}, {"productVersion", "1.0"},
          {"packageVersion", "1"}};
}

// A netboot product on the depot whose template is given inline.
std::vector<Value> inline_product(const std::string& id, const std::string& pxe_template) {
  // An update goes from the product's entry on the depot to the product of the same version, so
  // both objects are needed and their versions must agree. pc9 shows the other case: its depot
  // entry names version 9.9-9, for which no product exists.
  return {{{"type", "NetbootProduct"},
           {"id", id},
           {"productVersion", "1.0"},
           {"packageVersion", "1"},
           {"pxeConfigTemplate", pxe_template}},
          {{"type", "ProductOnDepot"},
           {"productId", id},
           {"productType", "NetbootProduct"},
           {"productVersion", "1.0"},
           {"packageVersion", "1"},
           {"depotId", testing::kDemoDepot}}};
}

// The demo's data and: pc5, whose product template shows the host's credentials; pc6, whose
// product template does not compile; pc7 on one-time passwords; pc8 with nothing pending.
Value fixture() {
  Value data = Value::parse(StandinRoot::read(testing::kDemoFixture));
  // Each added client has its own hardware address, with its number in the last octet: pc10 has
  // 00:11:22:aa:bb:10, so its file is 00-11-22-aa-bb-10.cfg. No two of them can claim the same
  // file, and a file name in a failed check points to its host.
  std::vector<Value> extra = {
      client("pc5.demo.test", {{"mirtHostKey", kPc5Key},
                               {"oneTimePassword", kPc5StoredOtp},
                               {"hardwareAddress", "00:11:22:aa:bb:05"}}),
      product_on_client("pc5.demo.test", "leaky-netboot", "setup"),
      client("pc6.demo.test",
             {{"mirtHostKey", std::string(32, '6')}, {"hardwareAddress", "00:11:22:aa:bb:06"}}),
      product_on_client("pc6.demo.test", "broken-netboot", "setup"),
      client("pc7.demo.test",
             {{"mirtHostKey", std::string(32, '7')}, {"hardwareAddress", "00:11:22:aa:bb:07"}}),
      product_on_client("pc7.demo.test", "demo-netboot", "setup"),
      {{"type", "ConfigState"},
       {"configId", "netboot.use_host_onetime_password"},
       {"objectId", "pc7.demo.test"},
       {"values", Value::array({true})}},
      client("pc8.demo.test",
             {{"mirtHostKey", std::string(32, '8')}, {"hardwareAddress", "00:11:22:aa:bb:08"}}),
      product_on_client("pc8.demo.test", "demo-netboot", "none"),
      // Pending on a product that the depot has in a version the service does not know.
      client("pc9.demo.test",
             {{"mirtHostKey", std::string(32, '9')}, {"hardwareAddress", "00:11:22:aa:bb:09"}}),
      product_on_client("pc9.demo.test", "ghost-netboot", "setup"),
      {{"type", "ProductOnDepot"},
       {"productId", "ghost-netboot"},
       {"productType", "NetbootProduct"},
       {"productVersion", "9.9"},
       {"packageVersion", "9"},
       {"depotId", testing::kDemoDepot}},
      // No host key.
      client("pc10.demo.test", {{"hardwareAddress", "00:11:22:aa:bb:10"}}),
      product_on_client("pc10.demo.test", "demo-netboot", "setup"),
      // Identifiers that name no file, and one that names a file the host has no value for.
      client("pc11.demo.test",
             {{"mirtHostKey", std::string(32, 'b')}, {"hardwareAddress", "00:11:22:aa:bb:11"}}),
      product_on_client("pc11.demo.test", "demo-netboot", "setup"),
      {{"type", "ConfigState"},
       {"configId", "netboot.host_identifiers"},
       {"objectId", "pc11.demo.test"},
       {"values", Value::array({"ip"})}},
      client("pc12.demo.test",
             {{"mirtHostKey", std::string(32, 'c')}, {"hardwareAddress", "00:11:22:aa:bb:12"}}),
      product_on_client("pc12.demo.test", "demo-netboot", "setup"),
      {{"type", "ConfigState"},
       {"configId", "netboot.host_identifiers"},
       {"objectId", "pc12.demo.test"},
       {"values", Value::array({"system_uuid"})}},
  };
  // The template prints both credentials on its own account, besides the kernel command line,
  // where the pckey= of the chosen credential appears. Masking only the command line would
  // therefore not be enough.
  for (const auto& object : inline_product(
           "leaky-netboot",
           "menuentry 'leaky' {\n  echo {{ host.mirtHostKey }} {{ host.oneTimePassword }}\n"
           "  linux /vmlinuz {{ mirt_linux_bootimage.cmdline() }}\n}")) {
    extra.push_back(object);
  }
  for (const auto& object : inline_product("broken-netboot", "menuentry 'x' {\n{% if %}\n}")) {
    extra.push_back(object);
  }
  for (auto& object : extra) data["objects"].push_back(object);
  return data;
}

// Names of the calls that change something on the service.
std::vector<std::string> writing_calls(const Value& calls) {
  // Goes by the method name alone: a verb counts when it follows an underscore, so
  // "host_updateObjects" is found and "host_getObjects" is not. The result keeps the order of the
  // calls, and repeated calls appear repeatedly, which lets a test require exactly one.
  std::vector<std::string> found;
  for (const auto& call : calls) {
    std::string method = call.value("method", "");
    for (const char* verb : {"_update", "_create", "_insert", "_delete", "_set"}) {
      if (method.find(verb) != std::string::npos) found.push_back(method);
    }
  }
  return found;
}

// A missing directory counts as empty, where the iterator would throw. Temporary files are listed
// too, so one left behind fails a comparison. The order is whatever the file system gives: a case
// that expects more than one file would have to sort first.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

class ManagerStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new StandinProcess(StandinProcess::start(fixture())); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    root_ = std::make_unique<StandinRoot>(*standin_);
    fs::create_directories(pxe_dir());
    service_ = std::make_unique<ClientBootService>(get_service_connection());
    // Done last, so that the calls a test inspects are only those made after the set-up.
    standin_->clear_calls();
  }
  void TearDown() override {
    standin_->admin_delete("/admin/fault");
    manager_.reset();
    writers_.reset();
    service_.reset();
    root_.reset();
  }

  // Made on first use, so the preview tests run without any manager. Until then writers_ is null:
  // a test must call manager() before it looks at the list.
  BootConfigManager& manager() {
    if (!manager_) {
      writers_ = std::make_unique<WriterList>();
      manager_ = std::make_unique<BootConfigManager>(
          *writers_, [] { return get_service_connection(); },
          BootConfigManager::Options{.ready_timeout = 10s,
                                     .stop_timeout = 5s,
                                     .writers = {.first_retry = 100ms, .max_retry = 400ms}});
    }
    return *manager_;
  }
  std::string pxe_dir() const { return fixed_paths().PXE_CONFIG_DIR; }
  // Asks the service directly and involves neither a manager nor a writer list.
  std::string preview(const std::string& host, std::optional<std::string> product = {}) {
    return preview_boot_configuration(*service_, host, product);
  }
  // The preview's failure message, "" when it succeeded.
  std::string preview_failure(const std::string& host, std::optional<std::string> product = {}) {
    try {
      preview(host, product);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  static StandinProcess* standin_;
  // Members are destroyed from the last to the first, which is the order TearDown uses; keep them
  // declared this way round.
  std::unique_ptr<StandinRoot> root_;
  std::unique_ptr<ClientBootService> service_;
  std::unique_ptr<WriterList> writers_;
  std::unique_ptr<BootConfigManager> manager_;
};
StandinProcess* ManagerStandin::standin_ = nullptr;

// One preview that succeeds. Without a `product` the host's pending one is used. Every string in
// `shown` must occur in the text and none in `hidden` may.
struct PreviewCase {
  const char* name;
  const char* host;
  std::optional<std::string> product;
  std::vector<std::string> shown;
  std::vector<std::string> hidden;
};

class PreviewShows : public ManagerStandin, public ::testing::WithParamInterface<PreviewCase> {};

TEST_P(PreviewShows, TheConfigurationWithItsCredentialMaskedAndChangesNothing) {
  const auto& c = GetParam();
  std::string text = preview(c.host, c.product);
  for (const auto& part : c.shown) EXPECT_NE(text.find(part), std::string::npos) << part << text;
  for (const auto& part : c.hidden) EXPECT_EQ(text.find(part), std::string::npos) << part << text;
  // For pc7 this matters most: an update would store a fresh one-time password with
  // host_updateObjects, and a preview must show the masked otp= without doing so.
  EXPECT_EQ(writing_calls(standin_->calls()), std::vector<std::string>{});
  EXPECT_EQ(files_in(pxe_dir()), std::vector<std::string>{});
}

// pc1 and pc7 check that just one kind of credential appears, pckey= or otp=. "PC5.demo.test" is
// in mixed case to show that the host id is normalised first. pc8 has the action request "none"
// and gets a preview only because the product is named; the same host without a name is a failure
// case of PreviewFails.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewShows,
    ::testing::Values(PreviewCase{"pending_product_with_host_key",
                                  "pc1.demo.test",
                                  {},
                                  {"host_id=pc1.demo.test", "pckey=***secret***"},
                                  {kPc1Key, "otp="}},
                      PreviewCase{"one_time_password",
                                  "pc7.demo.test",
                                  {},
                                  {"host_id=pc7.demo.test", "otp=***secret***"},
                                  {"pckey", std::string(32, '7')}},
                      // A template may show the host's attributes: the key and the stored one-time
                      // password are masked there too.
                      PreviewCase{"template_shows_host_credentials",
                                  "PC5.demo.test",
                                  {},
                                  {"echo ***secret*** ***secret***", "pckey=***secret***"},
                                  {kPc5Key, kPc5StoredOtp}},
                      PreviewCase{"named_product_without_action_request",
                                  "pc8.demo.test",
                                  "demo-netboot",
                                  {"host_id=pc8.demo.test", "pckey=***secret***"},
                                  {std::string(32, '8')}},
                      PreviewCase{"named_product_instead_of_the_pending_one",
                                  "pc1.demo.test",
                                  "leaky-netboot",
                                  {"echo ***secret***"},
                                  {kPc1Key}}),
    [](const auto& p) { return std::string(p.param.name); });

// `message` is compared as a whole, not as a part, so a change of wording in the manager has to be
// made here too.
struct PreviewFailureCase {
  const char* name;
  const char* host;
  std::optional<std::string> product;
  const char* message;
};

class PreviewFails : public ManagerStandin,
                     public ::testing::WithParamInterface<PreviewFailureCase> {};

TEST_P(PreviewFails, WithTheUpdatesMessage) {
  const auto& c = GetParam();
  EXPECT_EQ(preview_failure(c.host, c.product), c.message);
  EXPECT_EQ(writing_calls(standin_->calls()), std::vector<std::string>{});
  EXPECT_EQ(files_in(pxe_dir()), std::vector<std::string>{});
}

// The cases fail at successive steps: the id itself is refused, the host is unknown, it is of
// another type, nothing is pending, or the depot lacks the named product. For the last, pc1's
// pending product does not help, since a named product replaces it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewFails,
    ::testing::Values(
        PreviewFailureCase{
            "host_not_found", "nohost.demo.test", {}, "Host 'nohost.demo.test' not found"},
        PreviewFailureCase{"not_a_client",
                           "depot.demo.test",
                           {},
                           "Host 'depot.demo.test' is not an MirtClient, but MirtDepotserver"},
        PreviewFailureCase{
            "nothing_pending",
            "pc8.demo.test",
            {},
            "No netboot products with action requests for client 'pc8.demo.test' found."},
        PreviewFailureCase{"product_not_on_depot", "pc1.demo.test", "demo-localboot",
                           "Product demo-localboot not available on depot 'depot.demo.test'"},
        PreviewFailureCase{
            "path_in_host_id", "../../etc/passwd", {}, "Bad fqdn: '../../etc/passwd'"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ManagerStandin, PreviewOfATemplateThatDoesNotCompileFailsAsTheUpdateDoes) {
  std::string update_failure;
  try {
    manager().update_boot_configuration("pc6.demo.test");
  } catch (const std::exception& e) {
    update_failure = e.what();
  }
  // Without this check the test would pass if neither the update nor the preview failed, since
  // both messages would then be empty.
  ASSERT_NE(update_failure, "");
  EXPECT_EQ(files_in(pxe_dir()), std::vector<std::string>{});
  // The update's own message is the expected value, so the two ways are held to the same text
  // without spelling it out here.
  EXPECT_EQ(preview_failure("pc6.demo.test"), update_failure);
}

// The host is what the service sends back, while the update always asks for pc1. The message is
// only searched for a part, because the text around it may differ.
struct MalformedCase {
  const char* name;
  Value host;  // the host the service answers with
  const char* message_part;
};

class MalformedAnswer : public ManagerStandin,
                        public ::testing::WithParamInterface<MalformedCase> {};

// The object model refuses such a host before any name is made from it; whatever gets through
// is checked again where the file names are made.
TEST_P(MalformedAnswer, FailsTheUpdateWritesNothingAndOthersAreServed) {
  const auto& c = GetParam();
  // Replaces the answer to the next call only. That has to be the update's fetch of the host, so
  // nothing that calls the service may be put between this line and the update; pc2 below gets
  // real answers again.
  standin_->answer_next_rpc(Value::array({c.host}));
  try {
    manager().update_boot_configuration("pc1.demo.test");
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
  }
  EXPECT_EQ(files_in(pxe_dir()), std::vector<std::string>{});
  EXPECT_EQ(writers_->size(), 0u);
  // Uses the same manager, which shows that the failed update left nothing behind that blocks a
  // later one.
  EXPECT_EQ(manager().update_boot_configuration("pc2.demo.test"), "Boot configuration updated");
  // The exact list also shows that no file of pc1 appeared in the meantime.
  EXPECT_EQ(files_in(pxe_dir()), std::vector<std::string>{"00-11-22-aa-bb-dd.cfg"});
}

// Two values would lead out of PXE_CONFIG_DIR if they were used in a file name. The short address
// has valid octets but five instead of six, so a check of the characters alone would let it
// through.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedAnswer,
    ::testing::Values(
        MalformedCase{"mac_with_path",
                      client("pc1.demo.test", {{"hardwareAddress", "../../../etc/cron.d/x"}}),
                      "Invalid hardware address: ../../../etc/cron.d/x"},
        MalformedCase{"mac_too_short",
                      client("pc1.demo.test", {{"hardwareAddress", "00:11:22:aa:bb"}}),
                      "Invalid hardware address: 00:11:22:aa:bb"},
        MalformedCase{"uuid_with_path",
                      client("pc1.demo.test", {{"systemUUID", "../../boot/grub/grub"}}),
                      "Bad UUID: '../../boot/grub/grub'"}),
    [](const auto& p) { return std::string(p.param.name); });

// A report that fails keeps the files and the writer listed with its error; it is made again
// until the service takes it, once.
TEST_F(ManagerStandin, AFailedReportKeepsTheWriterListedAndIsMadeAgain) {
  // pc2's action is "always": it stays pending for the tests that share the store.
  ASSERT_EQ(manager().update_boot_configuration("pc2.demo.test"), "Boot configuration updated");
  // The snapshot shares ownership of the writer. It must stay in scope, because the raw pointer
  // taken from it is still used after the writer has left the list.
  auto writers = writers_->snapshot();
  ASSERT_EQ(writers.size(), 1u);
  auto* writer = dynamic_cast<PXEConfigWriter*>(writers[0].get());
  ASSERT_NE(writer, nullptr);
  // Copied now, because the paths are checked again after the writer has deleted the files.
  std::vector<std::string> files = writer->pxefiles();
  ASSERT_EQ(files.size(), 1u);
  standin_->clear_calls();
  // Every call of the report fails.
  standin_->admin_post("/admin/fault", {{"path", "/rpc"}, {"seconds", 60}, {"status", 500}});
  // Plays the boot loader: reading the file is what makes the writer report. One byte is enough,
  // and the read is asserted because without it the wait below would be for nothing.
  int fd = ::open(files[0].c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char byte;
  ASSERT_EQ(::read(fd, &byte, 1), 1);
  ::close(fd);
  // Polls for up to 5 s (1000 times 5 ms), as the report runs on another thread. Running out of
  // time is not an error here; the next check then fails.
  for (int i = 0; i < 1000 && writer->error_text().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_NE(writer->error_text(), "");
  EXPECT_FALSE(writer->is_stopped());
  EXPECT_EQ(writers_->size(), 1u);
  for (const auto& file : files) EXPECT_TRUE(fs::exists(file)) << file;
  // The report first looks up the product on client. That call fails too, so the report never gets
  // as far as its update.
  EXPECT_TRUE(writing_calls(standin_->calls()).empty());

  standin_->admin_delete("/admin/fault");
  // No new read is made: the writer has to repeat the report by itself once the service answers
  // again.
  ASSERT_TRUE(writer->wait_stopped(10s));
  EXPECT_FALSE(writer->error());
  for (const auto& file : files) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_EQ(writers_->size(), 0u);
  // Exactly one update, although the report was tried more than once.
  EXPECT_EQ(writing_calls(standin_->calls()),
            std::vector<std::string>{"productOnClient_updateObjects"});
}

// One update per case: its answer or failure, the files it leaves, what the writer list holds
// and the line that says why.
struct BranchCase {
  // An empty `logged` or `not_in_file` means that nothing is checked. `writers` is given apart
  // from `files` because a writer can be listed without having any file.
  const char* name;
  const char* host;
  std::string failure;  // "" when it answers "Boot configuration updated"
  std::vector<std::string> files;
  size_t writers;
  std::string logged;
  std::string not_in_file = "";
};

class UpdateBranches : public ManagerStandin, public ::testing::WithParamInterface<BranchCase> {};

TEST_P(UpdateBranches, AnswerFilesWritersAndWhy) {
  const auto& c = GetParam();
  mirt::utils::testing::LogCapture log("mirt.daemon.bootconfig");
  std::string failure;
  try {
    EXPECT_EQ(manager().update_boot_configuration(c.host), "Boot configuration updated");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Compared in the good cases too: an unexpected exception shows up here as a text where "" was
  // expected.
  EXPECT_EQ(failure, c.failure);
  EXPECT_EQ(files_in(pxe_dir()), c.files);
  // A writer that failed to start is no phantom in the list.
  EXPECT_EQ(writers_->size(), c.writers);
  if (!c.logged.empty()) {
    EXPECT_TRUE(log.contains(c.logged)) << log.all();
  }
  // Kept as the last step, because reading a client's file can set off the writer's report, which
  // then removes the file and the list entry checked above.
  for (const auto& file : c.files) {
    if (c.not_in_file.empty()) continue;
    std::string text = StandinRoot::read(pxe_dir() + "/" + file);
    EXPECT_EQ(text.find(c.not_in_file), std::string::npos) << text;
  }
}

// An update has three outcomes here. pc9 gets the normal answer but no file and no writer, and
// only the log says why. pc10 and pc11 get a writer: pc10's file lacks pckey=, and pc11 has no
// file because the identifier "ip" names none. pc12 and pc6 throw and must leave neither file nor
// writer.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateBranches,
    ::testing::Values(
        BranchCase{"product_version_not_found",
                   "pc9.demo.test",
                   "",
                   {},
                   0,
                   "Product <ProductOnDepot(productId='ghost-netboot', "
                   "productType='NetbootProduct', productVersion='9.9', packageVersion='9', "
                   "depotId='depot.demo.test')> not found"},
        BranchCase{"no_host_key",
                   "pc10.demo.test",
                   "",
                   {"00-11-22-aa-bb-10.cfg"},
                   1,
                   "No mirt host key set for host 'pc10.demo.test'",
                   "pckey="},
        BranchCase{"identifiers_without_a_file", "pc11.demo.test", "", {}, 1, ""},
        BranchCase{"uuid_wanted_but_unknown",
                   "pc12.demo.test",
                   "System UUID not known for host 'pc12.demo.test'",
                   {},
                   0,
                   ""},
        BranchCase{"template_does_not_compile",
                   "pc6.demo.test",
                   "Expected an expression, got 'end of statement block' (line 2)",
                   {},
                   0,
                   ""}),
    [](const auto& p) { return std::string(p.param.name); });

// Two products on client for the host and product at report time: the newest by
// modificationTime is the one reported, whatever order the service gives them in.
TEST_F(ManagerStandin, TheReportUpdatesTheNewestProductOnClient) {
  ASSERT_EQ(manager().update_boot_configuration("pc1.demo.test"), "Boot configuration updated");
  auto writer = std::dynamic_pointer_cast<PXEConfigWriter>(writers_->snapshot().at(0));
  // "always" stays "always": the store the other tests share keeps pc1 pending.
  Value older = product_on_client("pc1.demo.test", "demo-netboot", "always");
  // Each of the three objects has its own version (0.9, 0.1 and the default 1.0), so the version
  // in the reported object tells which one was taken.
  older["modificationTime"] = "2026-01-01 10:00:00";
  older["productVersion"] = "0.9";
  Value newer = product_on_client("pc1.demo.test", "demo-netboot", "always");
  newer["modificationTime"] = "2026-06-01 10:00:00";
  // Has no modificationTime at all and must lose against a dated one.
  Value undated = product_on_client("pc1.demo.test", "demo-netboot", "always");
  undated["productVersion"] = "0.1";
  // Must be in place before the file is read: the report starts on another thread, and its lookup
  // of the product on client is the next call.
  standin_->answer_next_rpc(Value::array({older, undated, newer}));
  int fd = ::open(writer->pxefiles()[0].c_str(), O_RDONLY);
  char byte;
  ASSERT_EQ(::read(fd, &byte, 1), 1);
  ::close(fd);
  // The writer stops only when its report is through, so the calls read afterwards are complete.
  ASSERT_TRUE(writer->wait_stopped(10s));
  EXPECT_FALSE(writer->error()) << writer->error_text();
  Value calls = standin_->calls();
  ASSERT_EQ(writing_calls(calls), std::vector<std::string>{"productOnClient_updateObjects"});
  for (const auto& call : calls) {
    if (call["method"] != "productOnClient_updateObjects") continue;
    std::string params = call["params"].dump();
    // dump() writes no blanks, hence the search strings without one after the colon.
    EXPECT_NE(params.find("\"modificationTime\":\"2026-06-01 10:00:00\""), std::string::npos)
        << params;
    EXPECT_NE(params.find("\"productVersion\":\"1.0\""), std::string::npos) << params;
  }
}

// No product on client at report time: said at warning, nothing reported, the files go.
TEST_F(ManagerStandin, NoProductOnClientAtReportTime) {
  mirt::utils::testing::LogCapture log("mirt.daemon.bootconfig");
  ASSERT_EQ(manager().update_boot_configuration("pc1.demo.test"), "Boot configuration updated");
  auto writer = std::dynamic_pointer_cast<PXEConfigWriter>(writers_->snapshot().at(0));
  // An empty list is a valid answer, not a failure of the service: the report ends normally, so
  // the writer has no error, is not tried again and leaves the list. The "[]" in the expected log
  // line is this answer.
  standin_->answer_next_rpc(Value::array());
  int fd = ::open(writer->pxefiles()[0].c_str(), O_RDONLY);
  char byte;
  ASSERT_EQ(::read(fd, &byte, 1), 1);
  ::close(fd);
  ASSERT_TRUE(writer->wait_stopped(10s));
  EXPECT_FALSE(writer->error());
  EXPECT_TRUE(log.contains(
      "No ProductOnClient found for host 'pc1.demo.test' and product 'demo-netboot': []"))
      << log.all();
  EXPECT_TRUE(writing_calls(standin_->calls()).empty());
  EXPECT_EQ(files_in(pxe_dir()), std::vector<std::string>{});
  EXPECT_EQ(writers_->size(), 0u);
}

// The start-up task looks at its stop flag before each client: stopped while it asks the
// service, it sets no client and does not say it finished.
TEST_F(ManagerStandin, StartupTaskStoppedBeforeItsFirstClientSetsNone) {
  mirt::utils::testing::LogCapture log("mirt.daemon.bootconfig");
  // Holds the first such call for 0.5 s. The stop comes after about 100 ms, while the task is
  // still waiting for the answer and has not reached its first client.
  standin_->admin_post("/admin/fault", {{"path", "/rpc"},
                                        {"rpc_method", "configState_getClientToDepotserver"},
                                        {"delay", 0.5},
                                        {"count", 1}});
  manager().start_startup_task();
  std::this_thread::sleep_for(100ms);
  // Returns once the task has ended, well before the 10 s, so the checks below see its final
  // state.
  manager().stop_startup_task(10s);
  EXPECT_EQ(writers_->size(), 0u);
  EXPECT_TRUE(log.contains("Start setting initial boot configurations"));
  EXPECT_FALSE(log.contains("Finished setting initial boot configurations")) << log.all();
  EXPECT_EQ(files_in(pxe_dir()), std::vector<std::string>{});
}

// Starts the start-up task and waits at most 5 s for it to say it has finished.
bool run_startup_task(BootConfigManager& manager, const mirt::utils::testing::LogCapture& log) {
  manager.start_startup_task();
  for (int i = 0; i < 500 && !log.contains("Finished setting initial boot configurations"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return log.contains("Finished setting initial boot configurations");
}

// The start-up task stores the one-time passwords of a chunk with one call, before any of their
// writers starts, and each file carries the password stored for its host.
TEST(StartupTaskStandin, OneTimePasswordsOfAChunkAreStoredWithOneCall) {
  Value base = Value::parse(StandinRoot::read(testing::kDemoFixture));
  Value data = standin::pending_fixture(base, {.clients = 6});
  std::vector<std::string> otp_hosts;
  // Takes the clients 0, 2 and 4 of six. With chunks of four, 0 and 2 fall into the first and 4
  // into the second, so both chunks mix hosts with and without a one-time password.
  for (int i = 0; i < 3; ++i) {
    otp_hosts.push_back(standin::pending_client_id(base, 2 * i));
    data["objects"].push_back({{"type", "ConfigState"},
                               {"configId", "netboot.use_host_onetime_password"},
                               {"objectId", otp_hosts.back()},
                               {"values", Value::array({true})}});
  }
  auto standin = StandinProcess::start(data);
  StandinRoot root(standin);
  fs::create_directories(fixed_paths().PXE_CONFIG_DIR);
  mirt::utils::testing::LogCapture log("mirt.daemon.bootconfig");
  {
    WriterList writers;
    BootConfigManager manager(
        writers, [] { return get_service_connection(); },
        BootConfigManager::Options{.startup_chunk = 4});
    ASSERT_TRUE(run_startup_task(manager, log));
    EXPECT_EQ(writers.size(), 6u);
    // Chunks of four: the first holds two of the hosts, the second one.
    std::vector<std::string> stored;
    size_t calls = 0;
    // The calls are fetched once, before the loop reads any file, so reports set off by that
    // reading do not change what is counted.
    for (const auto& call : standin.calls()) {
      if (call["method"] != "host_updateObjects") continue;
      ++calls;
      for (const auto& host : call["params"][0]) {
        stored.push_back(host["id"]);
        // What the host's file carries.
        for (const auto& writer : writers.snapshot()) {
          if (writer->host_id() != host["id"]) continue;
          std::string text = StandinRoot::read(writer->files().front());
          // Compares with the password sent to the service, so a file that carried another host's
          // password, or one made anew, would fail.
          EXPECT_NE(text.find("otp=" + host["oneTimePassword"].get<std::string>()),
                    std::string::npos)
              << text;
        }
      }
    }
    EXPECT_EQ(calls, 2u);
    // Only the ids are compared, whatever order they were stored in; otp_hosts is used as built,
    // so this relies on the ids sorting by their index.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, otp_hosts);
  }
}

// The next chunk is asked for while one is set: every chunk is asked for once, in order, and
// every client is set once, also where the last chunk is short.
TEST(StartupTaskStandin, EveryChunkIsAskedForOnceAndEveryClientSet) {
  Value base = Value::parse(StandinRoot::read(testing::kDemoFixture));
  auto standin = StandinProcess::start(standin::pending_fixture(base, {.clients = 10}));
  StandinRoot root(standin);
  fs::create_directories(fixed_paths().PXE_CONFIG_DIR);
  mirt::utils::testing::LogCapture log("mirt.daemon.bootconfig");
  WriterList writers;
  BootConfigManager manager(
      writers, [] { return get_service_connection(); },
      BootConfigManager::Options{.startup_chunk = 3});
  ASSERT_TRUE(run_startup_task(manager, log)) << log.all();
  std::set<std::string> set;
  for (const auto& writer : writers.snapshot()) set.insert(writer->host_id());
  EXPECT_EQ(writers.size(), 10u);
  // Together with the size of the list this rules out a host with two writers that hides another
  // without one.
  EXPECT_EQ(set.size(), 10u);
  std::vector<std::vector<std::string>> asked;
  for (const auto& call : standin.calls()) {
    if (call["method"] != "host_getObjects") continue;
    const Value& ids = call["params"][1]["id"];
    // The filter may hold a single id as a plain string, as can happen for the last chunk; it
    // becomes a list of one so that it compares like the others.
    asked.push_back(ids.is_array() ? ids.get<std::vector<std::string>>()
                                   : std::vector<std::string>{ids.get<std::string>()});
  }
  std::vector<std::vector<std::string>> chunks;
  for (int i = 0; i < 10; ++i) {
    // True for 0, 3, 6 and 9, so four lists are opened and the last holds only client 9.
    if (i % 3 == 0) chunks.emplace_back();
    chunks.back().push_back(standin::pending_client_id(base, i));
  }
  // Strict in number and order: had a bulk call failed and the hosts been fetched one by one
  // instead, the extra calls would show here.
  EXPECT_EQ(asked, chunks);
}

}  // namespace
}  // namespace mirt::daemon
