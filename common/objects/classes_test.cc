// Rules of the individual class families: hosts, products, configs, licences, hardware.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "common/exceptions/errors.h"
#include "common/exceptions/value_error.h"
#include "common/objects/errors.h"
#include "common/objects/object.h"
#include "common/objects/test_support.h"

namespace mirt::objects {
namespace {

using testing::J;
using testing::LogCapture;
namespace lg = mirt::logging;

// Goes through BaseObject::create, the path of named constructor arguments. Tests that need the
// other path, where a hash names its own type and may carry an ident, call fromHash themselves.
BaseObject make(const char* type, const char* args) { return BaseObject::create(type, J(args)); }

// Checks the form of a timestamp and not its nearness to the clock, so the result does not depend
// on when the test runs. Null and other values that are not text give false before the regex is
// tried.
bool is_now(const Value& v) {
  static const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return v.is_string() && std::regex_match(v.get<std::string>(), kTimestamp);
}

// ---- Hosts and users ----

struct AbsorbCase {
  const char* name;
  const char* type;
  const char* attribute;
  const char* given;     // JSON
  const char* stored;    // JSON
  const char* log_line;  // nullptr: nothing logged
};

class AbsorbedAddress : public ::testing::TestWithParam<AbsorbCase> {};

// Each case is built twice, first through the constructor and then through fromHash, and both must
// end alike: the object exists, the attribute holds the stored value, and an address that was
// refused shows up only as one ERROR message.
TEST_P(AbsorbedAddress, NeverFailsConstructionOrFromHash) {
  const AbsorbCase& c = GetParam();
  for (const bool through_hash : {false, true}) {
    // Declared inside the loop so that each pass has a capture of its own and the count of one
    // error below is not the sum of both passes.
    LogCapture capture;
    // Rebuilt in each pass because fromHash changes the hash it is given.
    Value args = Value{{"id", "host1.example.test"}, {c.attribute, J(c.given)}};
    BaseObject host =
        through_hash ? fromHash(get_object_type(c.type), args) : BaseObject::create(c.type, args);
    EXPECT_EQ(host.get(c.attribute), J(c.stored));
    const auto errors = capture.messages(lg::ERROR);
    if (c.log_line) {
      // An ASSERT, since errors[0] on the next line needs an element to exist.
      ASSERT_EQ(errors.size(), 1u);
      // Only the start is compared. What follows the colon, the reason for the refusal, is left
      // open.
      EXPECT_TRUE(errors[0].starts_with(c.log_line)) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbsorbedAddress,
    ::testing::Values(
        AbsorbCase{"IpEmpty", "MirtClient", "ipAddress", R"("")", R"("")",
                   "Failed to set ip address '' for host host1.example.test: "},
        AbsorbCase{"IpInvalid", "Host", "ipAddress", R"("10.0.0.300")", "null",
                   "Failed to set ip address '10.0.0.300' for host host1.example.test: "},
        AbsorbCase{"IpNotText", "MirtDepotserver", "ipAddress", "[1]", "null",
                   "Failed to set ip address '[1]' for host host1.example.test: "},
        AbsorbCase{"IpMapped", "Host", "ipAddress", R"("::ffff:192.168.1.2")", R"("192.168.1.2")",
                   nullptr},
        AbsorbCase{"NetworkHostBits", "MirtDepotserver", "networkAddress", R"("192.168.1.1/24")",
                   "null",
                   "Failed to set network address '192.168.1.1/24' for depot "
                   "host1.example.test: "},
        AbsorbCase{"NetworkEmpty", "MirtConfigserver", "networkAddress", R"("")", "null",
                   "Failed to set network address '' for depot host1.example.test: "},
        AbsorbCase{"NetworkValid", "MirtDepotserver", "networkAddress", R"("192.168.1.0/24")",
                   R"("192.168.1.0/24")", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

struct HostValueCase {
  const char* name;
  const char* attribute;
  const char* given;
  // A null pointer and the text "null" differ here: the pointer expects an exception, the text
  // expects the value to be accepted and stored as null, as in MacEmptyList.
  const char* stored;  // nullptr: a value error
};

class HostValue : public ::testing::TestWithParam<HostValueCase> {};

// Unlike the addresses above, these attributes throw on a bad value, and the setter must do so
// before it stores anything.
TEST_P(HostValue, IsCoercedOrRejectedKeepingThePreviousValue) {
  const HostValueCase& c = GetParam();
  BaseObject host = make("MirtClient", R"({"id": "pc1.example.test"})");
  // Read after construction, so for IdTwoLabels this is pc1.example.test, which must survive the
  // refused "pc2.test".
  const Value before = host.get(c.attribute);
  if (c.stored) {
    host.set(c.attribute, J(c.given));
    EXPECT_EQ(host.get(c.attribute), J(c.stored));
  } else {
    EXPECT_THROW(host.set(c.attribute, J(c.given)), ValueError);
    EXPECT_EQ(host.get(c.attribute), before);
  }
}

// Host ids are lowered and lose a trailing dot, and two labels are too few. A null systemUUID is
// stored as "", and braces around a UUID are dropped. From a list of hardware addresses the first
// counts, with dashes turned into colons; an empty list gives null. A host key has 32 hex digits,
// so the one with 31 is refused. Timestamps may be compact, with the fraction cut off, but the
// form with a "T" is not accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostValue,
    ::testing::Values(
        HostValueCase{"IdNormalised", "id", R"("PC2.Example.TEST.")", R"("pc2.example.test")"},
        HostValueCase{"IdTwoLabels", "id", R"("pc2.test")", nullptr},
        HostValueCase{"UuidEmpty", "systemUUID", R"("")", R"("")"},
        HostValueCase{"UuidNull", "systemUUID", "null", R"("")"},
        HostValueCase{"UuidUpper", "systemUUID", R"("{5F1E8C70-0A2B-4C3D-9E8F-112233445566}")",
                      R"("5f1e8c70-0a2b-4c3d-9e8f-112233445566")"},
        HostValueCase{"UuidBad", "systemUUID", R"("not-a-uuid")", nullptr},
        HostValueCase{"MacEmpty", "hardwareAddress", R"("")", R"("")"},
        HostValueCase{"MacListTakesFirst", "hardwareAddress",
                      R"(["00-1A-2B-3C-4D-5E", "00:00:00:00:00:01"])", R"("00:1a:2b:3c:4d:5e")"},
        HostValueCase{"MacEmptyList", "hardwareAddress", "[]", "null"},
        HostValueCase{"MacShort", "hardwareAddress", R"("00:1a:2b:3c:4d")", nullptr},
        HostValueCase{"HostKeyUpper", "mirtHostKey", R"("0123456789ABCDEF0123456789ABCDEF")",
                      R"("0123456789abcdef0123456789abcdef")"},
        HostValueCase{"HostKeyShort", "mirtHostKey", R"("0123456789abcdef0123456789abcde")",
                      nullptr},
        HostValueCase{"CreatedBad", "created", R"("2024-01-31T12:34:56")", nullptr},
        HostValueCase{"LastSeenCompact", "lastSeen", R"("20240131123456.789")",
                      R"("2024-01-31 12:34:56")"}),
    [](const auto& p) { return std::string(p.param.name); });

// Two clients are used so that the generated keys can be compared: each object must get a key of
// its own, not one value shared by the class.
TEST(Hosts, ClientDefaultsMakeAFreshKeyOnlyWhereNoneIsSet) {
  BaseObject a = make("MirtClient", R"({"id": "a.example.test"})");
  BaseObject b = make("MirtClient", R"({"id": "b.example.test"})");
  EXPECT_TRUE(a.getMirtHostKey().is_null());  // the getter never generates one
  a.setDefaults();
  b.setDefaults();
  const std::string key = a.getMirtHostKey().get<std::string>();
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
  EXPECT_NE(a.getMirtHostKey(), b.getMirtHostKey());
  // Running the defaults again must leave the key alone. A new key on each run would replace the
  // one the client already has.
  a.setDefaults();
  EXPECT_EQ(a.getMirtHostKey(), key);
  EXPECT_TRUE(is_now(a.get("created")));
  EXPECT_TRUE(is_now(a.get("lastSeen")));
  EXPECT_EQ(a.getDescription(), "");
  EXPECT_EQ(a.get("notes"), "");
  EXPECT_EQ(a.get("inventoryNumber"), "");
  // These two have no default and stay null, whereas the text attributes above become "".
  EXPECT_TRUE(a.getHardwareAddress().is_null());
  EXPECT_TRUE(a.getSystemUUID().is_null());
}

// A given false must survive setDefaults, which fills null attributes only. A check for "false or
// null" would turn this depot into a master, because the default of the flag is true, as the
// second server shows.
TEST(Hosts, ConfigserverKeepsAGivenMasterFlag) {
  Value hash = J(R"({"type": "MirtConfigserver", "id": "cs.example.test",
                     "isMasterDepot": false})");
  // Called on Host, but the type in the hash picks the class. The MirtConfigserver getters used
  // below depend on that.
  BaseObject server = fromHash(get_object_type("Host"), hash);
  server.setDefaults();
  EXPECT_EQ(server.getIsMasterDepot(), false);
  EXPECT_EQ(server.getDescription(), "");
  EXPECT_EQ(server.get("mirtHostKey").get<std::string>().size(), 32u);
  BaseObject unset = make("MirtConfigserver", R"({"id": "cs.example.test"})");
  unset.setDefaults();
  EXPECT_EQ(unset.getIsMasterDepot(), true);
}

// The user id is lowered, and mfaState takes a mapping as it is. Only a user without an mfaState
// gets "inactive" from the defaults. lastLogin has no default, so null still means that none was
// recorded.
TEST(Hosts, UserDefaultsAndUnchangedMembers) {
  BaseObject user = make("User", R"({"id": "Admin", "mfaState": {"kind": "totp"}})");
  EXPECT_EQ(user.getId(), "admin");
  EXPECT_EQ(user.get("mfaState"), J(R"({"kind": "totp"})"));
  user.setDefaults();
  EXPECT_TRUE(is_now(user.get("created")));
  EXPECT_TRUE(user.get("lastLogin").is_null());
  BaseObject other = make("User", R"({"id": "x"})");
  other.setDefaults();
  EXPECT_EQ(other.get("mfaState"), "inactive");
}

struct TextCase {
  const char* name;
  const char* type;
  const char* args;
  const char* text;
};

// Each case checks to_string and the stream operator against the same text, so the two cannot
// drift apart.
class TextForm : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextForm, IsWrittenAsTheClassDefinesIt) {
  const TextCase& c = GetParam();
  BaseObject object = make(c.type, c.args);
  EXPECT_EQ(object.to_string(), c.text);
  std::ostringstream out;
  out << object;
  EXPECT_EQ(out.str(), c.text);
}

// The forms differ by class, down to the quotes. Depots, licences and AuditSoftwareToLicensePool
// leave out empty, false, zero or null extras: isMasterDepot=false and maxInstallations=0 do not
// appear. Products and configs print null instead, as 'null' or bare. Config lists are bare JSON,
// while UnicodeProductProperty puts them in quotes. The texts also show stored values rather than
// given ones: "localboot" reads LocalbootProduct, ["b", "a"] is sorted, and the date 2030-01-01
// gains a midnight time.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextForm,
    ::testing::Values(
        TextCase{"Client", "MirtClient", R"({"id": "pc1.example.test"})",
                 "<MirtClient(id='pc1.example.test')>"},
        TextCase{"DepotPlain", "MirtDepotserver",
                 R"({"id": "d.example.test", "isMasterDepot": false, "masterDepotId": null})",
                 "<MirtDepotserver(id='d.example.test')>"},
        TextCase{"DepotMaster", "MirtConfigserver",
                 R"({"id": "d.example.test", "isMasterDepot": true,
                     "masterDepotId": "m.example.test"})",
                 "<MirtConfigserver(id='d.example.test', isMasterDepot=true, "
                 "masterDepotId='m.example.test')>"},
        TextCase{"Product", "LocalbootProduct",
                 R"({"id": "demo", "productVersion": "1.0", "packageVersion": "2"})",
                 "<LocalbootProduct(id='demo', name='null', productVersion='1.0', "
                 "packageVersion='2')>"},
        TextCase{"ProductOnDepot", "ProductOnDepot",
                 R"({"productId": "demo", "productType": "localboot", "productVersion": "1.0",
                     "packageVersion": "2", "depotId": "d.example.test"})",
                 "<ProductOnDepot(productId='demo', productType='LocalbootProduct', "
                 "productVersion='1.0', packageVersion='2', depotId='d.example.test')>"},
        TextCase{"ProductOnClient", "ProductOnClient",
                 R"({"productId": "demo", "productType": "netboot",
                     "clientId": "pc1.example.test", "actionRequest": "setup"})",
                 "<ProductOnClient(clientId='pc1.example.test', productId='demo', "
                 "installationStatus='null', actionRequest='setup')>"},
        TextCase{"Dependency", "ProductDependency",
                 R"({"productId": "a", "productVersion": "1", "packageVersion": "2",
                     "productAction": "setup", "requiredProductId": "b"})",
                 "<ProductDependency(productId='a', productVersion='1', packageVersion='2', "
                 "productAction='setup', requiredProductId='b')>"},
        TextCase{"Config", "UnicodeConfig", R"({"id": "c", "defaultValues": ["x"]})",
                 R"(<UnicodeConfig(id='c', description='', possibleValues=["x"], )"
                 R"(defaultValues=["x"], editable=null, multiValue=null)>)"},
        TextCase{"BoolConfig", "BoolConfig", R"({"id": "b", "defaultValues": true})",
                 "<BoolConfig(id='b', description='null', defaultValues=[true])>"},
        TextCase{"ConfigState", "ConfigState",
                 R"({"configId": "c", "objectId": "o", "values": ["b", "a"]})",
                 R"(<ConfigState(configId='c', objectId='o', values=["a","b"])>)"},
        TextCase{"Property", "UnicodeProductProperty",
                 R"({"productId": "p", "productVersion": "1", "packageVersion": "2",
                     "propertyId": "x", "defaultValues": ["a"], "editable": false})",
                 R"(<UnicodeProductProperty(productId='p', productVersion='1', )"
                 R"(packageVersion='2', propertyId='x', defaultValues='["a"]', )"
                 R"(possibleValues='["a"]', editable='false')>)"},
        TextCase{"BoolProperty", "BoolProductProperty",
                 R"({"productId": "p", "productVersion": "1", "packageVersion": "2",
                     "propertyId": "x", "description": "d"})",
                 "<BoolProductProperty(productId='p', productVersion='1', packageVersion='2', "
                 "propertyId='x', description='d')>"},
        TextCase{"PropertyStateNoValues", "ProductPropertyState",
                 R"({"productId": "p", "propertyId": "x", "objectId": "o"})",
                 "<ProductPropertyState(productId='p', propertyId='x', objectId='o')>"},
        TextCase{"PropertyState", "ProductPropertyState",
                 R"({"productId": "p", "propertyId": "x", "objectId": "o", "values": [2, 1]})",
                 "<ProductPropertyState(productId='p', propertyId='x', objectId='o', "
                 "values=[1,2])>"},
        TextCase{"Group", "HostGroup", R"({"id": "g", "parentGroupId": "root"})",
                 "<HostGroup(id='g', parentGroupId='root')>"},
        TextCase{"ObjectToGroup", "ObjectToGroup",
                 R"({"groupType": "hostgroup", "groupId": "g", "objectId": "o"})",
                 "<ObjectToGroup(groupType='HostGroup', groupId='g', objectId='o')>"},
        TextCase{"Contract", "LicenseContract",
                 R"({"id": "c1", "partner": "acme", "expirationDate": "2030-01-01"})",
                 "<LicenseContract(id='c1', partner='acme', "
                 "expirationDate=2030-01-01 00:00:00)>"},
        TextCase{"Licence", "RetailSoftwareLicense",
                 R"({"id": "l1", "licenseContractId": "c1", "maxInstallations": 0,
                     "boundToHost": "pc1.example.test"})",
                 "<RetailSoftwareLicense(id='l1', licenseContractId='c1', "
                 "boundToHost=pc1.example.test)>"},
        TextCase{"Pool", "LicensePool", R"({"id": "p1", "productIds": ["b", "a"]})",
                 R"(<LicensePool(id='p1', productIds=["a","b"])>)"},
        TextCase{"SoftwareToPool", "AuditSoftwareToLicensePool",
                 R"({"name": "Editor", "version": "", "subVersion": "", "language": "",
                     "architecture": "x64", "licensePoolId": "p1"})",
                 "<AuditSoftwareToLicensePool(name=Editor, architecture='x64', "
                 "licensePoolId='p1')>"},
        TextCase{"LicenceOnClient", "LicenseOnClient",
                 R"({"softwareLicenseId": "l1", "licensePoolId": "p1",
                     "clientId": "pc1.example.test"})",
                 "<LicenseOnClient(softwareLicenseId='l1', licensePoolId='p1', "
                 "clientId='pc1.example.test')>"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Products and product states ----

