/*
 * Runs the daemon object inside the test process, without the service, and judges it mostly by
 * what a client on its control socket gets back. A fixture supplies a test root and a
 * configuration, start_daemon() returns once the socket has its final mode, and ask() then makes
 * one request per connection. Fake writers put straight into the daemon's writer list take the
 * place of boot configurations, and a log handler catches what no answer shows. The tests share
 * one process, so changes to the descriptor limit, log levels and secret filter are undone after
 * use.
 */
#include "daemon/mirtpxeconfd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/logging/config.h"
#include "common/logging/handler.h"
#include "common/logging/logger.h"
#include "common/logging/record.h"
#include "daemon/metrics_test_support.h"
#include "daemon/server_connection.h"
#include "daemon/test_support.h"
#include "daemon/unix_socket.h"

namespace mirt::daemon {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A group other than the primary one that this process may hand files to, so that a group
// change is visible; the primary group when there is none.
std::string other_group_name() {
  // With more than 256 supplementary groups getgroups() returns -1; the loop then does not run and
  // the later choices apply.
  std::vector<gid_t> groups(256);
  int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < n; ++i) {
    if (groups[i] != ::getgid()) {
      // A group without a name is passed over, because the admin group is configured by name.
      if (group* g = ::getgrgid(groups[i])) return g->gr_name;
    }
  }
  // Root may give files to any group, so membership does not matter here and a few usual system
  // groups are tried.
  if (::getuid() == 0) {
    for (const char* name : {"nogroup", "daemon", "adm", "users"}) {
      if (group* g = ::getgrnam(name); g && g->gr_gid != ::getgid()) return name;
    }
  }
  return testing::primary_group_name();
}

// Precondition: the host knows the group, as the result of the lookup is used unchecked. Once a
// daemon was built with admin_group_ this holds, since its constructor fails otherwise.
gid_t group_id(const std::string& name) { return ::getgrnam(name.c_str())->gr_gid; }

// One request over a fresh connection; the answer is what arrives until the daemon closes.
std::string ask(const std::string& path, const std::string& request, bool* closed = nullptr) {
  // Connecting and writing stay outside the try block, so their failures reach the caller; only a
  // failure while reading is turned into `closed` = false.
  UniqueFd fd = connect_unix(path, 10);
  // An empty request sends nothing at all, which makes this a silent client rather than one with
  // an empty command.
  if (!request.empty()) write_all(fd.get(), request);
  std::string answer;
  try {
    for (;;) {
      std::string chunk = read_once(fd.get(), 4096);
      if (chunk.empty()) break;
      answer += chunk;
    }
    // Reached only through an empty chunk, the end of the stream. A time-out or a reset throws
    // instead and leaves the part of the answer received so far.
    if (closed) *closed = true;
  } catch (const std::exception&) {
    if (closed) *closed = false;
  }
  return answer;
}

// A writer without files or a thread of its own: stop() only sets a flag and wait_stopped()
// reports that flag at once, so withdrawing it takes no time and the flag shows whether the daemon
// did it.
class FakeWriter : public BootConfigWriter {
 public:
  FakeWriter(std::string host, std::vector<std::string> files,
             std::chrono::system_clock::time_point created)
      : host_(std::move(host)), files_(std::move(files)), created_(created) {}
  std::string name() const override { return "PXEConfigWriter-" + host_; }
  std::string host_id() const override { return host_; }
  std::vector<std::string> files() const override { return files_; }
  std::chrono::system_clock::time_point created() const override { return created_; }
  std::string product_id() const override { return "demo-netboot"; }
  std::string error_text() const override { return error; }
  void stop() override { stopped = true; }
  bool wait_stopped(std::chrono::milliseconds) override { return stopped; }
  // Atomic because the daemon's threads set it while the test reads it.
  std::atomic<bool> stopped{false};
  // Left empty it means no failure, which status_json() shows as null.
  std::string error;  // set before the writer is listed

 private:
  std::string host_;
  std::vector<std::string> files_;
  std::chrono::system_clock::time_point created_;
};

