// Every class through serialize, the JSON and MessagePack codecs and deserialize; bad input.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "common/exceptions/value_error.h"
#include "common/objects/object.h"
#include "common/objects/serialization.h"
#include "common/objects/test_support.h"
#include "common/utils/peer_test_support.h"
#include "common/utils/serialization.h"

namespace mirt::objects {
namespace {

using testing::J;

// Every accepted constructor parameter of every class, with a valid value.
const std::map<std::string, const char*>& populated() {
  // Built on the first call and then shared. The values stay JSON text, so each use parses its own
  // Value. all_objects() looks an entry up by the exact class name from OBJECT_CLASSES(), so a
  // class added there needs an entry here too. The values must also fit the rules of the setters:
  // ProductProperty has two default values, which goes with multiValue true, and
  // OEMSoftwareLicense stays at maxInstallations 1 because its rule refuses a larger number.
  static const std::map<std::string, const char*> args = {
      {"BaseObject", "{}"},
      {"Entity", "{}"},
      {"Relationship", "{}"},
      {"Object", R"({"id": "thing 1", "description": "d", "notes": "n"})"},
      {"User", R"({"id": "admin", "created": "2024-01-02 03:04:05",
                   "lastLogin": "2024-01-03 00:00:00", "mfaState": "totp_active",
                   "otpSecret": "JBFHX9CSUMMI2IFV"})"},
      {"Host", R"({"id": "h.example.test", "description": "d", "notes": "n",
                   "hardwareAddress": "00:11:22:aa:bb:cc", "ipAddress": "10.0.0.1",
                   "inventoryNumber": "4711",
                   "systemUUID": "5f1e8c70-0a2b-4c3d-9e8f-112233445566"})"},
      {"MirtClient",
       R"({"id": "pc1.example.test", "mirtHostKey": "0123456789abcdef0123456789abcdef",
                         "description": "d", "notes": "n", "hardwareAddress": "00:11:22:aa:bb:cc",
                         "ipAddress": "2001:db8::1", "inventoryNumber": "1",
                         "oneTimePassword": "otp", "created": "2024-01-02 03:04:05",
                         "lastSeen": "2024-02-02 03:04:05",
                         "systemUUID": "5f1e8c70-0a2b-4c3d-9e8f-112233445566"})"},
      {"MirtDepotserver", R"({"id": "depot.example.test",
          "mirtHostKey": "0123456789abcdef0123456789abcdef",
          "depotLocalUrl": "file:///var/lib/depot", "depotRemoteUrl": "smb://depot/depot",
          "depotWebdavUrl": "webdavs://depot:4447/depot", "repositoryLocalUrl": "file:///repo",
          "repositoryRemoteUrl": "webdavs://depot:4447/repository", "description": "d",
          "notes": "n", "hardwareAddress": "00:11:22:aa:bb:cd", "ipAddress": "10.0.0.2",
          "inventoryNumber": "2", "networkAddress": "10.0.0.0/8", "maxBandwidth": 1000,
          "isMasterDepot": false, "masterDepotId": "main.example.test",
          "workbenchLocalUrl": "file:///workbench",
          "workbenchRemoteUrl": "smb://depot/workbench",
          "systemUUID": "5f1e8c70-0a2b-4c3d-9e8f-112233445567"})"},
      {"MirtConfigserver", R"({"id": "config.example.test",
          "mirtHostKey": "0123456789abcdef0123456789abcdef",
          "depotLocalUrl": "file:///var/lib/depot", "depotRemoteUrl": "smb://cs/depot",
          "depotWebdavUrl": "webdavs://cs:4447/depot", "repositoryLocalUrl": "file:///repo",
          "repositoryRemoteUrl": "webdavs://cs:4447/repository", "description": "d",
          "notes": "n", "hardwareAddress": "00:11:22:aa:bb:ce", "ipAddress": "10.0.0.3",
          "inventoryNumber": "3", "networkAddress": "10.0.0.0/8", "maxBandwidth": 0,
          "isMasterDepot": true, "masterDepotId": "main.example.test",
          "workbenchLocalUrl": "file:///workbench", "workbenchRemoteUrl": "smb://cs/workbench",
          "systemUUID": "5f1e8c70-0a2b-4c3d-9e8f-112233445568"})"},
      {"Product", R"({"id": "demo", "productVersion": "1.0", "packageVersion": "2",
          "name": "Demo", "licenseRequired": true, "setupScript": "setup.ins",
          "uninstallScript": "uninstall.ins", "updateScript": "update.ins",
          "alwaysScript": "always.ins", "onceScript": "once.ins", "customScript": "custom.ins",
          "userLoginScript": "login.ins", "priority": -5, "description": "d", "advice": "a",
          "changelog": "c", "productClassIds": ["a", "b"], "windowsSoftwareIds": ["w"]})"},
      {"LocalbootProduct", R"({"id": "demo", "productVersion": "1.0", "packageVersion": "2",
          "name": "Demo", "licenseRequired": false, "setupScript": "setup.ins",
          "uninstallScript": "", "updateScript": "", "alwaysScript": "", "onceScript": "",
          "customScript": "", "userLoginScript": "login.ins", "priority": 10,
          "description": "d", "advice": "", "changelog": "", "productClassIds": [],
          "windowsSoftwareIds": []})"},
      {"NetbootProduct", R"({"id": "win10-x64", "productVersion": "10.0", "packageVersion": "7",
          "name": "Windows", "licenseRequired": false, "setupScript": "setup.py",
          "uninstallScript": "", "updateScript": "", "alwaysScript": "", "onceScript": "",
          "customScript": "", "priority": 0, "description": "d", "advice": "",
          "changelog": "", "productClassIds": ["os"], "windowsSoftwareIds": [],
          "pxeConfigTemplate": "win10.cfg"})"},
      {"ProductDependency", R"({"productId": "a", "productVersion": "1", "packageVersion": "2",
          "productAction": "setup", "requiredProductId": "b", "requiredProductVersion": "3",
          "requiredPackageVersion": "4", "requiredAction": "setup",
          "requiredInstallationStatus": "installed", "requirementType": "before"})"},
      {"ProductOnDepot", R"({"productId": "demo", "productType": "LocalbootProduct",
          "productVersion": "1.0", "packageVersion": "2", "depotId": "depot.example.test",
          "locked": true})"},
      {"ProductOnClient", R"({"productId": "win10-x64", "productType": "NetbootProduct",
          "clientId": "pc1.example.test", "targetConfiguration": "installed",
          "installationStatus": "installed", "actionRequest": "setup", "lastAction": "setup",
          "actionProgress": "pxe boot configuration read", "actionResult": "successful",
          "productVersion": "10.0", "packageVersion": "7",
          "modificationTime": "2024-05-06 07:08:09", "actionSequence": 3})"},
      {"Config", R"({"id": "some.config", "description": "d", "possibleValues": [1, "a", true],
          "defaultValues": ["a"], "editable": true, "multiValue": false})"},
      {"UnicodeConfig", R"({"id": "netboot.arch", "description": "d",
          "possibleValues": ["x64", "x86"], "defaultValues": ["x64"], "editable": false,
          "multiValue": false})"},
      {"BoolConfig", R"({"id": "netboot.flag", "description": "d", "defaultValues": [true]})"},
      {"ConfigState", R"({"configId": "netboot.arch", "objectId": "pc1.example.test",
          "values": ["x64", "x86"]})"},
      {"ProductProperty", R"({"productId": "demo", "productVersion": "1.0",
          "packageVersion": "2", "propertyId": "mode", "description": "d",
          "possibleValues": ["a", "b", "c"], "defaultValues": ["a", "b"], "editable": true,
          "multiValue": true})"},
      {"UnicodeProductProperty", R"({"productId": "demo", "productVersion": "1.0",
          "packageVersion": "2", "propertyId": "lang", "description": "d",
          "possibleValues": ["de", "en"], "defaultValues": ["en"], "editable": false,
          "multiValue": false})"},
      {"BoolProductProperty", R"({"productId": "demo", "productVersion": "1.0",
          "packageVersion": "2", "propertyId": "reboot", "description": "d",
          "defaultValues": [false]})"},
      {"ProductPropertyState", R"({"productId": "demo", "propertyId": "lang",
          "objectId": "pc1.example.test", "values": ["de"]})"},
      {"Group", R"({"id": "all", "description": "d", "notes": "n", "parentGroupId": "root"})"},
      {"HostGroup", R"({"id": "clients", "description": "d", "notes": "n",
          "parentGroupId": "all"})"},
      {"ProductGroup", R"({"id": "office", "description": "d", "notes": "n",
          "parentGroupId": "all"})"},
      {"ObjectToGroup", R"({"groupType": "HostGroup", "groupId": "clients",
          "objectId": "pc1.example.test"})"},
      {"LicenseContract", R"({"id": "contract 1", "description": "d", "notes": "n",
          "partner": "acme", "conclusionDate": "2024-01-01 00:00:00",
          "notificationDate": "2025-01-01 00:00:00", "expirationDate": "2026-01-01 00:00:00"})"},
      {"SoftwareLicense", R"({"id": "lic:1", "licenseContractId": "contract 1",
          "maxInstallations": 3, "boundToHost": "pc1.example.test",
          "expirationDate": "2026-01-01 00:00:00"})"},
      {"RetailSoftwareLicense", R"({"id": "lic:2", "licenseContractId": "contract 1",
          "maxInstallations": 1, "boundToHost": "pc1.example.test",
          "expirationDate": "2026-01-01 00:00:00"})"},
      {"OEMSoftwareLicense", R"({"id": "lic:3", "licenseContractId": "contract 1",
          "maxInstallations": 1, "boundToHost": "pc1.example.test",
          "expirationDate": "2026-01-01 00:00:00"})"},
      {"VolumeSoftwareLicense", R"({"id": "lic:4", "licenseContractId": "contract 1",
          "maxInstallations": 100, "boundToHost": "pc1.example.test",
          "expirationDate": "2026-01-01 00:00:00"})"},
      {"ConcurrentSoftwareLicense", R"({"id": "lic:5", "licenseContractId": "contract 1",
          "maxInstallations": 10, "boundToHost": "pc1.example.test",
          "expirationDate": "2026-01-01 00:00:00"})"},
      {"LicensePool", R"({"id": "pool 1", "description": "d",
          "productIds": ["demo", "office"]})"},
      {"AuditSoftwareToLicensePool", R"({"name": "Editor", "version": "1.0",
          "subVersion": "sp1", "language": "de-DE", "architecture": "x64",
          "licensePoolId": "pool 1"})"},
      {"SoftwareLicenseToLicensePool", R"({"softwareLicenseId": "lic:1",
          "licensePoolId": "pool 1", "licenseKey": "AAAA-BBBB"})"},
      {"LicenseOnClient", R"({"softwareLicenseId": "lic:1", "licensePoolId": "pool 1",
          "clientId": "pc1.example.test", "licenseKey": "AAAA-BBBB", "notes": "n"})"},
      {"AuditSoftware", R"({"name": "Editor", "version": "1.0", "subVersion": "sp1",
          "language": "en", "architecture": "x86", "windowsSoftwareId": "{abc}",
          "windowsDisplayName": "Editor 1", "windowsDisplayVersion": "1.0.0",
          "installSize": 1234, "isOperatingSystem": false})"},
      {"AuditSoftwareOnClient", R"({"name": "Editor", "version": "1.0", "subVersion": "sp1",
          "language": "en", "architecture": "x86", "clientId": "pc1.example.test",
          "uninstallString": "uninstall.exe", "binaryName": "editor.exe",
          "firstseen": "2024-01-01 00:00:00", "lastseen": "2024-02-01 00:00:00", "state": 1,
          "usageFrequency": 5, "lastUsed": "2024-02-01 10:00:00", "licenseKey": "K"})"},
      {"AuditHardware", R"({"hardwareClass": "PCI_DEVICE", "name": "Net", "vendorId": "8086",
          "deviceId": "10D3", "size": 12, "load": 0.25})"},
      {"AuditHardwareOnHost", R"({"hardwareClass": "PCI_DEVICE", "hostId": "pc1.example.test",
          "firstseen": "2024-01-01 00:00:00", "lastseen": "2024-02-01 00:00:00", "state": 1,
          "name": "Net", "vendorId": "8086", "deviceId": "10D3", "size": 12, "load": 0.25,
          "busAddress": "00:1f.6"})"},
  };
  return args;
}