const char* kPoc = R"({"productId": "win10", "productType": "netboot",
                       "clientId": "pc1.example.test"})";

// Separates what construction sets from what setDefaults sets. Only actionSequence has its -1 from
// the start; the status attributes stay null, so a partly filled object can be told from one that
// really says "none" or "not_installed".
TEST(Products, ProductOnClientStartsWithSequenceMinusOneAndTakesDefaultsOnRequest) {
  BaseObject poc = make("ProductOnClient", kPoc);
  EXPECT_EQ(poc.getProductType(), "NetbootProduct");
  EXPECT_EQ(poc.get("actionSequence"), -1);
  for (const char* name :
       {"targetConfiguration", "installationStatus", "actionRequest", "lastAction",
        "actionProgress", "actionResult", "productVersion", "packageVersion", "modificationTime"}) {
    EXPECT_TRUE(poc.get(name).is_null()) << name;
  }
  // Fills the installation status, the action request and the modification time. The target
  // configuration and the progress have no default and remain null, and the sequence keeps its -1.
  poc.setDefaults();
  EXPECT_EQ(poc.getInstallationStatus(), "not_installed");
  EXPECT_EQ(poc.getActionRequest(), "none");
  EXPECT_TRUE(is_now(poc.getModificationTime()));
  EXPECT_EQ(poc.get("actionSequence"), -1);
  EXPECT_TRUE(poc.get("targetConfiguration").is_null());
  EXPECT_TRUE(poc.getActionProgress().is_null());
}

