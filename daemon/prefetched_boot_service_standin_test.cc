// The prefetched service against the stand-in: for every host of a chunk, gathering a boot
// configuration through it gives what gathering through the service itself gives, while the
// stand-in sees only the bulk calls; whatever it was not fetched for passes through.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/boot/template_context.h"
#include "daemon/boot_config_manager.h"
#include "daemon/prefetched_boot_service.h"
#include "daemon/service_connection.h"
#include "daemon/standin_test_support.h"

namespace mirt::daemon {
namespace {

namespace fs = std::filesystem;
using objects::Item;
using standin::StandinProcess;
using testing::kDemoDepot;
using testing::StandinRoot;

// Holds only ghost-netboot, so a client of the demo depot that is pending for that product finds
// nothing there.
constexpr const char* kOtherDepot = "depot2.demo.test";

// Members of extra are written last, so they add to the defaults or replace them.
Value client(const std::string& id, const std::string& mac, Value extra = Value::object()) {
  Value host = {{"type", "MirtClient"},
                {"id", id},
                {"mirtHostKey", std::string(32, 'a')},
                {"hardwareAddress", mac}};
  for (const auto& [k, v] : extra.items()) host[k] = v;
  return host;
}

// The client's entry always says version 1.0-1. The prefetch takes the versions from the depot's
// entry instead, which is what lets pc5 fail although its own entry names an existing version.
Value poc(const std::string& client_id, const std::string& product_id, const std::string& action) {
  return {{"type", "ProductOnClient"}, {"productId", product_id}, {"productType", "NetbootProduct"},
          {"clientId", client_id},     {"actionRequest", action}, {"productVersion", "1.0"},
          {"packageVersion", "1"}};
}

// The version is a parameter so that a depot can name one that no product has, as with
// stale-netboot 2.0.
Value pod(const std::string& product_id, const std::string& depot, const std::string& version) {
  return {{"type", "ProductOnDepot"},  {"productId", product_id}, {"productType", "NetbootProduct"},
          {"productVersion", version}, {"packageVersion", "1"},   {"depotId", depot}};
}

// The package version is fixed at "1", the same as in pod(), so only the product version decides
// whether the two match.
Value product(const std::string& id, const std::string& version, const std::string& pxe_template) {
  return {{"type", "NetbootProduct"},
          {"id", id},
          {"productVersion", version},
          {"packageVersion", "1"},
          {"pxeConfigTemplate", pxe_template}};
}

Value config_state(const std::string& config_id, const std::string& object_id, Value values) {
  return {{"type", "ConfigState"},
          {"configId", config_id},
          {"objectId", object_id},
          {"values", std::move(values)}};
}

Value property_state(const std::string& product_id, const std::string& property_id,
                     const std::string& object_id, Value values) {
  return {{"type", "ProductPropertyState"},
          {"productId", product_id},
          {"propertyId", property_id},
          {"objectId", object_id},
          {"values", std::move(values)}};
}

// Shows what the context holds beyond the top-level template's use of it.
constexpr const char* kShowingTemplate =
    "menuentry 'multi' {\n"
    "{% for id, state in product_property_states.items() %}  echo {{ id }}={{ state }}\n"
    "{% endfor %}"
    "{% for id, state in config_states.items() %}  echo {{ id }}={{ state }}\n{% endfor %}"
    "  linux /vmlinuz {{ mirt_linux_bootimage.cmdline() }}\n}";

// The demo's data (pc1 with states, pc2 with a MAC address only, both pending) and:
//   pc3  three products on client: multi-b "update" first, demo-netboot "setup", multi-c "none";
//        its own property and configserver.url states
//   pc4  pending for a product that is only on another depot
//   pc5  pending for a product whose version on the depot does not exist
//   pc6  nothing pending (action request "none"); pc8 no product on client at all
//   pc7  identifiers ask for a system UUID it does not have: its gathering fails
//   pc9  pending for multi-b like pc3, inheriting the depot's states, one-time passwords
Value fixture() {
  // The demo's objects come first and the extra ones are appended in the order written. pc3's
  // entries depend on that order, because multi-b has to be its first pending product.
  Value data = Value::parse(StandinRoot::read(testing::kDemoFixture));
  std::vector<Value> extra = {
      {{"type", "MirtDepotserver"},
       {"id", kOtherDepot},
       {"mirtHostKey", std::string(32, 'd')},
       {"isMasterDepot", true}},
      product("multi-b", "1.0", kShowingTemplate),
      product("multi-c", "1.0", "demo-netboot"),
      product("ghost-netboot", "1.0", "demo-netboot"),
      product("stale-netboot", "1.0", "demo-netboot"),
      pod("multi-b", kDemoDepot, "1.0"),
      pod("multi-c", kDemoDepot, "1.0"),
      pod("ghost-netboot", kOtherDepot, "1.0"),
      pod("stale-netboot", kDemoDepot, "2.0"),
      {{"type", "UnicodeProductProperty"},
       {"productId", "multi-b"},
       {"productVersion", "1.0"},
       {"packageVersion", "1"},
       {"propertyId", "mode"},
       {"possibleValues", Value::array({"fast", "slow", "depot-mode"})},
       {"defaultValues", Value::array({"fast"})},
       {"editable", true},
       {"multiValue", false}},
      {{"type", "BoolProductProperty"},
       {"productId", "multi-b"},
       {"productVersion", "1.0"},
       {"packageVersion", "1"},
       {"propertyId", "wipe"},
       {"defaultValues", Value::array({false})}},
      client("pc3.demo.test", "00:11:22:aa:bb:03",
             {{"systemUUID", "4c4c4544-0042-3510-8052-b4c04f4e3003"}}),
      poc("pc3.demo.test", "multi-b", "update"),
      poc("pc3.demo.test", "demo-netboot", "setup"),
      poc("pc3.demo.test", "multi-c", "none"),
      property_state("multi-b", "mode", "pc3.demo.test", Value::array({"slow"})),
      config_state("clientconfig.configserver.url", "pc3.demo.test",
                   Value::array({"https://other.demo.test:4447/rpc"})),
      client("pc4.demo.test", "00:11:22:aa:bb:04"),
      poc("pc4.demo.test", "ghost-netboot", "setup"),
      client("pc5.demo.test", "00:11:22:aa:bb:05"),
      poc("pc5.demo.test", "stale-netboot", "setup"),
      client("pc6.demo.test", "00:11:22:aa:bb:06"),
      poc("pc6.demo.test", "demo-netboot", "none"),
      client("pc7.demo.test", "00:11:22:aa:bb:07"),
      poc("pc7.demo.test", "demo-netboot", "once"),
      config_state("netboot.host_identifiers", "pc7.demo.test", Value::array({"system_uuid"})),
      client("pc8.demo.test", "00:11:22:aa:bb:08"),
      client("pc9.demo.test", "00:11:22:aa:bb:09"),
      poc("pc9.demo.test", "multi-b", "custom"),
      config_state("netboot.use_host_onetime_password", "pc9.demo.test", Value::array({true})),
      config_state("netboot.linux-bootimage.cmdline.splash", kDemoDepot, Value::array({true})),
      property_state("multi-b", "mode", kDemoDepot, Value::array({"depot-mode"})),
  };
  for (auto& object : extra) data["objects"].push_back(object);
  return data;
}

// An absent object becomes null, so absent on one side and present on the other shows up as a
// difference.
Value hash_or_null(const std::optional<objects::BaseObject>& object) {
  return object ? object->to_hash() : Value();
}

// Each state becomes a triple of id, values and whether it exists, in the order the context holds
// them, so a changed order also fails the comparison.
Value states_of(const boot::TemplateContextStates& states) {
  Value out = Value::array();
  for (const auto& state : states.states()) {
    out.push_back(Value::array({state->id(), state->values(), state->exists()}));
  }
  return out;
}

// Everything gather_client_boot_config gives for the host, the context's rendering included;
// a failure gives its message.
Value gathered(BootService& service, const std::string& host_id) {
  // A failure is turned into data so that it can be compared like any other result: pc7 must fail
  // with the same message through both services.
  try {
    ClientBootConfig config = BootConfigManager::gather_client_boot_config(service, host_id);
    Value out = {{"host_id", config.host_id},
                 {"files", config.files},
                 {"use_one_time_password", config.use_one_time_password},
                 {"host_key", config.host_key},
                 {"skipped", config.skipped},
                 {"skipped_level", config.skipped_level}};
    // A host that is skipped has no context, and its description then lacks these members
    // altogether.
    if (const auto& context = config.context) {
      out["host"] = context->host().to_hash();
      out["product"] = context->product() ? context->product()->product().to_hash() : Value();
      out["product_on_depot"] = hash_or_null(context->product_on_depot());
      out["product_on_client"] = hash_or_null(context->product_on_client());
      out["config_states"] = states_of(context->config_states());
      out["product_property_states"] = states_of(context->product_property_states());
      // Rendering has its own try block, so an error there is added to the description and the
      // members gathered before it are kept.
      try {
        out["grub_cfg"] = boot::render_grub_cfg(*context);
      } catch (const std::exception& e) {
        out["render_error"] = e.what();
      }
    }
    return out;
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
}

// A recorded call without a method gives an empty text, which makes the comparison fail visibly
// and does not throw.
std::vector<std::string> methods_of(const Value& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.value("method", ""));
  return out;
}

class PrefetchedStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new StandinProcess(StandinProcess::start(fixture())); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    root_ = std::make_unique<StandinRoot>(*standin_);
    fs::create_directories(fixed_paths().PXE_CONFIG_DIR);
    service_ = std::make_unique<ClientBootService>(get_service_connection());
    // Cleared last, so that calls made while connecting do not count as calls of the test.
    standin_->clear_calls();
  }
  void TearDown() override {
    // Removes the fault here as well, because a test that stops at a failed assertion would
    // otherwise leave it to the next one.
    standin_->admin_delete("/admin/fault");
    // The service goes before the root, the reverse of the order in which SetUp made them.
    service_.reset();
    root_.reset();
  }

