#pragma once
// Internal: the rows in which the message classes are declared.

#include <optional>
#include <string_view>
#include <vector>

#include "common/messagebus/message.h"

namespace mirt::messagebus::detail {

struct ClassDef {
  std::string_view name;
  std::string_view base;  // "" for Message itself
  std::optional<MessageType> type;
  std::vector<FieldDef> fields;  // own fields, after the base's
};

// Base classes before the classes that derive from them.
const std::vector<ClassDef>& class_definitions();

}  // namespace mirt::messagebus::detail
