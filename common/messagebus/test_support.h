/*
 * Builds sample messages whose fields carry real values, so that encoding tests can meet the
 * different field types. The class's own field list drives it: a field's declared type picks the
 * sample, the samples gather in one JSON object, and from_dict turns that object into a message.
 */
#pragma once
// Sample messages for the messagebus tests: every field of a class set to a value of its type.

#include <nlohmann/json.hpp>

#include "common/messagebus/message.h"

namespace mirt::messagebus::testing {

inline Value sample_value(const FieldDef& field) {
  switch (field.type) {
    case FieldType::kText:
      return "text-" + std::string(field.name);
    case FieldType::kNonEmptyText:
      return "term-1";
    case FieldType::kUuid4:
      return new_uuid4();
    case FieldType::kInt:
      return 4711;
    case FieldType::kBool:
      return true;
    case FieldType::kBytes:
      // Zero, 0xff and 0x80 do not form valid UTF-8, so a codec that handles bytes as text cannot
      // reproduce them.
      return Value::binary({0x00, 0xff, 0x80, 'a'});
    case FieldType::kTextOrInt:
      return 42;
    case FieldType::kAny:
      return Value::parse(R"({"k": [1, "x", null, 1.5]})");
    case FieldType::kMapping:
      return Value::parse(R"({"a": 1, "b": "two", "c": {"d": [true]}})");
    case FieldType::kTextMapping:
      return Value::parse(R"({"LANG": "C.UTF-8", "TERM": "xterm"})");
    case FieldType::kList:
      return Value::parse(R"([1, "two", true, null, {"x": -5}])");
    case FieldType::kTextList:
      return Value::parse(R"(["event:config_created", "event:test"])");
    case FieldType::kError:
      return Value::parse(R"({"message": "boom", "code": "timeout_reached", "details": {"x": 1}})");
  }
  return nullptr;
}

// Every field given, header fields left to their defaults except the texts.
inline Message full_sample(const MessageClass& cls) {
  Value data = Value::object();
  for (const auto& field : cls.fields()) {
    if (field.name == "type" || field.name == "id" || field.name == "created" ||
        field.name == "expires") {
      continue;
    }
    data[std::string(field.name)] = sample_value(field);
  }
  // Set after the loop so that these two replace whatever sample the loop stored under the same
  // keys.
  data["sender"] = "user:admin";
  data["channel"] = "service:messagebus";
  return cls.from_dict(data);
}

}  // namespace mirt::messagebus::testing