  static StandinProcess* standin_;
  std::unique_ptr<StandinRoot> root_;
  std::unique_ptr<ClientBootService> service_;
};
StandinProcess* PrefetchedStandin::standin_ = nullptr;

// Each host and what its gathering must show (beside being equal through both services).
struct HostCase {
  // The expected part is searched in the compact dump of the description, so quotes inside it are
  // literal and there are no spaces after commas or colons.
  const char* host;
  const char* expect;  // a part of the description's text
};

// The hosts leave the funnel at different steps. The two servers and nohost go after the host
// query, pc6 and pc8 after the product-on-client query, pc4 at the depot and pc5 at the product
// version, while pc1, pc2, pc3, pc7 and pc9 reach the value queries. pc1 is listed twice, which
// checks that a repeated id is asked for once and lets a second part of its description be tested.
const std::vector<HostCase> kChunk = {
    {"pc1.demo.test", "\"netboot.linux-bootimage.cmdline.loglevel\",[\"7\"]"},
    {"pc2.demo.test", "00-11-22-aa-bb-dd.cfg\"]"},
    {"pc3.demo.test", "echo mode=slow"},
    {"pc4.demo.test", "Product ghost-netboot not available on depot 'depot.demo.test'"},
    {"pc5.demo.test", " not found\",\"skipped_level\""},
    {"pc6.demo.test", "No netboot products with action requests for client 'pc6.demo.test'"},
    {"pc7.demo.test", "System UUID not known for host 'pc7.demo.test'"},
    {"pc8.demo.test", "No netboot products with action requests for client 'pc8.demo.test'"},
    {"pc9.demo.test", "echo mode=depot-mode"},
    {"depot.demo.test", "is not an MirtClient, but MirtDepotserver"},
    {"config.demo.test", "is not an MirtClient, but MirtConfigserver"},
    {"nohost.demo.test", "Host 'nohost.demo.test' not found"},
    {"pc1.demo.test", "\"product_property_states\":[[\"askbeforeinst\",[\"false\"],true]"},
};