class DaemonTest : public ::testing::Test {
 protected:
  // The group is a parameter so that a derived fixture can name one that the host does not have.
  explicit DaemonTest(const std::string& admin_group = other_group_name())
      : admin_group_(admin_group), root_(admin_group) {}

  // Without a path the socket is the root's default one, the path most tests pass to ask().
  Config make_config(const std::string& socket_path = "") {
    Config config;
    config.command = "start";
    config.port = socket_path.empty() ? root_.socket_path() : socket_path;
    return config;
  }

  std::unique_ptr<Mirtpxeconfd> start_daemon(Config config) {
    auto daemon = std::make_unique<Mirtpxeconfd>(config, no_service_seams());
    daemon->start();
    // The rights are set once the socket listens.
    struct stat st {};
    for (int i = 0; i < 250; ++i) {
      // Mode 0660 is the sign that the daemon has dealt with the socket. The wait ends after 250 x
      // 20 ms = 5 s without failing, so the checks of the test itself must notice a daemon that
      // did not come up.
      if (::stat(config.port.c_str(), &st) == 0 && (st.st_mode & 07777) == 0660) break;
      std::this_thread::sleep_for(20ms);
    }
    return daemon;
  }

  std::string admin_group_;
  testing::DaemonRoot root_;
};

struct RightsCase {
  const char* dir_name;
  // Whether the daemon is expected to give the socket's directory its own group and mode 0750 too.
  bool dir_changes;
};

// Found by gtest through its name; failures then show the directory instead of the raw bytes of
// the struct.
void PrintTo(const RightsCase& c, std::ostream* os) { *os << c.dir_name; }

class SocketRightsTest : public DaemonTest, public ::testing::WithParamInterface<RightsCase> {};

TEST_P(SocketRightsTest, SocketGetsAdminGroupAndItsDirectoryOnlyWhenNamedForTheDaemon) {
  std::string dir = root_.path(std::string("/run/") + GetParam().dir_name);
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0711);
  // The directory begins with mode 0711, which is not the 0750 the daemon sets, so both a change
  // and its absence can be seen afterwards.
  auto daemon = start_daemon(make_config(dir + "/control.socket"));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/control.socket").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, group_id(admin_group_));
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  if (GetParam().dir_changes) {
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, group_id(admin_group_));
  } else {
    EXPECT_EQ(st.st_mode & 07777, 0711u);
  }
}

// The last case shows that the name must match as a whole: beginning with "mirtpxeconfd" is not
// enough for the directory to be changed.
INSTANTIATE_TEST_SUITE_P(Daemon, SocketRightsTest,
                         ::testing::Values(RightsCase{"mirtpxeconfd", true},
                                           RightsCase{"elsewhere", false},
                                           RightsCase{"mirtpxeconfd.d", false}));

TEST_F(DaemonTest, StatusListsTheAskingConnectionAndTheWriters) {
  auto daemon = start_daemon(make_config());
  // The asking connection counts itself, so even an idle daemon reports 1.
  const std::regex empty_status(
      "mirtpxeconfd status:\n1 control connection\\(s\\) established\n"
      "    Connection 1 established at: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
      "\n0 boot configuration\\(s\\) set\n");
  std::string plain = ask(root_.socket_path(), "status");
  EXPECT_TRUE(std::regex_match(plain, empty_status)) << plain;
  // A connection leaves the list when its thread sees the close, a moment after the answer.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       daemon->status().find("\n0 control connection(s)") == std::string::npos &&
       std::chrono::steady_clock::now() < deadline;) {
    // The loop calls status() on the object, which opens no connection; asked over the socket the
    // count could not fall to 0. Without this wait the next request might still list the earlier
    // connection as a second one.
    std::this_thread::sleep_for(5ms);
  }
  // Log options behind the command must leave the answer unchanged.
  std::string with_options =
      ask(root_.socket_path(), "status --log-level-stderr=4 --log-level-file=4 --logLevel=5");
  EXPECT_TRUE(std::regex_match(with_options, empty_status)) << with_options;

  // Lies 90 s back so that the listed time can only be the writer's own, not the time of the
  // request.
  auto created = std::chrono::system_clock::now() - 90s;
  daemon->writers().add(std::make_shared<FakeWriter>(
      "pc1.example.test", std::vector<std::string>{"/t/a.cfg", "/t/b.cfg"}, created));
  daemon->writers().add(std::make_shared<FakeWriter>(
      "pc2.example.test", std::vector<std::string>{"/t/c.cfg"}, created));
  std::string status = ask(root_.socket_path(), "status");
  std::string tail =
      "\n2 boot configuration(s) set\n"
      "Boot config for client 'pc1.example.test' (/t/a.cfg, /t/b.cfg) set since " +
      format_local_time(created) +
      "\n"
      "Boot config for client 'pc2.example.test' (/t/c.cfg) set since " +
      format_local_time(created) + "\n";
  // Keeps the subtraction on the next line from wrapping around when the answer is too short. Only
  // the tail is compared, because the head holds a connection time the test cannot know.
  ASSERT_GE(status.size(), tail.size());
  EXPECT_EQ(status.substr(status.size() - tail.size()), tail) << status;
}

