/*
 * Checks the store by loading objects written as JSON text, querying or changing them through its
 * public calls and comparing what comes back. The small kFixture is shared: StoreTest loads it as
 * it stands, and StoreIndexTest extends it with generated clients. Expected lists are written in
 * load order because answers come in insertion order, so moving an object within kFixture can
 * break a test. The index tests keep two stores with equal data, one of them set to scan, apply
 * each change to both and compare their answers as text after every stage.
 */
#include "tools/standin/store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirt::standin {
namespace {

// The text null parses to a null Value, which the tables pass for an argument that sets no limit.
// Malformed text throws, so a typing error in a table ends the test instead of passing as an empty
// filter.
Value J(const char* text) { return Value::parse(text); }

// Two depots, three clients; pc3 names depot2 in its config state.
const char* kFixture = R"({"objects": [
  {"type": "MirtDepotserver", "id": "depot1.test.local", "mirtHostKey": "00112233445566778899aabbccddeeff", "isMasterDepot": true},
  {"type": "MirtDepotserver", "id": "depot2.test.local", "isMasterDepot": false},
  {"type": "MirtClient", "id": "pc1.test.local", "hardwareAddress": "00:11:22:aa:bb:cc", "description": "first"},
  {"type": "MirtClient", "id": "pc2.test.local", "description": "second"},
  {"type": "MirtClient", "id": "pc3.test.local"},
  {"type": "NetbootProduct", "id": "win10", "productVersion": "1.0", "packageVersion": "1", "pxeConfigTemplate": "win"},
  {"type": "LocalbootProduct", "id": "firefox", "productVersion": "99", "packageVersion": "2"},
  {"type": "ProductOnDepot", "productId": "win10", "productType": "NetbootProduct", "productVersion": "1.0", "packageVersion": "1", "depotId": "depot1.test.local", "locked": false},
  {"type": "ProductOnDepot", "productId": "firefox", "productType": "LocalbootProduct", "productVersion": "99", "packageVersion": "2", "depotId": "depot1.test.local", "locked": true},
  {"type": "ProductOnClient", "productId": "win10", "productType": "NetbootProduct", "clientId": "pc1.test.local", "actionRequest": "setup", "installationStatus": "not_installed"},
  {"type": "UnicodeConfig", "id": "clientconfig.depot.id", "defaultValues": ["depot1.test.local"], "possibleValues": [], "editable": true, "multiValue": false},
  {"type": "BoolConfig", "id": "netboot.a.quiet", "defaultValues": [true]},
  {"type": "UnicodeConfig", "id": "netboot.a.vga", "defaultValues": ["791"]},
  {"type": "UnicodeConfig", "id": "other.setting", "defaultValues": ["x"]},
  {"type": "ConfigState", "configId": "clientconfig.depot.id", "objectId": "pc3.test.local", "values": ["depot2.test.local"]},
  {"type": "ConfigState", "configId": "netboot.a.quiet", "objectId": "pc1.test.local", "values": [false]},
  {"type": "ConfigState", "configId": "netboot.a.vga", "objectId": "depot1.test.local", "values": ["normal"]},
  {"type": "UnicodeProductProperty", "productId": "win10", "productVersion": "1.0", "packageVersion": "1", "propertyId": "lang", "defaultValues": ["en"], "possibleValues": ["de", "en"]},
  {"type": "BoolProductProperty", "productId": "win10", "productVersion": "1.0", "packageVersion": "1", "propertyId": "reboot", "defaultValues": [true]},
  {"type": "ProductPropertyState", "productId": "win10", "propertyId": "lang", "objectId": "depot1.test.local", "values": ["de"]},
  {"type": "ProductPropertyState", "productId": "win10", "propertyId": "reboot", "objectId": "pc2.test.local", "values": [false]}
]})";

// GoogleTest builds a new object of this class for each test, so a test may change store_ freely
// without another test seeing it.
class StoreTest : public ::testing::Test {
 protected:
  // load_fixture throws on an invalid object; GoogleTest then reports a failure and skips the test
  // body, so a mistake in kFixture fails each test of this class.
  void SetUp() override { store_.load_fixture(J(kFixture)); }