// The list is taken by value, so its texts can be moved out.
Value ids(std::vector<std::string> list) {
  Value out = Value::array();
  for (auto& id : list) out.push_back(std::move(id));
  return out;
}

TEST_F(PrefetchedStandin, GathersWhatTheServiceGivesFromTheBulkCallsOnly) {
  std::vector<std::string> chunk;
  for (const auto& c : kChunk) chunk.push_back(c.host);
  PrefetchedBootService prefetched(*service_, kDemoDepot, chunk);
  // A copy of the log at this point, before any host is gathered.
  const Value bulk = standin_->calls();
  // This has to be an ASSERT: the checks below index bulk from 0 to 5 and make no sense with fewer
  // calls.
  ASSERT_EQ(methods_of(bulk),
            (std::vector<std::string>{"host_getObjects", "productOnClient_getObjects",
                                      "productOnDepot_getObjects", "product_getObjects",
                                      "configState_getValues", "productPropertyState_getValues"}));
  // Each id once; only clients for their products; only the clients that reach a context.
  EXPECT_EQ(bulk[0]["params"][1]["id"],
            ids({"pc1.demo.test", "pc2.demo.test", "pc3.demo.test", "pc4.demo.test",
                 "pc5.demo.test", "pc6.demo.test", "pc7.demo.test", "pc8.demo.test",
                 "pc9.demo.test", "depot.demo.test", "config.demo.test", "nohost.demo.test"}));
  // Nine of the twelve hosts remain. The depot and config servers have another type, and nohost
  // has no hash at all.
  EXPECT_EQ(
      bulk[1]["params"][1]["clientId"],
      ids({"pc1.demo.test", "pc2.demo.test", "pc3.demo.test", "pc4.demo.test", "pc5.demo.test",
           "pc6.demo.test", "pc7.demo.test", "pc8.demo.test", "pc9.demo.test"}));
  // The order follows the clients: pc1 and pc2 bring demo-netboot, pc3 multi-b, pc4 ghost-netboot
  // and pc5 stale-netboot. pc7 and pc9 repeat earlier products. multi-c is missing because its
  // action request on pc3 is "none", and pc3's demo-netboot adds nothing since only the first
  // pending product counts.
  EXPECT_EQ(bulk[2]["params"][1]["productId"],
            ids({"demo-netboot", "multi-b", "ghost-netboot", "stale-netboot"}));
  // ghost-netboot is gone, being only on the other depot. stale-netboot stays, because the depot
  // does have it and its version is looked at only after this call.
  EXPECT_EQ(bulk[3]["params"][1]["id"], ids({"demo-netboot", "multi-b", "stale-netboot"}));
  // pc5 drops out here: the depot names version 2.0 and the product exists only as 1.0. pc7 is
  // still included, since its failure comes from its identifiers, which the prefetch does not look
  // at. The arguments are read by position, object ids second.
  EXPECT_EQ(bulk[4]["params"][1], ids({"pc1.demo.test", "pc2.demo.test", "pc3.demo.test",
                                       "pc7.demo.test", "pc9.demo.test"}));
  // Only the products of the five remaining clients are asked for, each once, although pc1, pc2
  // and pc7 share one and pc3 and pc9 the other.
  EXPECT_EQ(bulk[5]["params"][0], ids({"demo-netboot", "multi-b"}));

  // All hosts are gathered through the prefetch first. The log is checked before the loop below
  // gathers directly and adds calls of its own.
  std::vector<Value> through_prefetch;
  for (const auto& c : kChunk) through_prefetch.push_back(gathered(prefetched, c.host));
  // The log was not cleared since construction, so it must still hold just the six bulk calls.
  EXPECT_EQ(methods_of(standin_->calls()), methods_of(bulk)) << "per-client calls were made";

  for (size_t i = 0; i < kChunk.size(); ++i) {
    SCOPED_TRACE(kChunk[i].host);
    Value direct = gathered(*service_, kChunk[i].host);
    EXPECT_EQ(through_prefetch[i].dump(2), direct.dump(2));
    // Equality alone would also hold if both ways failed alike for an unrelated reason, so the
    // direct result must show what this host was set up for.
    EXPECT_NE(direct.dump().find(kChunk[i].expect), std::string::npos) << direct.dump(2);
  }
}

