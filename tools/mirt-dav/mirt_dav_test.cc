// The mirt-dav program as a whole process against the stand-in service with a WebDAV area.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/utils/proxy.h"
#include "common/utils/temp_dir.h"
#include "tools/standin/standin_process.h"

extern char** environ;

namespace mirt::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFixture = "tools/standin/fixtures/demo.json";
// Written into the configuration file as the host key; the failure tests then search both outputs
// for this same text.
constexpr const char* kDepotKey = "00112233445566778899aabbccddeeff";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, so the data is flushed and the file closed when the statement ends,
// before a child process is started to read it.
void write_file(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string random_bytes(size_t size) {
  std::mt19937 gen(11);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen() & 0xff);
  return data;
}

// An empty MIRT_BIN_DIR counts as unset and falls back to the directory compiled in.
std::string binary() {
  const char* dir = std::getenv("MIRT_BIN_DIR");
  return std::string(dir && *dir ? dir : MIRT_DEFAULT_BIN_DIR) + "/mirt-dav";
}

struct Outcome {
  // The exit status; -1 when a signal ended the program, 127 when the child could not execute it.
  int status = -1;
  std::string out;
  std::string err;
};

// A stand-in with a WebDAV area and a host configuration file naming it, shared by the tests
// of a suite; a private HOME, root and local directory per test.
class MirtDav : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new utils::TempDir(utils::make_temp_dir(fs::temp_directory_path().string()));
    fs::create_directories(dav());
    standin::StandinOptions options;
    options.extra_args = {"--dav-root", dav()};
    standin_ = new standin::StandinProcess(standin::StandinProcess::start_file(kFixture, options));
    write_file(config(), "[host]\nid = \"depot.demo.test\"\nkey = \"" + std::string(kDepotKey) +
                             "\"\n\n[service]\nurl = \"" + standin_->url() + "/rpc\"\n");
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
    delete shared_;
    shared_ = nullptr;
  }
  // Lays out what run() hands to the program: "home" becomes HOME and "root" becomes MIRT_ROOT,
  // here with an empty resolv.conf.
  MirtDav() : dir_(utils::make_temp_dir(fs::temp_directory_path().string())) {
    fs::create_directories(dir_.path() + "/home");
    write_file(dir_.path() + "/root/etc/resolv.conf", "");
    fs::create_directories(local());
  }

  static std::string config() { return shared_->path() + "/mirt.conf"; }
  static std::string dav() { return shared_->path() + "/dav"; }
  std::string local() const { return dir_.path() + "/local"; }

  // mirt-dav with --config and --ca-cert-file before `args`; stdout and stderr to files, or
  // stderr to a terminal with `terminal`.
  Outcome run(std::vector<std::string> args, bool with_defaults = true, bool terminal = false) {
    if (with_defaults) {
      args.insert(args.begin(), {"--config", config(), "--ca-cert-file", standin_->ca_file()});
    }
    // Inserted after the defaults so that it ends up in front of them as argv[0].
    args.insert(args.begin(), binary());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until execve.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out_file = dir_.path() + "/out", err_file = dir_.path() + "/err";
    int master = -1;
    std::string pty_name;
    if (terminal) {
      // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
      // process.
      master = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        throw std::runtime_error("no pseudo terminal");
      }
      // ptsname returns a static buffer, hence the copy, made before the fork.
      pty_name = ::ptsname(master);
    }
    // The environment is made before fork: the child only opens, duplicates and executes.
    // HOME and root are private; the CA bundle variables of this machine would make the
    // program warn, and the test wants quiet runs.
    std::vector<std::string> env_text = {"HOME=" + dir_.path() + "/home",
                                         "MIRT_ROOT=" + dir_.path() + "/root"};
    // Inherited entries for the replaced names are dropped, or the child would see two values for
    // one name. The "=" is part of the comparison, so HOMEPAGE=x is kept while HOME=x goes.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool dropped = entry.starts_with("HOME=") || entry.starts_with("MIRT_ROOT=");
      for (const char* name : utils::kCaBundleEnvironmentVariables) {
        dropped = dropped || entry.starts_with(std::string(name) + "=");
      }
      if (!dropped) env_text.emplace_back(entry);
    }
    std::vector<char*> envp;
    // Pointers are taken once env_text is complete; a later insertion could move the strings and
    // leave them dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Remembered before the fork because getppid() in the child gives another number once the test
    // process has died.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Ends with the test, also when the test is killed: a peer left running holds the test
      // runner's output open. The check catches a test that died before the line above.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = terminal ? ::open(pty_name.c_str(), O_RDWR)
                         : ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    Outcome result;
    if (terminal) {
      // Read what the terminal shows until the program has ended and closed it.
      std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof(buffer))) > 0) result.err.append(buffer, n);
      });
      ::waitpid(pid, &result.status, 0);
      // result.err is complete, and master free to be closed, once the reader has ended.
      reader.join();
      ::close(master);
    } else {
      ::waitpid(pid, &result.status, 0);
      // A file takes any amount of output without blocking the program, so reading it afterwards
      // is enough.
      result.err = read_file(err_file);
    }
    // Until here the field held the raw status from waitpid; exit code 2, for example, is stored
    // there in encoded form and becomes plain 2.
    result.status = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
    result.out = read_file(out_file);
    return result;
  }

  // Raw pointers, so that the tear-down decides when and in which order the two objects go.
  static utils::TempDir* shared_;
  static standin::StandinProcess* standin_;
  utils::TempDir dir_;
};