// Supplies a hardware configuration, builds the sample objects and compares a received Item with
// them. The configuration is held by the class descriptions that get_object_type() returns, not by
// the fixture, so it is shared with other tests in the process and SetUp and TearDown must stay a
// pair.
class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // One hardware class with six values, five of scope "g" and one, busAddress, of scope "i". The
    // sample AuditHardware sets the five "g" values and the sample AuditHardwareOnHost sets all
    // six. The numbers 5 and 6 in all_objects() come from here, so adding a value means changing
    // this text, the samples and those numbers together.
    const Value config = J(R"js([{"Class": {"Mirt": "PCI_DEVICE"}, "Values": [
        {"Mirt": "name", "Type": "varchar(100)", "Scope": "g"},
        {"Mirt": "vendorId", "Type": "varchar(4)", "Scope": "g"},
        {"Mirt": "deviceId", "Type": "varchar(4)", "Scope": "g"},
        {"Mirt": "size", "Type": "bigint", "Scope": "g"},
        {"Mirt": "load", "Type": "double", "Scope": "g"},
        {"Mirt": "busAddress", "Type": "varchar(20)", "Scope": "i"}]}])js");
    // Must happen before all_objects() runs, since the samples of both classes carry members such
    // as vendorId that come from this configuration and not from the fixed constructor parameters.
    get_object_type("AuditHardware").setHardwareConfig(config);
    get_object_type("AuditHardwareOnHost").setHardwareConfig(config);
  }
  void TearDown() override {
    // An empty list takes the place of the test configuration, so that a test running later in the
    // same process doesn't inherit PCI_DEVICE.
    get_object_type("AuditHardware").setHardwareConfig(Value::array());
    get_object_type("AuditHardwareOnHost").setHardwareConfig(Value::array());
  }

  // One fully populated object of every class, in registry order.
  static std::vector<BaseObject> all_objects() {
    std::vector<BaseObject> objects;
    // Walking the registry instead of populated() is what makes a forgotten class visible: a
    // registered name without sample data is reported, while the reverse walk would pass over it.
    for (const auto& [name, cls] : OBJECT_CLASSES()) {
      auto args = populated().find(name);
      if (args == populated().end()) {
        // A non-fatal failure, because the fatal gtest macros can't be used in a function that
        // returns a value. The loop goes on, so one run names every class that lacks data; the
        // size check in the calling test then stops that test.
        ADD_FAILURE() << "no test data for " << name;
        continue;
      }
      objects.push_back(cls->construct(J(args->second)));
      const auto& params = cls->constructor_parameters();
      // Compares the number of members given with the number of parameters the class declares, so
      // a parameter added to a class fails here until the sample has it. The hardware classes also
      // take their configured values. The AuditHardware sample has 6 members, which is 1 parameter
      // plus 5 values; the AuditHardwareOnHost sample has 11, which is 5 parameters plus 6 values.
      EXPECT_EQ(J(args->second).size(), params.size() + (name == "AuditHardwareOnHost" ? 6 : 0) +
                                            (name == "AuditHardware" ? 5 : 0))
          << name << ": every parameter is given";
    }
    return objects;
  }

  // Checks that the received Item holds equal objects in the same order as those sent. The codec
  // text only labels failures, so that a report tells which of the trips broke. A fatal assertion
  // here leaves this helper but not the calling test, which goes on to its next codec.
  static void expect_same(const std::vector<BaseObject>& sent, const Item& received,
                          const char* codec) {
    // objects() throws a ValueError if an element did not become an object, for instance a hash
    // whose type was lost on the way and which therefore stayed a plain value.
    const std::vector<BaseObject> back = received.objects();
    // Has to be fatal: the loop below indexes back with positions taken from sent, so a shorter
    // result would be read past its end.
    ASSERT_EQ(back.size(), sent.size()) << codec;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const BaseObject& a = sent[i];
      const BaseObject& b = back[i];
      EXPECT_EQ(b.getType(), a.getType()) << codec;
      // Equality is checked from both sides, so a comparison that depends on which object stands
      // on the left is noticed. objects_differ() is a separate function and has to agree with
      // both.
      EXPECT_TRUE(a == b) << codec << " " << a.getType();
      EXPECT_TRUE(b == a) << codec << " " << a.getType();
      EXPECT_FALSE(objects_differ(a, b)) << codec << " " << a.getType();
      // Member for member, order included.
      EXPECT_EQ(b.to_hash().dump(), a.to_hash().dump()) << codec << " " << a.getType();
    }
  }
};