// Calls of a shape, or for ids, that were not fetched: the stand-in answers them, as it
// answers them without the prefetch.
struct PassCase {
  // Also becomes the last part of the test's name, so it may hold only letters, digits and
  // underscores and must be unique among the cases.
  const char* name;
  const char* method;
  // A mapping of filter members for call(); for jsonrpc() either a list by position or a mapping
  // by name.
  Value params;
  bool named;  // call() with named arguments, else jsonrpc() with these parameters
};

// GoogleTest finds this overload by its name and prints the case's name in messages, where it
// would otherwise dump the raw bytes of the struct.
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class PassesThrough : public PrefetchedStandin, public ::testing::WithParamInterface<PassCase> {};

TEST_P(PassesThrough, ToTheServiceWithItsAnswer) {
  const auto& c = GetParam();
  // With pc1 and pc3 the prefetch holds demo-netboot and multi-b, so most cases below miss it by a
  // single detail.
  PrefetchedBootService prefetched(*service_, kDemoDepot, {"pc1.demo.test", "pc3.demo.test"});
  // Asks either service in the same way and serializes the result, so that created objects can be
  // compared as text.
  auto ask = [&](BootService& service) {
    return objects::serialize(
        c.named ? service.call(c.method, c.params) : service.jsonrpc(c.method, Item(c.params)),
        true);
  };
  // Drops the constructor's bulk calls, so that the log shows only what the question itself
  // causes.
  standin_->clear_calls();
  Value answer = ask(prefetched);
  // Exactly one call with the same method must have gone out. This is checked before the direct
  // question below adds another.
  EXPECT_EQ(methods_of(standin_->calls()), std::vector<std::string>{c.method});
  EXPECT_EQ(answer.dump(), ask(*service_).dump());
}

