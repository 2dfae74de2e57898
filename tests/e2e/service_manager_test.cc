// The daemon as systemd runs it: readiness, status and stopping through a notification socket of
// the test's own, priority prefixes when standard error is the journal, and the runtime
// directory that the unit has the service manager make.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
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
using mirt::daemon::UniqueFd;

// The service manager's end of the notification protocol: one datagram per notification.
class NotifySocket {
 public:
  // Binding happens here, before a daemon is started, so notifications sent while the test is busy
  // elsewhere wait in the socket's queue, in order, until next() takes them.
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is >= because sun_path must also hold the terminating NUL; a path that passes
    // is copied whole by strncpy below.
    if (path_.size() >= sizeof(address.sun_path)) throw std::runtime_error("path too long");
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("bind " + path_ + " failed");
    }
  }
  const std::string& path() const { return path_; }
  // Takes the oldest queued datagram, waiting at most `timeout` for one. nullopt stands for a
  // timeout, a failed call or an empty datagram alike; with 0ms it only looks at what has already
  // arrived.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

// One request on a connection of its own. The answer may come in several pieces, so they are
// joined until read_once gives an empty one.
std::string ask(const std::string& socket, const std::string& request) {
  UniqueFd fd = mirt::daemon::connect_unix(socket, 10);
  mirt::daemon::write_all(fd.get(), request);
  std::string answer;
  for (std::string chunk; !(chunk = mirt::daemon::read_once(fd.get(), 4096)).empty();) {
    answer += chunk;
  }
  return answer;
}

// The count a STATUS= line shows; nullopt when the datagram has none.
std::optional<int> status_count(const std::string& datagram) {
  // The number must be in a whole line of its own, anywhere in the datagram: "READY=1\nSTATUS=0
  // boot configuration(s) set" gives 0. Group 1 is the line start, hence match[2] for the digits.
  static const std::regex status("(^|\n)STATUS=(\\d+) boot configuration\\(s\\) set(\n|$)");
  std::smatch match;
  if (!std::regex_search(datagram, match, status)) return std::nullopt;
  return std::stoi(match[2].str());
}

TEST(ServiceManagerTest, ReadyOnceTheSocketAnswersThenStatusFollowsTheCountAndStopping) {
  BootRig rig;
  // Declared between the rig and the daemon on purpose: destruction runs backwards, so a daemon
  // left over by a failed assertion is killed before its socket and its files go.
  NotifySocket manager(rig.path("/notify.socket"));
  rig.set_env("NOTIFY_SOCKET", manager.path());
  Process daemon({"start", "--no-fork", "--log-level", "6"}, rig.env());

  std::optional<std::string> ready = manager.next(60s);
  ASSERT_TRUE(ready) << daemon.err();
  ASSERT_EQ(ready->rfind("READY=1\n", 0), 0u) << *ready;
  // Heard "ready": the control socket serves at once.
  EXPECT_EQ(ask(rig.socket(), "status").rfind("mirtpxeconfd status:\n", 0), 0u);
  // The start-up task may have set some clients by the time of the first notification, so this
  // count is a starting point and not checked against a fixed number.
  std::optional<int> count = status_count(*ready);
  ASSERT_TRUE(count) << *ready;

  // The start-up task sets the demo's two pending clients; every status sent is a change.
  while (*count != 2) {
    std::optional<std::string> next = manager.next(15s);
    ASSERT_TRUE(next) << "count stayed at " << *count;
    std::optional<int> changed = status_count(*next);
    ASSERT_TRUE(changed) << *next;
    // A repeated count fails: 0, 1, 2 passes, while 0, 0 does not.
    EXPECT_NE(*changed, *count);
    count = changed;
  }
  // The answer is ignored; what counts is the notification that follows, with one of the two
  // configurations left.
  ask(rig.socket(), "remove pc1.demo.test");
  std::optional<std::string> after_remove = manager.next(15s);
  ASSERT_TRUE(after_remove);
  EXPECT_EQ(*after_remove, "STATUS=1 boot configuration(s) set");

  EXPECT_EQ(ask(rig.socket(), "stop"), "mirtpxeconfd is going down");
  // Must be the very next datagram, so a further STATUS= line sent on the way down, for the
  // configuration still set, would fail here. A timeout compares as nullopt and fails without a
  // crash.
  EXPECT_EQ(manager.next(15s), "STOPPING=1");
  EXPECT_EQ(daemon.wait(30s), 0) << daemon.err();
  // The daemon has been reaped, so whatever it sent is already queued and no waiting is needed to
  // see that nothing followed.
  EXPECT_EQ(manager.next(0ms), std::nullopt);
}

