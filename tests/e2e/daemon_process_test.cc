// The built executable under a private root: command line, start/stop, signals, PID file,
// control socket rights and the log file.

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "daemon/test_support.h"
#include "daemon/unix_socket.h"
#include "tests/e2e/boot_rig.h"
#include "tests/e2e/process.h"

namespace mirt::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Runs the built executable as a user or service manager would and checks what can be seen from
// outside: exit status, output, signals, files with their rights, and the log. ProcessTest
// supplies a private root, passed to each process in MIRT_ROOT; RunningDaemonTest adds a service
// and a foreground daemon that is ready once its socket has its final rights. Tests of the log
// first stop the daemon and wait for its end, so that the file is complete when it is read.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The line ends are dropped, and a newline at the very end does not add an empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Base for tests with and without a daemon; the service is started on demand, since command line
// errors do not need one. service_ is declared after root_ and is therefore destroyed first, while
// the root still exists.
class ProcessTest : public ::testing::Test {
 protected:
  Env env() const { return {{"MIRT_ROOT", root_.root().dir()}}; }
  std::string path(const std::string& absolute) const { return root_.path(absolute); }
  std::string socket() const { return root_.socket_path(); }
  std::string pid_file() const { return path("/var/run/mirtpxeconfd/mirtpxeconfd.pid"); }
  std::string log_file() const { return path("/var/log/mirt/mirtpxeconfd/mirtpxeconfd.log"); }

  // The configuration service a started daemon connects to.
  void serve() { service_ = std::make_unique<standin::StandinProcess>(serve_daemon_root(root_)); }

  mirt::daemon::testing::DaemonRoot root_;
  std::unique_ptr<standin::StandinProcess> service_;
};

// Standard output is compared by its beginning and standard error by a part of it, so usage texts
// need not be repeated in full. An empty string is stricter: that stream must be empty.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out_prefix;    // "" = stdout empty
  std::string err_contains;  // "" = stderr empty
};

class CommandLineTest : public ProcessTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, ExitStatusAndOutput) {
  const auto& c = GetParam();
  RunResult result = run(c.args, env());
  EXPECT_EQ(result.status, c.status) << result.err;
  if (c.out_prefix.empty()) {
    EXPECT_EQ(result.out, "");
  } else {
    EXPECT_EQ(result.out.substr(0, c.out_prefix.size()), c.out_prefix) << result.out;
  }
  if (c.err_contains.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << result.err;
  }
  if (c.status == 2) {
    // rfind with position 0 tests for a prefix. Status 2 stands for a command line that was not
    // understood, and the usage line then comes first on standard error; without a command the
    // usage goes to standard output with status 1.
    EXPECT_EQ(result.err.rfind("usage: mirtpxeconfd ", 0), 0u);
  }
}