utils::TempDir* MirtDav::shared_ = nullptr;
standin::StandinProcess* MirtDav::standin_ = nullptr;

// The space in the file name takes the name through percent encoding and decoding on the way out
// and back.
TEST_F(MirtDav, PutListGetRoundTripWithoutProgressOffATerminal) {
  std::string data = random_bytes(1 << 20);
  write_file(local() + "/image one.bin", data);
  fs::create_directories(dav() + "/images");  // WebDAV creates no parent directories
  Outcome put = run({"put", local() + "/image one.bin", "/depot/images/"});
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.out, "");
  EXPECT_EQ(put.err, "");
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(read_file(dav() + "/images/image one.bin") == data);

  write_file(dav() + "/images/sub/small.txt", "abc");
  Outcome ls = run({"ls", "/depot/images"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  // The whole listing is compared, so no other test may leave files in the shared images
  // directory. 1 << 20 bytes is the 1048576 shown; a directory is listed with size 0.
  EXPECT_EQ(ls.out, "-      1048576  image one.bin\nd            0  sub/\n");

  Outcome get = run({"get", "/depot/images", local() + "/back"});
  EXPECT_EQ(get.status, 1);  // the directory must exist
  fs::create_directories(local() + "/back");
  get = run({"get", "/depot/images", local() + "/back"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.err, "");
  // Getting a directory recreates it under its own name, so the tree lands in back/images and not
  // in back itself.
  EXPECT_TRUE(read_file(local() + "/back/images/image one.bin") == data);
  EXPECT_EQ(read_file(local() + "/back/images/sub/small.txt"), "abc");
}

// 300000 / 1024 is 292.97, shown as 293.0 KiB. The first and the last report are drawn however
// fast the transfer is, so the test looks for those two; the lines between depend on timing.
TEST_F(MirtDav, ProgressBarOnATerminal) {
  write_file(local() + "/f.bin", random_bytes(300000));
  Outcome put = run({"put", local() + "/f.bin", "/depot/f.bin"}, true, true);
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_NE(put.err.find("\rf.bin [                              ]   0%  0 B / 293.0 KiB"),
            std::string::npos)
      << put.err;
  EXPECT_NE(put.err.find("\rf.bin [##############################] 100%  293.0 KiB / 293.0 KiB"),
            std::string::npos)
      << put.err;

  // Fetches the file that the put above stored, so the two steps cannot be swapped.
  Outcome get = run({"get", "/depot/f.bin", local() + "/"}, true, true);
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_NE(get.err.find("100%  293.0 KiB / 293.0 KiB"), std::string::npos) << get.err;
}

struct FailureCase {
  // Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  // False for cases that bring their own --config or must do without it.
  bool with_defaults;
  int status;
  const char* err_part;
};

class MirtDavFailure : public MirtDav, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MirtDavFailure, ExitStatusAndMessage) {
  const FailureCase& c = GetParam();
  // "@/no.conf" becomes the test's directory plus "/no.conf", a path known only at run time, which
  // is why the table holds placeholders.
  std::vector<std::string> args;
  for (const auto& a : c.args) {
    // "@" stands for the test's directory, "{config}" for the host configuration file.
    args.push_back(a == "{config}" ? config() : a.starts_with("@") ? dir_.path() + a.substr(1) : a);
  }
  Outcome r = run(args, c.with_defaults);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(kDepotKey), std::string::npos);
  EXPECT_EQ(r.err.find(kDepotKey), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MirtDavFailure,
    ::testing::Values(
        FailureCase{"no_command", {}, true, 2, "A subcommand is required"},
        FailureCase{"unknown_command", {"frobnicate"}, true, 2, "A subcommand is required"},
        FailureCase{"ls_without_path", {"ls"}, true, 2, "PATH is required"},
        FailureCase{"log_level_out_of_range", {"-l", "12", "ls", "/depot"}, true, 2, "12"},
        FailureCase{"missing_remote", {"ls", "/depot/nothing"}, true, 1, "mirt-dav: "},
        FailureCase{"missing_local", {"put", "@/nothing", "/depot/x"}, true, 1, "mirt-dav: "},
        FailureCase{"missing_config",
                    {"--config", "@/no.conf", "ls", "/depot"},
                    false,
                    1,
                    "Failed to read host configuration file"},
        FailureCase{"wrong_ca",
                    {"--config", "{config}", "--ca-cert-file", "/etc/ssl/certs/ca-certificates.crt",
                     "ls", "/depot"},
                    false,
                    1,
                    "mirt-dav: "},
        // The host key stays out of every line, the most talkative log level included.
        FailureCase{"debug_log",
                    {"-l", "9", "ls", "/depot/nothing"},
                    true,
                    1,
                    "Now using service address"}),
    [](const auto& p) { return std::string(p.param.name); });

// Runs without the default options: help has to work with no configuration file named.
TEST_F(MirtDav, HelpIsSuccess) {
  Outcome r = run({"--help"}, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("ls"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--ca-cert-file"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace mirt::tools