  // Reduces an answer to one text per object, kept in answer order, so comparing with a list
  // checks both the choice and the order. The key must name a text member of the queried family: a
  // null there makes get<std::string>() throw. Families without an id, such as productOnDepot,
  // need another key.
  std::vector<std::string> ids(std::string_view prefix, const char* filter,
                               const char* key = "id") {
    std::vector<std::string> out;
    // The null attributes argument asks for whole hashes, so the key is there to read. The loop
    // itself keeps the returned temporary alive until it ends.
    for (const Value& hash : store_.get_objects(prefix, Value(), J(filter))) {
      out.push_back(hash[key].get<std::string>());
    }
    return out;
  }

  Store store_;
};

using Ids = std::vector<std::string>;

// Members of a filter must all match, while a list under one member matches any of its entries. An
// empty list or a null sets no condition, so {"id": []} gives all five hosts. The order asked for
// does not matter: asking for pc3 then pc1 gives pc1, pc3. The type Host also takes MirtClient
// objects, and "*" skips objects whose description is null, which leaves pc1 and pc2.
TEST_F(StoreTest, GetObjectsFilterTable) {
  struct Case {
    const char* prefix;
    const char* filter;
    // Must be in kFixture order, since the comparison is between ordered lists.
    Ids expected;
    // Rows with three values keep this default. Rows on productOnDepot and productOnClient give
    // productId, while the group row can leave it out because an empty answer never reads the key.
    const char* key = "id";
  } cases[] = {
      {"host",
       "{}",
       {"depot1.test.local", "depot2.test.local", "pc1.test.local", "pc2.test.local",
        "pc3.test.local"}},
      {"host", R"({"id": "pc2.test.local"})", {"pc2.test.local"}},
      {"host",
       R"({"id": ["pc3.test.local", "pc1.test.local"]})",
       {"pc1.test.local", "pc3.test.local"}},
      {"host", R"({"id": "pc*"})", {"pc1.test.local", "pc2.test.local", "pc3.test.local"}},
      {"host", R"({"id": "*2*"})", {"depot2.test.local", "pc2.test.local"}},
      {"host", R"({"type": "MirtDepotserver"})", {"depot1.test.local", "depot2.test.local"}},
      {"host", R"({"type": "Host", "description": "sec*"})", {"pc2.test.local"}},
      {"host", R"({"isMasterDepot": true})", {"depot1.test.local"}},
      {"host", R"({"isMasterDepot": false})", {"depot2.test.local"}},
      {"host", R"({"hardwareAddress": "00:11:22:aa:bb:cc"})", {"pc1.test.local"}},
      {"host", R"({"id": "nobody.test.local"})", {}},
      {"host",
       R"({"id": []})",
       {"depot1.test.local", "depot2.test.local", "pc1.test.local", "pc2.test.local",
        "pc3.test.local"}},
      {"host", R"({"id": null, "description": "first"})", {"pc1.test.local"}},
      {"host", R"({"description": "*"})", {"pc1.test.local", "pc2.test.local"}},
      {"productOnDepot", R"({"locked": true})", {"firefox"}, "productId"},
      {"productOnDepot",
       R"({"depotId": "depot1.test.local", "productType": "NetbootProduct"})",
       {"win10"},
       "productId"},
      {"product", R"({"type": "NetbootProduct"})", {"win10"}},
      {"productOnClient",
       R"({"clientId": "pc1.test.local", "actionRequest": ["setup", "once"]})",
       {"win10"},
       "productId"},
      {"productOnClient", R"({"actionRequest": "none"})", {}, "productId"},
      {"group", "{}", {}},
  };
  for (const Case& c : cases) {
    // A failed row does not stop the loop, so the message has to say which row it was.
    EXPECT_EQ(ids(c.prefix, c.filter, c.key), c.expected) << c.prefix << " " << c.filter;
  }
}

