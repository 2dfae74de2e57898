// Text forms of the objects, as log lines show them.
#include "common/objects/detail.h"
#include "common/objects/object.h"

namespace mirt::objects::detail {

namespace {

// Decides whether an attribute appears, given that text_form passes a null value for an absent
// one. kAlways and kNotZero thus let an absent attribute through, printed as null, while kNotNull
// and kTrue hide it.
bool shown(Show show, bool present, const Value& v) {
  switch (show) {
    case Show::kAlways:
      return true;
    case Show::kPresent:
      return present;
    case Show::kNotNull:
      return !v.is_null();
    case Show::kNotEmpty:
      return !is_empty_value(v);
    case Show::kNotZero:
      return !(v.is_number() && v.get<double>() == 0.0);
    case Show::kTrue:
      return v.is_boolean() && v.get<bool>();
  }
  return false;
}

// With quoted set, name id and value 7 give id='7', otherwise id=7. The caller shares `first`
// across calls, so the separator comes only between elements.
void append(std::string& out, bool& first, const std::string& name, bool quoted, const Value& v) {
  if (!first) out += ", ";
  first = false;
  out += name;
  out += quoted ? "='" : "=";
  out += text_of(v);
  if (quoted) out += "'";
}

}  // namespace

std::string text_form(const BaseObject& object) {
  const ClassImpl& impl = object.cls().impl();
  const Value& attributes = object.attributes();
  std::string out = "<" + object.getType() + "(";
  bool first = true;
  if (impl.text_ident_first) {
    for (const std::string& name : object.getIdentAttributes()) {
      auto it = attributes.find(name);
      if (it != attributes.end()) append(out, first, name, true, *it);
    }
  }
  // Used for absent attributes, so that v can be bound by reference without a copy.
  static const Value kNull;
  for (const TextElement& e : impl.text) {
    auto it = attributes.find(e.name);
    const bool present = it != attributes.end();
    const Value& v = present ? *it : kNull;
    if (shown(e.show, present, v)) append(out, first, e.name, e.quoted, v);
  }
  return out + ")>";
}

}  // namespace mirt::objects::detail