// Sends the same serialized list through three trips: JSON text, MessagePack bytes, and the
// to_json() and from_json() pair. The first two call the codecs directly around serialize() and
// deserialize(), so a failure in only one of them points to that codec.
TEST_F(RoundTrip, EveryClassSurvivesJsonAndMessagePack) {
  const std::vector<BaseObject> objects = all_objects();
  // The fixed count catches a class that drops out of the registry, which the loop in
  // all_objects() can't notice. A new class needs a new number here and in the Python script of
  // the next test. The check is fatal because comparing an incomplete list would prove little.
  ASSERT_EQ(objects.size(), 41u);
  const Value wire = serialize(make_list(objects));
  // deserialize() chooses the class by the type member alone; a hash without it would come back as
  // a plain mapping. The loop checks this before any codec is involved, so a serialization mistake
  // isn't taken for a codec mistake.
  for (const Value& hash : wire) {
    EXPECT_TRUE(hash.contains("type"));
    EXPECT_TRUE(hash.contains("ident"));
  }
  expect_same(objects, deserialize(mirt::utils::json_decode(mirt::utils::json_encode(wire))),
              "json");
  expect_same(objects, deserialize(mirt::utils::msgpack_decode(mirt::utils::msgpack_encode(wire))),
              "msgpack");
  // No object type is passed to from_json(), and the decoded value is a list, so each hash is
  // built from its own type member.
  expect_same(objects, from_json(to_json(make_list(objects))), "to_json");
}