struct ProgressCase {
  const char* name;
  std::string given;
  std::string stored;
  bool warned;
};

class ActionProgress : public ::testing::TestWithParam<ProgressCase> {};

// A text that is too long is shortened with one warning and no exception. The limit counts
// characters, not bytes.
TEST_P(ActionProgress, IsCutAfter250Characters) {
  const ProgressCase& c = GetParam();
  BaseObject poc = make("ProductOnClient", kPoc);
  LogCapture capture;
  poc.setActionProgress(c.given);
  EXPECT_EQ(poc.getActionProgress(), c.stored);
  const auto warnings = capture.messages(lg::WARNING);
  EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
  if (c.warned) {
    EXPECT_EQ(warnings[0], "Data truncated for actionProgess");
  }
}

// n counts units, not bytes, so a unit of two bytes yields a text of 2 * n bytes.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Exactly 250 characters pass without a warning and 251 lose one. In Multibyte a unit is one
// character of two bytes: 300 of them are 600 bytes, and the 250 kept are 500 bytes. A cut by
// bytes would keep only 125 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActionProgress,
    ::testing::Values(
        ProgressCase{"Exactly250", repeat("a", 250), repeat("a", 250), false},
        ProgressCase{"Over", repeat("a", 251), repeat("a", 250), true},
        ProgressCase{"Empty", "", "", false},
        ProgressCase{"Multibyte", repeat("\xc3\xa4", 300), repeat("\xc3\xa4", 250), true},
        ProgressCase{"Read", "pxe boot configuration read", "pxe boot configuration read", false}),
    [](const auto& p) { return std::string(p.param.name); });

