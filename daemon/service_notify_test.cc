// The service manager's side of the notification protocol is a datagram socket of the test's
// own; the control socket check against real sockets in each state.
#include "daemon/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/system/test_support.h"
#include "daemon/unix_socket.h"

namespace mirt::daemon {
namespace {

namespace fs = std::filesystem;

UniqueFd bound_socket(int type, const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ADD_FAILURE() << "bind " << path << ": " << errno_text(errno);
  }
  return fd;
}

// What the service manager would have heard, one datagram an entry.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : fd_(bound_socket(SOCK_DGRAM, path)) {
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }
  std::vector<std::string> received() {
    std::vector<std::string> all;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_.get(), buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) {
      all.emplace_back(buffer, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  UniqueFd fd_;
};

TEST(ServiceNotifierTest, ReadyOnceThenStatusOnlyOnChangeAndStoppingOnce) {
  mirt::system::testing::TempRoot root;
  NotifySocket manager(root.path("/notify"));
  ServiceNotifier notifier;
  ASSERT_TRUE(notifier.enabled());
  notifier.status(3);  // not ready yet: nothing
  notifier.reloading();
  notifier.ready(0);
  notifier.ready(0);
  notifier.status(0);
  notifier.status(2);
  notifier.status(2);
  notifier.reloading();
  notifier.reloaded();
  notifier.ready(1);
  notifier.stopping();
  notifier.status(5);
  notifier.stopping();
  EXPECT_EQ(manager.received(),
            (std::vector<std::string>{
                "READY=1\nSTATUS=0 boot configuration(s) set", "STATUS=2 boot configuration(s) set",
                "RELOADING=1", "READY=1", "STATUS=1 boot configuration(s) set", "STOPPING=1"}));
}

TEST(ServiceNotifierTest, WithoutNotifySocketNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  ServiceNotifier notifier;
  EXPECT_FALSE(notifier.enabled());
  notifier.ready(1);
  notifier.stopping();  // must not fail
}

struct ListeningCase {
  const char* name;
  std::function<UniqueFd(const std::string& path)> make;
  bool listening;
};

class ListeningTable : public ::testing::TestWithParam<ListeningCase> {};

TEST_P(ListeningTable, OnlyAListeningSocketAtThePathCounts) {
  mirt::system::testing::TempRoot root;
  const std::string path = root.path("/run/control.socket");
  fs::create_directories(fs::path(path).parent_path());
  UniqueFd held = GetParam().make(path);
  EXPECT_EQ(control_socket_listening(path), GetParam().listening);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListeningTable,
    ::testing::Values(
        ListeningCase{"nothing", [](const std::string&) { return UniqueFd(); }, false},
        ListeningCase{"regular_file",
                      [](const std::string& path) {
                        mirt::system::testing::TempRoot::write_file(path, "");
                        return UniqueFd();
                      },
                      false},
        ListeningCase{"bound_not_listening",
                      [](const std::string& path) { return bound_socket(SOCK_STREAM, path); },
                      false},
        ListeningCase{"datagram",
                      [](const std::string& path) { return bound_socket(SOCK_DGRAM, path); },
                      false},
        ListeningCase{"listening", [](const std::string& path) { return listen_unix(path, 5); },
                      true},
        // A socket file left by a daemon that is gone.
        ListeningCase{"stale_file",
                      [](const std::string& path) {
                        listen_unix(path, 5);
                        return UniqueFd();
                      },
                      false},
        // Another listener elsewhere does not count for this path.
        ListeningCase{"listening_elsewhere",
                      [](const std::string& path) {
                        bound_socket(SOCK_STREAM, path);
                        return listen_unix(path + ".other", 5);
                      },
                      false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mirt::daemon
