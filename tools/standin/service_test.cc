/*
 * Drives the service in process, without a server, mostly through JSON-RPC requests against a
 * small fixture of two hosts, one config and one config state. The tests cover error answers,
 * parameter binding, the call record, batches, change events, the interface description and host
 * authentication. Each test builds its own service, so recorded calls and changed objects do not
 * carry over.
 */
#include "tools/standin/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace mirt::standin {
namespace {

Value J(const char* text) { return Value::parse(text); }

// Only the depot has a host key, and the client's stored value [false] differs from the config
// default [true], so a test can tell which of the two was returned.
Service make_service() {
  Store store;
  store.load_fixture(J(R"({"objects": [
    {"type": "MirtDepotserver", "id": "depot.test.local", "mirtHostKey": "00112233445566778899aabbccddeeff"},
    {"type": "MirtClient", "id": "pc1.test.local", "description": "one"},
    {"type": "BoolConfig", "id": "netboot.x", "defaultValues": [true]},
    {"type": "ConfigState", "configId": "netboot.x", "objectId": "pc1.test.local", "values": [false]}
  ]})"));
  // Must return the temporary directly: Service holds a mutex and cannot be moved, so a named
  // local could not be returned.
  return Service(std::move(store));
}

// `params` is always sent, so passing Value() produces an explicit null, which binds like an empty
// list.
Value call(Service& s, const std::string& method, const Value& params) {
  return s.handle_jsonrpc(
      {{"jsonrpc", "2.0"}, {"id", "i"}, {"method", method}, {"params", params}});
}

// The "bad id" object has a type of the host family and passes the dispatch check, so its error
// comes from the store; the ConfigState one is refused by dispatch itself. In the last case
// object_ids is missing as well, but unknown names are reported first.
TEST(ServiceTest, ErrorAnswersCarryMessageAndClass) {
  Service s = make_service();
  struct Case {
    const char* method;
    const char* params;
    const char* cls;
    const char* message;
  } cases[] = {
      {"no_such_method", "[]", "ValueError", "Invalid method 'no_such_method'"},
      {"host_updateObjects", R"([[{"type": "MirtClient", "id": "bad id"}]])", "ValueError",
       "Invalid object"},
      {"host_updateObjects", R"([[{"type": "ConfigState", "configId": "a", "objectId": "b.c.d"}]])",
       "ValueError", "Invalid object for host_updateObjects"},
      {"host_updateObjects", "[]", "TypeError", "missing required argument: 'objects'"},
      {"host_getObjects", R"([[], {}, 3])", "TypeError", "takes 2 positional arguments"},
      {"configState_getValues", R"({"config_ids": [], "bogus": 1})", "TypeError",
       "unexpected keyword argument 'bogus'"},
  };
  for (const Case& c : cases) {
    Value answer = call(s, c.method, J(c.params));
    SCOPED_TRACE(answer.dump());
    EXPECT_EQ(answer["id"], "i");
    EXPECT_TRUE(answer["result"].is_null());
    EXPECT_EQ(answer["error"]["data"]["class"], c.cls);
    // `message` is only a fragment of the expected text, hence the search.
    EXPECT_NE(answer["error"]["message"].get<std::string>().find(c.message), std::string::npos);
  }
  EXPECT_EQ(s.handle_jsonrpc(J(R"({"id": 7})"))["error"]["message"], "Invalid request: no method");
}

TEST(ServiceTest, PositionalNamedAndDefaultParametersBind) {
  Service s = make_service();
  Value by_position = call(s, "configState_getValues", J(R"([["netboot.x"], ["pc1.test.local"]])"));
  Value by_name = call(s, "configState_getValues",
                       J(R"({"config_ids": ["netboot.x"], "object_ids": ["pc1.test.local"]})"));
  // with_defaults is omitted and binds to true, yet the stored [false] wins over the default
  // [true].
  EXPECT_EQ(by_position["result"], J(R"({"pc1.test.local": {"netboot.x": [false]}})"));
  EXPECT_EQ(by_name["result"], by_position["result"]);
  // The keyword collection of getObjects as a trailing map, or as named members.
  EXPECT_EQ(call(s, "host_getObjects", J(R"([null, {"id": "pc1.test.local"}])"))["result"].size(),
            1u);
  // "id" is no declared parameter of getObjects, so it ends up in the filter.
  EXPECT_EQ(call(s, "host_getObjects", J(R"({"id": "pc1.test.local"})"))["result"].size(), 1u);
  // Null parameters leave the filter empty, which matches both hosts of the fixture.
  EXPECT_EQ(call(s, "host_getObjects", Value())["result"].size(), 2u);
}