const Value kPending = Value::array({"setup", "uninstall", "update", "always", "once", "custom"});

// Each case is turned away by a particular check. An unfetched id, another spelling or multi-c is
// not in by_id; an extra "type" member is neither fixed nor local; a wildcard is not plain text.
// The report's filter lacks actionRequest, and other filters differ in a fixed member. Among the
// getValues calls, two ids in a list fail the single-id test, with_defaults false or a given
// property_ids leaves three arguments, and other config ids are not equal to the template's list.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassesThrough,
    ::testing::Values(
        PassCase{"host_outside_the_chunk", "host_getObjects", {{"id", "pc2.demo.test"}}, true},
        PassCase{"host_in_another_spelling", "host_getObjects", {{"id", "PC1.demo.test"}}, true},
        PassCase{"host_with_another_filter_member",
                 "host_getObjects",
                 {{"id", "pc1.demo.test"}, {"type", "MirtClient"}},
                 true},
        PassCase{"host_by_wildcard", "host_getObjects", {{"id", "pc*"}}, true},
        PassCase{"product_on_client_of_the_report",
                 "productOnClient_getObjects",
                 {{"productType", "NetbootProduct"},
                  {"clientId", "pc1.demo.test"},
                  {"productId", "demo-netboot"}},
                 true},
        PassCase{"product_on_client_other_action_requests",
                 "productOnClient_getObjects",
                 {{"productType", "NetbootProduct"},
                  {"clientId", "pc3.demo.test"},
                  {"actionRequest", Value::array({"setup"})}},
                 true},
        PassCase{"product_on_another_depot",
                 "productOnDepot_getObjects",
                 {{"productType", "NetbootProduct"},
                  {"productId", "demo-netboot"},
                  {"depotId", kOtherDepot}},
                 true},
        PassCase{"product_not_fetched",
                 "product_getObjects",
                 {{"type", "NetbootProduct"},
                  {"id", "multi-c"},
                  {"productVersion", "1.0"},
                  {"packageVersion", "1"}},
                 true},
        PassCase{"product_version_by_wildcard",
                 "product_getObjects",
                 {{"type", "NetbootProduct"},
                  {"id", "demo-netboot"},
                  {"productVersion", "1.*"},
                  {"packageVersion", "1"}},
                 true},
        PassCase{"config_states_of_other_configs", "configState_getValues",
                 Value::array({Value::array({"netboot.*"}), Value::array({"pc1.demo.test"})}),
                 false},
        PassCase{"config_states_of_two_hosts", "configState_getValues",
                 Value::array({Value::array({"clientconfig.configserver.url", "netboot.*"}),
                               Value::array({"pc1.demo.test", "pc3.demo.test"})}),
                 false},
        PassCase{"config_states_without_defaults", "configState_getValues",
                 Value::array({Value::array({"clientconfig.configserver.url", "netboot.*"}),
                               Value::array({"pc1.demo.test"}), false}),
                 false},
        PassCase{"config_states_without_defaults_by_name", "configState_getValues",
                 Value{{"config_ids", Value::array({"clientconfig.configserver.url", "netboot.*"})},
                       {"object_ids", Value::array({"pc1.demo.test"})},
                       {"with_defaults", false}},
                 false},
        // The template's own ask, but for two products: one answer cannot be cut into two.
        PassCase{"property_states_of_two_products", "productPropertyState_getValues",
                 Value{{"product_ids", Value::array({"demo-netboot", "multi-b"})},
                       {"object_ids", Value::array({"pc1.demo.test"})}},
                 false},
        PassCase{
            "property_states_of_a_product_not_fetched", "productPropertyState_getValues",
            Value::array({Value::array({"multi-c"}), nullptr, Value::array({"pc1.demo.test"})}),
            false},
        PassCase{"property_states_of_one_property", "productPropertyState_getValues",
                 Value::array({Value::array({"multi-b"}), Value::array({"mode"}),
                               Value::array({"pc3.demo.test"})}),
                 false},
        PassCase{"another_method", "configState_getClientToDepotserver",
                 Value{{"depotIds", Value::array({kDemoDepot})}}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PrefetchedStandin, AFailedBulkCallIsThrownFromTheConstructor) {
  // The first bulk call, host_getObjects, meets the fault, so the constructor throws before
  // anything has been fetched.
  standin_->admin_post("/admin/fault",
                       {{"path", "/rpc"}, {"count", 1}, {"status", 500}, {"body", "broken"}});
  EXPECT_ANY_THROW(PrefetchedBootService(*service_, kDemoDepot, {"pc1.demo.test"}));
  // The fault is removed before the direct gathering, so that it cannot fail for the same reason.
  // An empty "skipped" then means that pc1 was gathered in full; a description holding only an
  // error would give the "?" instead.
  standin_->admin_delete("/admin/fault");
  // The chunk's hosts can still be gathered one by one.
  EXPECT_EQ(gathered(*service_, "pc1.demo.test").value("skipped", "?"), "");
}

// A chunk whose hosts need none of the later calls makes only those it needs, and none with an
// empty id list (which would select every object).
TEST_F(PrefetchedStandin, MakesOnlyTheCallsItHasIdsFor) {
  struct Case {
    std::vector<std::string> chunk;
    std::vector<std::string> methods;
  };
  // The first two chunks leave no usable id: one is empty, the other has an id in another spelling
  // and one that is no host id. The servers' chunk has no MirtClient to ask products for. pc6 and
  // pc8 have nothing pending, pc4's product is not on this depot, and pc5's has no matching
  // version, so no client is left for the value queries.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"PC1.demo.test", "not a host id"}, {}},
      {{"depot.demo.test", "nohost.demo.test"}, {"host_getObjects"}},
      {{"pc6.demo.test", "pc8.demo.test"}, {"host_getObjects", "productOnClient_getObjects"}},
      {{"pc4.demo.test"},
       {"host_getObjects", "productOnClient_getObjects", "productOnDepot_getObjects"}},
      {{"pc5.demo.test"},
       {"host_getObjects", "productOnClient_getObjects", "productOnDepot_getObjects",
        "product_getObjects"}},
  };
  for (const auto& c : cases) {
    // Names the chunk in a failure message, since all cases share the same check.
    SCOPED_TRACE(::testing::PrintToString(c.chunk));
    // Without this, each round would also see the calls of the rounds before it.
    standin_->clear_calls();
    PrefetchedBootService prefetched(*service_, kDemoDepot, c.chunk);
    EXPECT_EQ(methods_of(standin_->calls()), c.methods);
  }
}

}  // namespace
}  // namespace mirt::daemon
