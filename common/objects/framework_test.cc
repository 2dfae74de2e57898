// The framework shared by all classes: metadata, hashes, identity, update, serialization.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "common/exceptions/value_error.h"
#include "common/objects/errors.h"
#include "common/objects/object.h"
#include "common/objects/serialization.h"
#include "common/objects/test_support.h"
#include "common/types/object_class.h"

namespace mirt::objects {
namespace {

using testing::J;
using testing::LogCapture;

// Returns the keys in the registry's own iteration order, without sorting, so tests that compare
// the result with a literal list also pin that order. On the way it checks that each key matches
// the name the class reports for itself.
std::vector<std::string> names(const ClassRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& [name, cls] : registry) {
    EXPECT_EQ(name, cls->name());
    out.push_back(name);
  }
  return out;
}

TEST(Registry, ListsTheFortyOneClassesUnderTheirNames) {
  const auto all = names(OBJECT_CLASSES());
  // Adding or removing a class changes this count, so it has to be updated together with the class
  // definitions.
  ASSERT_EQ(all.size(), 41u);
  for (const auto& name : all) {
    // Compares addresses, not contents: both lookups must hand out the same ClassInfo instance.
    // They differ in how they treat an unknown name, where find_object_type gives a null pointer
    // and get_object_type throws.
    EXPECT_EQ(&get_object_type(name), find_object_type(name));
    EXPECT_EQ(get_object_type(name).name(), name);
  }
  EXPECT_EQ(find_object_type("Nonexistent"), nullptr);
  EXPECT_THROW(get_object_type("Nonexistent"), ObjectTypeNotFound);
  EXPECT_THROW(get_object_type("host"), ObjectTypeNotFound);  // names are case-sensitive
}

// One row of expected class data. An empty base stands for the root of the tree, and the lists are
// compared in order, with foreign ids running from the base class down: Host has objectId before
// hostId. Mandatory and ident may differ, as in AuditHardware, which needs hardwareClass but has
// no ident attributes.
struct MetadataCase {
  const char* cls;
  const char* base;
  const char* prefix;
  std::vector<std::string> foreign_ids;
  std::vector<std::string> mandatory;
  std::vector<std::string> ident;
};

class Metadata : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(Metadata, IsReadableWithoutAnInstance) {
  const MetadataCase& c = GetParam();
  const ClassInfo& cls = get_object_type(c.cls);
  // BaseObject has no base, so base() is null there and must be tested before its name is read.
  EXPECT_EQ(cls.base() ? cls.base()->name() : "", c.base);
  EXPECT_EQ(cls.backendMethodPrefix(), c.prefix);
  // The free functions must agree with the ClassInfo members, so prefix and foreign ids are each
  // checked through both routes.
  EXPECT_EQ(get_backend_method_prefix(cls), c.prefix);
  EXPECT_EQ(cls.foreignIdAttributes(), c.foreign_ids);
  EXPECT_EQ(get_foreign_id_attributes(cls), c.foreign_ids);
  EXPECT_EQ(mandatory_constructor_args(cls), c.mandatory);
  EXPECT_EQ(get_ident_attributes(cls), c.ident);
  EXPECT_EQ(ClassInfo::identSeparator(), ";");
  EXPECT_FALSE(ClassInfo::copy_from_hash());
}

// The last argument names each test after its class. GoogleTest requires these names to be unique
// and made of letters, digits and underscores, so a second row for the same class would clash.
INSTANTIATE_TEST_SUITE_P(
    Classes, Metadata,
    ::testing::Values(
        MetadataCase{"BaseObject", "", "", {}, {}, {}},
        MetadataCase{"Entity", "BaseObject", "", {}, {}, {}},
        MetadataCase{"Relationship", "BaseObject", "", {}, {}, {}},
        MetadataCase{"Object", "Entity", "", {"objectId"}, {"id"}, {"id"}},
        MetadataCase{"User", "Entity", "user", {"userId"}, {"id"}, {"id"}},
        MetadataCase{"Host", "Object", "host", {"objectId", "hostId"}, {"id"}, {"id"}},
        MetadataCase{
            "MirtClient", "Host", "host", {"objectId", "hostId", "clientId"}, {"id"}, {"id"}},
        MetadataCase{"MirtConfigserver",
                     "MirtDepotserver",
                     "host",
                     {"objectId", "hostId", "depotId", "serverId"},
                     {"id"},
                     {"id"}},
        MetadataCase{"NetbootProduct",
                     "Product",
                     "product",
                     {"productId"},
                     {"id", "productVersion", "packageVersion"},
                     {"id", "productVersion", "packageVersion"}},
        MetadataCase{"ProductOnDepot",
                     "Relationship",
                     "productOnDepot",
                     {},
                     {"productId", "productType", "productVersion", "packageVersion", "depotId"},
                     {"productId", "productType", "productVersion", "packageVersion", "depotId"}},
        MetadataCase{"ProductOnClient",
                     "Relationship",
                     "productOnClient",
                     {},
                     {"productId", "productType", "clientId"},
                     {"productId", "productType", "clientId"}},
        MetadataCase{"BoolConfig", "Config", "config", {"configId"}, {"id"}, {"id"}},
        MetadataCase{"ConfigState",
                     "Relationship",
                     "configState",
                     {},
                     {"configId", "objectId"},
                     {"configId", "objectId"}},
        MetadataCase{"HostGroup", "Group", "group", {"objectId", "groupId"}, {"id"}, {"id"}},
        MetadataCase{"OEMSoftwareLicense",
                     "SoftwareLicense",
                     "softwareLicense",
                     {"softwareLicenseId"},
                     {"id", "licenseContractId"},
                     {"id", "licenseContractId"}},
        MetadataCase{"AuditHardware", "Entity", "auditHardware", {}, {"hardwareClass"}, {}},
        MetadataCase{"AuditHardwareOnHost",
                     "Relationship",
                     "auditHardwareOnHost",
                     {},
                     {"hardwareClass", "hostId"},
                     {"hostId"}}),
    [](const auto& p) { return std::string(p.param.cls); });

// MirtConfigserver's base is MirtDepotserver, yet it is also listed directly under Host. Code that
// walks down from Host through subClasses() therefore meets it twice and must tolerate the
// duplicate.
TEST(Registry, SubclassRegistriesHoldTheDirectSubclassesAndTheConfigserverTwice) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names(get_object_type("BaseObject").subClasses()), (V{"Entity", "Relationship"}));
  EXPECT_EQ(names(get_object_type("Host").subClasses()),
            (V{"MirtClient", "MirtDepotserver", "MirtConfigserver"}));
  EXPECT_EQ(names(get_object_type("MirtDepotserver").subClasses()), (V{"MirtConfigserver"}));
  EXPECT_EQ(names(get_object_type("Product").subClasses()),
            (V{"LocalbootProduct", "NetbootProduct"}));
  EXPECT_TRUE(get_object_type("MirtClient").subClasses().empty());
  EXPECT_TRUE(get_object_type("MirtConfigserver").subClasses().empty());
}

