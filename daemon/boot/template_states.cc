#include "daemon/boot/template_states.h"

#include <nlohmann/json.hpp>

#include "daemon/boot/cmdline.h"
#include "daemon/boot/password_hash.h"
#include "daemon/boot/template_values.h"
#include "jinja/error.h"

namespace mirt::boot {
namespace {

// A pattern or prefix argument from a template: one text, a list of texts, or none.
std::vector<std::string> text_list(const std::optional<jinja::Value>& arg) {
  // No argument, none and an empty list all give an empty result, which cmdline takes as "no
  // filter" for patterns and "cut nothing" for prefixes.
  std::vector<std::string> out;
  if (!arg || arg->is_none() || arg->is_undefined()) return out;
  if (arg->is_sequence()) {
    for (const auto& item : arg->items()) out.push_back(item.str());
  } else {
    out.push_back(arg->str());
  }
  return out;
}

}  // namespace

TemplateContextState::TemplateContextState(std::string id, Value values, bool exists)
    : id_(std::move(id)), values_(std::move(values)), exists_(exists) {
  // From here on values_ is an array, which value() and the loops rely on: null becomes [] and a
  // single "x" becomes ["x"]. The template form is built once here, so renders only read it.
  if (!values_.is_array())
    values_ = values_.is_null() ? Value::array() : Value::array({Value(values_)});
  template_values_ = to_template_value(values_);
}

Value TemplateContextState::value() const {
  // Must come first, since front() needs at least one element.
  if (values_.empty()) return nullptr;
  if (values_.front().is_boolean()) return values_.front();
  std::string joined;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i) joined += ',';
    joined += text_form(values_[i]);
  }
  return joined;
}

std::vector<std::string> TemplateContextState::str_values() const {
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const auto& v : values_) out.push_back(text_form(v));
  return out;
}

