// Arbitrary JSON to deserialize and to fromHash of every class; objects that come out are
// written, compared, copied and given defaults. Only the value errors and the suite's errors
// are expected; anything else (a logic error, a JSON type error) is a finding.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/exceptions/errors.h"
#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/objects/errors.h"
#include "common/objects/object.h"
#include "common/objects/serialization.h"
#include "common/utils/serialization.h"

namespace {

using mirt::Value;
using mirt::objects::BaseObject;

void exercise(const BaseObject& object) {
  (void)object.serialize();
  (void)object.to_string();
  (void)object.getIdent("list");
  (void)object.hash_value();
  (void)(object == object);
  if (object.getType() != "BaseObject") {
    try {
      BaseObject copy = object.clone();
      (void)mirt::objects::objects_differ(object, copy);
      copy.setDefaults();
      copy.emptyValues();
    } catch (const mirt::ValueError&) {
    } catch (const mirt::MirtError&) {
    }
  }
}

void walk(const mirt::objects::Item& item) {
  switch (item.kind()) {
    case mirt::objects::Item::Kind::kObject:
      exercise(item.object());
      break;
    case mirt::objects::Item::Kind::kList:
      for (const auto& element : item.list()) walk(element);
      break;
    case mirt::objects::Item::Kind::kMap:
      for (const auto& [key, element] : item.map()) walk(element);
      break;
    case mirt::objects::Item::Kind::kValue:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The absorbed-address and truncation lines would drown the fuzzer's own output.
  static const bool quiet = [] {
    mirt::logging::get_logger().set_level(mirt::logging::NONE);
    return true;
  }();
  (void)quiet;
  Value value;
  try {
    value = mirt::utils::json_decode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const mirt::ValueError&) {
    return 0;
  }
  if (value.is_object() && value.contains("hardwareConfig")) {
    for (const char* cls : {"AuditHardware", "AuditHardwareOnHost"}) {
      try {
        mirt::objects::get_object_type(cls).setHardwareConfig(value["hardwareConfig"]);
      } catch (const mirt::ValueError&) {
      }
    }
  }
  for (const bool deep : {false, true}) {
    try {
      walk(mirt::objects::deserialize(value, deep));
    } catch (const mirt::ValueError&) {
    }
  }
  if (value.is_object()) {
    for (const auto& [name, cls] : mirt::objects::OBJECT_CLASSES()) {
      Value hash = value;
      try {
        exercise(mirt::objects::fromHash(*cls, hash));
      } catch (const mirt::ValueError&) {
      } catch (const mirt::MirtError&) {
      }
    }
  }
  return 0;
}
