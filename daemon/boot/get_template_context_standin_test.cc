// get_template_context against the stand-in configuration service over TLS: the two service
// calls with their arguments, the host's entries taken, missing ones giving empty mappings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/boot/get_template_context.h"
#include "daemon/boot/test_support.h"
#include "tools/standin/standin_process.h"

namespace mirt::boot {
namespace {

using standin::StandinProcess;

constexpr const char* kFixture = "tools/standin/fixtures/demo.json";

class GetTemplateContext : public ::testing::Test {
 protected:
  GetTemplateContext()
      : standin_(StandinProcess::start_file(kFixture)), service_([this] {
          client::ServiceClientOptions options;
          options.address = {standin_.url()};
          options.username = "depot.demo.test";
          options.password = "00112233445566778899aabbccddeeff";
          options.ca_cert_file = standin_.ca_file();
          options.proxy_url = std::nullopt;
          options.connect_timeout = 5;
          options.jsonrpc_create_objects = true;
          // get_template_context() passes its parameters by name; with this option the client
          // places them by the interface the service describes.
          options.jsonrpc_create_methods = true;
          return options;
        }()) {
    service_.connect();
    // Connecting may itself send requests; clearing them lets a test see its own calls alone.
    standin_.clear_calls();
  }
  // Fetches the single object with this id. The empty array is the first argument and the id
  // filter the second. Anything but one match throws, which ends the test here rather than at a
  // later, less telling check.
  objects::BaseObject one(const char* method, const char* id) {
    auto found = service_.jsonrpc(method, Value::array({Value::array(), {{"id", id}}})).objects();
    if (found.size() != 1) throw std::runtime_error(std::string("no ") + id);
    return found.front();
  }
  // The calls the stand-in received since the fixture's set-up, as (method, params).
  std::vector<std::pair<std::string, Value>> calls() {
    std::vector<std::pair<std::string, Value>> out;
    for (const auto& call : standin_.calls()) out.emplace_back(call["method"], call["params"]);
    return out;
  }