TEST(ServiceTest, CallsAreRecordedInOrderWithTheirWire) {
  Service s = make_service();
  s.handle_jsonrpc(J(R"({"id": 1, "method": "backend_exit"})"), J(R"({"variant": "json+gzip"})"));
  call(s, "host_getObjects", J(R"([[], {"id": "x"}])"));
  Value calls = s.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "backend_exit");
  EXPECT_EQ(calls[0]["wire"]["variant"], "json+gzip");
  // The record holds the parameters as they were sent, before binding.
  EXPECT_EQ(calls[1]["params"], J(R"([[], {"id": "x"}])"));
  s.clear_calls();
  EXPECT_TRUE(s.calls().empty());
}

TEST(ServiceTest, BatchAnswersEachCall) {
  Service s = make_service();
  // The failing second call must not disturb the first answer, and the answers keep the order of
  // the requests.
  Value answers =
      s.handle_jsonrpc(J(R"([{"id": 1, "method": "backend_exit"}, {"id": 2, "method": "nope"}])"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0]["error"].is_null());
  EXPECT_EQ(answers[1]["id"], 2);
  EXPECT_FALSE(answers[1]["error"].is_null());
}

TEST(ServiceTest, ChangesReachTheEventHookAfterTheyAreVisible) {
  Service s = make_service();
  std::vector<std::pair<std::string, Value>> events;
  // The call back into the service would deadlock if the hook ran with the mutex held.
  s.set_event_hook([&](const std::string& event, const Value& object) {
    // The change is visible to a call made from the hook.
    Value hosts = call(s, "host_getObjects", J(R"([[], {"id": "pc1.test.local"}])"))["result"];
    // For the delete event the list is empty; operator[] on a non-const JSON array then adds a
    // null element, so the description is null. That is why only the event name is checked for it
    // below.
    events.emplace_back(event, hosts[0]["description"]);
    EXPECT_EQ(object["id"], "pc1.test.local");
  });
  call(s, "host_updateObjects",
       J(R"([[{"type": "MirtClient", "id": "pc1.test.local", "description": "two"}]])"));
  // Putting an object whose id already exists is reported as an update, like the RPC before it.
  s.put_objects(J(R"([{"type": "MirtClient", "id": "pc1.test.local", "description": "three"}])"));
  call(s, "host_deleteObjects", J(R"([[{"type": "MirtClient", "id": "pc1.test.local"}]])"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], std::make_pair(std::string("host_updated"), Value("two")));
  EXPECT_EQ(events[1], std::make_pair(std::string("host_updated"), Value("three")));
  EXPECT_EQ(events[2].first, "host_deleted");
}

TEST(ServiceTest, InterfaceDescribesParametersAndDefaults) {
  const Value& interface = Service::interface_description();
  // Returns a null value for an unknown name, so the last two checks can use is_null() to test
  // that a method exists.
  auto find = [&](const std::string& name) {
    for (const Value& m : interface) {
      if (m["name"] == name) return m;
    }
    return Value();
  };
  EXPECT_EQ(find("host_getObjects")["params"], J(R"(["*attributes", "**filter"])"));
  EXPECT_EQ(find("host_getObjects")["args"], J(R"(["self", "attributes"])"));
  EXPECT_EQ(find("host_getObjects")["keywords"], "filter");
  EXPECT_EQ(find("host_getObjects")["defaults"], J("[null]"));
  EXPECT_EQ(find("configState_getValues")["params"],
            J(R"(["config_ids", "object_ids", "*with_defaults"])"));
  EXPECT_EQ(find("configState_getValues")["defaults"], J("[true]"));
  EXPECT_EQ(find("productOnClient_updateObjects")["params"], J(R"(["objects"])"));
  EXPECT_FALSE(find("auditHardwareOnHost_getObjects").is_null());
  EXPECT_FALSE(find("backend_exit").is_null());
}

TEST(ServiceTest, HostAuthenticationNeedsTheKey) {
  Service s = make_service();
  EXPECT_TRUE(s.authenticate_host("depot.test.local", "00112233445566778899aabbccddeeff"));
  // Differs from the stored key only in the case of the last letter, so the lengths agree and the
  // byte comparison has to refuse it.
  EXPECT_FALSE(s.authenticate_host("depot.test.local", "00112233445566778899aabbccddeefF"));
  EXPECT_FALSE(s.authenticate_host("pc1.test.local", ""));  // no key: never
  EXPECT_FALSE(s.authenticate_host("nobody.test.local", "x"));
}

}  // namespace
}  // namespace mirt::standin