// The accepted members act as a filter on incoming hashes, which is wider than what the
// constructor takes. Product lets pxeConfigTemplate through because its direct subclass
// NetbootProduct has it, although Product's own constructor refuses it. The reach is downward: the
// sibling LocalbootProduct does not accept it.
TEST(Registry, AcceptedHashMembersReachOneLevelOfSubclassesDown) {
  auto accepted = [](const char* cls, const char* member) {
    const auto& all = get_possible_class_attributes(get_object_type(cls));
    return std::find(all.begin(), all.end(), member) != all.end();
  };
  EXPECT_TRUE(accepted("Product", "pxeConfigTemplate"));
  EXPECT_TRUE(accepted("Product", "type"));
  EXPECT_FALSE(accepted("LocalbootProduct", "pxeConfigTemplate"));
  EXPECT_FALSE(accepted("NetbootProduct", "userLoginScript"));
  EXPECT_TRUE(accepted("Host", "mirtHostKey"));
  EXPECT_TRUE(accepted("Host", "depotWebdavUrl"));
  EXPECT_FALSE(accepted("Object", "mirtHostKey"));  // MirtClient is two levels down
  // A subclass need not accept all that its base does: BoolConfig's constructor takes id,
  // description and defaultValues, so possibleValues is filtered out there while Config keeps it.
  EXPECT_FALSE(accepted("BoolConfig", "possibleValues"));
  EXPECT_TRUE(accepted("Config", "possibleValues"));
}

TEST(Registry, ConstructorParameterListsAreClassData) {
  const auto& params = get_object_type("BoolConfig").constructor_parameters();
  // A fatal check, because the lines below index the first three parameters and would read past
  // the end of a shorter list.
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].name, "id");
  EXPECT_TRUE(params[0].mandatory);
  EXPECT_EQ(params[1].name, "description");
  EXPECT_EQ(params[2].name, "defaultValues");
  EXPECT_FALSE(params[2].mandatory);
  EXPECT_EQ(get_object_type("MirtClient").constructor_parameters().size(), 11u);
  EXPECT_EQ(get_object_type("NetbootProduct").constructor_parameters().back().name,
            "pxeConfigTemplate");
}