// Asks for description alone. The id and the type come back unasked because they identify the
// object, and the other members stay in the hash as null instead of being dropped.
TEST_F(StoreTest, AttributesKeepIdentAndTypeAndNullTheRest) {
  Value hosts = store_.get_objects("host", J(R"(["description"])"), J(R"({"id": "pc1*"})"));
  // Must be an ASSERT: the lines below index hosts[0], which needs at least one element. The
  // pattern pc1* takes a single host here because kFixture has no pc10 or similar.
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["id"], "pc1.test.local");
  EXPECT_EQ(hosts[0]["description"], "first");
  EXPECT_EQ(hosts[0]["type"], "MirtClient");
  // The fixture does give pc1 a hardwareAddress, so a null here comes from the attribute selection
  // and not from missing data.
  EXPECT_TRUE(hosts[0]["hardwareAddress"].is_null());
}

TEST_F(StoreTest, UpdateStoresOnlyNonNullAttributesAndCreatesMissingObjects) {
  // The first object already exists under the same ident and is merged; the second is unknown and
  // is created. The returned changes follow the order of the input, which the indexes below rely
  // on.
  auto changes = store_.update_objects(J(R"([
    {"type": "ProductOnClient", "productId": "win10", "productType": "NetbootProduct",
     "clientId": "pc1.test.local", "actionRequest": "none", "actionProgress": "pxe boot configuration read",
     "installationStatus": null},
    {"type": "MirtClient", "id": "new.test.local", "description": "new"}])"));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].event, "productOnClient_updated");
  EXPECT_EQ(changes[1].event, "host_created");
  // Index 0 is the updated object because kFixture holds a single ProductOnClient and the update
  // merged into it. Adding another one ahead of it would break this lookup.
  Value poc = store_.get_objects("productOnClient", Value(), J("{}"))[0];
  EXPECT_EQ(poc["actionRequest"], "none");
  EXPECT_EQ(poc["actionProgress"], "pxe boot configuration read");
  EXPECT_EQ(poc["installationStatus"], "not_installed");  // null did not overwrite
  EXPECT_EQ(ids("host", R"({"id": "new*"})"), Ids{"new.test.local"});
}

TEST_F(StoreTest, InsertReplacesWholeAndDeleteRemoves) {
  // The fixture's pc1 has the description "first". The inserted hash leaves it out, and unlike an
  // update, an insert lets that absence clear the stored value.
  store_.insert_objects(J(R"([{"type": "MirtClient", "id": "pc1.test.local"}])"));
  EXPECT_TRUE(
      store_.get_objects("host", Value(), J(R"({"id": "pc1.test.local"})"))[0]["description"]
          .is_null());
  // Deleting an object that is not stored is neither an error nor a change: gone.test.local yields
  // no entry, so two inputs give one change.
  auto changes = store_.delete_objects(J(
      R"([{"type": "MirtClient", "id": "pc2.test.local"}, {"type": "MirtClient", "id": "gone.test.local"}])"));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].event, "host_deleted");
  // pc1 still comes before pc3 although it was inserted again above: replacing an existing object
  // keeps its place in the insertion order. The extra parentheses stop the macro from splitting
  // its arguments at the comma inside the braces.
  EXPECT_EQ(ids("host", R"({"id": "pc*"})"), (Ids{"pc1.test.local", "pc3.test.local"}));
  // The index still finds the objects behind the removed one.
  EXPECT_NE(store_.find_host("pc3.test.local"), nullptr);
  EXPECT_EQ(store_.find_host("pc2.test.local"), nullptr);
}

TEST_F(StoreTest, AnInvalidObjectChangesNothing) {
  // The valid object comes first on purpose: it would already be stored if objects were checked
  // and stored one at a time. The whole list has to pass before anything is written.
  EXPECT_THROW(store_.update_objects(J(R"([{"type": "MirtClient", "id": "ok.test.local"},
                                           {"type": "MirtClient", "id": "not a host id"}])")),
               std::invalid_argument);
  EXPECT_EQ(store_.find_host("ok.test.local"), nullptr);
}