// Shows three outcomes of the same setter: a known request is lowered and stored, an unknown one
// throws and leaves "setup" in place, and "undefined" is accepted but stored as null.
TEST(Products, RejectedStatesKeepThePreviousValue) {
  BaseObject poc = make("ProductOnClient", kPoc);
  poc.setActionRequest("Setup");
  EXPECT_EQ(poc.getActionRequest(), "setup");
  try {
    // Reached only when the setter does not throw. FAIL then ends the test, because the check
    // after the block relies on the refusal.
    poc.setActionRequest("reinstall");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Bad action request: 'reinstall'");
  }
  EXPECT_EQ(poc.getActionRequest(), "setup");
  poc.setActionRequest("undefined");
  EXPECT_TRUE(poc.getActionRequest().is_null());
  // A product type is checked during construction as well, so no object with an unknown type comes
  // into being.
  EXPECT_THROW(make("ProductOnClient", R"({"productId": "a", "productType": "Boot",
                                           "clientId": "pc1.example.test"})"),
               ValueError);
}

// Netboot products treat two attributes specially. An empty template becomes null, and a login
// script given in the hash is not taken over: it reads null until setDefaults makes it "".
TEST(Products, NetbootTemplateAndLoginScript) {
  Value with_empty = J(R"({"type": "NetbootProduct", "ident": "win10;1.0;2",
                           "pxeConfigTemplate": "", "userLoginScript": "login.ins"})");
  // The ident "win10;1.0;2" supplies the id, the product version and the package version, which
  // the hash does not give separately. The call on Product yields a NetbootProduct through the
  // type member.
  BaseObject product = fromHash(get_object_type("Product"), with_empty);
  EXPECT_TRUE(product.getPxeConfigTemplate().is_null());
  EXPECT_TRUE(product.get("userLoginScript").is_null());
  product.setDefaults();
  EXPECT_EQ(product.get("userLoginScript"), "");
  EXPECT_TRUE(product.getPxeConfigTemplate().is_null());

  BaseObject without = make("NetbootProduct", R"({"id": "a", "productVersion": "1",
                                                  "packageVersion": "1"})");
  EXPECT_TRUE(without.getPxeConfigTemplate().is_null());
  // The template may be the text itself and not just a name. Its line breaks, the last one
  // included, must come back unchanged.
  BaseObject inline_template =
      make("NetbootProduct", R"({"id": "a", "productVersion": "1", "packageVersion": "1",
                                  "pxeConfigTemplate": "menuentry x {\n}\n"})");
  EXPECT_EQ(inline_template.getPxeConfigTemplate(), "menuentry x {\n}\n");
}