TEST_F(DaemonTest, StatusJsonHasTheFactsOfStatusWithSecretsMasked) {
  auto daemon = start_daemon(make_config());
  auto created = std::chrono::system_clock::now() - 90s;
  auto failing = std::make_shared<FakeWriter>(
      "pc1.example.test", std::vector<std::string>{"/t/a.cfg", "/t/b.cfg"}, created);
  const std::string key = "0123456789abcdef0123456789abcdef";
  mirt::logging::secret_filter().add_secrets({key});
  // Combines three hazards for the JSON text: a registered secret, the byte FF, which is not valid
  // UTF-8, and a line break. The secret must come out masked, the byte as U+FFFD (EF BF BD), and
  // the break must survive parsing.
  failing->error = "Service rejected pckey=" + key + " \xff\nagain";
  daemon->writers().add(failing);
  daemon->writers().add(std::make_shared<FakeWriter>(
      "pc2.example.test", std::vector<std::string>{"/t/c.cfg"}, created));

  std::string text = ask(root_.socket_path(), "status --json --logLevel=5");
  nlohmann::json document = nlohmann::json::parse(text);  // throws unless valid JSON
  ASSERT_EQ(document["connections"].size(), 1u);
  const std::regex rfc3339("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d");
  EXPECT_TRUE(
      std::regex_match(document["connections"][0]["established"].get<std::string>(), rfc3339));
  ASSERT_EQ(document["boot_configurations"].size(), 2u);
  const auto& first = document["boot_configurations"][0];
  EXPECT_EQ(first["host"], "pc1.example.test");
  EXPECT_EQ(first["product"], "demo-netboot");
  EXPECT_EQ(first["files"], nlohmann::json::array({"/t/a.cfg", "/t/b.cfg"}));
  // The first 19 characters are date, "T" and time (10 + 1 + 8); the offset behind them is covered
  // by the pattern below.
  EXPECT_EQ(first["since"].get<std::string>().substr(0, 19),
            std::regex_replace(format_local_time(created), std::regex(" "), "T"));
  EXPECT_TRUE(std::regex_match(first["since"].get<std::string>(), rfc3339));
  EXPECT_EQ(first["error"], "Service rejected pckey=***secret*** \xEF\xBF\xBD\nagain");
  // Searches the whole raw document, so the key may not turn up in some other field either.
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_EQ(document["boot_configurations"][1]["host"], "pc2.example.test");
  EXPECT_TRUE(document["boot_configurations"][1]["error"].is_null());
  // The filter outlives this test's daemon, so the key is taken out again for the tests that
  // follow.
  mirt::logging::secret_filter().remove_secrets({key});
}