// Checks the encoder and the decoder against an independent implementation. A mistake that
// msgpack_encode() and msgpack_decode() share would cancel out in the previous test, but not when
// Python unpacks the bytes and packs them again.
TEST_F(RoundTrip, PythonMessagePackReadsAndWritesTheSameHashes) {
  const std::vector<BaseObject> objects = all_objects();
  const std::string packed = mirt::utils::msgpack_encode(serialize(make_list(objects)));
  // The packed bytes go to the script on standard input, and what it writes to standard output
  // comes back as repacked. Both sides use the binary buffer, since text streams would try to
  // decode the data. With raw=False strings arrive as str, and use_bin_type=True keeps text and
  // bytes apart on the wire. The script repeats the count of 41.
  const std::string repacked = mirt::utils::testing::run_python(
      "import sys, msgpack\n"
      "data = msgpack.unpackb(sys.stdin.buffer.read(), raw=False)\n"
      "assert len(data) == 41 and all('ident' in h and 'type' in h for h in data)\n"
      "sys.stdout.buffer.write(msgpack.packb(data, use_bin_type=True))\n",
      {}, packed);
  expect_same(objects, deserialize(mirt::utils::msgpack_decode(repacked)), "python msgpack");
}

// Two ways to copy an object must give the same hash as the original: clone(), and building it
// again from its serialized hash. The dumps are compared as text, so the order of members counts
// as well.
TEST_F(RoundTrip, CloneAndFromHashOfTheSerializedHashAgree) {
  for (const BaseObject& object : all_objects()) {
    if (object.getType() == "BaseObject") continue;
    EXPECT_EQ(object.clone().to_hash().dump(), object.to_hash().dump()) << object.getType();
    Value hash = object.serialize();
    // The class passed in is BaseObject although the hash describes another one. The dumps can
    // only match if the type member of the hash decides what gets built.
    EXPECT_EQ(fromHash(get_object_type("BaseObject"), hash).to_hash().dump(),
              object.to_hash().dump())
        << object.getType();
  }
}