// With defaults on, a value is looked up in the object's own state, then in the state of the
// client's depot, then in the config's defaults. For pc1, netboot.a.quiet is its own [false];
// netboot.a.vga has no state there, so depot1, the default of clientconfig.depot.id, supplies
// ["normal"]. A config that does not exist is left out, and an unknown object still gets defaults.
TEST_F(StoreTest, ConfigStateValuesTable) {
  struct Case {
    const char* configs;
    const char* objects;
    // False turns off the depot's value as well as the config default: pc1 then loses
    // netboot.a.vga, and pc2, which has no state of its own, keeps an empty entry.
    bool defaults;
    const char* expected;
  } cases[] = {
      // A state, a client's depot value, a default.
      {R"(["netboot.*"])", R"(["pc1.test.local"])", true,
       R"({"pc1.test.local": {"netboot.a.quiet": [false], "netboot.a.vga": ["normal"]}})"},
      // pc3's depot is depot2, which has no state: the config default.
      {R"(["netboot.a.vga"])", R"(["pc3.test.local", "depot1.test.local"])", true,
       R"({"pc3.test.local": {"netboot.a.vga": ["791"]}, "depot1.test.local": {"netboot.a.vga": ["normal"]}})"},
      {R"(["netboot.*"])", R"(["pc1.test.local", "pc2.test.local"])", false,
       R"({"pc1.test.local": {"netboot.a.quiet": [false]}, "pc2.test.local": {}})"},
      {R"(["clientconfig.depot.id", "missing.config"])", R"(["pc3.test.local"])", true,
       R"({"pc3.test.local": {"clientconfig.depot.id": ["depot2.test.local"]}})"},
      {R"(["netboot.a.quiet"])", R"(["unknown.test.local"])", true,
       R"({"unknown.test.local": {"netboot.a.quiet": [true]}})"},
  };
  for (const Case& c : cases) {
    // The expected text is parsed and dumped too, so its spacing does not matter.
    EXPECT_EQ(store_.config_state_get_values(J(c.configs), J(c.objects), c.defaults).dump(),
              J(c.expected).dump())
        << c.configs << " " << c.objects;
  }
}

TEST_F(StoreTest, ProductPropertyStateValues) {
  // The null property list means all properties of win10. Both clients take lang from depot1,
  // whose state ["de"] wins over the default ["en"]. For reboot, pc1 falls through to the default
  // [true], while pc2 has its own [false].
  Value v = store_.product_property_state_get_values(
      J(R"(["win10"])"), Value(), J(R"(["pc1.test.local", "pc2.test.local"])"), true);
  EXPECT_EQ(v.dump(), J(R"({"pc1.test.local": {"win10": {"lang": ["de"], "reboot": [true]}},
                            "pc2.test.local": {"win10": {"lang": ["de"], "reboot": [false]}}})")
                          .dump());
  // Without defaults, pc1 has no reboot state and gets an empty entry with no win10 key in it; the
  // requested object itself is still listed.
  Value states = store_.product_property_state_get_values(
      Value(), J(R"(["reboot"])"), J(R"(["pc1.test.local", "pc2.test.local"])"), false);
  EXPECT_EQ(
      states.dump(),
      J(R"({"pc1.test.local": {}, "pc2.test.local": {"win10": {"reboot": [false]}}})").dump());
}

TEST_F(StoreTest, ClientToDepotserverByStateOrDefault) {
  // Two null lists ask for all clients. The depots are hosts too but are not counted, hence three
  // entries and not five.
  Value all = store_.get_client_to_depotserver(Value(), Value());
  ASSERT_EQ(all.size(), 3u);
  // Entries follow the insertion order of the clients, so index 2 is pc3, the one whose config
  // state names depot2.
  EXPECT_EQ(all[2]["clientId"], "pc3.test.local");
  EXPECT_EQ(all[2]["depotId"], "depot2.test.local");
  // pc1 and pc2 have no state for clientconfig.depot.id and reach depot1 through its default
  // value, so filtering by depot must work on the resolved depot and not on stored states.
  Value depot1 = store_.get_client_to_depotserver(J(R"(["depot1.test.local"])"), Value());
  ASSERT_EQ(depot1.size(), 2u);
  EXPECT_EQ(
      depot1[0].dump(),
      J(R"({"depotId": "depot1.test.local", "clientId": "pc1.test.local", "alternativeDepotIds": []})")
          .dump());
  // Both lists apply together: pc3 exists but belongs to depot2, so nothing is left.
  EXPECT_EQ(
      store_.get_client_to_depotserver(J(R"(["depot1.test.local"])"), J(R"(["pc3.test.local"])"))
          .size(),
      0u);
}