TEST_F(DaemonTest, MetricsAnswerOnTheSocketAndOverHttpWhereTheRecordSays) {
  Config config = make_config();
  auto daemon = start_daemon(config);
  std::string text = ask(root_.socket_path(), "metrics");
  EXPECT_NE(text.find("\n# TYPE mirtpxeconfd_boot_configurations gauge\n"), std::string::npos)
      << text;
  EXPECT_FALSE(daemon->metrics_port());  // not served unless asked for

  auto scrape = [](uint16_t port) {
    return testing::http_exchange(port, "GET /metrics HTTP/1.1\r\n\r\n");
  };
  // A reload applies a new address, and an unset one ends the serving.
  config.metrics_listen = "127.0.0.1:0";
  daemon->set_config(config);
  daemon->reload();
  // Read straight after reload() without waiting: the server is in place when reload() returns.
  std::optional<uint16_t> port = daemon->metrics_port();
  ASSERT_TRUE(port);
  std::string scraped = scrape(*port);
  EXPECT_EQ(scraped.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << scraped;
  EXPECT_NE(scraped.find("\nmirtpxeconfd_boot_configurations 0\n"), std::string::npos);
  // The configured port is still 0, so a newly made server would be given a port afresh; the equal
  // port shows that the running one was kept.
  daemon->reload();  // the same address: the same server
  EXPECT_EQ(daemon->metrics_port(), port);
  config.metrics_listen.reset();
  daemon->set_config(config);
  daemon->reload();
  EXPECT_FALSE(daemon->metrics_port());
  EXPECT_EQ(scrape(*port), "refused");

  // One that cannot be had at a reload: said, and the daemon goes on without.
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0 in the zeroed address, so bind() picks a free one and getsockname() writes it
  // back. The socket lives until the end of the test, which keeps the address taken for both the
  // reload and the second daemon.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  config.metrics_listen = busy;
  daemon->set_config(config);
  daemon->reload();
  EXPECT_FALSE(daemon->metrics_port());
  EXPECT_TRUE(daemon->is_running());
  EXPECT_EQ(ask(root_.socket_path(), "status").rfind("mirtpxeconfd status:\n", 0), 0u);

  // At the start it ends the daemon with the error, as a control socket that cannot be had does.
  daemon.reset();
  // The first daemon is gone by now, so the control socket's path is free again and the metrics
  // address is what makes the start fail. Built by hand, as start_daemon() waits for a daemon that
  // serves.
  auto failed = std::make_unique<Mirtpxeconfd>(config, no_service_seams());
  failed->start();
  ASSERT_TRUE(failed->wait(5s));
  EXPECT_EQ(failed->error(),
            "Failed to listen for metrics on '" + busy + "': [Errno 98] Address already in use");
}

TEST_F(DaemonTest, UpdateAndRemoveWithdrawOnlyThatHostsWriters) {
  auto daemon = start_daemon(make_config());
  auto now = std::chrono::system_clock::now();
  auto pc1 = std::make_shared<FakeWriter>("pc1.example.test", std::vector<std::string>{"/a"}, now);
  auto pc2 = std::make_shared<FakeWriter>("pc2.example.test", std::vector<std::string>{"/b"}, now);
  daemon->writers().add(pc1);
  daemon->writers().add(pc2);
  // Finds the writer in spite of the capital letters. The update takes it off the list and adds no
  // new one here, so the size falls from 2 to 1.
  EXPECT_EQ(ask(root_.socket_path(), "update PC1.example.test"), "Boot configuration updated");
  EXPECT_TRUE(pc1->stopped);
  EXPECT_FALSE(pc2->stopped);
  EXPECT_EQ(daemon->writers().size(), 1u);
  EXPECT_EQ(ask(root_.socket_path(), "remove pc2.example.test"), "Boot configuration removed");
  EXPECT_TRUE(pc2->stopped);
  EXPECT_EQ(ask(root_.socket_path(), "remove pc3.example.test"), "Boot configuration removed");
  EXPECT_EQ(daemon->writers().size(), 0u);
}

struct BadInputCase {
  // Also becomes the end of the test's name, so it may hold only letters, digits and underscores
  // and must be unique.
  const char* name;
  // A std::string and not a char pointer, because one case has a zero byte inside and must keep
  // its full length.
  std::string request;
  std::string answer;  // exact; "(ERROR): " alone means any error answer
};

// Prints the name alone, which keeps requests of up to 300004 bytes out of the test output.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class BadInputTest : public DaemonTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, GetsTheSpecifiedAnswerAndTheDaemonGoesOn) {
  auto daemon = start_daemon(make_config());
  // Becomes true only if reading ended without an error. On Linux, closing a Unix socket that
  // still holds unread input gives the peer a reset, so a long request must be drained before the
  // close.
  bool closed = false;
  std::string answer = ask(root_.socket_path(), GetParam().request, &closed);
  // The answer ends with a clean close, also when the request was longer than what was read.
  EXPECT_TRUE(closed);
  if (GetParam().answer == "(ERROR): ") {
    EXPECT_EQ(answer.rfind("(ERROR): ", 0), 0u) << answer;
    // The prefix is 9 characters long, so some text has to follow it.
    EXPECT_GT(answer.size(), 9u);
  } else {
    EXPECT_EQ(answer, GetParam().answer);
  }
  EXPECT_TRUE(daemon->is_running());
  EXPECT_EQ(ask(root_.socket_path(), "status").rfind("mirtpxeconfd status:\n", 0), 0u);
}

