// The prefetched service on answers the stand-in cannot give (it checks every object it holds
// and always answers for every object id): a hash that makes no object, a getValues answer
// without a member for a host, bulk calls that fail. Gathering through it and through the
// service itself must agree host by host.
#include "daemon/prefetched_boot_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/boot/template_context.h"
#include "daemon/boot_config_manager.h"
#include "daemon/test_support.h"

namespace mirt::daemon {
namespace {

// Runs the boot-config gathering against an in-memory service and compares the results as JSON.
// fill() loads a Fake with hashes and value tables, FunctionBootService turns its answer() into a
// service, and PrefetchedBootService is built over that service for the hosts of kChunk. The bulk
// calls happen in that constructor, so the tables and any failing method must be set before it
// runs. gathered() then reduces a configuration or an exception to one comparable value. The
// remaining tests expect the constructor itself to throw.
constexpr const char* kDepot = "depot.example.test";  // the depot of DaemonRoot

// Searches nested lists depth first and compares anything that is not a list by equality. An empty
// list holds nothing, while a missing member read as null equals only a null.
bool holds_text(const Value& value, const Value& wanted) {
  if (value.is_array()) {
    for (const auto& v : value) {
      if (holds_text(v, wanted)) return true;
    }
    return false;
  }
  return value == wanted;
}

// A service over a few hashes. Object queries match a filter member by equal text or any text
// of a listed filter; getValues answers come from tables by object id and leave out the ids
// the table has not.
class Fake {
 public:
  Value hashes = Value::array();
  Value config_values = Value::object();
  Value property_values = Value::object();
  std::string failing;  // a method that fails