// The number in objects[N] counts from 0 within the fixture's list. In the fourth row the first
// object is valid, so the message has to name objects[1].
TEST(StoreFixtureTest, InvalidFixturesNameTheObject) {
  struct Case {
    const char* fixture;
    // Compared as a substring, so text around it may change, but the part given here must stay
    // word for word.
    const char* message_part;
  } cases[] = {
      {R"([])", "not a JSON object"},
      {R"({"objects": {}})", "no list 'objects'"},
      {R"({"objects": [{"id": "x.test.local"}]})", "objects[0]: Invalid object"},
      {R"({"objects": [{"type": "MirtClient", "id": "pc.test.local"}, {"type": "Nonsense"}]})",
       "objects[1]: Invalid object {\"type\":\"Nonsense\"}: unknown type 'Nonsense'"},
      {R"({"objects": [{"type": "MirtClient", "id": "no_dots"}]})", "objects[0]: Invalid object"},
      {R"({"objects": [{"type": "ConfigState", "configId": "x"}]})", "objects[0]: Invalid object"},
  };
  for (const Case& c : cases) {
    // A new store for each row keeps a failed load from affecting the next one.
    Store store;
    try {
      store.load_fixture(J(c.fixture));
      // Reached when the load did not throw. An exception of another type is not caught below and
      // ends the whole test as a failure.
      ADD_FAILURE() << c.fixture;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.fixture << " -> " << e.what();
    }
  }
}

// A star may stand for an empty run, so "abc*" takes "abc" but not "ab". Null does not match even
// a lone star, a list matches through one of its members, numbers compare by value (3 and 3.0),
// and the boolean true differs from the text "true".
TEST(StoreMatchTest, Wildcards) {
  struct Case {
    // Both columns are JSON texts, so a text value carries its own quotes inside the raw string,
    // while 3, true and null stand bare.
    const char* value;
    const char* wanted;
    bool match;
  } cases[] = {
      {R"("abc")", R"("a*")", true},    {R"("abc")", R"("*c")", true},
      {R"("abc")", R"("a*b*c")", true}, {R"("abc")", R"("*d*")", false},
      {R"("abc")", R"("abc*")", true},  {R"("ab")", R"("abc*")", false},
      {R"(null)", R"("*")", false},     {R"(["x", "y"])", R"("y")", true},
      {R"(3)", R"(3.0)", true},         {R"(true)", R"("true")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Store::matches(J(c.value), J(c.wanted)), c.match) << c.value << " " << c.wanted;
  }
}

}  // namespace
}  // namespace mirt::standin

namespace mirt::standin {
namespace {

TEST(StoreFixtureTest, DemoFixtureLoadsThroughTheObjectModel) {
  // The path is relative to the working directory, so the test depends on where it is started.
  std::ifstream in("tools/standin/fixtures/demo.json");
  ASSERT_TRUE(in) << "run in the source directory";
  Store store;
  store.load_fixture(Value::parse(in));
  // Must stop the test on null, because the next line dereferences the pointer.
  ASSERT_NE(store.find_host("depot.demo.test"), nullptr);
  EXPECT_EQ((*store.find_host("depot.demo.test"))["mirtHostKey"],
            "00112233445566778899aabbccddeeff");
  Value pending = store.get_objects(
      "productOnClient", Value(),
      Value::parse(R"({"productType": "NetbootProduct", "actionRequest": ["setup", "always"]})"));
  // This count and the one below come from the contents of demo.json; changing its clients or its
  // pending netboot products means changing them here.
  EXPECT_EQ(pending.size(), 2u);
  Value clients = store.get_client_to_depotserver(Value::parse(R"(["depot.demo.test"])"), Value());
  EXPECT_EQ(clients.size(), 2u);
}

}  // namespace
}  // namespace mirt::standin