TEST(ServiceManagerTest, HangupIsAReloadAndTerminateStops) {
  mirt::daemon::testing::DaemonRoot root;
  standin::StandinProcess service = serve_daemon_root(root);
  NotifySocket manager(root.path("/notify.socket"));
  Process daemon({"start", "--no-fork"},
                 {{"MIRT_ROOT", root.root().dir()}, {"NOTIFY_SOCKET", manager.path()}});
  std::optional<std::string> ready = manager.next(60s);
  ASSERT_TRUE(ready) << daemon.err();
  // Compared whole, unlike in the test above: here no client gets a configuration at start, so the
  // count is known to be 0.
  EXPECT_EQ(*ready, "READY=1\nSTATUS=0 boot configuration(s) set");

  // Sent only after READY=1. The default action of SIGHUP ends a process, so a signal that came
  // before the daemon had its handler would kill it.
  ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
  EXPECT_EQ(manager.next(15s), "RELOADING=1");
  EXPECT_EQ(manager.next(15s), "READY=1");
  EXPECT_EQ(ask(root.socket_path(), "status").rfind("mirtpxeconfd status:\n", 0), 0u);

  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  EXPECT_EQ(manager.next(15s), "STOPPING=1");
  EXPECT_EQ(daemon.wait(30s), 0) << daemon.err();
  EXPECT_EQ(manager.next(0ms), std::nullopt);
}

// The daemon with its standard error on a file of the test's own; JOURNAL_STREAM may name it.
class StderrFileDaemon {
 public:
  // The file is opened and examined before the fork, because JOURNAL_STREAM has to give the device
  // and inode of the very file that becomes descriptor 2, for example "2049:131" for device 2049
  // and inode 131.
  StderrFileDaemon(const std::vector<std::string>& args, Env env, const std::string& err_path,
                   bool as_journal) {
    UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!err) throw std::runtime_error("cannot open " + err_path);
    struct stat st {};
    ::fstat(err.get(), &st);
    if (as_journal)
      env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      // An inherited JOURNAL_STREAM, as when the tests themselves run under systemd, is dropped so
      // that only `as_journal` decides. Names in `env` are skipped here since they are appended
      // below, which avoids duplicates.
      if (!env.count(name) && name != "JOURNAL_STREAM" && name.rfind("MIRTPXECONFD_", 0) != 0) {
        env_strings.push_back(entry);
      }
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::string binary = daemon_binary();
    // argv and envp hold pointers into `binary`, `words` and `env_strings`, so these must not
    // change once the pointers are taken. All of it is built before the fork, leaving the child
    // only system calls to make.
    std::vector<std::string> words = args;
    std::vector<char*> argv = {binary.data()}, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only standard error is kept; input and output go to /dev/null. The descriptors made by
      // dup2 lack the close-on-exec flag and so survive execve. If execve fails, the exit status
      // is 127.
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(err.get(), 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~StderrFileDaemon() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      // Reaps the killed child, so that no zombie stays behind.
      wait(5s);
    }
  }
  pid_t pid() const { return pid_; }
  // Polls every 10 ms and gives nullopt while the child still runs. The status is kept, since a
  // reaped pid cannot be waited for again; later calls return it at once. An end by signal counts
  // as 128 plus its number, so SIGKILL gives 137.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Existence alone is not enough: bind creates the file, and its mode may be set only afterwards.