// Whether computing every class's mandatory arguments twice logs one line per class.
bool mandatory_arguments_logged_once_each() {
  // The capture has to exist before the first computation, since the log lines it collects are the
  // sole evidence of how often the work was done.
  LogCapture capture;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, cls] : OBJECT_CLASSES()) mandatory_constructor_args(*cls);
  }
  std::map<std::string, int> seen;
  // Counts identical lines. With working caches two rounds over 41 classes give 41 distinct lines,
  // each seen once. Without them each line would be seen twice, and a class computed before the
  // capture began would be missing, leaving fewer than 41.
  for (const auto& line : capture.messages(mirt::logging::TRACE)) {
    if (line.starts_with("mandatory_constructor_args for ")) ++seen[line];
  }
  bool once_each = seen.size() == OBJECT_CLASSES().size();
  for (const auto& [line, count] : seen) once_each = once_each && count == 1;
  // Written to stderr so that the numbers are there to see if the child process exits with a
  // failure.
  std::fprintf(stderr, "%zu lines for %zu classes\n", seen.size(), OBJECT_CLASSES().size());
  return once_each;
}

// The "threadsafe" style starts the test binary anew and runs this test in it, whereas a plain
// fork would inherit caches already filled by the parent.
TEST(Registry, MandatoryArgumentsAreComputedOncePerClass) {
  // The computation is kept for the life of the process: count it in a fresh one, where no
  // other test has done it yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed expectation in the child would not reach the parent, so the result travels as the
  // exit code: 0 for success, 1 otherwise. The empty pattern accepts whatever the helper prints to
  // stderr.
  EXPECT_EXIT(std::exit(mandatory_arguments_logged_once_each() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

// ---- Building from hashes ----

TEST(FromHash, TypeAndIdentAloneGiveTheIdentAttributesAndChangeTheCallersMapping) {
  Value hash = J(R"({"type": "LocalbootProduct", "ident": "demo;1.0;2"})");
  // The hash is passed by reference and consumed. The type member selects LocalbootProduct
  // although Product was asked for, then the ident is split at ";" and its three parts are
  // assigned by position to id, productVersion and packageVersion.
  BaseObject product = fromHash(get_object_type("Product"), hash);
  EXPECT_EQ(product.getType(), "LocalbootProduct");
  // Both type and ident are gone from the caller's mapping afterwards. A caller that still needs
  // them must keep its own copy.
  EXPECT_EQ(hash, J(R"({"id": "demo", "productVersion": "1.0", "packageVersion": "2"})"));
  EXPECT_EQ(product.getId(), "demo");
  EXPECT_EQ(product.getProductVersion(), "1.0");
  EXPECT_EQ(product.getPackageVersion(), "2");
  // Attributes that the hash did not give are still present in the object and hold null, so
  // iterating over attributes() meets them too.
  for (auto it = product.attributes().begin(); it != product.attributes().end(); ++it) {
    if (it.key() != "id" && it.key() != "productVersion" && it.key() != "packageVersion") {
      EXPECT_TRUE(it->is_null()) << it.key();
    }
  }
  EXPECT_EQ(product.ident(), "demo;1.0;2");
}

// The hash is JSON text. When error is set, it is compared with the whole exception message, so
// rewording that message means changing these rows.
struct IdentCase {
  const char* name;
  const char* hash;
  const char* error;  // nullptr: builds demo;1.0;2
};

class Ident : public ::testing::TestWithParam<IdentCase> {};

TEST_P(Ident, IsDecodedOrRejected) {
  const IdentCase& c = GetParam();
  Value hash = J(c.hash);
  const ClassInfo& cls = get_object_type("LocalbootProduct");
  if (c.error) {
    try {
      fromHash(cls, hash);
      // FAIL records the failure and returns from the test, so reaching it means that fromHash
      // accepted an ident it had to refuse.
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  } else {
    EXPECT_EQ(fromHash(cls, hash).ident(), "demo;1.0;2");
  }
}

// An ident may be text, a list or a mapping, and it wins over members already in the hash: "other"
// is replaced by "demo". The number of parts must match exactly, so "demo;1.0" (two) and
// "demo;1.0;2;3" (four) both fail against three attributes. The message shows a text ident as it
// stands and other kinds as JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ident,
    ::testing::Values(
        IdentCase{"Text", R"({"ident": "demo;1.0;2"})", nullptr},
        IdentCase{"List", R"({"ident": ["demo", "1.0", "2"]})", nullptr},
        IdentCase{"Mapping",
                  R"({"ident": {"id": "demo", "productVersion": "1.0", "packageVersion": "2"}})",
                  nullptr},
        IdentCase{"ReplacesMembers", R"({"id": "other", "ident": "demo;1.0;2"})", nullptr},
        IdentCase{"TooFew", R"({"ident": "demo;1.0"})",
                  "Ident demo;1.0 does not match class 'LocalbootProduct' constructor arguments "
                  R"(["id","productVersion","packageVersion"])"},
        IdentCase{"TooMany", R"({"ident": "demo;1.0;2;3"})",
                  "Ident demo;1.0;2;3 does not match class 'LocalbootProduct' constructor "
                  R"(arguments ["id","productVersion","packageVersion"])"},
        IdentCase{"ShortList", R"({"ident": ["demo"]})",
                  R"(Ident ["demo"] does not match class 'LocalbootProduct' constructor )"
                  R"(arguments ["id","productVersion","packageVersion"])"},
        IdentCase{"Number", R"({"ident": 7})",
                  "Ident 7 does not match class 'LocalbootProduct' constructor arguments "
                  R"(["id","productVersion","packageVersion"])"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FromHash, DecodeIdentWithoutIdentLeavesTheHash) {
  Value hash = J(R"({"id": "x"})");
  // The function returns a reference to its argument, not a copy, which is why addresses are
  // compared.
  EXPECT_EQ(&decode_ident(get_object_type("Product"), hash), &hash);
  EXPECT_EQ(hash, J(R"({"id": "x"})"));
}

TEST(FromHash, UnknownMembersAreDroppedSilently) {
  LogCapture capture;
  Value hash = J(R"({"type": "MirtClient", "id": "pc1.example.test", "newerField": 1})");
  BaseObject client = fromHash(get_object_type("Host"), hash);
  EXPECT_FALSE(client.has("newerField"));
  // Dropping a member leaves no trace in the log either, so a misspelt name in a hash goes
  // unnoticed unless the caller looks for it.
  EXPECT_TRUE(capture.lines().empty());
}

// Two stages are at work. The filter for Product lets pxeConfigTemplate pass because a direct
// subclass takes it, and then Product's constructor refuses it by name. With the type set to
// NetbootProduct the same members build an object, even when the call starts from Product.
TEST(FromHash, MembersOnlyASubclassTakesFail) {
  const char* hash = R"({"id": "win10", "productVersion": "1.0", "packageVersion": "1",
                        "pxeConfigTemplate": "install.cfg"})";
  Value as_product = J(hash);
  as_product["type"] = "Product";
  try {
    fromHash(get_object_type("Product"), as_product);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'pxeConfigTemplate'"), std::string::npos) << e.what();
  }
  Value as_netboot = J(hash);
  as_netboot["type"] = "NetbootProduct";
  EXPECT_EQ(fromHash(get_object_type("Product"), as_netboot).getPxeConfigTemplate(), "install.cfg");
}

// The ident attributes of ProductOnClient are also its mandatory arguments, and leaving out
// clientId gives a ValueError that quotes the missing name.
TEST(FromHash, MissingMandatoryMemberNamesIt) {
  Value hash = J(R"({"type": "ProductOnClient", "productId": "x", "productType": "netboot"})");
  try {
    fromHash(get_object_type("ProductOnClient"), hash);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'clientId'"), std::string::npos) << e.what();
  }
}

// The type may name a class unrelated to the one asked for, and it still wins: asking for Host
// yields a ConfigState. A caller that relies on the class must check the result. A type that names
// no class, or is not text, falls back to the class asked for.
TEST(FromHash, TypePicksTheClassWhenItNamesOne) {
  Value unrelated = J(R"({"type": "ConfigState", "configId": "a", "objectId": "b"})");
  EXPECT_EQ(fromHash(get_object_type("Host"), unrelated).getType(), "ConfigState");
  Value unknown = J(R"({"type": "Gadget", "id": "pc1.example.test"})");
  EXPECT_EQ(fromHash(get_object_type("MirtClient"), unknown).getType(), "MirtClient");
  // The type is removed even when it was of no use, so it does not reach the constructor as an
  // argument.
  EXPECT_FALSE(unknown.contains("type"));
  Value odd = J(R"({"type": 5, "id": "pc1.example.test"})");
  EXPECT_EQ(fromHash(get_object_type("Host"), odd).getType(), "Host");
}

// ---- Equality, update, empty values, clone ----

BaseObject client(const char* id = "pc1.example.test") {
  return BaseObject::create("MirtClient", Value{{"id", id}});
}
// Shares its default id with client(), so that the two differ in class alone when compared.
BaseObject host(const char* id = "pc1.example.test") {
  return BaseObject::create("Host", Value{{"id", id}});
}

// The right-hand object must be of the left one's class or of a class derived from it, and the
// idents must match. A Host therefore equals a MirtClient with the same id, but not the other way
// round, and swapping the operands can change the result.
TEST(Equality, IsAsymmetricAlongTheClassTree) {
  EXPECT_TRUE(host() == client());
  EXPECT_FALSE(client() == host());
  EXPECT_TRUE(client() != host());
  EXPECT_FALSE(host() == host("pc2.example.test"));
  EXPECT_FALSE(host() == BaseObject::create("Object", Value{{"id", "pc1.example.test"}}));
  EXPECT_TRUE(BaseObject::create("Object", Value{{"id", "pc1.example.test"}}) == host());
}

// Once the flag is set, an object is not even equal to itself, and it makes no difference on which
// side it stands. Searches that rely on ==, including lookups in hashed sets, cannot find such an
// object.
TEST(Equality, GeneratedDefaultsEqualNothing) {
  BaseObject a = client();
  EXPECT_FALSE(a.isGeneratedDefault());
  EXPECT_TRUE(a == a);
  a.setGeneratedDefault();
  EXPECT_TRUE(a.isGeneratedDefault());
  EXPECT_FALSE(a == a);
  EXPECT_FALSE(client() == a);
  EXPECT_EQ(a.to_hash()["_is_generated_default"], true);
  // The argument is coerced to a boolean, so the text "no" clears the flag.
  a.setGeneratedDefault(Value("no"));
  EXPECT_FALSE(a.isGeneratedDefault());
  a.setGeneratedDefault(true);
  // Emptying the values also wipes the flag, which leaves null rather than false, and the object
  // can be compared again.
  a.emptyValues();
  EXPECT_TRUE(a.to_hash()["_is_generated_default"].is_null());
  EXPECT_TRUE(a == a);
}

TEST(Equality, EqualObjectsHashAlikeInHashedSets) {
  std::unordered_set<BaseObject> set;
  set.insert(client());
  set.insert(client());
  set.insert(client("pc2.example.test"));
  // The two clients are separate instances with the same class and ident, so the set keeps one of
  // them. That works because equal objects give equal hash values, a rule to keep whenever either
  // operation changes.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(client().hash_value(), client().hash_value());
}

// A subclass is a valid source, and the target takes over attributes its own class does not
// declare, including lastSeen, which the test never set. The target's class and its type member
// stay Host.
TEST(Update, FromASubclassAddsItsAttributes) {
  BaseObject target = host();
  BaseObject source = client();
  source.setMirtHostKey("0123456789abcdef0123456789abcdef");
  target.update(source);
  EXPECT_EQ(target.getType(), "Host");
  EXPECT_EQ(target.to_hash()["mirtHostKey"], "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(target.to_hash().contains("lastSeen"));
  EXPECT_EQ(target.to_hash()["type"], "Host");
}

TEST(Update, FromABaseOrUnrelatedClassFailsAndChangesNothing) {
  BaseObject target = client();
  // A copy taken before the two failed updates, used to show that the class check comes before any
  // attribute is written.
  const Value before = target.to_hash();
  BaseObject source = host("pc2.example.test");
  try {
    target.update(source);
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Cannot update instance of MirtClient with instance of Host");
  }
  EXPECT_THROW(target.update(BaseObject::create("User", Value{{"id", "admin"}})), TypeError);
  EXPECT_EQ(target.to_hash(), before);
}

TEST(Update, NullValuesAreSkippedOnRequest) {
  BaseObject target = BaseObject::create(
      "Host", Value{{"id", "pc1.example.test"}, {"description", "kept"}, {"notes", "n"}});
  BaseObject source = BaseObject::create("Host", Value{{"id", "pc1.example.test"}, {"notes", "m"}});
  // With false as second argument, nulls in the source are passed over: description is null there
  // and stays "kept", while notes becomes "m". By default the null is copied, as the next update
  // shows.
  target.update(source, false);
  EXPECT_EQ(target.getDescription(), "kept");
  EXPECT_EQ(target.get("notes"), "m");
  target.update(source);
  EXPECT_TRUE(target.getDescription().is_null());
}

// Everything except the ident attributes and the named ones becomes null. The argument may be a
// single name or a list of names.
TEST(EmptyValues, KeepsIdentTheGivenAttributes) {
  BaseObject poc =
      BaseObject::create("ProductOnClient", J(R"({"productId": "win10", "productType": "netboot",
                               "clientId": "pc1.example.test", "actionRequest": "setup",
                               "actionProgress": "x"})"));
  poc.emptyValues("actionRequest");
  EXPECT_EQ(poc.getActionRequest(), "setup");
  EXPECT_TRUE(poc.getActionProgress().is_null());
  // Emptying gives null, not the constructor's default, which for this attribute is -1 when an
  // object is built without it.
  EXPECT_TRUE(poc.get("actionSequence").is_null());
  // The input said "netboot", but the type was coerced to NetbootProduct at creation, so the ident
  // carries the coerced form.
  EXPECT_EQ(poc.ident(), "win10;NetbootProduct;pc1.example.test");
  // Naming an ident attribute adds nothing, as those are kept anyway. actionRequest is not named
  // this time and is therefore emptied.
  poc.emptyValues(J(R"(["productId"])"));
  EXPECT_TRUE(poc.getActionRequest().is_null());
}

TEST(Clone, GivesAnEqualIndependentObjectOfTheSameClass) {
  BaseObject netboot = BaseObject::create(
      "NetbootProduct", J(R"({"id": "win10", "productVersion": "1.0", "packageVersion": "2",
                              "name": "Windows", "pxeConfigTemplate": "win.cfg"})"));
  BaseObject copy = netboot.clone();
  EXPECT_EQ(copy.getType(), "NetbootProduct");
  EXPECT_EQ(copy.to_hash(), netboot.to_hash());
  // Changing the copy must not show in the source, which would happen if the two shared their
  // attribute store.
  copy.set("name", "changed");
  EXPECT_EQ(netboot.getName(), "Windows");

  // An identity-only clone keeps the class and ident attributes and leaves the rest null. It still
  // equals its source because == does not look at the other attributes.
  BaseObject ident_only = netboot.clone(true);
  EXPECT_TRUE(ident_only == netboot);
  EXPECT_TRUE(ident_only.getName().is_null());
  EXPECT_TRUE(ident_only.getPxeConfigTemplate().is_null());

  BaseObject bare = BaseObject::create("BaseObject", Value::object());
  try {
    bare.clone();
    FAIL() << "no error";
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Method clone not implemented");
  }
}

// ---- Difference test ----

struct DifferCase {
  const char* name;
  const char* attribute;
  // The values are JSON text. A null pointer leaves the attribute as created, which for "extra"
  // means absent, while the text "null" stores an explicit null.
  const char* value1;
  const char* value2;
  bool differ;
  const char* exclude = nullptr;
};

class Differ : public ::testing::TestWithParam<DifferCase> {};

TEST_P(Differ, ComparesHashMembers) {
  const DifferCase& c = GetParam();
  BaseObject a = BaseObject::create("ConfigState", Value{{"configId", "c"}, {"objectId", "o"}});
  BaseObject b = a;
  // Storing through set_raw lets a row give "values" a bare boolean or a mapping, and lets it
  // create "extra", which the class does not declare.
  if (c.value1) a.set_raw(c.attribute, J(c.value1));
  if (c.value2) b.set_raw(c.attribute, J(c.value2));
  const Value exclude = c.exclude ? J(c.exclude) : Value();
  EXPECT_EQ(objects_differ(a, b, exclude), c.differ);
}

// The test walks the first object's members, so one held by the second alone does not count. Lists
// are compared regardless of order but with duplicates: ["a","b"] differs from ["a","b","b"].
// Types matter too: true, 1 and 1.0 are distinct. A null member equals a missing one at the top
// level, yet inside a mapping an extra null key changes the size and counts as a difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, Differ,
    ::testing::Values(
        DifferCase{"SameListReordered", "values", R"(["b","a","c"])", R"(["c","b","a"])", false},
        DifferCase{"ExtraDuplicate", "values", R"(["a","b"])", R"(["a","b","b"])", true},
        DifferCase{"DuplicateAgainstOther", "values", R"(["a","a"])", R"(["a","b"])", true},
        DifferCase{"OtherAgainstDuplicate", "values", R"(["a","b"])", R"(["a","a"])", true},
        DifferCase{"BoolAgainstInt", "values", "true", "1", true},
        DifferCase{"IntAgainstFloat", "values", "1", "1.0", true},
        DifferCase{"MixedNumbersReordered", "values", "[1.0, 1]", "[1, 1.0]", false},
        DifferCase{"NullAgainstMissing", "extra", "null", nullptr, false},
        DifferCase{"ValueAgainstMissing", "extra", "1", nullptr, true},
        DifferCase{"OnlyInSecond", "extra", nullptr, "1", false},
        DifferCase{"MapsAlike", "values", R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
        DifferCase{"MapsOfOtherSize", "values", R"({"a":1})", R"({"a":1,"b":null})", true},
        DifferCase{"MapValue", "values", R"({"a":1})", R"({"a":2})", true},
        DifferCase{"Excluded", "values", R"(["a"])", R"(["b"])", false, R"("values")"},
        DifferCase{"OtherIdent", "objectId", R"("o")", R"("p")", true}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Serialization ----

const char* kPoc = R"({"type": "ProductOnClient", "productId": "win10", "productType": "netboot",
                       "clientId": "pc1.example.test", "actionRequest": "setup"})";

TEST(Serialize, ObjectsBecomeHashesWithTypeThenIdent) {
  BaseObject poc = fromHash(get_object_type("ProductOnClient"), J(kPoc));
  Value hash = serialize(Item(poc));
  // Reads backwards from the end, since member order is part of the result: type comes next to
  // last and ident last.
  auto it = hash.end();
  EXPECT_EQ((--it).key(), "ident");
  EXPECT_EQ(*it, "win10;NetbootProduct;pc1.example.test");
  EXPECT_EQ((--it).key(), "type");
  // The input had no actionSequence. The constructor supplied -1, whereas actionProgress stays
  // null.
  EXPECT_EQ(hash["actionSequence"], -1);
  EXPECT_TRUE(hash["actionProgress"].is_null());
  // The ident is the one member that serialization adds; type is already part of to_hash().
  EXPECT_EQ(poc.to_hash().size() + 1, hash.size());

  Item::Map map;
  map.emplace_back("object", Item(poc));
  map.emplace_back("number", Item(Value(3)));
  Value walked = serialize(Item(std::move(map)));
  EXPECT_EQ(walked["object"]["ident"], "win10;NetbootProduct;pc1.example.test");
  EXPECT_EQ(walked["number"], 3);
  // Plain JSON without objects passes through unchanged, also with the second argument set.
  EXPECT_EQ(serialize(Item(J(R"({"a": [1]})")), true), J(R"({"a": [1]})"));
}

TEST(Deserialize, ListsOfHashesBecomeListsOfObjectsAtAnyDepth) {
  Value list = Value::array({J(kPoc), Value::array({J(kPoc)}), 5});
  Item result = deserialize(list);
  ASSERT_TRUE(result.is_list());
  ASSERT_EQ(result.list().size(), 3u);
  EXPECT_EQ(result.list()[0].object().getType(), "ProductOnClient");
  EXPECT_EQ(result.list()[1].list()[0].object().getType(), "ProductOnClient");
  EXPECT_EQ(result.list()[2].value(), 5);
  // objects() demands that all elements of the list be objects, and the nested list and the number
  // 5 break that.
  EXPECT_THROW(result.objects(), ValueError);
  EXPECT_EQ(deserialize(Value::array({J(kPoc), J(kPoc)})).objects().size(), 2u);
}

TEST(Deserialize, MappingsWithoutTypeStayMappingsUnlessDeep) {
  // The braces build mappings here, since each inner pair starts with text. The outer mapping has
  // no type, so by default it comes back whole, with the product hash inside left unconverted.
  Value wrapper = Value{{"result", J(kPoc)}, {"unknown", {{"type", "Gadget"}}}};
  Item flat = deserialize(wrapper);
  ASSERT_TRUE(flat.is_value());
  EXPECT_EQ(flat.value(), wrapper);

  Item deep = deserialize(wrapper, true);
  ASSERT_TRUE(deep.is_map());
  // Entries are read by position, which works because the map form keeps the order of the input.
  EXPECT_EQ(deep.map()[0].first, "result");
  EXPECT_EQ(deep.map()[0].second.object().getType(), "ProductOnClient");
  EXPECT_TRUE(deep.map()[1].second.is_map());  // a type that names no class
}

TEST(Deserialize, PreventObjectCreationKeepsEveryHash) {
  // The second argument turns on deep walking and the third forbids building objects. Deep walking
  // still takes the hash apart into a map item, while the shallow call below returns it as one
  // plain value.
  Item none = deserialize(Value::array({J(kPoc)}), true, true);
  ASSERT_TRUE(none.is_list());
  EXPECT_TRUE(none.list()[0].is_map());
  Item top = deserialize(J(kPoc), false, true);
  ASSERT_TRUE(top.is_value());
  EXPECT_EQ(top.value(), J(kPoc));
}

TEST(Deserialize, AFailedObjectIsLoggedAndReportedWithTheMappingAfterTheAttempt) {
  LogCapture capture;
  // The ident decodes properly, so the attempt gets as far as Product's constructor before
  // pxeConfigTemplate makes it fail.
  Value bad = J(R"({"type": "Product", "ident": "win10;1.0;2", "pxeConfigTemplate": "x"})");
  try {
    deserialize(Value::array({bad}));
    FAIL() << "no error";
  } catch (const ValueError& e) {
    // The message shows the hash as fromHash left it: type is gone, and the three parts of the
    // ident have been appended after pxeConfigTemplate. The expected text depends on this
    // insertion order.
    EXPECT_EQ(std::string(e.what()),
              R"(Failed to create object from dict {"pxeConfigTemplate":"x","id":"win10",)"
              R"("productVersion":"1.0","packageVersion":"2"}: Product() got an unexpected )"
              "keyword argument 'pxeConfigTemplate'");
  }
  const auto errors = capture.messages(mirt::logging::ERROR);
  // Stops the test when no error was logged, since the next line reads the first entry.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to create object from dict ")) << errors[0];
  EXPECT_EQ(capture.lines().back().logger, "");
}

TEST(Deserialize, AFailedObjectShowsNoCredentials) {
  LogCapture capture;
  // The id is invalid on purpose, so that construction fails while the hash holds two credentials.
  Value bad = J(R"({"type": "MirtClient", "id": "not a host id",
                    "mirtHostKey": "0123456789abcdef0123456789abcdef",
                    "oneTimePassword": "one-time-secret"})");
  try {
    deserialize(bad);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.find("0123456789abcdef0123456789abcdef"), std::string::npos) << text;
    EXPECT_EQ(text.find("one-time-secret"), std::string::npos) << text;
    // The key is masked rather than removed, so the message still tells that the member was given.
    EXPECT_NE(text.find(R"("mirtHostKey":"***secret***")"), std::string::npos) << text;
  }
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find("one-time-secret"), std::string::npos) << line.message;
  }
}