namespace mirt::standin {
namespace {

// Indexed answers against the scan of the same store: same objects, same order, over filters
// of every kind, before and after the store changes.
class StoreIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the list out of the parsed temporary so that generated objects can be appended behind
    // the fixture's own.
    Value objects = J(kFixture)["objects"];
    // More clients, some on depot2, each with products, states and property states; the
    // clients interleave with other families so that insertion order is not id order.
    for (int i = 4; i < 40; ++i) {
      std::string id = "pc" + std::to_string(i) + ".test.local";
      // The description follows divisibility by 3, not parity: pc4 and pc5 are "odd", pc6 is
      // "even".
      objects.push_back(
          {{"type", "MirtClient"}, {"id", id}, {"description", i % 3 ? "odd" : "even"}});
      // productId and productType switch on the same condition so that they stay a matching pair.
      // Multiples of 4 are even numbers, so among the generated entries "none" falls on firefox
      // alone.
      objects.push_back({{"type", "ProductOnClient"},
                         {"productId", i % 2 ? "win10" : "firefox"},
                         {"productType", i % 2 ? "NetbootProduct" : "LocalbootProduct"},
                         {"clientId", id},
                         {"actionRequest", i % 4 ? "setup" : "none"}});
      // Puts pc5, pc10 and so on up to pc35 on depot2; the other generated clients have no such
      // state and resolve to the default, depot1.
      if (i % 5 == 0) {
        objects.push_back({{"type", "ConfigState"},
                           {"configId", "clientconfig.depot.id"},
                           {"objectId", id},
                           {"values", {"depot2.test.local"}}});
      }
      // pc7, pc14, pc21, pc28 and pc35 get a state for netboot.only.state, a config the fixture
      // does not define, which covers values known from states alone. The value is the client's
      // own number, so one taken from the wrong client shows up in the dump.
      objects.push_back({{"type", "ConfigState"},
                         {"configId", i % 7 ? "netboot.a.vga" : "netboot.only.state"},
                         {"objectId", id},
                         {"values", {std::to_string(i)}}});
      // The same idea for properties: multiples of 6 hold state.only, which no product property
      // object declares.
      objects.push_back({{"type", "ProductPropertyState"},
                         {"productId", "win10"},
                         {"propertyId", i % 6 ? "lang" : "state.only"},
                         {"objectId", id},
                         {"values", {std::to_string(i)}}});
    }
    Value fixture = {{"objects", objects}};
    indexed_.load_fixture(fixture);
    scanned_.load_fixture(fixture);
    // The flag chooses how queries find objects, so it can be set after loading, and both stores
    // hold the same data.
    scanned_.set_use_indexes(false);
  }

  // Applies the same change to both stores.
  template <typename Change>
  void change(Change&& apply) {
    // Change here is the type of the callable and hides the struct from store.h. The callable runs
    // twice, so it must not carry anything over from the first store to the second.
    apply(indexed_);
    apply(scanned_);
  }