// The mask drops the file type and keeps the permission and special bits.
bool socket_ready(const std::string& socket) {
  struct stat st {};
  return ::stat(socket.c_str(), &st) == 0 && (st.st_mode & 07777) == 0660;
}

// A file that cannot be opened gives no lines and no error, so callers check that they found what
// they need.
std::vector<std::string> lines_of_file(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The parameter tells whether JOURNAL_STREAM names the daemon's standard error file.
class JournalStreamTest : public ::testing::TestWithParam<bool> {};

TEST_P(JournalStreamTest, LinesCarryTheirPriorityOnlyOnTheJournal) {
  const bool journal = GetParam();
  mirt::daemon::testing::DaemonRoot root;
  standin::StandinProcess service = serve_daemon_root(root);
  root.root().write("/etc/mirt/mirtpxeconfd.conf", "foo = 1\n");  // a warning
  const std::string err = root.path("/daemon.err");
  {
    StderrFileDaemon daemon({"start", "--no-fork", "--log-level-stderr", "5"},
                            {{"MIRT_ROOT", root.root().dir()}}, err, journal);
    // The wait serves as the pause between two looks and notices a daemon that has ended; 1000
    // rounds of 20 ms allow about 20 seconds.
    for (int i = 0; i < 1000 && !socket_ready(root.socket_path()); ++i) {
      ASSERT_FALSE(daemon.wait(20ms)) << "daemon ended early";
    }
    ASSERT_TRUE(socket_ready(root.socket_path()));
    ask(root.socket_path(), "foo");  // an error
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    ASSERT_EQ(daemon.wait(30s), 0);
  }
  // Read only after the daemon has ended, when its log is complete.
  const std::vector<std::string> lines = lines_of_file(err);
  ASSERT_FALSE(lines.empty());
  const std::regex timestamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}");
  struct Expected {
    const char* prefix;
    const char* text;
    bool seen;
  };
  std::vector<Expected> expected = {
      {"<3>[3] ", "Processing command 'foo' failed: Command 'foo' not supported", false},
      {"<4>[4] ", "Unexpected option in line 0 in ", false},
      {"<5>[5] ", "Running mirtpxeconfd setup", false},
  };
  for (const auto& line : lines) {
    if (journal) {
      // Holds for each line written, not just the three expected ones. The journal adds its own
      // time, so a timestamp must be absent.
      EXPECT_TRUE(std::regex_search(line, std::regex("^<[2-7]>"))) << line;
      EXPECT_FALSE(std::regex_search(line, timestamp)) << line;
    } else {
      EXPECT_TRUE(std::regex_search(line, std::regex("^\\[\\d\\] \\["))) << line;
      EXPECT_TRUE(std::regex_search(line, timestamp)) << line;
    }
    for (auto& e : expected) {
      if (line.find(e.text) == std::string::npos) continue;
      e.seen = true;
      // Skips the three characters of the journal's priority: "<3>[3] " becomes "[3] ", which is
      // how the line starts on any other stream.
      const std::string prefix = journal ? e.prefix : e.prefix + 3;
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    }
  }
  // Without this a message that was never logged would go unnoticed, as the loop above checks only
  // lines it finds.
  for (const auto& e : expected) EXPECT_TRUE(e.seen) << e.text;
}

INSTANTIATE_TEST_SUITE_P(Stream, JournalStreamTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "journal" : "other_stream"; });

// ExecStart= and the runtime directory's mode, from the unit that is installed.
struct Unit {
  // The words after the binary's path, which is left out because the tests start the built
  // executable instead.
  std::vector<std::string> start_args;
  mode_t runtime_mode = 0755;  // systemd's default
  std::string runtime_directory;
};