  testing::BootRoot root_;
  StandinProcess standin_;
  client::ServiceClient service_;
};

TEST_F(GetTemplateContext, ClientWithProduct) {
  auto host = one("host_getObjects", "pc1.demo.test");
  auto product = one("product_getObjects", "demo-netboot");
  // Drops the two lookups made by one(), so that the counts below cover get_template_context()
  // alone.
  standin_.clear_calls();
  auto context = get_template_context(service_, host, std::nullopt, std::nullopt, product);

  auto seen = calls();
  // ASSERT rather than EXPECT, because the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "configState_getValues");
  EXPECT_EQ(seen[0].second[0], Value::parse(R"(["clientconfig.configserver.url", "netboot.*"])"));
  EXPECT_EQ(seen[0].second[1], Value::parse(R"(["pc1.demo.test"])"));
  EXPECT_EQ(seen[1].first, "productPropertyState_getValues");
  EXPECT_EQ(seen[1].second[0], Value::parse(R"(["demo-netboot"])"));
  // In this interface the object ids come third. The parameter between them and the product ids is
  // one that property_states_params() does not name.
  EXPECT_EQ(seen[1].second[2], Value::parse(R"(["pc1.demo.test"])"));

  const auto& states = context->config_states();
  for (const auto& state : states.states()) {
    EXPECT_TRUE(state->id() == "clientconfig.configserver.url" ||
                state->id().starts_with("netboot."))
        << state->id();
    EXPECT_TRUE(state->exists());
  }
  // The client's own states, not the configs' defaults.
  EXPECT_EQ(states.get("netboot.linux-bootimage.cmdline.quiet")->values(), Value::parse("[false]"));
  EXPECT_EQ(states.get("netboot.linux-bootimage.cmdline.loglevel")->values(),
            Value::parse(R"(["7"])"));
  // Neither of the two requested patterns, "clientconfig.configserver.url" and "netboot.*", covers
  // this id.
  EXPECT_FALSE(states.contains("clientconfig.depot.id"));
  EXPECT_EQ(context->product_property_states().get("askbeforeinst")->values(),
            Value::parse(R"(["false"])"));
  EXPECT_EQ(context->product()->product().get_text("id"), "demo-netboot");
  // quiet is [false] for this client; the default splash [false] is a non-empty list, which
  // drops loglevel.
  EXPECT_EQ(context->mirt_linux_bootimage().cmdline(),
            "service=https://config.demo.test:4447/rpc host_id=pc1.demo.test hn=pc1 "
            "dn=demo.test macaddress=00:11:22:aa:bb:cc product=demo-netboot");
}

// The parameters go where the service's interface puts them, not where a fixed list would.
TEST_F(GetTemplateContext, ParametersArePlacedByTheInterface) {
  auto host = one("host_getObjects", "pc1.demo.test");
  auto product = one("product_getObjects", "demo-netboot");
  // The service's order of parameters differs from the stand-in's own.
  Value interface = service_.jsonrpc_interface();
  // Rewrites a copy of the interface so that object_ids comes first in both methods. A "*" marks
  // an optional parameter, and defaults has one value for each of those: one for with_defaults in
  // the first method, two for property_ids and with_defaults in the second.
  for (Value& method : interface) {
    if (method["name"] == "configState_getValues") {
      method["params"] = Value::parse(R"(["object_ids", "config_ids", "*with_defaults"])");
      method["args"] = Value::parse(R"(["self", "object_ids", "config_ids", "with_defaults"])");
      method["defaults"] = Value::parse("[true]");
    }
    if (method["name"] == "productPropertyState_getValues") {
      method["params"] =
          Value::parse(R"(["object_ids", "product_ids", "*property_ids", "*with_defaults"])");
      method["args"] =
          Value::parse(R"(["self", "object_ids", "product_ids", "property_ids", "with_defaults"])");
      method["defaults"] = Value::parse("[null, true]");
    }
  }
  // The next connect fetches this interface (the handshake is a HEAD).
  standin_.admin_post(
      "/admin/fault",
      {{"path", "/rpc"},
       {"method", "POST"},
       {"status", 200},
       {"headers", {{"Content-Type", "application/json"}}},
       {"body", Value{{"jsonrpc", "2.0"}, {"id", 1}, {"result", interface}}.dump()}});
  // The client already holds the interface from the fixture's connect, so it has to connect again
  // to pick up the changed one.
  service_.disconnect();
  service_.connect();
  standin_.clear_calls();
  // The returned context is dropped; what matters here is how the arguments were sent.
  get_template_context(service_, host, std::nullopt, std::nullopt, product);
  auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "configState_getValues");
  EXPECT_EQ(seen[0].second, Value::parse(R"([["pc1.demo.test"],
                                             ["clientconfig.configserver.url", "netboot.*"]])"));
  EXPECT_EQ(seen[1].first, "productPropertyState_getValues");
  EXPECT_EQ(seen[1].second, Value::parse(R"([["pc1.demo.test"], ["demo-netboot"]])"));
}

TEST_F(GetTemplateContext, DepotWithoutProductMakesOneCall) {
  auto host = one("host_getObjects", "depot.demo.test");
  standin_.clear_calls();
  auto context = get_template_context(service_, host);
  auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "configState_getValues");
  EXPECT_EQ(seen[0].second[1], Value::parse(R"(["depot.demo.test"])"));
  EXPECT_EQ(context->product(), nullptr);
  EXPECT_TRUE(context->product_property_states().empty());
  EXPECT_TRUE(context->config_states().contains("netboot.linux-bootimage.cmdline.quiet"));
}

// The objects are created locally because one() would throw for ids the service does not know.
TEST_F(GetTemplateContext, EntriesMissingFromTheAnswersGiveEmptyMappings) {
  // A product the service does not know, for a host it does not know either.
  auto host = objects::BaseObject::create(
      "MirtClient", Value{{"id", "ghost.demo.test"}, {"mirtHostKey", std::string(32, 'a')}});
  auto product = objects::BaseObject::create(
      "NetbootProduct",
      Value{{"id", "no-such-product"}, {"productVersion", "1"}, {"packageVersion", "1"}});
  auto context = get_template_context(service_, host, std::nullopt, std::nullopt, product);
  EXPECT_TRUE(context->product_property_states().empty());
  // Both calls are still made: an empty first answer does not cut the second one short.
  EXPECT_EQ(calls().size(), 2u);
}

}  // namespace
}  // namespace mirt::boot