// Lists are sorted when they are set, and a priority above the range is pulled to its end without
// an error: 250 becomes 100. The defaults that follow must not touch this 100.
TEST(Products, ListsSortedVersionsAndDefaults) {
  BaseObject product = make("LocalbootProduct", R"({"id": "demo", "productVersion": "1.0",
      "packageVersion": "2", "productClassIds": ["z", "a", "m"], "priority": 250})");
  EXPECT_EQ(product.get("productClassIds"), J(R"(["a", "m", "z"])"));
  EXPECT_EQ(product.get("priority"), 100);
  EXPECT_EQ(product.version(), "1.0-2");
  product.setDefaults();
  EXPECT_EQ(product.get("windowsSoftwareIds"), Value::array());
  EXPECT_EQ(product.get("licenseRequired"), false);
  EXPECT_EQ(product.get("priority"), 100);
  EXPECT_EQ(product.get("setupScript"), "");

  // version() needs a product version and a package version. This object starts with both null and
  // has no version until they are set; then 1.0 and 3 give "1.0-3".
  BaseObject poc = make("ProductOnClient", kPoc);
  EXPECT_EQ(poc.version(), std::nullopt);
  poc.set("productVersion", "1.0");
  poc.set("packageVersion", "3");
  EXPECT_EQ(poc.version(), "1.0-3");
  // A class without version attributes answers nullopt too, instead of throwing.
  EXPECT_EQ(make("ConfigState", R"({"configId": "a", "objectId": "b"})").version(), std::nullopt);

  BaseObject pod = make("ProductOnDepot", R"({"productId": "demo", "productType": "localboot",
      "productVersion": "1.0", "packageVersion": "2", "depotId": "d.example.test"})");
  pod.setDefaults();
  EXPECT_EQ(pod.get("locked"), false);
  BaseObject dependency = make("ProductDependency", R"({"productId": "a", "productVersion": "1",
      "packageVersion": "2", "productAction": "setup", "requiredProductId": "b"})");
  // A dependency has no defaults of its own, so the whole hash is compared before and after to
  // catch any attribute that setDefaults might start to fill.
  const Value before = dependency.to_hash();
  dependency.setDefaults();
  EXPECT_EQ(dependency.to_hash(), before);
}

// ---- Configs and product properties ----

struct ValuesCase {
  const char* name;
  const char* type;
  const char* args;
  const char* possible;
  const char* defaults;
  // JSON of the flag after the rule has run. "null" means that the rule found no reason to set it.
  const char* multi;
};

class ValueRule : public ::testing::TestWithParam<ValuesCase> {};

// Possible values, default values and the multiValue flag are checked together because the
// constructor adjusts them to each other.
TEST_P(ValueRule, KeepsPossibleAndDefaultValuesConsistent) {
  const ValuesCase& c = GetParam();
  BaseObject config = make(c.type, c.args);
  EXPECT_EQ(config.getPossibleValues(), J(c.possible));
  EXPECT_EQ(config.getDefaultValues(), J(c.defaults));
  EXPECT_EQ(config.get("multiValue"), J(c.multi));
}

// Without possible values the defaults supply them; with possible values, defaults outside the
// list are dropped, so ["c", "b", "a"] against ["a"] leaves ["a"]. More than one default forces
// multiValue to true, even over a given false. A single value becomes a list, and lists lose
// duplicates and are sorted. Unicode classes turn 1 into "1", while Config keeps the types, so
// true and 1 remain two values. For BoolConfig, true and "true" are one default after conversion.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueRule,
    ::testing::Values(
        ValuesCase{"UniqueSorted", "UnicodeConfig",
                   R"({"id": "c", "possibleValues": ["b", "a", "a"], "defaultValues": "a"})",
                   R"(["a", "b"])", R"(["a"])", "null"},
        ValuesCase{"DefaultsBecomePossible", "Config",
                   R"({"id": "c", "defaultValues": ["y", "x"], "multiValue": false})",
                   R"(["x", "y"])", R"(["x", "y"])", "true"},
        ValuesCase{"UnknownDefaultsDropped", "Config",
                   R"({"id": "c", "possibleValues": ["a"], "defaultValues": ["c", "b", "a"]})",
                   R"(["a"])", R"(["a"])", "null"},
        ValuesCase{"TextClassCoercesElements", "UnicodeConfig",
                   R"({"id": "c", "possibleValues": [2, 1], "defaultValues": [1]})",
                   R"(["1", "2"])", R"(["1"])", "null"},
        ValuesCase{"AnyValuesKeptAsGiven", "Config",
                   R"({"id": "c", "possibleValues": [2, 1, true], "defaultValues": [1]})",
                   "[true, 1, 2]", "[1]", "null"},
        ValuesCase{"BoolDuplicateDefaults", "BoolConfig",
                   R"({"id": "b", "defaultValues": [true, "true"]})", "[false, true]", "[true]",
                   "false"},
        ValuesCase{"PropertyMulti", "UnicodeProductProperty",
                   R"({"productId": "p", "productVersion": "1", "packageVersion": "1",
                       "propertyId": "x", "defaultValues": ["b", "a"]})",
                   R"(["a", "b"])", R"(["a", "b"])", "true"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Configs, BoolClassesRejectASecondDefault) {
  struct Case {
    const char* type;
    const char* args;
    const char* message;
  };
  // The second case differs from BoolConfig, which merges equal defaults first: there [true,
  // "true"] passes as one value. BoolProductProperty counts before merging, so the same list is
  // refused, and the message shows it converted to [true,true].
  const Case cases[] = {
      {"BoolConfig", R"({"id": "b", "defaultValues": [true, false]})",
       "Backend bad value error: Bool config cannot have multiple default values: [true,false]"},
      {"BoolProductProperty",
       R"({"productId": "p", "productVersion": "1", "packageVersion": "1", "propertyId": "x",
           "defaultValues": [true, "true"]})",
       "Backend bad value error: Bool config cannot have multiple default values: [true,true]"},
  };
  for (const Case& c : cases) {
    try {
      make(c.type, c.args);
      // Records the failure without leaving the function, so the remaining case still runs.
      ADD_FAILURE() << c.type;
    } catch (const mirt::BackendBadValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The setter applies the same limit as the constructor, and a refused list leaves the earlier
  // default in place.
  BaseObject config = make("BoolConfig", R"({"id": "b", "defaultValues": false})");
  EXPECT_THROW(config.setDefaultValues(J("[true, false]")), mirt::BackendBadValueError);
  EXPECT_EQ(config.getDefaultValues(), J("[false]"));
}

// Bool classes accept calls that would change their possible values or flags, but the result stays
// fixed. No exception tells the caller that the value was ignored.
TEST(Configs, BoolClassesFixTheirValuesAndFlags) {
  BaseObject config = make("BoolConfig", R"({"id": "b"})");
  config.setPossibleValues(J(R"(["a", "b", "c"])"));
  EXPECT_EQ(config.getPossibleValues(), J("[false, true]"));
  EXPECT_EQ(config.get("editable"), false);
  config.setDefaults();
  // Without a given default the value is [false], a list and not a bare bool.
  EXPECT_EQ(config.getDefaultValues(), J("[false]"));
  EXPECT_EQ(config.get("multiValue"), false);

  BaseObject property = make("BoolProductProperty", R"({"productId": "p", "productVersion": "1",
      "packageVersion": "1", "propertyId": "x"})");
  // Setting true has no effect and raises nothing: the flag reads false at once, and again after
  // the defaults.
  property.set("editable", true);
  EXPECT_EQ(property.get("editable"), false);
  property.setDefaults();
  EXPECT_EQ(property.getDefaultValues(), J("[false]"));
  EXPECT_EQ(property.get("editable"), false);
  EXPECT_EQ(property.get("description"), "");
}