// ---- Bad input: clear value errors, never a crash ----

struct BadCase {
  // Becomes the last part of the test name, as in Cases/BadInput.GivesAValueError/IdIsAList. gtest
  // accepts only letters, digits and underscores there, and each name must be unique within the
  // suite.
  const char* name;
  // JSON text, parsed when the test runs. It must be valid JSON, because the cases are about
  // hashes that parse well but can't be built into objects.
  const char* input;
  const char* message_start;  // of the value error
};

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, GivesAValueError) {
  const BadCase& c = GetParam();
  try {
    // Only a ValueError is caught below. Any other exception, including one from parsing the
    // input, leaves the test body and is reported by gtest as a failure, so this also checks the
    // kind of error.
    deserialize(Value::parse(c.input));
    FAIL() << "no error";
  } catch (const ValueError& e) {
    // Only the start is compared, so a case can pin as much of the message as matters to it. Some
    // give the full reason, others stop after the common text that deserialize() puts in front.
    EXPECT_TRUE(std::string(e.what()).starts_with(c.message_start)) << e.what();
  }
}

// The expected texts show the hash without its type and ident members: IdentIsNull, which has
// nothing else, is shown as {}. fromHash() takes them out of the hash before it fails, and
// deserialize() prints what is left. IdIsAMapping wraps its hash in a list and still expects the
// plain message, since the list branch adds no text of its own. HugeVersion has more digits than a
// 64-bit integer can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    ::testing::Values(
        BadCase{"IdIsAList", R"({"type": "MirtClient", "id": ["a"]})",
                "Failed to create object from dict {\"id\":[\"a\"]}: Bad fqdn"},
        BadCase{"IdIsAMapping", R"([{"type": "Product", "ident": {"id": {}},
                                     "productVersion": "1", "packageVersion": "1"}])",
                "Failed to create object from dict "},
        BadCase{"MissingMandatory", R"({"type": "ConfigState", "configId": "c"})",
                "Failed to create object from dict {\"configId\":\"c\"}: ConfigState() missing "
                "required argument: 'objectId'"},
        BadCase{"IdentIsNull", R"({"type": "Host", "ident": null})",
                "Failed to create object from dict {}: Ident null does not match"},
        BadCase{"BadState", R"({"type": "ProductOnClient", "ident": "a;netboot;pc.example.test",
                                "installationStatus": 7})",
                "Failed to create object from dict "},
        BadCase{"HugeVersion", R"({"type": "ProductOnDepot", "ident":
                                   "a;localboot;111111111111111111111111111111111;1;d.example.test"})",
                "Failed to create object from dict "},
        BadCase{"HardwareWithoutClass", R"({"type": "AuditHardware", "name": "x"})",
                "Failed to create object from dict {\"name\":\"x\"}: AuditHardware() missing "
                "required argument: 'hardwareClass'"},
        BadCase{"PriorityText", R"({"type": "LocalbootProduct", "ident": "a;1;1",
                                    "priority": "high"})",
                "Failed to create object from dict "}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BadInput, UnknownTypesStayMappingsAndFromHashRefusesNonMappings) {
  const Value unknown = J(R"({"type": "Spaceship", "id": 1})");
  // No class is called Spaceship, so the lookup finds nothing and the hash passes through without
  // an error. Since deep is off it stays one plain value, with its type member still in place, and
  // equals the input.
  Item item = deserialize(unknown);
  ASSERT_TRUE(item.is_value());
  EXPECT_EQ(item.value(), unknown);
  Value number = 5;
  // fromHash() and construct() are called directly here, without the wrapping that deserialize()
  // adds, and must themselves refuse a number and a list.
  EXPECT_THROW(fromHash(get_object_type("Host"), number), ValueError);
  EXPECT_THROW(get_object_type("Host").construct(J("[1]")), ValueError);
  // The id is valid, so the only reason to refuse this hash is the unknown member.
  EXPECT_THROW(BaseObject::create("Host", J(R"({"id": "h.example.test", "bogus": 1})")),
               ValueError);
}