TEST(Json, FromJsonSetsTheTypeAndToJsonWritesSerializedHashes) {
  // The class name passed in overrides the type in the text, so Host becomes MirtClient.
  Item item = from_json(R"({"id": "pc1.example.test", "type": "Host"})", "MirtClient");
  EXPECT_EQ(item.object().getType(), "MirtClient");
  EXPECT_EQ(
      get_object_type("MirtClient").from_json(R"({"id": "pc1.example.test"})").object().getType(),
      "MirtClient");
  EXPECT_TRUE(from_json(R"({"id": "x"})", "", false).is_value());
  // The class name is applied to a mapping at the top level and not to the elements of a list,
  // which stay plain values unless they carry a type of their own.
  EXPECT_TRUE(from_json(R"([{"id": "pc1.example.test"}])", "MirtClient").list()[0].is_value());

  BaseObject otp = BaseObject::create(
      "MirtClient", Value{{"id", "pc1.example.test"}, {"oneTimePassword", "secret"}});
  // Parsed back before comparing, so the test does not depend on spacing or other details of the
  // written text.
  const Value sent = Value::parse(to_json(make_list({otp})));
  ASSERT_EQ(sent.size(), 1u);
  for (auto it = sent[0].begin(); it != sent[0].end(); ++it) {
    if (it.key() == "id" || it.key() == "ident") {
      EXPECT_EQ(*it, "pc1.example.test");
    } else if (it.key() == "oneTimePassword") {
      // Unlike the error messages, the JSON output carries the one-time password in clear, so its
      // text must not be logged as it is.
      EXPECT_EQ(*it, "secret");
    } else if (it.key() == "type") {
      EXPECT_EQ(*it, "MirtClient");
    } else {
      EXPECT_TRUE(it->is_null()) << it.key();
    }
  }
  // An object's own to_json gives the same hash as the list form gives for its element, ident
  // included.
  EXPECT_EQ(Value::parse(otp.to_json()), sent[0]);
  // Malformed text is reported as a ValueError, so callers need not handle the JSON library's own
  // exceptions.
  EXPECT_THROW(from_json("{not json"), ValueError);
}

}  // namespace
}  // namespace mirt::objects