// Both objects start with the defaults ["a", "b"] and differ only in what setDefaults makes of
// them. The property derives its possible values and multiValue from these defaults, while the
// config takes fixed ones.
TEST(Configs, DefaultsOfPropertiesRunTheValueRuleThoseOfConfigsDoNot) {
  BaseObject property = make("ProductProperty", R"({"productId": "p", "productVersion": "1",
      "packageVersion": "1", "propertyId": "x", "defaultValues": ["a", "b"]})");
  BaseObject config = make("Config", R"({"id": "c", "defaultValues": ["a", "b"]})");
  for (BaseObject* o : {&property, &config}) {
    // The argument names the attribute to keep. The possible values that construction derived are
    // cleared, while ["a", "b"] stays as the input for setDefaults.
    o->emptyValues("defaultValues");
    EXPECT_TRUE(o->getPossibleValues().is_null());
    o->setDefaults();
  }
  EXPECT_EQ(property.getPossibleValues(), J(R"(["a", "b"])"));
  EXPECT_EQ(property.get("multiValue"), true);
  // The config gets an empty list and false although it still has two defaults, because its
  // defaults are filled in one by one without the value rule.
  EXPECT_EQ(config.getPossibleValues(), Value::array());
  EXPECT_EQ(config.get("multiValue"), false);
  EXPECT_EQ(config.get("editable"), true);
  EXPECT_TRUE(config.getDescription().is_null());
  // UnicodeConfig sets an empty description during construction. Config leaves it null, and so
  // does its setDefaults above.
  EXPECT_EQ(make("UnicodeConfig", R"({"id": "u"})").getDescription(), "");
  EXPECT_TRUE(make("Config", R"({"id": "u"})").getDescription().is_null());
}

// Null has a fixed place after all texts, so the order does not depend on how null compares with
// text. A single value is wrapped into a list, and false sorts before true.
TEST(Configs, StateValuesAreSortedNullLast) {
  BaseObject state = make("ConfigState", R"({"configId": "c", "objectId": "o",
                                             "values": ["b", null, "a"]})");
  EXPECT_EQ(state.getValues(), J(R"(["a", "b", null])"));
  state.setValues("single");
  EXPECT_EQ(state.getValues(), J(R"(["single"])"));
  BaseObject property_state = make("ProductPropertyState", R"({"productId": "p",
      "propertyId": "x", "objectId": "pc1.example.test", "values": [true, false]})");
  EXPECT_EQ(property_state.getValues(), J("[false, true]"));
  // Defaults fill what is unset and leave given values as they are.
  property_state.setDefaults();
  EXPECT_EQ(property_state.getValues(), J("[false, true]"));
  // Values that were not given read null and not an empty list, which keeps "unset" apart from
  // "set to nothing".
  EXPECT_EQ(make("ConfigState", R"({"configId": "c", "objectId": "o"})").getValues(), Value());
}

// ---- Licences and software audit ----

TEST(Licences, OemRules) {
  // The constructor quietly turns 5 into 1, whereas the setter below refuses 2 with an exception.
  // Loading a record is thus more lenient than changing it.
  BaseObject oem = make("OEMSoftwareLicense", R"({"id": "l1", "licenseContractId": "c1",
                                                  "maxInstallations": 5})");
  EXPECT_EQ(oem.get("maxInstallations"), 1);
  try {
    oem.set("maxInstallations", 2);
    FAIL() << "no error";
  } catch (const mirt::BackendBadValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Backend bad value error: OEM software license max installations can only be "
                 "set to 1");
  }
  EXPECT_EQ(oem.get("maxInstallations"), 1);
  // Accepted because the sign is dropped before the limit is checked: -1 becomes 1. The retail
  // licence at the end shows the same step with -4 becoming 4.
  oem.set("maxInstallations", -1);
  EXPECT_EQ(oem.get("maxInstallations"), 1);
  EXPECT_TRUE(oem.get("boundToHost").is_null());
  // The value is treated as a host id and therefore lowered.
  oem.set("boundToHost", "PC1.example.test");
  EXPECT_EQ(oem.get("boundToHost"), "pc1.example.test");
  // The host id check refuses an empty host before the OEM rule could see one: the host stays.
  for (const auto& [value, message] : std::vector<std::pair<Value, std::string>>{
           {Value(""), "Bad fqdn: ''"}, {Value(), "Bad fqdn: 'none'"}}) {
    try {
      oem.set("boundToHost", value);
      ADD_FAILURE() << "no error for " << value.dump();
    } catch (const std::exception& e) {
      // Compares the message only, whatever the exception class. A null value appears in it as
      // 'none'.
      EXPECT_EQ(std::string(e.what()), message) << value.dump();
    }
    EXPECT_EQ(oem.get("boundToHost"), "pc1.example.test");
  }

  BaseObject volume = make("VolumeSoftwareLicense", R"({"id": "v", "licenseContractId": "c"})");
  // A volume licence without a count gets 1, and its missing expiration date becomes the all-zero
  // timestamp, not null.
  volume.setDefaults();
  EXPECT_EQ(volume.get("maxInstallations"), 1);
  EXPECT_EQ(volume.get("expirationDate"), "0000-00-00 00:00:00");
  BaseObject retail = make("RetailSoftwareLicense", R"({"id": "r", "licenseContractId": "c",
                                                        "maxInstallations": -4})");
  EXPECT_EQ(retail.get("maxInstallations"), 4);
}