  // The returned function keeps a pointer to this Fake, so the Fake must outlive each service
  // built on it. The tables and `failing` are read at call time, not copied here.
  FunctionBootService::Answer answer() {
    return [this](std::string_view method, const Value& params) { return respond(method, params); };
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Records the call, then either throws, looks ids up in a value table, or filters the hashes.
  Value respond(std::string_view method, const Value& params) {
    {
      // The lock covers only the call list. The tables are read without it, so they must not
      // change while calls may be running.
      std::lock_guard lock(mutex_);
      // Recorded before the failure check, so a call that throws is counted too.
      calls_.emplace_back(method);
    }
    if (method == failing) throw std::runtime_error("service down: " + failing);
    // Takes an argument by name from an object or by position from a list. A missing one comes
    // back as null, and looping over null runs zero times, so a call without object ids is
    // answered with an empty object.
    auto arg = [&](const char* name, size_t position) {
      if (params.is_object()) return params.value(name, Value());
      return position < params.size() ? params[position] : Value();
    };
    if (method == "configState_getValues" || method == "productPropertyState_getValues") {
      bool config = method == "configState_getValues";
      const Value& table = config ? config_values : property_values;
      Value products = config ? Value() : arg("product_ids", 0);
      Value out = Value::object();
      for (const auto& id : arg("object_ids", config ? 1 : 2)) {
        // Indexing a const table needs an existing key, so this check must come first.
        if (!table.contains(id.get<std::string>())) continue;
        Value entry = table[id.get<std::string>()];
        if (!config) {
          Value kept = Value::object();
          for (const auto& [product, states] : entry.items()) {
            // A host in the table whose products are all filtered out still gets an empty object,
            // which differs from a host with no member at all.
            if (holds_text(products, product)) kept[product] = states;
          }
          entry = kept;
        }
        out[id.get<std::string>()] = entry;
      }
      return out;
    }
    // The text before the underscore picks the kind of object: "productOnClient_getObjects" gives
    // "productOnClient".
    const std::string prefix(method.substr(0, method.find('_')));
    // A positional call must carry its filter as the second element; named parameters are
    // themselves the filter.
    const Value filter = params.is_array() ? params[1] : params;
    Value out = Value::array();
    for (const auto& hash : hashes) {
      if (prefix_of(hash) != prefix) continue;
      bool ok = true;
      for (const auto& [key, wanted] : filter.items()) {
        const Value member = hash.value(key, Value());
        // A null in the filter puts no condition on that member. `ok` is still true here, because
        // a failed member leaves the loop at once.
        if (wanted.is_null()) continue;
        // One match from a wanted list is enough, so an empty wanted list matches no object.
        ok = wanted.is_array() ? std::any_of(wanted.begin(), wanted.end(),
                                             [&](const Value& w) { return holds_text(member, w); })
                               : holds_text(member, wanted);
        if (!ok) break;
      }
      if (ok) out.push_back(hash);
    }
    return out;
  }
  // Clients and depot servers share the "host" prefix, so a host query needs its filter to tell
  // them apart. Any type not named here falls through to "productOnDepot".
  static std::string prefix_of(const Value& hash) {
    std::string type = hash.value("type", "");
    if (type == "MirtClient" || type == "MirtDepotserver") return "host";
    if (type == "NetbootProduct") return "product";
    return type == "ProductOnClient" ? "productOnClient" : "productOnDepot";
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

Value client(const std::string& id, const std::string& mac) {
  return {{"type", "MirtClient"},
          {"id", id},
          {"mirtHostKey", std::string(32, 'b')},
          {"hardwareAddress", mac},
          {"created", "2024-01-01 00:00:00"},
          {"lastSeen", "2024-01-01 00:00:00"}};
}

Value pending(const std::string& id) {
  return {{"type", "ProductOnClient"},
          {"productId", "netboot-x"},
          {"productType", "NetbootProduct"},
          {"clientId", id},
          {"actionRequest", "setup"},
          {"productVersion", "1.0"},
          {"packageVersion", "1"}};
}

// good: states from both tables; bad: a hardware address that makes no object; quiet: no
// member in either getValues answer.
void fill(Fake& f) {
  // All three hosts have the same pending product, so their results can differ only through the
  // hardware address and the value tables.
  f.hashes = Value::array({
      client("good.example.test", "00:11:22:33:44:01"),
      client("bad.example.test", "00:11:zz"),
      client("quiet.example.test", "00:11:22:33:44:03"),
      pending("good.example.test"),
      pending("bad.example.test"),
      pending("quiet.example.test"),
      {{"type", "ProductOnDepot"},
       {"productId", "netboot-x"},
       {"productType", "NetbootProduct"},
       {"productVersion", "1.0"},
       {"packageVersion", "1"},
       {"depotId", kDepot}},
      {{"type", "NetbootProduct"},
       {"id", "netboot-x"},
       {"productVersion", "1.0"},
       {"packageVersion", "1"}},
  });
  f.config_values = {{"good.example.test", {{"netboot.host_identifiers", {"mac_address"}}}},
                     {"bad.example.test", Value::object()}};
  // A braced list with one string becomes a JSON list, so the stored value of "lang" is ["de"],
  // not "de".
  f.property_values = {{"good.example.test", {{"netboot-x", {{"lang", {"de"}}}}}},
                       {"bad.example.test", Value::object()}};
}

const std::vector<std::string> kChunk = {"good.example.test", "bad.example.test",
                                         "quiet.example.test"};

// Gives [id, values] pairs in the order the context holds them, so a difference in order shows up
// as a mismatch too.
Value states_of(const boot::TemplateContextStates& states) {
  Value out = Value::array();
  for (const auto& state : states.states()) {
    out.push_back(Value::array({state->id(), state->values()}));
  }
  return out;
}

// Turns an exception into an "error" member, so that failures can be compared by their text like
// any other result. The host and state members appear only when the configuration has a context.
Value gathered(BootService& service, const std::string& host_id) {
  try {
    ClientBootConfig config = BootConfigManager::gather_client_boot_config(service, host_id);
    Value out = {{"files", config.files}, {"skipped", config.skipped}};
    if (config.context) {
      out["host"] = config.context->host().to_hash();
      out["config_states"] = states_of(config.context->config_states());
      out["product_property_states"] = states_of(config.context->product_property_states());
    }
    return out;
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
}

class Prefetched : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so this root exists before the test body starts
  // and outlasts the services created in it.
  testing::DaemonRoot root_;
};

TEST_F(Prefetched, OnlyTheHostWhoseHashMakesNoObjectFailsAndAllAgree) {
  Fake f;
  fill(f);
  FunctionBootService service(f.answer());
  PrefetchedBootService prefetched(service, kDepot, kChunk);
  const size_t bulk = f.calls().size();
  // One call for each of the six methods listed in the failed-call test below, however many hosts
  // the chunk has.
  EXPECT_EQ(bulk, 6u);
  for (const auto& host : kChunk) {
    SCOPED_TRACE(host);
    const size_t before = f.calls().size();
    Value through_prefetch = gathered(prefetched, host);
    // Must be checked before the direct gathering, which adds calls of its own to the same list.
    EXPECT_EQ(f.calls().size(), before) << "a per-client call was made";
    Value direct = gathered(service, host);
    EXPECT_EQ(through_prefetch.dump(2), direct.dump(2));
    const bool failed = direct.contains("error");
    EXPECT_EQ(failed, host == "bad.example.test") << direct.dump(2);
  }
  // Finding the address in the text ties the failure to the malformed hash. Without an error the
  // text is empty and the search fails the test.
  EXPECT_NE(gathered(prefetched, "bad.example.test").value("error", "").find("00:11:zz"),
            std::string::npos);
  EXPECT_EQ(gathered(prefetched, "good.example.test")["product_property_states"].dump(),
            R"([["lang",["de"]]])");
}

TEST_F(Prefetched, AFailedBulkCallIsThrownFromTheConstructor) {
  for (const char* method :
       {"host_getObjects", "productOnClient_getObjects", "productOnDepot_getObjects",
        "product_getObjects", "configState_getValues", "productPropertyState_getValues"}) {
    SCOPED_TRACE(method);
    Fake f;
    fill(f);
    f.failing = method;
    FunctionBootService service(f.answer());
    try {
      PrefetchedBootService prefetched(service, kDepot, kChunk);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      // The exact text shows that the service's own error comes through the constructor without
      // anything added.
      EXPECT_EQ(std::string(e.what()), std::string("service down: ") + method);
    }
  }
}

// Answers whose shape gives no per-client answer: better the per-client updates than a guess.
TEST_F(Prefetched, AnAnswerOfAnotherShapeIsThrownFromTheConstructor) {
  struct Case {
    const char* method;
    Value answer;
  };
  // In order: an object where a list of hosts belongs, a list where an object keyed by host
  // belongs, and a list as a single host's entry.
  const std::vector<Case> cases = {
      {"host_getObjects", Value::object()},
      {"configState_getValues", Value::array()},
      {"productPropertyState_getValues", {{"good.example.test", Value::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Fake f;
    fill(f);
    auto inner = f.answer();
    // Replaces the answer of one method and passes the others on to the Fake. It holds `c` and
    // `inner` by reference, and both outlive the service within this loop pass.
    FunctionBootService service([&](std::string_view method, const Value& params) {
      return method == c.method ? c.answer : inner(method, params);
    });
    EXPECT_THROW(PrefetchedBootService(service, kDepot, kChunk), std::runtime_error);
  }
}

}  // namespace
}  // namespace mirt::daemon