TEST(BadInput, AbsurdSizesAreHandled) {
  // A long ident, a huge member list and a long list of hashes.
  Value long_ident = Value{{"type", "ConfigState"}, {"ident", std::string(100000, ';')}};
  // The ident is nothing but 100,000 separators, where the other idents in this file have a few
  // parts with a semicolon between them. It must end in the ordinary value error.
  EXPECT_THROW(deserialize(long_ident), ValueError);

  // No configuration describes this hardware class, so its members can't be checked against one
  // and are expected to be kept as they come.
  Value wide = Value{{"type", "AuditHardware"}, {"hardwareClass", "UNCONFIGURED"}};
  for (int i = 0; i < 20000; ++i) wide["m" + std::to_string(i)] = i;
  BaseObject hw = deserialize(wide).object();
  // 20,000 generated members plus hardwareClass. The type member chose the class and isn't counted
  // among the attributes.
  EXPECT_EQ(hw.attributes().size(), 20001u);

  Value values = Value::array();
  // The 50,000 entries run through the texts "0" to "999" fifty times, so exactly 1,000 different
  // values remain once duplicates are dropped.
  for (int i = 0; i < 50000; ++i) values.push_back(std::to_string(i % 1000));
  BaseObject config =
      BaseObject::create("UnicodeConfig", Value{{"id", "c"}, {"possibleValues", values}});
  EXPECT_EQ(config.getPossibleValues().size(), 1000u);

  Value many = Value::array();
  for (int i = 0; i < 5000; ++i) {
    // All 5,000 hashes are equal, and each must give its own object: deserialize() keeps
    // duplicates in a list. They carry no ident, so the two members configId and objectId have to
    // be enough to build a ConfigState.
    many.push_back(Value{{"type", "ConfigState"}, {"configId", "c"}, {"objectId", "o"}});
  }
  EXPECT_EQ(deserialize(many).objects().size(), 5000u);
}

}  // namespace
}  // namespace mirt::objects