  // Compares texts, so a different order of objects counts as a difference. Agreement does not
  // show that an answer is right, as two empty answers agree too; the expected contents are fixed
  // by the StoreTest cases.
  void expect_same_answers(const std::string& when) {
    // The rows aim at the border between lookup and scan: an id listed twice must give one object,
    // a null or a wildcard inside a list cannot be looked up as plain text, and clientId on hosts
    // or missingKey names a member the family lacks.
    struct Query {
      const char* prefix;
      const char* attributes;
      const char* filter;
    } queries[] = {
        {"host", "null", R"({"id": "pc7.test.local"})"},
        {"host", "null", R"({"id": ["pc9.test.local", "pc1.test.local", "pc9.test.local"]})"},
        {"host", "null", R"({"id": ["pc9.test.local", null, "nobody.test.local"]})"},
        {"host", "null", R"({"id": [null]})"},
        {"host", "null", R"({"id": "pc1*"})"},
        {"host", "null", R"({"id": ["pc2.test.local", "pc3*"]})"},
        {"host", "null", R"({"id": []})"},
        {"host", "null", R"({"id": null, "description": "odd"})"},
        {"host", "null", R"({"id": ""})"},
        {"host", "null", R"({"id": 7})"},
        {"host", "null", R"({"id": [["pc7.test.local"]]})"},
        {"host", R"(["description"])", R"({"id": ["pc8.test.local", "pc4.test.local"]})"},
        {"host", "null",
         R"({"type": "MirtClient", "id": ["depot1.test.local", "pc5.test.local"]})"},
        {"host", "null", R"({"clientId": "pc5.test.local"})"},
        {"productOnClient", "null", R"({"clientId": "pc5.test.local"})"},
        {"productOnClient", "null",
         R"({"productType": "NetbootProduct", "clientId": ["pc5.test.local", "pc1.test.local", "pc6.test.local", "pc11.test.local"], "actionRequest": ["setup", "always"]})"},
        {"productOnClient", "null",
         R"({"productType": "NetbootProduct", "clientId": "pc9.test.local", "productId": "win10"})"},
        {"productOnClient", "null", R"({"productId": "win10", "actionRequest": "none"})"},
        {"productOnClient", "null", R"({"clientId": "pc1*", "productId": ["firefox"]})"},
        {"productOnClient", "null", R"({"missingKey": "x", "clientId": "pc5.test.local"})"},
        {"productOnDepot", "null",
         R"({"productType": "NetbootProduct", "productId": "win10", "depotId": "depot1.test.local"})"},
        {"productOnDepot", "null", R"({"depotId": ["depot1.test.local", "depot2.test.local"]})"},
        {"product", "null",
         R"({"type": "NetbootProduct", "id": "win10", "productVersion": "1.0", "packageVersion": "1"})"},
        {"product", "null", R"({"id": ["firefox", "win10"]})"},
        {"configState", "null", R"({"objectId": ["pc10.test.local", "pc3.test.local"]})"},
        {"configState", "null", R"({"configId": "netboot.*", "objectId": "pc14.test.local"})"},
        {"productPropertyState", "null",
         R"({"objectId": "pc12.test.local", "productId": "win10"})"},
    };
    for (const Query& q : queries) {
      Value attributes = J(q.attributes), filter = J(q.filter);
      EXPECT_EQ(indexed_.get_objects(q.prefix, attributes, filter).dump(),
                scanned_.get_objects(q.prefix, attributes, filter).dump())
          << when << ": " << q.prefix << " " << q.filter;
    }
    struct Values {
      // Passed as config ids to one call and as product ids to the other, so a row is usually
      // meant for one of them: netboot.* matches no product, and win10 no config.
      const char* configs_or_products;
      const char* properties;
      const char* objects;
    } values[] = {
        {R"(["clientconfig.configserver.url", "netboot.*"])", "null", R"(["pc10.test.local"])"},
        {R"(["netboot.*"])", "null",
         R"(["pc7.test.local", "pc3.test.local", "depot1.test.local", "pc7.test.local"])"},
        {"null", "null", "null"},
        {R"(["win10"])", "null", R"(["pc12.test.local", "pc2.test.local", "pc15.test.local"])"},
        {R"(["win*"])", R"(["state.only", "lang"])", R"(["pc6.test.local", "unknown.test.local"])"},
        {"[]", "[]", R"([""])"},
    };
    for (const Values& v : values) {
      Value a = J(v.configs_or_products), p = J(v.properties), o = J(v.objects);
      // True also exercises the lookups of depot values and defaults; false leaves the objects'
      // own states.
      for (bool defaults : {true, false}) {
        EXPECT_EQ(indexed_.config_state_get_values(a, o, defaults).dump(),
                  scanned_.config_state_get_values(a, o, defaults).dump())
            << when << ": configState " << v.configs_or_products << " " << v.objects;
        EXPECT_EQ(indexed_.product_property_state_get_values(a, p, o, defaults).dump(),
                  scanned_.product_property_state_get_values(a, p, o, defaults).dump())
            << when << ": productPropertyState " << v.configs_or_products << " " << v.objects;
      }
    }
    // In the second row, pc3 and pc10 are on depot2 after loading and pc1 is on depot1. The update
    // in the test below moves pc3 to depot1, so a stale index entry for its state would show here.
    struct Depots {
      const char* depots;
      const char* clients;
    } depots[] = {
        {R"(["depot1.test.local"])", "[]"},
        {R"(["depot2.test.local"])", R"(["pc10.test.local", "pc1.test.local", "pc3.test.local"])"},
        {"null", R"("pc2*")"},
        {"null", R"(["pc20.test.local", "depot1.test.local"])"},
    };
    for (const Depots& d : depots) {
      EXPECT_EQ(indexed_.get_client_to_depotserver(J(d.depots), J(d.clients)).dump(),
                scanned_.get_client_to_depotserver(J(d.depots), J(d.clients)).dump())
          << when << ": clientToDepotserver " << d.depots << " " << d.clients;
    }
    // Compares the complete contents, which also catches a change that the two stores applied
    // differently but no query above touches.
    EXPECT_EQ(indexed_.all_objects().dump(), scanned_.all_objects().dump()) << when;
  }

