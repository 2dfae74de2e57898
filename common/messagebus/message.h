#pragma once
// Messages of the messagebus: a header common to all (type, sender, channel, back_channel, id,
// created, expires, ref_id) and 32 classes selected by the type tag, each adding its own fields.
// The classes are data (class_table.cc): a Message is its class and its validated field values.
//
// A Message is a value: copying gives an independent message; a const Message may be read from
// several threads at once. The class registry is immutable after its first use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exceptions/value_error.h"
#include "common/messagebus/types.h"
#include "common/types/value.h"
#include "common/utils/host_key.h"

namespace mirt::messagebus {

// A value that a field refuses, a required field missing: "{Class}: {field}: {problem}".
class MessageValidationError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The kinds of values fields hold; every kind except kAny refuses values of other types.
enum class FieldType {
  kText,
  kNonEmptyText,
  kUuid4,  // lower-case UUID version 4 text
  kInt,
  kBool,
  kBytes,
  kTextOrInt,
  kAny,
  kMapping,      // text -> any value
  kTextMapping,  // text -> text
  kList,         // of any values
  kTextList,
  kError,  // an embedded Error record
};

enum class FieldDefault {
  kRequired,
  kAbsent,         // optional: null (or missing) means absent
  kValue,          // the JSON literal in `value`
  kEmpty,          // the empty value of the field's type (mapping, list, byte string)
  kNewUuid,        // a new random UUID4
  kNow,            // timestamp()
  kNowPlusPeriod,  // timestamp() + DEFAULT_MESSAGE_VALIDITY_PERIOD
};

struct FieldDef {
  std::string_view name;
  FieldType type;
  FieldDefault default_kind = FieldDefault::kRequired;
  const char* value = nullptr;  // JSON literal for kValue
  std::string_view alias = {};  // also accepted under this name when decoding
};

class Message;

class MessageClass {
 public:
  const std::string& name() const { return name_; }
  const MessageClass* base() const { return base_; }
  // The class's own type tag; none for Message and the three abstract intermediate classes,
  // whose `type` is a required field kept as given.
  const std::optional<MessageType>& type() const { return type_; }
  // Every field, header first, in wire order.
  const std::vector<FieldDef>& fields() const { return fields_; }
  const FieldDef* field(std::string_view name) const;
  bool is(const MessageClass& other) const;

  // Builds a message of this class from named values; values of undeclared names are ignored,
  // missing ones take their defaults. MessageValidationError for anything invalid.
  Message from_dict(const Value& data) const;

  MessageClass(std::string name, const MessageClass* base, std::optional<MessageType> type,
               std::vector<FieldDef> fields);
  MessageClass(const MessageClass&) = delete;
  MessageClass& operator=(const MessageClass&) = delete;

 private:
  std::string name_;
  const MessageClass* base_;
  std::optional<MessageType> type_;
  std::vector<FieldDef> fields_;
};

// The class of that name ("Message", "EventMessage", ...); ValueError for an unknown name.
const MessageClass& message_class(std::string_view name);
// The class of a type tag.
const MessageClass& message_class(MessageType type);
// Type tag value -> class: the 32 tags and the older "file_error".
const std::vector<std::pair<std::string, const MessageClass*>>& MESSAGE_TYPE_TO_CLASS();
// The class of a type tag value, nullptr when the table lacks it.
const MessageClass* find_message_class(std::string_view type_value);

// The error record of error messages. `code` is absent for codes given as integers.
class Error {
 public:
  explicit Error(std::string message, std::optional<ErrorCode> code = std::nullopt);
  Error(std::string message, std::optional<ErrorCode> code, const Value& details);

  const std::string& message() const { return message_; }
  const std::optional<ErrorCode>& code() const { return code_; }
  // Null when absent.
  const Value& details() const;

  // Always {message, code, details}, absent ones as null.
  Value to_dict() const;
  // MessageValidationError (naming `where`) for a record that is not valid.
  static Error from_dict(const Value& data, std::string_view where = "Error");

 private:
  std::string message_;
  std::optional<ErrorCode> code_;
  std::shared_ptr<const Value> details_;  // null pointer when absent
};

class Message {
 public:
  // The class chosen by data["type"] through MESSAGE_TYPE_TO_CLASS; a plain Message with the
  // header fields only for a tag the table lacks.
  static Message from_dict(const Value& data);
  // Decodes MessagePack, then from_dict. ValueError for undecodable bytes.
  static Message from_msgpack(std::string_view data);

  // A new message of the class of `type` from named values (sender, channel and the class's
  // required fields at least).
  Message(MessageType type, const Value& fields);

  const MessageClass& message_class() const { return *class_; }
  // The type tag value (the class's own, or the text kept for a plain Message).
  const std::string& type() const;
  // The member of MessageType, none for a tag that names no member.
  std::optional<MessageType> message_type() const;
  const std::string& sender() const;
  const std::string& channel() const;
  const std::string& id() const;
  std::int64_t created() const;
  std::int64_t expires() const;
  std::optional<std::string> back_channel() const;
  std::optional<std::string> ref_id() const;

  // The value of a field (null when absent); ValueError for a field the class lacks.
  const Value& get(std::string_view field) const;
  // Validates and sets one field.
  void set(std::string_view field, Value value);

  // The back_channel when set and not empty, else the sender.
  std::string response_channel() const;

  // Header fields first, then the class's own; absent top-level fields left out unless
  // `none_values`.
  Value to_dict(bool none_values = false) const;
  std::string to_msgpack(bool none_values = false) const;

  // "Message(type={type}, channel={channel}, sender={sender})"
  std::string repr() const;
  // "({type}, {channel}, {sender})"
  std::string str() const;

  Message(const Message&);
  Message(Message&&) noexcept;
  Message& operator=(const Message&);
  Message& operator=(Message&&) noexcept;
  ~Message();

 private:
  friend class MessageClass;
  explicit Message(const MessageClass& cls);

  const MessageClass* class_;
  // Every field of the class in wire order, absent ones as null.
  std::vector<Value> values_;
};

using utils::new_uuid4;
// Whether `text` is a lower-case UUID version 4.
bool is_uuid4(std::string_view text);

}  // namespace mirt::messagebus