Unit read_unit() {
  Unit unit;
  // A relative path: the test has to run from the directory that holds packaging/.
  for (const auto& line : lines_of_file("packaging/mirtpxeconfd.service")) {
    if (line.rfind("ExecStart=", 0) == 0) {
      std::istringstream words(line.substr(std::strlen("ExecStart=")));
      std::string binary;
      words >> binary;
      for (std::string word; words >> word;) unit.start_args.push_back(word);
    } else if (line.rfind("RuntimeDirectoryMode=", 0) == 0) {
      // 21 is the length of "RuntimeDirectoryMode=", and the value is read as octal, so "0750"
      // becomes 0750. The next branch cannot take this line, as its prefix has the "=" right after
      // "Directory".
      unit.runtime_mode = static_cast<mode_t>(std::stoul(line.substr(21), nullptr, 8));
    } else if (line.rfind("RuntimeDirectory=", 0) == 0) {
      unit.runtime_directory = line.substr(17);
    }
  }
  return unit;
}

TEST(RuntimeDirectoryTest, TheDaemonRunsInTheDirectoryTheUnitHasMade) {
  const Unit unit = read_unit();
  ASSERT_EQ(unit.runtime_directory, "mirtpxeconfd");
  ASSERT_FALSE(unit.start_args.empty());
  mirt::daemon::testing::DaemonRoot root;
  standin::StandinProcess service = serve_daemon_root(root);
  // As on Debian: /var/run leads to /run, which is empty after a boot.
  fs::remove_all(root.path("/var/run"));
  fs::create_directories(root.path("/run"));
  // The link is relative so that it stays inside the test's root; a target of "/run" would lead to
  // the machine's own directory.
  fs::create_directory_symlink("../run", root.path("/var/run"));
  const Env env = {{"MIRT_ROOT", root.root().dir()}};

  // Without the directory the daemon cannot start: what the unit's RuntimeDirectory= is for.
  RunResult missing = run(unit.start_args, env, 60s);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Failed to create pid file"), std::string::npos) << missing.err;

  // Made as the service manager makes it: owned by root, the unit's mode.
  const std::string dir = root.path("/run/" + unit.runtime_directory);
  // Returns false if the directory exists, so this also shows that the failed start did not create
  // it.
  ASSERT_TRUE(fs::create_directory(dir));
  // Set by chmod because the mode given at creation is cut by the umask.
  ASSERT_EQ(::chmod(dir.c_str(), unit.runtime_mode), 0);
  Process daemon(unit.start_args, env);
  for (int i = 0; i < 1000 && !socket_ready(root.socket_path()); ++i) {
    ASSERT_FALSE(daemon.wait(20ms)) << daemon.err();
  }
  ASSERT_TRUE(socket_ready(root.socket_path())) << daemon.err();
  EXPECT_EQ(ask(root.socket_path(), "status").rfind("mirtpxeconfd status:\n", 0), 0u);
  EXPECT_TRUE(fs::exists(root.path("/run/mirtpxeconfd/mirtpxeconfd.pid")));
  // Its soft descriptor limit is raised to the hard one.
  std::string soft, hard;
  // The line reads like "Max open files 1024 4096 files": the soft limit comes first, then the
  // hard one.
  for (const auto& line : lines_of_file("/proc/" + std::to_string(daemon.pid()) + "/limits")) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    fields >> soft >> hard;
  }
  // Guards the comparison below: had the line not been found, two empty strings would be equal.
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Checked while the daemon runs in the directory, against a fixed 0750 and not against the mode
  // read from the unit.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, ::getgrnam(mirt::daemon::testing::primary_group_name().c_str())->gr_gid);
  EXPECT_EQ(ask(root.socket_path(), "stop"), "mirtpxeconfd is going down");
  EXPECT_EQ(daemon.wait(30s), 0) << daemon.err();
  EXPECT_FALSE(fs::exists(root.path("/run/mirtpxeconfd/mirtpxeconfd.pid")));
}

}  // namespace
}  // namespace mirt::e2e