  Store indexed_;
  Store scanned_;
};

TEST_F(StoreIndexTest, AnswersAsTheScanDoesAcrossChanges) {
  expect_same_answers("loaded");
  // Indexed members that change, objects removed from the middle and added at the end.
  change([](Store& s) {
    // Each of these objects exists, so they are merged in place: pc5 goes from setup to always,
    // and pc3 changes depot.
    s.update_objects(J(R"([
      {"type": "ProductOnClient", "productId": "win10", "productType": "NetbootProduct",
       "clientId": "pc5.test.local", "actionRequest": "always"},
      {"type": "ConfigState", "configId": "clientconfig.depot.id", "objectId": "pc3.test.local",
       "values": ["depot1.test.local"]},
      {"type": "MirtClient", "id": "pc7.test.local", "description": "changed"}])"));
    // pc6 holds the first state.only state and pc7 the first netboot.only.state one. Grouping keys
    // are ordered by their first object, so pc12 and pc14 must take over that role. Removing
    // depot1's lang state makes pc2 fall back from ["de"] to the default ["en"].
    s.delete_objects(J(R"([
      {"type": "MirtClient", "id": "pc1.test.local"},
      {"type": "ProductOnClient", "productId": "firefox", "productType": "LocalbootProduct",
       "clientId": "pc6.test.local"},
      {"type": "ConfigState", "configId": "netboot.only.state", "objectId": "pc7.test.local"},
      {"type": "ProductPropertyState", "productId": "win10", "propertyId": "state.only",
       "objectId": "pc6.test.local"},
      {"type": "ProductPropertyState", "productId": "win10", "propertyId": "lang",
       "objectId": "depot1.test.local"}])"));
  });
  expect_same_answers("after updates and deletes");
  change([](Store& s) {
    // The host pc1 was deleted, so it gets a new place behind pc39, whereas pc9 still exists and
    // is replaced where it stands, losing its description.
    s.insert_objects(J(R"([
      {"type": "MirtClient", "id": "pc1.test.local", "description": "back at the end"},
      {"type": "ProductOnClient", "productId": "win10", "productType": "NetbootProduct",
       "clientId": "pc1.test.local", "actionRequest": "setup"},
      {"type": "ConfigState", "configId": "netboot.only.state", "objectId": "pc1.test.local",
       "values": ["x"]},
      {"type": "ProductPropertyState", "productId": "win10", "propertyId": "state.only",
       "objectId": "pc1.test.local", "values": ["y"]},
      {"type": "MirtClient", "id": "pc9.test.local"}])"));
  });
  expect_same_answers("after re-inserts and replacements");
}

}  // namespace
}  // namespace mirt::standin