namespace mirt::objects {
namespace {

TEST(ObjectCoercion, BuildsChecksAndRejectsObjectsThroughTheRegistry) {
  auto client = mirt::types::forceObjectClass(
      testing::J(R"({"type": "MirtClient", "id": "pc1.example.test"})"), "Host");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->getType(), "MirtClient");
  // Text is parsed as JSON first. With no type in it, the object is built as the class asked for.
  auto from_text = mirt::types::forceObjectClass(Value(R"({"id": "pc1.example.test"})"), "Host");
  EXPECT_EQ(from_text->getType(), "Host");
  // An object that already exists is accepted when a base of its class is asked for, here Object
  // for a MirtClient, and refused for Product, which lies outside its line of descent.
  EXPECT_EQ(mirt::types::forceObjectClass(client, "Object"), client);
  EXPECT_THROW(mirt::types::forceObjectClass(client, "Product"), ValueError);
  // fromHash alone would return a ConfigState for this hash. The coercion adds the class check and
  // rejects the result because it is no Host.
  EXPECT_THROW(
      mirt::types::forceObjectClass(
          testing::J(R"({"type": "ConfigState", "configId": "a", "objectId": "b"})"), "Host"),
      ValueError);
  EXPECT_THROW(mirt::types::forceObjectClass(testing::J(R"({"type": "Nope"})"), "Host"),
               ValueError);
}

}  // namespace
}  // namespace mirt::objects