// Shared by the two cases without a usable host: with an unclosed quote the rest of the line does
// not count as an argument.
const std::string kNeedsHost = "(ERROR): bad arguments for command 'update', needs <hostId>";
// The command is cut at 4096 bytes: of 5000 letters 4096 come back, and "foo " with 300000 more
// leaves 4 + 4092. In the UTF-8 case C3 lacks its second byte and becomes U+FFFD, while the
// following 28, a "(", is kept. The zero byte does not end the command, so "status" with more
// behind it is unknown. The valid update shows that a host without a writer is no error.
INSTANTIATE_TEST_SUITE_P(
    Daemon, BadInputTest,
    ::testing::Values(
        BadInputCase{"blanks", "  \t \n", "(ERROR): "},
        BadInputCase{"unknown", "foo bar", "(ERROR): Command 'foo bar' not supported"},
        BadInputCase{"capitals", "UPDATE pc1.example.test",
                     "(ERROR): Command 'UPDATE pc1.example.test' not supported"},
        BadInputCase{"update_alone", "update", kNeedsHost},
        BadInputCase{"unclosed_quote", "update 'unclosed", kNeedsHost},
        BadInputCase{"cut_at_4096", std::string(5000, 'a'),
                     "(ERROR): Command '" + std::string(4096, 'a') + "' not supported"},
        BadInputCase{"invalid_utf8", "st\xC3\x28tus",
                     "(ERROR): Command 'st\xEF\xBF\xBD(tus' not supported"},
        BadInputCase{"nul_byte", "status\0junk"s, "(ERROR): Command 'status\0junk' not supported"s},
        BadInputCase{"cut_at_4096_long", "foo " + std::string(300000, 'x'),
                     "(ERROR): Command 'foo " + std::string(4092, 'x') + "' not supported"},
        BadInputCase{"valid_update", "update pc1.example.test", "Boot configuration updated"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DaemonTest, EmptyRequestFromAClosingClientIsAnErrorAnswer) {
  auto daemon = start_daemon(make_config());
  UniqueFd fd = connect_unix(root_.socket_path(), 10);
  ::shutdown(fd.get(), SHUT_WR);
  // The client has closed its sending side without a byte, so the daemon sees the end of the input
  // at once. It must take that as an empty request and still answer, since the client can go on
  // reading.
  std::string answer = read_once(fd.get(), 4096);
  EXPECT_EQ(answer.rfind("(ERROR): ", 0), 0u) << answer;
}

TEST_F(DaemonTest, SilentClientIsDisconnectedWithoutAnswer) {
  auto daemon = start_daemon(make_config());
  bool closed = false;
  // Neither data nor an end of input reaches the daemon here, so only its own time limit can end
  // the connection.
  EXPECT_EQ(ask(root_.socket_path(), "", &closed), "");
  EXPECT_TRUE(closed);  // the daemon closed it; the client's own 10 s limit did not run out
  EXPECT_EQ(ask(root_.socket_path(), "foo"), "(ERROR): Command 'foo' not supported");
}

TEST_F(DaemonTest, HundredClientsAtOnce) {
  auto daemon = start_daemon(make_config());
  constexpr int kClients = 100;
  // Sized before the threads start and not resized after; each thread writes only its own element,
  // so no lock is needed until join().
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    clients.emplace_back([&, i] {
      try {
        answers[i] = ask(root_.socket_path(), i % 2 ? "foo" : "status");
      } catch (const std::exception& e) {
        // An exception leaving a thread would end the whole test process, so it is kept as that
        // client's answer and fails the comparison below.
        answers[i] = std::string("no connection: ") + e.what();
      }
    });
  }
  for (auto& t : clients) t.join();
  // A full backlog makes a client wait in connect, it does not turn it away: every one is
  // answered.
  for (int i = 0; i < kClients; ++i) {
    if (i % 2) {
      EXPECT_EQ(answers[i], "(ERROR): Command 'foo' not supported");
    } else {
      EXPECT_EQ(answers[i].rfind("mirtpxeconfd status:\n", 0), 0u) << answers[i];
      // Looks for the end part of the status, so an answer cut off after its first line does not
      // pass.
      EXPECT_NE(answers[i].find("\n\n0 boot configuration(s) set\n"), std::string::npos);
    }
  }
  EXPECT_TRUE(daemon->is_running());
  // Finished connections leave the list right after their answer went out.
  std::string status;
  for (int i = 0; i < 50; ++i) {
    // Each try is a connection of its own and counts itself, so 1 means that the hundred others
    // have gone. The tries span about 50 x 50 ms = 2.5 s.
    status = ask(root_.socket_path(), "status");
    if (status.find("\n1 control connection(s) established\n") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(status.find("\n1 control connection(s) established\n"), std::string::npos) << status;
}

// Records the context instance and message of every line of the given logger.
class InstanceCapture {
 public:
  // The old level is read through logger_, so logger_ has to stay declared before old_level_. The
  // level is then lowered to TRACE to let every line through, until the destructor puts the old
  // one back.
  explicit InstanceCapture(const std::string& logger_name)
      : logger_(mirt::logging::get_logger(logger_name)), old_level_(logger_.level()) {
    handler_ = std::make_shared<Handler>();
    // The destructor removes the handler by this name, so two captures must not be alive at once:
    // the first to go would take the other's handler with it.
    handler_->set_name("daemon-test-instances");
    logger_.set_level(mirt::logging::TRACE);
    mirt::logging::add_handler(handler_, logger_name);
  }
  ~InstanceCapture() {
    mirt::logging::remove_all_handlers(std::nullopt, std::string("daemon-test-instances"));
    logger_.set_level(old_level_);
  }
  // (instance, message) pairs in the order they came.
  std::vector<std::pair<std::string, std::string>> lines() const {
    // Returns a copy made under the lock, so callers can go through it while the daemon keeps
    // logging.
    std::lock_guard lock(handler_->mutex);
    return handler_->lines;
  }
  size_t count(const std::string& message) const {
    size_t n = 0;
    for (const auto& [instance, m] : lines()) n += m == message;
    return n;
  }
  // Waits (events of the handler, at most 10 s) until `message` was logged.
  bool wait_for(const std::string& message) const {
    std::unique_lock lock(handler_->mutex);
    // The condition is tested before the first wait, so a message logged before this call counts
    // as well.
    return handler_->cv.wait_for(lock, 10s, [&] {
      for (const auto& [instance, m] : handler_->lines) {
        if (m == message) return true;
      }
      return false;
    });
  }

 private:
  struct Handler : mirt::logging::Handler {
    Handler() : mirt::logging::Handler(mirt::logging::HandlerKind::Observable) {}
    void emit(mirt::logging::LogRecord& record,
              const mirt::logging::ContextSecretFormatter&) override {
      // Stays empty when the record's context has no such entry, which lets a test notice a line
      // logged outside a connection.
      std::string instance;
      for (const auto& [name, value] : record.context) {
        if (name == "instance") instance = value;
      }
      // Several daemon threads may log at the same time; the lock also guards the readers above.
      std::lock_guard lock(mutex);
      lines.emplace_back(instance, record.message());
      cv.notify_all();
    }
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> lines;
  };
  mirt::logging::Logger& logger_;
  int old_level_;
  std::shared_ptr<Handler> handler_;
};

TEST_F(DaemonTest, EachConnectionLogsUnderItsOwnName) {
  auto daemon = start_daemon(make_config());
  // The capture is set up before the first request, so the lines of both connections are seen from
  // the start.
  InstanceCapture capture("mirt.daemon.connection");
  ask(root_.socket_path(), "status");
  ask(root_.socket_path(), "foo");
  std::map<std::string, std::string> instance_of;
  for (const auto& [instance, message] : capture.lines()) {
    // Keyed by the message, so each of the two commands keeps the name of the connection it came
    // in on.
    if (message.starts_with("Got command ")) instance_of[message] = instance;
  }
  ASSERT_EQ(instance_of.size(), 2u);
  const std::string& first = instance_of["Got command 'status'"];
  const std::string& second = instance_of["Got command 'foo'"];
  EXPECT_TRUE(std::regex_match(first, std::regex("ClientConnection-\\d+"))) << first;
  EXPECT_TRUE(std::regex_match(second, std::regex("ClientConnection-\\d+"))) << second;
  EXPECT_NE(first, second);
  // Every line of a connection carries its name.
  for (const auto& [instance, message] : capture.lines()) {
    EXPECT_TRUE(instance == first || instance == second) << instance << ": " << message;
  }
}

// Lowers the descriptor limit of this process for its scope.
class DescriptorLimit {
 public:
  // Lowers only the soft limit, and never above the current one. The hard limit stays, so the
  // destructor can restore the old value without privileges.
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = std::min(soft, old_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

TEST_F(DaemonTest, RunningOutOfDescriptorsIsSaidOnceAndServingGoesOn) {
  auto daemon = start_daemon(make_config());
  InstanceCapture capture("mirt.daemon");
  const std::string out_of_descriptors =
      "Cannot accept control connections for now: [Errno 24] Too many open files";
  std::string answer;
  {
    // Room for a few more descriptors than are open now, then all of them taken.
    DescriptorLimit limit(static_cast<rlim_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}) + 32));
    UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(null);
    std::vector<UniqueFd> fillers;
    for (;;) {
      // Takes the lowest free descriptor each time, until the limit stops it. With the limit just
      // above what is open, that needs few rounds.
      UniqueFd fd(::fcntl(null.get(), F_DUPFD_CLOEXEC, 0));
      if (!fd) break;
      fillers.push_back(std::move(fd));
    }
    // Makes sure that the loop ended at the descriptor limit and not through another error.
    ASSERT_EQ(errno, EMFILE);
    // Frees exactly one descriptor, the one the client below needs for itself.
    fillers.pop_back();
    // The client takes the last descriptor: the daemon has none left to accept it with.
    UniqueFd client = connect_unix(root_.socket_path(), 10);
    write_all(client.get(), "status");
    ASSERT_TRUE(capture.wait_for(out_of_descriptors)) << "never ran out";
    // Several accept cycles pass without descriptors.
    std::this_thread::sleep_for(3 * Mirtpxeconfd::kAcceptTimeout);
    // Three accept cycles, 300 ms, have gone by without descriptors, and the daemon must neither
    // have ended nor, as counted below, have repeated its message.
    EXPECT_TRUE(daemon->is_running());
    // Gives the descriptors back while the client is still waiting; its request was written before
    // it was accepted and must now be answered.
    fillers.clear();
    for (;;) {
      std::string chunk = read_once(client.get(), 4096);
      if (chunk.empty()) break;
      answer += chunk;
    }
  }
  EXPECT_EQ(answer.rfind("mirtpxeconfd status:\n", 0), 0u) << answer;
  EXPECT_EQ(capture.count(out_of_descriptors), 1u);
  EXPECT_EQ(capture.count("Accepting control connections again"), 1u);
  EXPECT_TRUE(daemon->is_running());
  EXPECT_FALSE(daemon->error());
  EXPECT_EQ(ask(root_.socket_path(), "foo"), "(ERROR): Command 'foo' not supported");
}

TEST_F(DaemonTest, StopAnswersStopsWritersAndEndsTheThread) {
  auto daemon = start_daemon(make_config());
  auto writer = std::make_shared<FakeWriter>("pc1.example.test", std::vector<std::string>{"/a"},
                                             std::chrono::system_clock::now());
  daemon->writers().add(writer);
  EXPECT_EQ(ask(root_.socket_path(), "stop"), "mirtpxeconfd is going down");
  // The answer only announces the end, so the state, the error and the writer are checked after
  // the thread has finished.
  EXPECT_TRUE(daemon->wait(5s));
  EXPECT_FALSE(daemon->is_running());
  EXPECT_FALSE(daemon->error());
  EXPECT_TRUE(writer->stopped);
  // Nobody listens at the path any more, so connecting throws.
  EXPECT_THROW(connect_unix(root_.socket_path(), 1), std::runtime_error);
}

TEST_F(DaemonTest, ReloadRecreatesADeletedSocketWithItsRights) {
  auto daemon = start_daemon(make_config());
  // Removes only the name: the daemon's old socket stays open, but no new client can reach it.
  ASSERT_EQ(::unlink(root_.socket_path().c_str()), 0);
  // The new socket has its rights when this returns, though the accept loop may take it over a
  // little later; a client connecting in between waits in its backlog.
  daemon->reload();
  struct stat st {};
  ASSERT_EQ(::stat(root_.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, group_id(admin_group_));
  EXPECT_EQ(ask(root_.socket_path(), "status").rfind("mirtpxeconfd status:\n", 0), 0u);
  daemon->reload();  // twice in a row, and the old sockets are let go
  EXPECT_EQ(ask(root_.socket_path(), "status").rfind("mirtpxeconfd status:\n", 0), 0u);
  EXPECT_TRUE(daemon->is_running());
}

TEST_F(DaemonTest, BindFailureEndsTheThreadWithTheError) {
  std::string path = root_.path("/missing/dir/mirtpxeconfd.socket");
  auto daemon = std::make_unique<Mirtpxeconfd>(make_config(path), no_service_seams());
  // Started without start_daemon(), which would spend its 5 s waiting for a socket that never
  // appears. Binding does not create missing directories, so the thread ends with errno 2.
  daemon->start();
  ASSERT_TRUE(daemon->wait(5s));
  EXPECT_FALSE(daemon->is_running());
  EXPECT_EQ(daemon->error(),
            "Failed to bind to socket '" + path + "': [Errno 2] No such file or directory");
}

class MissingGroupTest : public DaemonTest {
 protected:
  // The name reaches the test root as the configured admin group, and the host is expected not to
  // know it.
  MissingGroupTest() : DaemonTest("no-such-group-for-mirt") {}
};

TEST_F(MissingGroupTest, ConstructionFails) {
  try {
    Mirtpxeconfd daemon(make_config());
    FAIL() << "constructed without an admin group";
  } catch (const std::runtime_error& e) {
    // The message must name the group, so that a failure for another reason does not pass.
    EXPECT_NE(std::string(e.what()).find("no-such-group-for-mirt"), std::string::npos);
  }
}

TEST_F(DaemonTest, ServerConnectionReportsEveryFailure) {
  std::string path = root_.socket_path();
  try {
    // Must come before anything listens on the path: the missing socket file is the first failure
    // tested.
    ServerConnection(path, 1).send_command("status");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to connect to socket '" + path + "': [Errno 2] No such file or directory");
  }
  {
    // A peer that listens but never answers.
    UniqueFd mute = listen_unix(path, 5);
    // The system completes the connection from the backlog although nobody accepts it, so the 1 s
    // limit runs out while receiving. The error still begins as a failed connect.
    try {
      ServerConnection(path, 1).send_command("status");
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Failed to connect to socket '" + path + "': Failed to receive: timed out");
    }
  }
  // The mute peer is closed by now, but closing a Unix socket leaves its file behind, so the
  // daemon has to start over an existing name.
  auto daemon = start_daemon(make_config());
  EXPECT_EQ(ServerConnection(path, 5).send_command("status").rfind("mirtpxeconfd status:", 0), 0u);
  // An answer beginning with "(ERROR): " is not returned but thrown, with the command put in front
  // of the daemon's text.
  try {
    ServerConnection(path, 5).send_command("foo");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Command 'foo' failed: (ERROR): Command 'foo' not supported");
  }
}

}  // namespace
}  // namespace mirt::daemon