// No service or daemon runs for these cases. "remove" is refused here although the daemon takes it
// over the control socket, and --version wins over a command given with it. The last case has a
// valid command line and fails at connecting.
INSTANTIATE_TEST_SUITE_P(
    Executable, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"version", {"--version"}, 0, "4.3.12.2 [mirt-common=4.3.39.2]\n", ""},
        CommandLineCase{"version_with_command",
                        {"start", "--version"},
                        0,
                        "4.3.12.2 [mirt-common=4.3.39.2]\n",
                        ""},
        CommandLineCase{"help", {"--help"}, 0, "usage: mirtpxeconfd ", ""},
        CommandLineCase{"no_command", {}, 1, "usage: mirtpxeconfd ", ""},
        CommandLineCase{"remove", {"remove"}, 2, "", "invalid choice: 'remove'"},
        CommandLineCase{"level_10", {"start", "--log-level", "10"}, 2, "", "invalid choice: 10"},
        CommandLineCase{"unknown_option", {"status", "--colour"}, 2, "", "--colour"},
        CommandLineCase{"extra_word", {"stop", "now"}, 2, "", "unrecognized arguments: now"},
        CommandLineCase{"update_needs_host", {"update"}, 2, "", "needs a host id"},
        CommandLineCase{"no_daemon", {"status"}, 1, "", "ERROR: Failed to connect to socket '"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ProcessTest, ConfigurationFileWarningsGoToStandardError) {
  root_.root().write("/etc/mirt/mirtpxeconfd.conf", "foo = 1\nlog level = 6\nno equals sign\n");
  RunResult result = run({"status"}, env());
  std::string file = path("/etc/mirt/mirtpxeconfd.conf");
  EXPECT_NE(result.err.find("Unexpected option in line 0 in " + file + ": foo"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("Unexpected line 2 in " + file + ": no equals sign"), std::string::npos)
      << result.err;
}

// A daemon started in the foreground, stopped (or killed) when the test ends.
class RunningDaemonTest : public ProcessTest {
 protected:
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"start", "--no-fork"};
    args.insert(args.end(), extra.begin(), extra.end());
    // A test may have set up the service itself; it is then kept.
    if (!service_) serve();
    daemon_ = std::make_unique<Process>(args, env());
    // Up to 250 rounds of 20 ms, about 5 seconds. The wait is both the pause and the check for an
    // early end, so a daemon that fails at start-up ends the test at once with its error output.
    for (int i = 0; i < 250 && !socket_ready(); ++i) {
      ASSERT_FALSE(daemon_->wait(20ms)) << daemon_->err();
    }
    ASSERT_TRUE(socket_ready()) << daemon_->err();
  }

  // The socket's path appears when it is bound; its rights are set once it listens.
  bool socket_ready() const {
    struct stat st {};
    return ::stat(socket().c_str(), &st) == 0 && (st.st_mode & 07777) == 0660;
  }

  std::string ask(const std::string& request) {
    mirt::daemon::UniqueFd fd = mirt::daemon::connect_unix(socket(), 10);
    mirt::daemon::write_all(fd.get(), request);
    std::string answer;
    // An empty chunk means the daemon has closed the connection, which marks the end of the
    // answer; longer answers arrive in several chunks.
    for (std::string chunk; !(chunk = mirt::daemon::read_once(fd.get(), 4096)).empty();) {
      answer += chunk;
    }
    return answer;
  }

  std::unique_ptr<Process> daemon_;
};

// The one connection listed is the status request itself. No boot configurations are set, because
// the service of serve() knows just the depot.
const std::regex kStatusLine(
    "mirtpxeconfd status:\n1 control connection\\(s\\) established\n"
    "    Connection 1 established at: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
    "\n0 boot configuration\\(s\\) set\n\n");

