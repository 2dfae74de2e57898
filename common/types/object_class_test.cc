/*
 * Exercises the coercions against a small fake object model, so no real one is needed. The fake
 * registry is installed first, since the coercions look it up on each call. A table then runs
 * mappings, JSON text and plain values through a request for "Host", and the remaining checks
 * cover existing objects and lists.
 */
#include "common/types/object_class.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "common/exceptions/value_error.h"

// A two-level class tree standing in for the object model, which lives in a higher layer.
namespace mirt::objects {
class BaseObject {
 public:
  explicit BaseObject(std::string type) : type_(std::move(type)) {}
  const std::string& type() const { return type_; }

 private:
  std::string type_;
};
}  // namespace mirt::objects

namespace mirt::types {
namespace {

// Maps a class to its parent; the empty parent of BaseObject ends the walk in is_instance. The
// transparent comparator lets find() take a string_view.
const std::map<std::string, std::string, std::less<>> kParents = {
    {"BaseObject", ""}, {"Host", "BaseObject"}, {"MirtClient", "Host"}, {"Product", "BaseObject"}};

ObjectClassRegistry fake_registry() {
  ObjectClassRegistry r;
  r.has_class = [](std::string_view name) { return kParents.find(name) != kParents.end(); };
  r.from_hash = [](const Value& hash, std::string_view name) {
    // Gives the tests a way to make building fail after the type has been accepted.
    if (!hash.contains("id")) throw ValueError("missing id");
    return std::make_shared<objects::BaseObject>(std::string(name));
  };
  r.is_instance = [](const objects::BaseObject& o, std::string_view name) {
    // Climbs from the object's class to the root: for MirtClient, t is MirtClient, Host,
    // BaseObject, then empty. A type absent from kParents would dereference end(), so objects here
    // must use listed names.
    for (std::string t = o.type(); !t.empty(); t = kParents.find(t)->second) {
      if (t == name) return true;
    }
    return false;
  };
  r.repr = [](const objects::BaseObject& o) { return "<" + o.type() + ">"; };
  return r;
}

TEST(ObjectClassTest, Coercions) {
  set_object_class_registry(fake_registry());
  struct Case {
    const char* name;
    Value input;
    std::string expected;  // the class of the result, or the failure message
    bool fails;
  };
  const std::vector<Case> cases = {
      {"mapping with type", Value::parse(R"({"type": "MirtClient", "id": "a"})"), "MirtClient",
       false},
      {"mapping without type", Value::parse(R"({"id": "a"})"), "Host", false},
      {"json text", R"({"type": "MirtClient", "id": "a"})", "MirtClient", false},
      {"unknown type", Value::parse(R"({"type": "Nope", "id": "a"})"),
       "{'type': 'Nope', 'id': 'a'} is not a Host: Invalid object type: Nope", true},
      {"unrelated type", Value::parse(R"({"type": "Product", "id": "a"})"),
       "{'type': 'Product', 'id': 'a'} is not a Host: Product is not derived from Host", true},
      {"failure while building", Value::parse(R"({"type": "Host"})"),
       "{'type': 'Host'} is not a Host: missing id", true},
      {"broken json", "{nope", "'{nope' is not a Host: ", true},
      {"other value", 5, "5 is not a Host", true},
      {"other text", "host", "'host' is not a Host", true},
  };
  for (const auto& c : cases) {
    try {
      ObjectPtr o = forceObjectClass(c.input, "Host");
      EXPECT_FALSE(c.fails) << c.name;
      EXPECT_EQ(o->type(), c.expected) << c.name;
    } catch (const ValueError& e) {
      EXPECT_TRUE(c.fails) << c.name << ": " << e.what();
      // Compares only the start of the message, because the broken JSON case ends in the parser's
      // own wording.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.expected)) << c.name << ": " << e.what();
    }
  }

  auto client = std::make_shared<objects::BaseObject>("MirtClient");
  // Compares pointers: an object that already fits comes back as the same instance.
  EXPECT_EQ(forceObjectClass(client, "Host"), client);
  EXPECT_THROW(forceObjectClass(client, "Product"), ValueError);
  try {
    forceObjectClass(client, "Product");
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "<MirtClient> is not a Product");
  }
  // With no "type" in the items, the requested class "Product" is the one built.
  auto list = forceObjectClassList(Value::parse(R"([{"id": 1}, {"id": 2}])"), "Product");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->type(), "Product");
}

}  // namespace
}  // namespace mirt::types