TEST(Licences, EmptyAuditValuesSkipTheirCoercions) {
  // These attributes are part of what identifies the software, so null is stored as "". An empty
  // value is not checked further; otherwise "" would fail as an architecture, as "sparc" does
  // below.
  BaseObject link = make("AuditSoftwareToLicensePool", R"({"name": "Editor", "version": null,
      "subVersion": "", "language": "", "architecture": null, "licensePoolId": "p1"})");
  EXPECT_EQ(link.get("version"), "");
  EXPECT_EQ(link.get("language"), "");
  EXPECT_EQ(link.get("architecture"), "");
  BaseObject software = make("AuditSoftware", R"({"name": "Editor", "version": "V1",
      "subVersion": "", "language": "de_de", "architecture": "", "isOperatingSystem": null})");
  // Values that are not empty do go through their conversions: "V1" is lowered and "de_de" becomes
  // "de-DE". A null isOperatingSystem reads false without a call to setDefaults.
  EXPECT_EQ(software.get("version"), "v1");
  EXPECT_EQ(software.get("language"), "de-DE");
  EXPECT_EQ(software.get("architecture"), "");
  EXPECT_EQ(software.get("isOperatingSystem"), false);
  EXPECT_THROW(make("AuditSoftware", R"({"name": "E", "version": "", "subVersion": "",
                                         "language": "", "architecture": "sparc"})"),
               ValueError);
  BaseObject on_client = make("AuditSoftwareOnClient", R"({"name": "E", "version": "1",
      "subVersion": "", "language": "", "architecture": "", "clientId": "pc1.example.test"})");
  // State, usage frequency and the two times get defaults. lastUsed becomes the all-zero timestamp
  // and not the current time, since nothing says that the software was used. licenseKey stays
  // null.
  on_client.setDefaults();
  EXPECT_EQ(on_client.get("state"), 1);
  EXPECT_EQ(on_client.get("usageFrequency"), -1);
  EXPECT_TRUE(is_now(on_client.get("firstseen")));
  EXPECT_EQ(on_client.get("lastUsed"), "0000-00-00 00:00:00");
  EXPECT_TRUE(on_client.get("licenseKey").is_null());
}

// ---- Hardware audit ----

class Hardware : public ::testing::Test {
 protected:
  // Declares class X with five typed attributes, of which only "load" has scope "i", and class BAD
  // with a type that is not known. Installing BAD raises nothing here; the unknown type shows only
  // when an object of that class is created.
  void SetUp() override {
    const Value config = J(R"js([
      {"Class": {"Mirt": "X"}, "Values": [
        {"Mirt": "serialNumber", "Type": "varchar(5)", "Scope": "g"},
        {"Mirt": "size", "Type": "int", "Scope": "g"},
        {"Mirt": "load", "Type": "double", "Scope": "i"},
        {"Mirt": "name", "Type": "varchar(100)", "Scope": "g"},
        {"Mirt": "vendorId", "Type": "varchar(4)", "Scope": "g"}]},
      {"Class": {"Mirt": "BAD"}, "Values": [{"Mirt": "blob", "Type": "blob", "Scope": "g"}]}
    ])js");
    // Each of the two classes holds its own configuration, so it has to be installed on both.
    get_object_type("AuditHardware").setHardwareConfig(config);
    get_object_type("AuditHardwareOnHost").setHardwareConfig(config);
  }
  void TearDown() override {
    // The configuration belongs to the class and outlives the test objects. Replacing it with an
    // empty list keeps it from reaching tests that run later in the same process.
    get_object_type("AuditHardware").setHardwareConfig(Value::array());
    get_object_type("AuditHardwareOnHost").setHardwareConfig(Value::array());
  }
};

// Follows one hash through the rules: "  AB12345  " is trimmed to AB12345 and cut to AB123 for
// varchar(5), "x" is no int and becomes null, and the undeclared "colour" is dropped. The
// lower-case key "serialnumber" ends up as serialNumber.
TEST_F(Hardware, ConfiguredAttributesAreTypedTruncatedAndFiltered) {
  LogCapture capture;
  Value hash = J(R"({"type": "AuditHardware", "hardwareClass": "X",
                     "serialnumber": "  AB12345  ", "size": "x", "colour": "red",
                     "vendorId": "8086"})");
  BaseObject hw = fromHash(get_object_type("AuditHardware"), hash);
  EXPECT_EQ(hw.get("serialNumber"), "AB123");
  EXPECT_TRUE(hw.get("size").is_null());
  EXPECT_FALSE(hw.has("colour"));
  EXPECT_FALSE(hw.has("serialnumber"));
  EXPECT_FALSE(hw.has("load"));  // scope "i" is not the AuditHardware's
  // Declared but not given: the attribute exists and reads null, unlike "load", which the object
  // does not have at all.
  EXPECT_TRUE(hw.get("name").is_null());
  const auto warnings = capture.messages(lg::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Truncating value of attribute serialNumber of hardware class X to "
            "length 5");
  EXPECT_FALSE(capture.messages(lg::TRACE).empty());
  // The class comes first, then the attributes in alphabetical order. A null leaves its place
  // empty, so name and size account for the two double semicolons. Dropping empty places would let
  // different devices share an ident.
  EXPECT_EQ(hw.ident(), "X;;AB123;;8086");  // name, serialNumber, size, vendorId
  EXPECT_EQ(
      hw.getIdentAttributes(),
      (std::vector<std::string>{"hardwareClass", "name", "serialNumber", "size", "vendorId"}));

  // An upper-case key in the constructor arguments is not matched to serialNumber. It is dropped
  // like any undeclared name, and the real attribute stays null.
  BaseObject upper = BaseObject::create("AuditHardware", J(R"({"hardwareClass": "X",
                                                             "SERIALNUMBER": "1"})"));
  EXPECT_TRUE(upper.get("serialNumber").is_null());
  EXPECT_FALSE(upper.has("SERIALNUMBER"));
}

