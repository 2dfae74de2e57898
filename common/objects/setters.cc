// Setters: the coercion named in the class table plus the rules some attributes carry.
#include <string>

#include "common/exceptions/errors.h"
#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/objects/detail.h"
#include "common/objects/object.h"

namespace mirt::objects::detail {
namespace {

auto& logger = mirt::logging::get_logger("mirt.objects");

// Counted in characters, not bytes.
constexpr std::size_t kMaxActionProgress = 250;

Value stored_or_null(const BaseObject& object, std::string_view name) {
  return object.has(name) ? object.attributes()[std::string(name)] : Value();
}

// Possible and default values after a change of either: the rule that keeps them consistent.
void apply_value_rule(BaseObject& object, Value possible, Value defaults) {
  // Makes the two lists agree. If both are filled, defaults that aren't possible are dropped:
  // possible ["a", "b"] with defaults ["b", "c"] leaves ["b"]. If nothing is possible yet, the
  // defaults become the possible values. Both are stored through set_raw(), as going through the
  // setters would start this rule again.
  if (possible.is_null()) possible = Value::array();
  const bool has_defaults = defaults.is_array() && !defaults.empty();
  if (possible.is_array() && !possible.empty() && has_defaults) {
    Value kept = Value::array();
    for (const Value& d : defaults) {
      for (const Value& p : possible) {
        // Two values are equal when neither sorts before the other, the same order that sorting
        // uses.
        if (!value_less(d, p) && !value_less(p, d)) {
          kept.push_back(d);
          break;
        }
      }
    }
    defaults = std::move(kept);
  } else if (possible.empty() && has_defaults) {
    possible = defaults;
  }
  sort_values(possible);
  sort_values(defaults);
  const bool multi = defaults.is_array() && defaults.size() > 1;
  object.set_raw("possibleValues", std::move(possible));
  object.set_raw("defaultValues", std::move(defaults));
  // Only ever switches the flag on; going back to one default leaves it as it was.
  if (multi) object.set_raw("multiValue", true);
}

Value as_list(const AttributeImpl& attribute, const Value& value) {
  Value list = attribute.coerce(value);
  // A single value becomes a list of one, so "a" gives ["a"].
  if (!list.is_array()) list = Value::array({std::move(list)});
  return list;
}

std::string id_text(const BaseObject& object) { return text_of(stored_or_null(object, "id")); }

}  // namespace

// Stores one attribute by the rule its table entry names. Coercion errors reach the caller except
// for the two address rules, which log them and store a replacement. Rules that involve a second
// attribute read its stored value, so they work whichever of the two is set first.
void run_setter(BaseObject& object, const AttributeImpl& attribute, const Value& value) {
  const std::string& name = attribute.name;
  switch (attribute.setter) {
    case Setter::kCoerce:
      object.set_raw(name, attribute.coerce(value));
      return;
    case Setter::kUnchanged:
      object.set_raw(name, value);
      return;
    case Setter::kFirstElement:
      if (value.is_array()) {
        // ["x", "y"] stores the coerced "x", and an empty list stores null.
        object.set_raw(name, value.empty() ? Value() : attribute.coerce(value.front()));
      } else {
        object.set_raw(name, attribute.coerce(value));
      }
      return;
    case Setter::kAbsorbIpAddress:
      try {
        object.set_raw(name, attribute.coerce(value));
      } catch (const std::exception& err) {
        logger.error("Failed to set ip address '%s' for host %s: %s", text_of(value),
                     id_text(object), err.what());
        // Empty text is kept as empty text; any other address that fails becomes null. The network
        // address rule below makes no such difference.
        const bool empty_text = value.is_string() && value.get_ref<const std::string&>().empty();
        object.set_raw(name, empty_text ? Value("") : Value());
      }
      return;
    case Setter::kAbsorbNetworkAddress:
      try {
        object.set_raw(name, attribute.coerce(value));
      } catch (const std::exception& err) {
        logger.error("Failed to set network address '%s' for depot %s: %s", text_of(value),
                     id_text(object), err.what());
        object.set_raw(name, Value());
      }
      return;
    case Setter::kEmptyGivesEmptyText:
      object.set_raw(name, is_empty_value(value) ? Value("") : attribute.coerce(value));
      return;
    case Setter::kEmptyGivesNull:
      object.set_raw(name, is_empty_value(value) ? Value() : attribute.coerce(value));
      return;
    case Setter::kActionProgress: {
      Value progress = attribute.coerce(value);
      if (progress.is_string()) {
        const auto& text = progress.get_ref<const std::string&>();
        if (!text.empty() && utf8_length(text) > kMaxActionProgress) {
          logger.warning("Data truncated for actionProgess");
          // Exactly 250 characters pass unchanged. The prefix is cut by characters, so a
          // multi-byte character isn't split, and it is built before progress, which text refers
          // to, gets overwritten.
          progress = attribute.coerce(Value(utf8_prefix(text, kMaxActionProgress)));
        }
      }
      object.set_raw(name, std::move(progress));
      return;
    }
    case Setter::kSortedList: {
      Value list = as_list(attribute, value);
      sort_values(list);
      object.set_raw(name, std::move(list));
      return;
    }
    case Setter::kConfigValues: {
      Value list = unique_values(as_list(attribute, value));
      // The attribute just set brings the new list and the other one comes from the object, so
      // setting either of them applies the rule to both.
      if (name == "possibleValues") {
        apply_value_rule(object, std::move(list), stored_or_null(object, "defaultValues"));
      } else {
        apply_value_rule(object, stored_or_null(object, "possibleValues"), std::move(list));
      }
      return;
    }
    case Setter::kBoolPossibleValues:
      // The given value is ignored: a Boolean can only be false or true.
      apply_value_rule(object, Value::array({false, true}),
                       stored_or_null(object, "defaultValues"));
      return;
    case Setter::kBoolDefaultsUnique:
    case Setter::kBoolDefaultsStrict: {
      Value list = as_list(attribute, value);
      // The two rules differ only in when duplicates go. [true, true] becomes [true] and passes
      // here, while the strict rule still counts two entries and throws.
      if (attribute.setter == Setter::kBoolDefaultsUnique) list = unique_values(list);
      if (list.size() > 1) {
        throw mirt::BackendBadValueError("Bool config cannot have multiple default values: " +
                                         text_of(list));
      }
      apply_value_rule(object, stored_or_null(object, "possibleValues"), unique_values(list));
      return;
    }
    case Setter::kMultiValue: {
      Value flag = attribute.coerce(value);
      const Value defaults = stored_or_null(object, "defaultValues");
      // More than one stored default overrides a given false, which matches what
      // apply_value_rule() does when the defaults are set later.
      if (defaults.is_array() && defaults.size() > 1) flag = true;
      object.set_raw(name, std::move(flag));
      return;
    }
    case Setter::kAlwaysFalse:
      object.set_raw(name, false);
      return;
    case Setter::kOemMaxInstallations: {
      Value count = attribute.coerce(value);
      // 0 and 1 pass and 2 throws. A result that isn't a number, such as null, is stored without
      // this check.
      if (count.is_number() && count.get<double>() > 1) {
        throw mirt::BackendBadValueError(
            "OEM software license max installations can only be set to 1");
      }
      object.set_raw(name, std::move(count));
      return;
    }
    case Setter::kOemBoundToHost: {
      Value host = attribute.coerce(value);
      // Tested after coercion, so a value that only becomes empty through coercion is refused too.
      if (is_empty_value(host)) {
        throw mirt::BackendBadValueError("OEM software license requires boundToHost value");
      }
      object.set_raw(name, std::move(host));
      return;
    }
  }
}

}  // namespace mirt::objects::detail
