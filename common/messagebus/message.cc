/*
 * Turns untyped values, or the MessagePack bytes that carry them, into validated messages and
 * back. A registry built on first use expands the class definitions into full field lists, with
 * inherited fields first. Decoding picks a class by the type tag, then walks its field list, and
 * each slot gets a checked value, a default or null. The header accessors then read slots by fixed
 * position, so they depend on that order and on the earlier checks. Later changes to a single
 * field go through the same checks, and encoding walks the same list, which fixes the key order.
 */
#include "common/messagebus/message.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/messagebus/class_table.h"
#include "common/utils/serialization.h"

namespace mirt::messagebus {
namespace {

// Positions of the header fields in every class's field list.
enum HeaderIndex : size_t {
  // The accessors index values_ with these numbers without looking at names. The root class
  // definition must list its fields in this order, and derived classes may only append.
  kType,
  kSender,
  kChannel,
  kBackChannel,
  kId,
  kCreated,
  kExpires,
  kRefId
};

// An empty field leaves out the middle part, giving "Message: value is not a mapping" rather than
// "EventMessage: id: ...".
[[noreturn]] void invalid(std::string_view cls, std::string_view field, std::string_view problem) {
  std::string text(cls);
  if (!field.empty()) text.append(": ").append(field);
  text.append(": ").append(problem);
  throw MessageValidationError(text);
}

// The JSON library stores integers as signed or unsigned, so both forms are tested. An unsigned
// 9223372036854775807 passes and 9223372036854775808 does not, which lets created() and expires()
// convert without wrapping.
bool is_int64(const Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() &&
         v.get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// The value as the field stores it; MessageValidationError when the field refuses it.
Value check(std::string_view cls, const FieldDef& field, const Value& v) {
  // Calling this throws, so the code after a failed type test never runs and the get_ref calls
  // below see the type they need.
  auto fail = [&](std::string_view problem) { invalid(cls, field.name, problem); };
  switch (field.type) {
    case FieldType::kText:
      if (!v.is_string()) fail("value is not a valid text");
      return v;
    case FieldType::kNonEmptyText:
      if (!v.is_string()) fail("value is not a valid text");
      if (v.get_ref<const std::string&>().empty()) fail("text must have at least 1 character");
      return v;
    case FieldType::kUuid4:
      if (!v.is_string() || !is_uuid4(v.get_ref<const std::string&>())) {
        fail("value is not a lower-case UUID4 text");
      }
      return v;
    case FieldType::kInt:
      if (!is_int64(v)) fail("value is not a valid integer");
      return v;
    case FieldType::kBool:
      if (!v.is_boolean()) fail("value is not a valid boolean");
      return v;
    case FieldType::kBytes: {
      if (!v.is_binary()) fail("value is not a valid byte string");
      // An ext subtype means nothing here; the field always travels as bin.
      Value bytes = v;
      // The argument is const, so the subtype is cleared on a copy.
      bytes.get_binary().clear_subtype();
      return bytes;
    }
    case FieldType::kTextOrInt:
      if (!v.is_string() && !is_int64(v)) fail("value is neither text nor integer");
      return v;
    case FieldType::kAny:
      return v;
    case FieldType::kMapping:
      if (!v.is_object()) fail("value is not a valid mapping");
      return v;
    case FieldType::kTextMapping:
      if (!v.is_object()) fail("value is not a valid mapping");
      // The first bad entry ends the scan, and its key goes into the message to make it findable
      // in a large mapping.
      for (const auto& [key, item] : v.items()) {
        if (!item.is_string()) fail("mapping value of '" + key + "' is not a valid text");
      }
      return v;
    case FieldType::kList:
      if (!v.is_array()) fail("value is not a valid list");
      return v;
    case FieldType::kTextList:
      if (!v.is_array()) fail("value is not a valid list");
      for (const auto& item : v) {
        if (!item.is_string()) fail("list item is not a valid text");
      }
      return v;
    case FieldType::kError:
      // The record is rebuilt rather than copied: unknown keys disappear, an integer code becomes
      // null and all three keys are present. The joined prefix yields texts such as
      // "GeneralErrorMessage: error: code: ...".
      return Error::from_dict(v, std::string(cls) + ": " + std::string(field.name)).to_dict();
  }
  invalid(cls, field.name, "unknown field type");
}

// Used for missing keys only. The result is stored without passing through check, so a default in
// the class table has to suit its field's type by itself.
Value default_of(std::string_view cls, const FieldDef& field) {
  switch (field.default_kind) {
    case FieldDefault::kRequired:
      invalid(cls, field.name, "field required");
    case FieldDefault::kAbsent:
      return nullptr;
    case FieldDefault::kValue:
      // The literal is parsed on each use and must be valid JSON, so a text default needs its own
      // quotes inside the C++ string.
      return Value::parse(field.value);
    case FieldDefault::kEmpty:
      // Types not named here fall through to an empty object, which suits the mapping types only.
      if (field.type == FieldType::kBytes) return Value::binary({});
      if (field.type == FieldType::kList || field.type == FieldType::kTextList) {
        return Value::array();
      }
      return Value::object();
    case FieldDefault::kNewUuid:
      return new_uuid4();
    case FieldDefault::kNow:
      return timestamp();
    case FieldDefault::kNowPlusPeriod:
      // The clock is read again here, apart from the reading for created, so the two can differ by
      // slightly more than the period.
      return timestamp() + DEFAULT_MESSAGE_VALIDITY_PERIOD;
  }
  return nullptr;
}

// Decides about an explicit null, not a missing key. A field with a literal default may be left
// out, yet null for it is refused.
bool nullable(const FieldDef& field) {
  return field.default_kind == FieldDefault::kAbsent || field.type == FieldType::kAny;
}

// Messages and derived classes keep plain pointers to the entries in classes, so entries must not
// move or be removed. A deque keeps references to its elements valid when it grows at the end; a
// vector would not.
struct Registry {
  std::deque<MessageClass> classes;  // stable addresses
  std::vector<std::pair<std::string, const MessageClass*>> by_type;
  // Indexed by the numeric value of the tag. Each tag needs a definition, because
  // message_class(MessageType) dereferences its entry.
  std::array<const MessageClass*, kMessageTypeCount> of_type{};

  Registry() {
    for (const auto& def : detail::class_definitions()) {
      // The search sees only classes already built, so a base must come before its derived classes
      // in the definitions. Otherwise find throws and the registry is not created.
      const MessageClass* base = def.base.empty() ? nullptr : &find(def.base);
      std::vector<FieldDef> fields = base ? base->fields() : std::vector<FieldDef>{};
      // Inherited fields stay in front, which keeps the header at the HeaderIndex positions in
      // derived classes.
      fields.insert(fields.end(), def.fields.begin(), def.fields.end());
      const auto& cls = classes.emplace_back(std::string(def.name), base, def.type, fields);
      if (def.type) of_type[static_cast<size_t>(*def.type)] = &cls;
    }
    // Entries follow the numeric order of the tags, so position i belongs to tag i. The older name
    // goes last to keep this true.
    for (int i = 0; i < kMessageTypeCount; ++i) {
      by_type.emplace_back(std::string(to_string(static_cast<MessageType>(i))), of_type[i]);
    }
    // The older tag of file transfer errors, still accepted from peers.
    by_type.emplace_back("file_error",
                         of_type[static_cast<size_t>(MessageType::FILE_TRANSFER_ERROR)]);
  }

  const MessageClass& find(std::string_view name) const {
    for (const auto& cls : classes) {
      if (cls.name() == name) return cls;
    }
    throw ValueError("Unknown message class '" + std::string(name) + "'");
  }
};

const Registry& registry() {
  // Initialisation of a local static is thread-safe, and the object is const afterwards, so
  // readers need no lock. If the constructor throws, the next call tries again.
  static const Registry instance;
  return instance;
}

}  // namespace

// --- ids ---

bool is_uuid4(std::string_view text) {
  // The length is settled first, so the fixed positions read below exist.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 holds the version and position 19 the variant.
  // "550e8400-e29b-11d4-a716-446655440000" has '1' at 14 and is refused, although its variant
  // digit 'a' would pass.
  return text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// --- classes ---

MessageClass::MessageClass(std::string name, const MessageClass* base,
                           std::optional<MessageType> type, std::vector<FieldDef> fields)
    : name_(std::move(name)), base_(base), type_(type), fields_(std::move(fields)) {}

// Matches current names only, not aliases. The pointer refers into this class's own list and stays
// valid as long as the class does.
const FieldDef* MessageClass::field(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Compares addresses along the base chain, starting with this class, so a class counts as being
// itself.
bool MessageClass::is(const MessageClass& other) const {
  for (const MessageClass* c = this; c != nullptr; c = c->base_) {
    if (c == &other) return true;
  }
  return false;
}

// Fields are handled in list order and the first problem throws, so the caller gets either a
// complete message or none.
Message MessageClass::from_dict(const Value& data) const {
  if (!data.is_object()) invalid(name_, "", "value is not a mapping");
  Message message(*this);
  for (size_t i = 0; i < fields_.size(); ++i) {
    const FieldDef& field = fields_[i];
    // A class with its own tag ignores the tag in the data, even a missing or different one. This
    // is how "file_error" input comes out as "file_transfer_error". Classes without a tag go on
    // and read the field like the others.
    if (i == kType && type_) {
      message.values_[i] = std::string(to_string(*type_));
      continue;
    }
    auto it = data.find(field.name);
    // The alias is consulted only if the current name is missing. A current name holding null
    // still wins over a filled alias.
    if (it == data.end() && !field.alias.empty()) it = data.find(field.alias);
    if (it == data.end()) {
      message.values_[i] = default_of(name_, field);
    } else if (it->is_null()) {
      // An accepted null needs no assignment, since the constructor has already filled every slot
      // with null.
      if (!nullable(field)) invalid(name_, field.name, "none is not an allowed value");
    } else {
      message.values_[i] = check(name_, field, *it);
    }
  }
  return message;
}

const MessageClass& message_class(std::string_view name) { return registry().find(name); }

// The value is used directly as an array index, so it must be a declared member of MessageType.
const MessageClass& message_class(MessageType type) {
  return *registry().of_type[static_cast<size_t>(type)];
}

const std::vector<std::pair<std::string, const MessageClass*>>& MESSAGE_TYPE_TO_CLASS() {
  return registry().by_type;
}

const MessageClass* find_message_class(std::string_view type_value) {
  for (const auto& [value, cls] : registry().by_type) {
    if (value == type_value) return cls;
  }
  return nullptr;
}

// --- Error ---

Error::Error(std::string message, std::optional<ErrorCode> code)
    : message_(std::move(message)), code_(code) {}

// Null details become a null pointer, so "given as null" and "not given" look the same afterwards.
// Other details are held as a shared const value, which copies of the Error share without
// duplicating it.
Error::Error(std::string message, std::optional<ErrorCode> code, const Value& details)
    : message_(std::move(message)),
      code_(code),
      details_(details.is_null() ? nullptr : std::make_shared<const Value>(details)) {}

const Value& Error::details() const {
  // The function returns a reference, so the null it hands out must outlive the call.
  static const Value kNull;
  return details_ ? *details_ : kNull;
}

Value Error::to_dict() const {
  Value out = Value::object();
  out["message"] = message_;
  // Both branches are wrapped in Value to give the conditional expression one common type.
  out["code"] = code_ ? Value(std::string(to_string(*code_))) : Value(nullptr);
  out["details"] = details();
  return out;
}

Error Error::from_dict(const Value& data, std::string_view where) {
  if (!data.is_object()) invalid(where, "", "value is not a mapping");
  auto message = data.find("message");
  // A null message is reported like a missing one, while an empty text is accepted.
  if (message == data.end() || message->is_null()) invalid(where, "message", "field required");
  if (!message->is_string()) invalid(where, "message", "value is not a valid text");
  std::optional<ErrorCode> code;
  auto code_it = data.find("code");
  if (code_it != data.end() && !code_it->is_null()) {
    // Older peers send numeric codes; they carry nothing this side understands.
    if (code_it->is_string()) {
      code = error_code_from(code_it->get_ref<const std::string&>());
      // An unknown text code is an error, while an integer code is dropped and leaves code empty.
      // Other types, such as 1.5 or true, are refused.
      if (!code) invalid(where, "code", "value is not a valid error code");
    } else if (!code_it->is_number_integer()) {
      invalid(where, "code", "value is not a valid error code");
    }
  }
  auto details = data.find("details");
  return Error(message->get<std::string>(), code, details != data.end() ? *details : Value());
}

// --- Message ---

Message::Message(const MessageClass& cls) : class_(&cls), values_(cls.fields().size()) {}

// The class comes from the argument, so a "type" entry among the fields has no effect. Missing
// fields such as id, created and expires get their defaults in from_dict.
Message::Message(MessageType type, const Value& fields)
    : Message(messagebus::message_class(type).from_dict(fields)) {}

Message::Message(const Message&) = default;
// Moving empties the source's values_, and the accessors index it without a check. A moved-from
// message may only be assigned to or destroyed.
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(const Message&) = default;
Message& Message::operator=(Message&&) noexcept = default;
Message::~Message() = default;

Message Message::from_dict(const Value& data) {
  if (!data.is_object()) invalid("Message", "", "value is not a mapping");
  const MessageClass* cls = nullptr;
  auto type = data.find("type");
  if (type != data.end() && type->is_string()) {
    cls = find_message_class(type->get_ref<const std::string&>());
  }
  // A missing or non-text tag also leads to the plain class, whose own check then reports it, as
  // in "Message: type: field required".
  return (cls ? *cls : messagebus::message_class("Message")).from_dict(data);
}

Message Message::from_msgpack(std::string_view data) {
  return from_dict(utils::msgpack_decode(data));
}

// get_ref throws unless the slot holds text. from_dict and set ensure that through check, provided
// the class table declares the field as text that cannot be null.
const std::string& Message::type() const { return values_[kType].get_ref<const std::string&>(); }

std::optional<MessageType> Message::message_type() const {
  if (class_->type()) return class_->type();
  // A plain Message can still name a known tag, for example when built through
  // message_class("Message") with type "event". The kept text is therefore looked up rather than
  // taken as unknown.
  return message_type_from(type());
}

const std::string& Message::sender() const {
  return values_[kSender].get_ref<const std::string&>();
}

const std::string& Message::channel() const {
  return values_[kChannel].get_ref<const std::string&>();
}

const std::string& Message::id() const { return values_[kId].get_ref<const std::string&>(); }

std::int64_t Message::created() const { return values_[kCreated].get<std::int64_t>(); }

std::int64_t Message::expires() const { return values_[kExpires].get<std::int64_t>(); }

std::optional<std::string> Message::back_channel() const {
  // Only null counts as absent here. An empty text is returned as such, unlike in
  // response_channel.
  if (values_[kBackChannel].is_null()) return std::nullopt;
  return values_[kBackChannel].get<std::string>();
}

std::optional<std::string> Message::ref_id() const {
  if (values_[kRefId].is_null()) return std::nullopt;
  return values_[kRefId].get<std::string>();
}

// The reference points into this message and must not be used after the message is assigned to,
// moved from or destroyed.
const Value& Message::get(std::string_view field) const {
  const auto& fields = class_->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == field) return values_[i];
  }
  throw ValueError(class_->name() + " has no field '" + std::string(field) + "'");
}

void Message::set(std::string_view field, Value value) {
  const auto& fields = class_->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name != field) continue;
    // Changing the tag would make it disagree with the class that fixed the field list. A plain
    // Message may change its tag, but keeps its class and fields.
    if (i == kType && class_->type()) invalid(class_->name(), field, "the type tag is fixed");
    if (value.is_null()) {
      if (!nullable(fields[i])) invalid(class_->name(), field, "none is not an allowed value");
      values_[i] = nullptr;
    } else {
      // check runs before the assignment, so a refused value leaves the old one in place.
      values_[i] = check(class_->name(), fields[i], value);
    }
    return;
  }
  throw ValueError(class_->name() + " has no field '" + std::string(field) + "'");
}

// With sender "user:admin", a back_channel of null or "" gives "user:admin", and "host:x" gives
// "host:x".
std::string Message::response_channel() const {
  const Value& back = values_[kBackChannel];
  if (back.is_string() && !back.get_ref<const std::string&>().empty()) {
    return back.get<std::string>();
  }
  return sender();
}

Value Message::to_dict(bool none_values) const {
  Value out = Value::object();
  const auto& fields = class_->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    // Only top-level nulls are dropped; those inside a value, such as the code of an error record,
    // remain. A dropped optional field comes back as null when decoded.
    if (values_[i].is_null() && !none_values) continue;
    out[std::string(fields[i].name)] = values_[i];
  }
  return out;
}

std::string Message::to_msgpack(bool none_values) const {
  return utils::msgpack_encode(to_dict(none_values));
}

std::string Message::repr() const {
  return "Message(type=" + type() + ", channel=" + channel() + ", sender=" + sender() + ")";
}

std::string Message::str() const { return "(" + type() + ", " + channel() + ", " + sender() + ")"; }

}  // namespace mirt::messagebus