// For a device on a host the attributes of both scopes count, so "load" is present and converted
// from "0.5" to a number. The vendor id is put in upper case, the opposite of host ids, and the
// name is trimmed.
TEST_F(Hardware, OnHostTakesEveryScopeAndItsIdentStartsWithHostAndClass) {
  BaseObject on_host = BaseObject::create("AuditHardwareOnHost", J(R"({"hostId":
      "PC1.example.test", "hardwareClass": "X", "load": "0.5", "size": 3, "name": " n ",
      "state": 0, "vendorId": "abcd"})"));
  EXPECT_EQ(on_host.get("load"), 0.5);
  EXPECT_EQ(on_host.get("vendorId"), "ABCD");
  EXPECT_EQ(on_host.get("state"), 0);
  // Host and class lead, then load, name, serialNumber, size and vendorId in alphabetical order.
  // The unset serial number leaves the empty place between "n" and 3.
  EXPECT_EQ(on_host.ident(), "pc1.example.test;X;0.5;n;;3;ABCD");
  EXPECT_EQ(on_host.to_string(),
            "<AuditHardwareOnHost(hostId='pc1.example.test', "
            "hardwareClass=X, name='n')>");
  // The conversion drops what belongs to the single host: the host id and "load" with its scope
  // "i" are gone, and the ident is shortened to match. The two classes also print differently, as
  // only this one shows the vendor id.
  BaseObject hw = on_host.toAuditHardware();
  EXPECT_EQ(hw.getType(), "AuditHardware");
  EXPECT_EQ(hw.ident(), "X;n;;3;ABCD");
  EXPECT_FALSE(hw.has("load"));
  EXPECT_EQ(hw.to_string(), "<AuditHardware(hardwareClass=X, name='n', vendorId='ABCD')>");
  // A state of 0 was given and must survive, because only null counts as unset.
  on_host.setDefaults();
  EXPECT_EQ(on_host.get("state"), 0);
  EXPECT_TRUE(is_now(on_host.get("firstseen")));
}

TEST_F(Hardware, BadDeclarationsAndValuesFail) {
  try {
    // The error comes from creating the object and names the attribute, the class and the type, so
    // a bad declaration can be found from the message.
    BaseObject::create("AuditHardware", J(R"({"hardwareClass": "BAD", "blob": 1})"));
    FAIL() << "no error";
  } catch (const mirt::BackendConfigurationError& e) {
    EXPECT_STREQ(e.what(),
                 "Backend configuration error: Attribute 'blob' of hardware class "
                 "'BAD' has unknown type 'blob'");
  }
  // The text has the right length of four, but "z" is not a hex digit. A bad vendor id throws, in
  // contrast to the bad int earlier, which became null.
  EXPECT_THROW(
      BaseObject::create("AuditHardware", J(R"({"hardwareClass": "X", "vendorId": "zz12"})")),
      ValueError);
  // Only the host id is missing here; it is mandatory for a device on a host.
  EXPECT_THROW(BaseObject::create("AuditHardwareOnHost", J(R"({"hardwareClass": "X"})")),
               ValueError);
  // Only the hardware-audit classes hold a configuration, so Host refuses even an empty one.
  EXPECT_THROW(get_object_type("Host").setHardwareConfig(Value::array()), AttributeError);
  // In turn: an object where a list is expected, a class name that is not text, "Values" that is
  // not a list, and a value without its "Mirt" name.
  for (const char* bad : {R"({"Class": {}})", R"([{"Class": {"Mirt": 1}}])",
                          R"([{"Class": {"Mirt": "X"}, "Values": 5}])",
                          R"([{"Class": {"Mirt": "X"}, "Values": [{"Type": "int"}]}])"}) {
    EXPECT_THROW(get_object_type("AuditHardware").setHardwareConfig(J(bad)), ValueError) << bad;
  }
  // The mapping from SetUp is still installed after the four refusals, so a configuration is
  // checked in full before it replaces the old one.
  EXPECT_EQ(get_object_type("AuditHardware").hardware_attributes()["X"]["size"], "int");
}

TEST(HardwareUnconfigured, KeepsEveryMemberTrimmed) {
  Value hash = J(R"({"type": "AuditHardware", "hardwareClass": "Y", "model": "\u00a0 M1 \t",
                     "count": 2, "ident": "kept"})");
  BaseObject hw = fromHash(get_object_type("AuditHardware"), hash);
  EXPECT_EQ(hw.get("model"), "M1");
  EXPECT_EQ(hw.get("count"), 2);
  // Here "ident" is kept as an ordinary member and not split into attributes.
  EXPECT_EQ(hw.get("ident"), "kept");
  // With no declared attributes, the ident and the text form consist of the hardware class alone.
  // The members kept above do not enter them.
  EXPECT_EQ(hw.ident(), "Y");
  EXPECT_EQ(hw.to_string(), "<AuditHardware(hardwareClass=Y)>");
}

}  // namespace
}  // namespace mirt::objects