TEST_F(RunningDaemonTest, StartStatusStop) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat(pid_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // With --no-fork the child is the daemon itself, so the file must hold exactly its process id,
  // without a newline.
  EXPECT_EQ(slurp(pid_file()), std::to_string(daemon_->pid()));
  gid_t admin = ::getgrnam(mirt::daemon::testing::primary_group_name().c_str())->gr_gid;
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, admin);
  ASSERT_EQ(::stat(path("/var/run/mirtpxeconfd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  RunResult status = run({"status"}, env());
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(std::regex_match(status.out, kStatusLine)) << status.out;

  // The service does not know this host, yet the update is answered as done. The malformed name
  // below is an error, and the client passes it on with status 1.
  RunResult update = run({"update", "pc1.example.test"}, env());
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out, "Boot configuration updated\n");
  RunResult bad_host = run({"update", "not_a_host"}, env());
  EXPECT_EQ(bad_host.status, 1);
  // The match stops after the host name, because the quoted command goes on with further text.
  EXPECT_NE(bad_host.err.find("ERROR: Command 'update not_a_host "), std::string::npos)
      << bad_host.err;
  EXPECT_NE(bad_host.err.find("failed: (ERROR): Bad fqdn: 'not_a_host'"), std::string::npos)
      << bad_host.err;

  RunResult stop = run({"stop"}, env());
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "mirtpxeconfd is going down\n");
  EXPECT_EQ(daemon_->wait(10s), 0) << daemon_->err();
  // A clean stop removes the PID file; the daemon's end is awaited first, as the answer to "stop"
  // comes before it.
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(RunningDaemonTest, TerminateSignalStopsCleanly) {
  start();
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  EXPECT_EQ(daemon_->wait(10s), 0) << daemon_->err();
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(RunningDaemonTest, HangupRecreatesADeletedSocket) {
  start();
  // Removing the path leaves the daemon running but unreachable for new clients until the signal
  // makes it bind again.
  ASSERT_EQ(::unlink(socket().c_str()), 0);
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  for (int i = 0; i < 250 && !socket_ready(); ++i) std::this_thread::sleep_for(20ms);
  struct stat st {};
  // The loop above also ends when its time is up, so the socket is checked once more, this time
  // with its group.
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, ::getgrnam(mirt::daemon::testing::primary_group_name().c_str())->gr_gid);
  EXPECT_EQ(ask("status").rfind("mirtpxeconfd status:\n", 0), 0u);
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  EXPECT_EQ(daemon_->wait(10s), 0);
}

TEST_F(RunningDaemonTest, SecondInstanceIsRefused) {
  start();
  std::string first_pid = slurp(pid_file());
  RunResult second = run({"start", "--no-fork"}, env());
  EXPECT_EQ(second.status, 1);
  // The message goes on with the second process's own id, which is not known beforehand, so the
  // text up to the separator and the ending are matched separately.
  std::string expected =
      "ERROR: Another 'mirtpxeconfd' process is running (pids: " + first_pid + " / ";
  EXPECT_NE(second.err.find(expected), std::string::npos) << second.err;
  EXPECT_NE(second.err.find(").\n"), std::string::npos) << second.err;
  // The refused instance must neither overwrite the PID file nor take over the socket of the
  // first.
  EXPECT_EQ(slurp(pid_file()), first_pid);
  EXPECT_EQ(ask("status").rfind("mirtpxeconfd status:\n", 0), 0u);
}

TEST_F(RunningDaemonTest, LogFileLinesHaveTheSuiteFormat) {
  start({"--log-level", "7"});
  ask("status");
  // An unsupported command, sent to get a record of level 3 into the log.
  ask("foo");
  run({"stop"}, env());
  ASSERT_EQ(daemon_->wait(10s), 0);
  // Level, time with milliseconds, context, message, then three spaces and the source position.
  // The context is padded to at least 15 characters: "Mirtpxeconfd" has 12 and gets three spaces.
  // [\s\S] is used for the message because a dot does not match a newline.
  const std::regex record_format(
      "\\[\\d\\] \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[.{15,}\\] [\\s\\S]*   "
      "\\([a-z_]+\\.(cc|h):\\d+\\)");
  std::string log = slurp(log_file());
  // A record starts with its level; multi-line messages (the status text) continue it.
  std::vector<std::string> records;
  for (const auto& line : lines_of(log)) {
    // A line like "[6] [..." has brackets at positions 0 and 2 and opens a record; other lines are
    // joined to the record before them, so the format is checked on whole messages.
    if (records.empty() || (line.size() > 4 && line[0] == '[' && line[2] == ']')) {
      records.push_back(line);
    } else {
      records.back() += "\n" + line;
    }
  }
  bool saw_start = false, saw_error = false;
  for (const auto& record : records) {
    EXPECT_TRUE(std::regex_match(record, record_format)) << record;
    saw_start |= record.find("] [Mirtpxeconfd   ] Starting mirtpxeconfd main thread   (") !=
                 std::string::npos;
    saw_error |= record.rfind("[3] ", 0) == 0 &&
                 record.find("Processing command 'foo' failed: Command 'foo' not supported") !=
                     std::string::npos;
  }
  EXPECT_TRUE(saw_start) << log;
  EXPECT_TRUE(saw_error) << log;
}

TEST_F(RunningDaemonTest, LogFileRotatesAtMaxLogSize) {
  // The size is given in millions of bytes, so 0.002 means 2000 bytes. Forty requests write enough
  // to rotate more than twice; with two old files kept, ".1" and ".2" exist and ".3" must not.
  start({"--log-level", "7", "--max-log-size", "0.002", "--keep-rotated-logs", "2"});
  for (int i = 0; i < 40; ++i) ask("status");
  run({"stop"}, env());
  ASSERT_EQ(daemon_->wait(10s), 0);
  for (const std::string suffix : {"", ".1", ".2"}) {
    ASSERT_TRUE(fs::exists(log_file() + suffix)) << suffix;
    EXPECT_LE(fs::file_size(log_file() + suffix), 2000u) << suffix;
  }
  EXPECT_FALSE(fs::exists(log_file() + ".3"));
}

TEST_F(RunningDaemonTest, LogFilterKeepsOnlyMatchingContexts) {
  start({"--log-level", "7", "--log-filter", "instance=Mirtpxeconfd"});
  ask("status");
  ask("stop");  // over the socket: a client process would log under its own context
  ASSERT_EQ(daemon_->wait(10s), 0);
  int kept = 0;
  for (const auto& line : lines_of(slurp(log_file()))) {
    // Continuation lines of a multi-line message carry no context of their own.
    if (line.rfind("[", 0) != 0) continue;
    EXPECT_NE(line.find("] [Mirtpxeconfd   ] "), std::string::npos) << line;
    ++kept;
  }
  // Without this an empty log would pass, since the loop would have nothing to check.
  EXPECT_GT(kept, 0);
}

TEST_F(RunningDaemonTest, UnwritableLogFileIsReportedAndTheDaemonCarriesOn) {
  // A directory where the file should be (the host setup needs the log directory itself).
  fs::create_directories(log_file());
  start();
  // The log file cannot be opened, but the daemon still has to answer and later end with status 0;
  // the problem shows on its standard error.
  EXPECT_EQ(ask("status").rfind("mirtpxeconfd status:\n", 0), 0u);
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  EXPECT_EQ(daemon_->wait(10s), 0);
  EXPECT_NE(daemon_->err().find("Logging error:"), std::string::npos) << daemon_->err();
  EXPECT_NE(daemon_->err().find("mirtpxeconfd.log"), std::string::npos) << daemon_->err();
}

TEST_F(ProcessTest, MissingOsReleaseEndsWithAnErrorNamingBothFiles) {
  fs::remove(path("/etc/os-release"));
  RunResult result = run({"status"}, env());
  // A missing daemon also gives status 1, so it is the file names in the message that tell this
  // failure apart.
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("ERROR: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("/etc/os-release"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("/usr/lib/os-release"), std::string::npos) << result.err;
}

TEST_F(ProcessTest, InterruptedClientCommandSaysSo) {
  // A peer that takes the request but never answers keeps the client waiting.
  mirt::daemon::UniqueFd mute = mirt::daemon::listen_unix(socket(), 5);
  Process client({"status"}, env());
  // Once it has connected, its own interrupt handling is in place.
  pollfd pending{mute.get(), POLLIN, 0};
  // A listening socket becomes readable when a connection is queued, which tells that the client
  // has got as far as connecting.
  ASSERT_EQ(::poll(&pending, 1, 10000), 1);
  ASSERT_EQ(::kill(client.pid(), SIGINT), 0);
  // Status 1 means the client handled the interrupt and ended by itself.
  EXPECT_EQ(client.wait(10s), 1);
  EXPECT_NE(client.err().find("Interrupted\n"), std::string::npos) << client.err();
}

TEST_F(ProcessTest, DetachedStartReturnsAtOnceAndTheDaemonRunsOn) {
  serve();
  // run returns when the started process ends, while the daemon goes on in another one. Its id
  // therefore has to come from the PID file.
  RunResult started = run({"start"}, env());
  EXPECT_EQ(started.status, 0) << started.err;
  for (int i = 0; i < 250 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(20ms);
  std::string pid_text = slurp(pid_file());
  ASSERT_FALSE(pid_text.empty());
  pid_t pid = std::stoi(pid_text);
  RunResult status = run({"status"}, env());
  EXPECT_TRUE(std::regex_match(status.out, kStatusLine)) << status.out << status.err;
  RunResult stop = run({"stop"}, env());
  EXPECT_EQ(stop.out, "mirtpxeconfd is going down\n");
  // Signal 0 sends nothing and just tells whether the process exists. The daemon is not a child
  // started by this test, so it cannot be waited for like the others.
  for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  // Still there after about 5 seconds: it is killed before the test fails, so that it does not
  // outlive the test run.
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    FAIL() << "detached daemon did not stop";
  }
  EXPECT_FALSE(fs::exists(pid_file()));
}

}  // namespace
}  // namespace mirt::e2e