// value() is null, a boolean or a text, and null fails both tests. Any non-empty text counts as
// true, even the text "False", or the "," that two empty texts join to.
bool TemplateContextState::bool_value() const {
  const Value v = value();
  if (v.is_boolean()) return v.get<bool>();
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

std::string TemplateContextState::str_value() const {
  // Differs from text() for a false value: text() gives "False", this gives an empty text.
  return bool_value() ? text_form(value()) : std::string();
}

std::string TemplateContextState::text() const {
  const Value v = value();
  return v.is_null() ? std::string() : text_form(v);
}

std::optional<std::string> TemplateContextState::password_hash(std::string_view method,
                                                               std::string_view format) const {
  return daemon::state_password_hash(value(), method, format);
}

bool TemplateContextState::truth() const { return exists_ && bool_value(); }

std::optional<jinja::Value> TemplateContextState::attr(std::string_view name) const {
  if (name == "id") return jinja::Value(id_);
  if (name == "values") return template_values_;
  if (name == "exists") return jinja::Value(exists_);
  if (name == "value") return to_template_value(value());
  if (name == "str_values") {
    std::vector<jinja::Value> items;
    for (auto& s : str_values()) items.emplace_back(std::move(s));
    return jinja::Value::list(std::move(items));
  }
  if (name == "bool_value") return jinja::Value(bool_value());
  if (name == "str_value") return jinja::Value(str_value());
  if (name == "password_hash") {
    // The function holds a reference to the state, because a template may call it after the lookup
    // that produced it. A missing hash becomes none.
    return jinja::Value::function("password_hash", [self = self_ref(this)](jinja::CallArgs& args) {
      BoundArgs a("password_hash", args, {"method", "format"});
      const std::string method = a[0] ? a[0]->str() : "sha512";
      const std::string format = a[1] ? a[1]->str() : "shadow";
      auto hash = self->password_hash(method, format);
      return hash ? jinja::Value(std::move(*hash)) : jinja::Value(nullptr);
    });
  }
  return std::nullopt;
}

void TemplateContextStates::add(std::string id, Value values) {
  auto state = make_state(std::move(id), std::move(values), true);
  auto it = index_.find(state->id());
  if (it != index_.end()) {
    const size_t at = it->second;
    // The key views the id inside the old state, which may go away with the assignment below. So
    // the entry is erased first and entered again with a view of the new state's id, at the same
    // position.
    index_.erase(it);
    states_[at] = std::move(state);
    index_.emplace(states_[at]->id(), at);
    return;
  }
  // Growing states_ moves only the references; the ids stay where they are inside the states, so
  // views already in index_ remain valid.
  states_.push_back(std::move(state));
  index_.emplace(states_.back()->id(), states_.size() - 1);
}

jinja::Ref<TemplateContextState> TemplateContextStates::get(std::string_view id) const {
  auto it = index_.find(id);
  if (it != index_.end()) return states_[it->second];
  return make_state(std::string(id), Value::array(), false);
}

jinja::Ref<TemplateContextStates> TemplateContextStates::get_by_prefix(
    std::string_view prefix) const {
  auto out = make_empty();
  for (const auto& state : states_) {
    if (std::string_view(state->id()).starts_with(prefix)) {
      // The state is shared, not copied. The new index views its id, and the reference just pushed
      // keeps that id alive even if the source mapping goes first.
      out->states_.push_back(state);
      out->index_.emplace(state->id(), out->states_.size() - 1);
    }
  }
  return out;
}

std::string TemplateContextStates::cmdline(const std::vector<std::string>& patterns,
                                           const std::vector<std::string>& remove_prefixes) const {
  std::string out;
  for (const auto& state : states_) {
    if (!patterns.empty()) {
      bool matched = false;
      for (const auto& pattern : patterns) matched = matched || fnmatch_case(state->id(), pattern);
      if (!matched) continue;
    }
    std::string_view name = state->id();
    // Each prefix is tried once, on what the earlier ones left: "netboot.", "linux." turn
    // "netboot.linux.acpi" into "acpi", while the reverse order leaves "linux.acpi". Only the view
    // shrinks, not the stored id.
    for (const auto& prefix : remove_prefixes) {
      if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    }
    auto param = cmdline_param_to_string(name, state->values());
    // A state may yield no parameter, as [false] does; skipping it before the separator is added
    // avoids double spaces.
    if (!param) continue;
    if (!out.empty()) out += ' ';
    out += *param;
  }
  return out;
}

std::optional<jinja::Value> TemplateContextStates::attr(std::string_view name) const {
  auto self = self_ref(this);
  if (name == "get_by_prefix") {
    return jinja::Value::function("get_by_prefix", [self](jinja::CallArgs& args) {
      BoundArgs a("get_by_prefix", args, {"prefix"});
      if (!a[0]) throw jinja::TemplateRuntimeError("get_by_prefix() missing argument 'prefix'");
      return jinja::Value(self->get_by_prefix(a[0]->str()));
    });
  }
  if (name == "cmdline") {
    return jinja::Value::function("cmdline", [self](jinja::CallArgs& args) {
      BoundArgs a("cmdline", args, {"pattern", "remove_prefix"});
      return jinja::Value(self->cmdline(text_list(a[0]), text_list(a[1])));
    });
  }
  if (name == "items" || name == "keys" || name == "values") {
    const int which = name == "items" ? 0 : name == "keys" ? 1 : 2;
    std::string fn(name);
    return jinja::Value::function(fn, [self, which, fn](jinja::CallArgs& args) {
      // Binding against an empty parameter list is done only to reject arguments.
      BoundArgs(fn, args, {});
      std::vector<jinja::Value> out;
      out.reserve(self->states_.size());
      for (const auto& state : self->states_) {
        jinja::Value id(state->id());
        if (which == 0) out.push_back(jinja::Value::tuple({id, jinja::Value(state)}));
        if (which == 1) out.push_back(id);
        if (which == 2) out.emplace_back(state);
      }
      return jinja::Value::list(std::move(out));
    });
  }
  if (name == "get") {
    // As dict.get: a missing id gives the default (None), not a made-up state.
    return jinja::Value::function("get", [self](jinja::CallArgs& args) {
      BoundArgs a("get", args, {"key", "default"});
      if (!a[0]) throw jinja::TemplateRuntimeError("get() missing argument 'key'");
      if (a[0]->is_string()) {
        auto it = self->index_.find(a[0]->as_string());
        if (it != self->index_.end()) return jinja::Value(self->states_[it->second]);
      }
      return a[1] ? *a[1] : jinja::Value(nullptr);
    });
  }
  return std::nullopt;
}

std::optional<jinja::Value> TemplateContextStates::item(const jinja::Value& key) const {
  if (key.is_string()) return jinja::Value(get(key.as_string()));
  // A key that is not a text never matches, even when its text form equals a stored id. It still
  // yields a state, so a subscript always gives something that can be tested for truth.
  return jinja::Value(make_state(key.str(), Value::array(), false));
}

std::optional<std::vector<jinja::Value>> TemplateContextStates::iterate() const {
  std::vector<jinja::Value> ids;
  ids.reserve(states_.size());
  for (const auto& state : states_) ids.emplace_back(state->id());
  return ids;
}

bool TemplateContextStates::contains(const jinja::Value& key) const {
  return key.is_string() && contains(key.as_string());
}

std::string TemplateContextStates::str() const {
  std::string out = "{";
  for (size_t i = 0; i < states_.size(); ++i) {
    if (i) out += ", ";
    jinja::Value(states_[i]->id()).append_repr(out);
    out += ": ";
    // The base attr always answers "values", so the dereference holds. The result reads like a
    // printed dict, such as {'a': ['x', 'y']}.
    states_[i]->attr("values")->append_repr(out);
  }
  return out + "}";
}

// Reached from add, get and item of the base class; the kind chosen here is what type_name()
// reports, for missing ids as well.
jinja::Ref<TemplateContextState> TemplateContextConfigStates::make_state(std::string id,
                                                                         Value values,
                                                                         bool exists) const {
  return jinja::make_ref<TemplateContextConfigState>(std::move(id), std::move(values), exists);
}
jinja::Ref<TemplateContextStates> TemplateContextConfigStates::make_empty() const {
  return jinja::make_ref<TemplateContextConfigStates>();
}

jinja::Ref<TemplateContextState> TemplateContextProductPropertyStates::make_state(
    std::string id, Value values, bool exists) const {
  return jinja::make_ref<TemplateContextProductPropertyState>(std::move(id), std::move(values),
                                                              exists);
}
jinja::Ref<TemplateContextStates> TemplateContextProductPropertyStates::make_empty() const {
  return jinja::make_ref<TemplateContextProductPropertyStates>();
}

}  // namespace mirt::boot
