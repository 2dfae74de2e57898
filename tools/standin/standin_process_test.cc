#include "tools/standin/standin_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "tools/standin/pending_fixture.h"

namespace mirt::standin {
namespace {

TEST(StandinProcessTest, RunsTheDemoFixtureAndStopsCleanly) {
  StandinProcess standin = StandinProcess::start_file("tools/standin/fixtures/demo.json");
  EXPECT_EQ(standin.url(), "https://127.0.0.1:" + std::to_string(standin.port()));
  Value objects = standin.objects();
  ASSERT_TRUE(objects.is_array());
  EXPECT_EQ(objects[1]["id"], "depot.demo.test");
  // Two connections: admin() makes a new curl handle per request, so objects() opened the first
  // and this stats() request the second.
  EXPECT_EQ(standin.stats()["connections"], 2);
  EXPECT_TRUE(standin.calls().empty());
  standin.admin_post("/admin/objects",
                     Value::parse(R"([{"type": "MirtClient", "id": "x.demo.test"}])"));
  EXPECT_EQ(standin.objects().size(), objects.size() + 1);
  EXPECT_THROW(standin.admin_get("/admin/none"), std::runtime_error);
  int status = standin.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(StandinProcessTest, InlineFixtureAndAnOlderVersion) {
  StandinOptions options;
  options.server_version = "4.2.0.170";
  StandinProcess standin = StandinProcess::start(
      Value::parse(R"({"objects": [{"type": "MirtDepotserver", "id": "d.test.local"}]})"), options);
  EXPECT_EQ(standin.objects().size(), 1u);
}

TEST(StandinProcessTest, ABadFixtureIsReportedAndExits2) {
  EXPECT_THROW(StandinProcess::start(Value::parse(R"({"objects": [{"type": "Bogus"}]})")),
               std::runtime_error);
}

// Running, and not a zombie waiting for a parent to reap it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The process name stands in parentheses and may itself contain blanks or ")", so the search is
  // for the last one. In "12 (sh) S 1" it is at index 6 and the state letter at index 8.
  size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

TEST(StandinProcessTest, EndsWhenTheTestProcessIsKilled) {
  std::string dir = std::filesystem::temp_directory_path() / "mirt-standin-orphan-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // A test process that starts its stand-in and is then killed, destructors never run.
    ::close(fds[0]);
    // The forked child must not throw or return into GoogleTest, or it would run the remaining
    // cases a second time; it ends through _exit() or the kill.
    try {
      StandinOptions options;
      options.state_dir = dir;
      static StandinProcess standin = StandinProcess::start(
          Value::parse(R"({"objects": [{"type": "MirtDepotserver", "id": "d.test.local"}]})"),
          options);
      pid_t pid = standin.pid();
      if (::write(fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    } catch (...) {
      ::_exit(1);
    }
    while (true) ::pause();
  }
  ::close(fds[1]);
  pid_t standin = -1;
  // With the parent's write end closed, a child that fails before writing gives a short read, so
  // the assertion fails instead of blocking.
  ASSERT_EQ(::read(fds[0], &standin, sizeof standin), static_cast<ssize_t>(sizeof standin));
  ::close(fds[0]);
  EXPECT_TRUE(running(standin));
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running(standin) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool left_running = running(standin);
  if (left_running) ::kill(standin, SIGKILL);
  EXPECT_FALSE(left_running) << "the stand-in outlived its test process";
  std::filesystem::remove_all(dir);
}

TEST(StandinProcessTest, PendingFixtureLoadsWithEveryClientAndItsStates) {
  std::ifstream in("tools/standin/fixtures/demo.json");
  ASSERT_TRUE(in) << "run in the source directory";
  Value base = Value::parse(in);
  PendingFixtureOptions options;
  options.clients = 300;
  StandinProcess standin = StandinProcess::start(pending_fixture(base, options));
  std::map<std::string, int> count;
  std::set<std::string> keys;
  for (const Value& object : standin.objects()) {
    std::string type = object["type"].get<std::string>();
    ++count[type];
    if (type == "MirtClient") {
      keys.insert(object["mirtHostKey"].get<std::string>());
      EXPECT_TRUE(object["id"].get<std::string>().ends_with(".demo.test")) << object["id"];
    }
    // The demo's own clients and what was theirs are gone.
    if (object.contains("clientId")) {
      EXPECT_NE(object["clientId"], "pc1.demo.test");
    }
    if (object.contains("objectId")) {
      EXPECT_NE(object["objectId"], "pc1.demo.test");
    }
  }
  EXPECT_EQ(count["MirtClient"], 300);
  // As many distinct keys as clients: no two clients share a host key.
  EXPECT_EQ(keys.size(), 300u);
  EXPECT_EQ(count["ProductOnClient"], 300);
  EXPECT_EQ(count["ConfigState"], 2 * 300);
  // The depot's own property state stays.
  EXPECT_EQ(count["ProductPropertyState"], 2 * 300 + 1);
  EXPECT_EQ(pending_client_id(base, 7), "pc00007.demo.test");
}

}  // namespace
}  // namespace mirt::standin
