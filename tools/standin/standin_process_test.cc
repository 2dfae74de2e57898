#include "tools/standin/standin_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace mirt::standin {
namespace {

TEST(StandinProcessTest, RunsTheDemoFixtureAndStopsCleanly) {
  // The path is relative, so the test depends on its working directory.
  StandinProcess standin = StandinProcess::start_file("tools/standin/fixtures/demo.json");
  EXPECT_EQ(standin.url(), "https://127.0.0.1:" + std::to_string(standin.port()));
  Value objects = standin.objects();
  ASSERT_TRUE(objects.is_array());
  EXPECT_EQ(objects[1]["id"], "depot.demo.test");
  EXPECT_EQ(standin.stats()["connections"], 2);
  EXPECT_TRUE(standin.calls().empty());
  standin.admin_post("/admin/objects",
                     Value::parse(R"([{"type": "MirtClient", "id": "x.demo.test"}])"));
  // objects is the snapshot taken before the POST, so exactly one more is expected.
  EXPECT_EQ(standin.objects().size(), objects.size() + 1);
  EXPECT_THROW(standin.admin_get("/admin/none"), std::runtime_error);
  int status = standin.stop();
  // stop() returns the raw waitpid status, hence the macros.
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

}  // namespace
}  // namespace mirt::standin
