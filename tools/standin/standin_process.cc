#include "tools/standin/standin_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#ifndef MIRT_STANDIN_DEFAULT_BIN_DIR
#define MIRT_STANDIN_DEFAULT_BIN_DIR "build/bin"
#endif

namespace mirt::standin {
namespace {

namespace fs = std::filesystem;

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(5);

std::string make_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mirt-standin-XXXXXX";
  // mkdtemp replaces the six X in place, so `pattern` holds the name of the new directory
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  return pattern;
}

// Waits for the child to end within `timeout`; its status, or -1 when it is still running.
int wait_for(pid_t pid, std::chrono::steady_clock::duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // EINTR just polls again. Another error, such as ECHILD when there is no such child, counts as
    // ended with status 0, so stop() does not wait out its timeout.
    if (r < 0 && errno != EINTR) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Appends one piece of the answer; libcurl may call it many times per transfer and takes a return
// value other than size * count as a write error.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string StandinProcess::binary() {
  const char* dir = std::getenv("MIRT_BIN_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : MIRT_STANDIN_DEFAULT_BIN_DIR) +
         "/mirtconfd-standin";
}

StandinProcess StandinProcess::start(const Value& fixture, StandinOptions options) {
  bool own_dir = options.state_dir.empty();
  if (own_dir) options.state_dir = make_temp_dir();
  fs::create_directories(options.state_dir);
  std::string path = options.state_dir + "/fixture.json";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the child opens it.
  std::ofstream(path) << fixture.dump(1);
  StandinProcess p = start_file(path, options);
  p.remove_state_ = own_dir;
  return p;
}

StandinProcess StandinProcess::start_file(const std::string& fixture_path, StandinOptions options) {
  StandinProcess p;
  if (options.state_dir.empty()) {
    options.state_dir = make_temp_dir();
    p.remove_state_ = true;
  }
  p.state_dir_ = options.state_dir;
  std::vector<std::string> args = {
      binary(),          "--data",       fixture_path,
      "--listen",        options.listen, "--state-dir",
      options.state_dir, "--threads",    std::to_string(options.threads)};
  if (!options.server_version.empty()) {
    args.insert(args.end(), {"--server-version", options.server_version});
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  // The pointers refer into `args`, which must not change from here until exec; the list is built
  // before the fork because the child must not allocate.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // With O_CLOEXEC neither pipe end survives exec; the copy dup2 makes on standard output does not
  // inherit the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Ends with the test, also when the test is killed: a peer left running holds the test
    // runner's output open. The check catches a test that died before the line above.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Only async-signal-safe calls until exec.
    ::dup2(fds[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Set before the wait, so that a throw below ends the child through the destructor of `p`.
  p.pid_ = pid;

  // The one line "listening on https://HOST:PORT".
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // The parent has closed its write end, so a child that exits early gives end of file here
    // instead of using up the 20 seconds.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  const std::string prefix = "listening on ";
  size_t colon = line.rfind(':');
  if (line.rfind(prefix, 0) != 0 || colon == std::string::npos) {
    throw std::runtime_error(args[0] + " did not start (output: '" + line + "')");
  }
  p.url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
  p.port_ = std::stoi(line.substr(colon + 1));
  return p;
}

StandinProcess::StandinProcess(StandinProcess&& other) noexcept { *this = std::move(other); }

// Swapping hands the old child of the target to `other`, whose destructor stops it. In move
// construction the target starts with pid -1 and no directory, so `other` is left with nothing to
// stop or remove.
StandinProcess& StandinProcess::operator=(StandinProcess&& other) noexcept {
  if (this != &other) {
    std::swap(pid_, other.pid_);
    std::swap(port_, other.port_);
    std::swap(url_, other.url_);
    std::swap(state_dir_, other.state_dir_);
    std::swap(remove_state_, other.remove_state_);
  }
  return *this;
}

StandinProcess::~StandinProcess() {
  stop();
  if (remove_state_ && !state_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(state_dir_, ec);
  }
}

int StandinProcess::stop() {
  // Makes a second stop() return at once and keeps -1 away from kill(), where it would address
  // every process the caller may signal.
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGTERM);
  int status = wait_for(pid_, kStopTimeout);
  if (status < 0) {
    ::kill(pid_, SIGKILL);
    status = wait_for(pid_, kStopTimeout);
  }
  pid_ = -1;
  return status;
}

Value StandinProcess::admin(const char* method, const std::string& path,
                            const std::string* body) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::string url = url_ + path, answer, ca = ca_file();
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  if (body != nullptr) {
    // libcurl copies neither the body nor the header list, so both have to outlive
    // curl_easy_perform().
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    throw std::runtime_error(std::string(method) + " " + url + ": " + curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    throw std::runtime_error(std::string(method) + " " + url + ": " + std::to_string(status) + " " +
                             answer);
  }
  return answer.empty() ? Value() : Value::parse(answer);
}

Value StandinProcess::admin_get(const std::string& path) const {
  return admin("GET", path, nullptr);
}

Value StandinProcess::admin_post(const std::string& path, const Value& body) const {
  std::string text = body.dump();
  return admin("POST", path, &text);
}

Value StandinProcess::admin_delete(const std::string& path) const {
  return admin("DELETE", path, nullptr);
}

}  // namespace mirt::standin
