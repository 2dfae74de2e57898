#pragma once
// Config states and product property states of one host, as templates read them, and the
// ordered mappings that hold them.
//
// Thread contract: a state is immutable. A mapping is filled by one thread (add) before it is
// handed to renders; after that it is only read, and renders on several threads may read it at
// once.

#include <nlohmann/json.hpp>  // values are held by value
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/types/value.h"
#include "jinja/value.h"

namespace mirt::boot {

// One config (or product property) with its values for the context's host.
class TemplateContextState : public jinja::Object {
 public:
  const std::string& id() const { return id_; }
  // The values as the service returned them: texts or booleans, in order.
  const Value& values() const { return values_; }
  // False for a state made up for an id the service did not return.
  bool exists() const { return exists_; }
  // null without values; the first value when it is a boolean; else the text forms of all
  // values joined with ",".
  Value value() const;
  std::vector<std::string> str_values() const;
  bool bool_value() const;
  // The text form of value, "" when it is null, false or empty.
  std::string str_value() const;
  // Text form: "" for a null value, else the text form of value.
  std::string text() const;
  // Hash of value (daemon/boot/password_hash.h): nullopt when value is null, empty or a boolean.
  std::optional<std::string> password_hash(std::string_view method = "sha512",
                                           std::string_view format = "shadow") const;

  // Template side. Truth: false for a state that does not exist, else the truth of value.
  std::optional<jinja::Value> attr(std::string_view name) const override;
  bool truth() const override;
  std::string str() const override { return text(); }

 protected:
  TemplateContextState(std::string id, Value values, bool exists);

 private:
  std::string id_;
  Value values_;
  bool exists_;
  jinja::Value template_values_;
};

class TemplateContextConfigState final : public TemplateContextState {
 public:
  TemplateContextConfigState(std::string id, Value values = Value::array(), bool exists = true)
      : TemplateContextState(std::move(id), std::move(values), exists) {}
  std::string type_name() const override { return "TemplateContextConfigState"; }
};

class TemplateContextProductPropertyState final : public TemplateContextState {
 public:
  TemplateContextProductPropertyState(std::string id, Value values = Value::array(),
                                      bool exists = true)
      : TemplateContextState(std::move(id), std::move(values), exists) {}
  std::string type_name() const override { return "TemplateContextProductPropertyState"; }
};

// Ordered mapping from id to state, in the order of the service's answer. Looking up an id
// that is not there gives a fresh non-existing state of the mapping's kind and adds nothing.
class TemplateContextStates : public jinja::Object {
 public:
  // Appends a state that exists; an id already present has its state replaced in place.
  void add(std::string id, Value values);
  size_t size() const { return states_.size(); }
  bool empty() const { return states_.empty(); }
  bool contains(std::string_view id) const { return index_.count(id) != 0; }
  bool contains(const std::string& id) const { return contains(std::string_view(id)); }
  bool contains(const char* id) const { return contains(std::string_view(id)); }
  // The state of that id, or a non-existing one.
  jinja::Ref<TemplateContextState> get(std::string_view id) const;
  const std::vector<jinja::Ref<TemplateContextState>>& states() const { return states_; }
  // The entries whose id begins with prefix, in order, as a mapping of the same kind.
  jinja::Ref<TemplateContextStates> get_by_prefix(std::string_view prefix) const;
  // Kernel command line from the states whose id matches one of patterns (all when none
  // given), with each of remove_prefixes cut off the name in turn.
  std::string cmdline(const std::vector<std::string>& patterns,
                      const std::vector<std::string>& remove_prefixes) const;

  // Template side: a mapping (iteration gives ids; items(), keys(), values(), get()).
  std::optional<jinja::Value> attr(std::string_view name) const override;
  std::optional<jinja::Value> item(const jinja::Value& key) const override;
  std::optional<std::vector<jinja::Value>> iterate() const override;
  std::optional<size_t> length() const override { return states_.size(); }
  bool contains(const jinja::Value& key) const override;
  bool is_mapping() const override { return true; }
  bool truth() const override { return !states_.empty(); }
  std::string str() const override;

 protected:
  virtual jinja::Ref<TemplateContextState> make_state(std::string id, Value values,
                                                      bool exists) const = 0;
  virtual jinja::Ref<TemplateContextStates> make_empty() const = 0;

 private:
  std::vector<jinja::Ref<TemplateContextState>> states_;
  std::unordered_map<std::string_view, size_t> index_;  // views the ids of states_
};

class TemplateContextConfigStates final : public TemplateContextStates {
 public:
  std::string type_name() const override { return "TemplateContextConfigStates"; }

 protected:
  jinja::Ref<TemplateContextState> make_state(std::string id, Value values,
                                              bool exists) const override;
  jinja::Ref<TemplateContextStates> make_empty() const override;
};

class TemplateContextProductPropertyStates final : public TemplateContextStates {
 public:
  std::string type_name() const override { return "TemplateContextProductPropertyStates"; }

 protected:
  jinja::Ref<TemplateContextState> make_state(std::string id, Value values,
                                              bool exists) const override;
  jinja::Ref<TemplateContextStates> make_empty() const override;
};

}  // namespace mirt::boot
