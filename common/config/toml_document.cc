#include "common/config/toml_document.h"

#include <tsl/ordered_map.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <toml.hpp>

#include "common/logging/logger.h"
#include "common/types/text.h"

namespace mirt::config {
namespace {

auto& logger = mirt::logging::get_logger("mirt.config");

using TomlValue = toml::basic_value<toml::discard_comments, tsl::ordered_map, std::vector>;

// The parser recurses per nesting level; refuse deep nesting before it sees the text.
constexpr int kMaxNesting = 64;

// Counts brackets that are open outside quotes and comments and throws at the 65th level. Table
// headers count too but close again on their line: [[x]] goes up to 2 and back to 0. It does not
// check that brackets match; that is left to the parser.
void check_nesting(std::string_view text, const std::string& name) {
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      // Skips the escaped character, so \" does not end the text. Single-quoted TOML text has no
      // escapes.
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote || c == '\n') {
        // A quote left open ends with its line, so brackets on the following lines are counted
        // again.
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) {
        throw std::runtime_error("Failed to parse " + name + ": values nested too deeply");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The counter stays at zero on surplus closing brackets, which would otherwise allow deeper
      // nesting later on.
      --depth;
    }
  }
}

// TOML text is UTF-8, and toml11 3.7 reads past its buffer on some invalid sequences: refuse
// them first, as a parse failure like any other.
void check_text(std::string_view text, const std::string& name) {
  if (!types::is_valid_utf8(text)) {
    throw std::runtime_error("Failed to parse " + name + ": the text is not valid UTF-8");
  }
  check_nesting(text, name);
}

// Recurses once per level, which is bounded because check_nesting has seen the text first.
Value to_value(const TomlValue& v) {
  switch (v.type()) {
    case toml::value_t::boolean:
      return v.as_boolean();
    case toml::value_t::integer:
      return v.as_integer();
    case toml::value_t::floating:
      return v.as_floating();
    case toml::value_t::string:
      return v.as_string().str;
    case toml::value_t::array: {
      Value out = Value::array();
      for (const auto& item : v.as_array()) out.push_back(to_value(item));
      return out;
    }
    case toml::value_t::table: {
      Value out = Value::object();
      for (const auto& [key, item] : v.as_table()) out[key] = to_value(item);
      return out;
    }
    case toml::value_t::empty:
      return nullptr;
    // Dates and times have no counterpart in Value and become their TOML text.
    default: {
      std::ostringstream text;
      text << v;
      return text.str();
    }
  }
}

TomlValue to_toml(const Value& v) {
  if (v.is_boolean()) return TomlValue(v.get<bool>());
  if (v.is_number_integer()) return TomlValue(v.get<std::int64_t>());
  if (v.is_number_float()) return TomlValue(v.get<double>());
  if (v.is_string()) return TomlValue(v.get<std::string>());
  if (v.is_array()) {
    typename TomlValue::array_type out;
    for (const auto& item : v) out.push_back(to_toml(item));
    return TomlValue(std::move(out));
  }
  if (v.is_object()) {
    typename TomlValue::table_type out;
    for (const auto& [key, item] : v.items()) out[key] = to_toml(item);
    return TomlValue(std::move(out));
  }
  // TOML has no null, so null is written as empty text.
  return TomlValue(std::string());
}

// Changes only A to Z and does not depend on the locale; other bytes, such as those of UTF-8
// characters, stay as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The formatter opens with a blank line and may end with two; a file should do neither.
std::string trim_blank_lines(const std::string& text) {
  size_t start = text.find_first_not_of('\n');
  if (start == std::string::npos) return {};
  size_t end = text.find_last_not_of('\n');
  return text.substr(start, end - start + 1) + "\n";
}

}  // namespace

Value parse_toml(std::string_view text, const std::string& name) {
  check_text(text, name);
  try {
    std::istringstream in{std::string(text)};
    TomlValue doc = toml::parse<toml::discard_comments, tsl::ordered_map, std::vector>(in, name);
    return to_value(doc);
  } catch (const std::exception& err) {
    throw std::runtime_error("Failed to parse " + name + ": " + err.what());
  }
}

std::string format_toml(const Value& document) {
  std::ostringstream out;
  out << toml::format(to_toml(document), 0);
  std::string text = out.str();
  return trim_blank_lines(text);
}

// Values that are not text are turned into it first, so 5 becomes "5". Keys that differ only in
// case fall together, and the later one wins. The result is built separately and stored at the
// end, so a blank in a name throws before the document has changed.
void normalise_groups(Value& document) {
  if (!document.is_object() || !document.contains("groups") || !document["groups"].is_object()) {
    return;
  }
  Value groups = Value::object();
  for (const auto& [key, item] : document["groups"].items()) {
    std::string text = item.is_string() ? item.get<std::string>() : item.dump();
    text = ascii_lower(std::move(text));
    if (text.find(' ') != std::string::npos) {
      throw std::runtime_error(
          "Group names do not allow spaces. Please remove spaces from group names in the config "
          "file.");
    }
    groups[ascii_lower(key)] = text;
  }
  document["groups"] = std::move(groups);
}

// The existing settings decide what is accepted: unknown keys are skipped, and keys missing from
// the document keep their value. Only table against plain value is compared, so a number can still
// replace a text here.
void merge_settings(Value& settings, const Value& document) {
  if (!document.is_object()) return;
  for (const auto& [key, item] : document.items()) {
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    if (item.is_object() != it->is_object()) {
      // A category written as a plain value, or a setting written as a table: keep what we have.
      logger.warning("Ignoring config %r: wrong structure", key);
      continue;
    }
    if (item.is_object()) {
      merge_settings(*it, item);
    } else {
      *it = item;
    }
  }
}

// Uses the comment-preserving document type, unlike TomlValue above, which drops comments.
struct TomlEditor::Impl {
  toml::basic_value<toml::preserve_comments, tsl::ordered_map, std::vector> doc;
  std::string name;
};

TomlEditor::TomlEditor(std::string_view text, const std::string& name) : impl_(new Impl) {
  impl_->name = name;
  check_text(text, name);
  try {
    std::istringstream in{std::string(text)};
    impl_->doc = toml::parse<toml::preserve_comments, tsl::ordered_map, std::vector>(in, name);
  } catch (const std::exception& err) {
    throw std::runtime_error("Failed to parse " + name + ": " + err.what());
  }
}

// Defined here because Impl is complete only in this file, and deleting it needs the full type.
TomlEditor::~TomlEditor() = default;

// Leaves an existing table alone. A plain value under that name is an error, so it is not
// overwritten.
void TomlEditor::ensure_table(const std::string& table) {
  auto& root = impl_->doc.as_table();
  auto it = root.find(table);
  if (it == root.end()) {
    root[table] = toml::table{};
  } else if (!it->second.is_table()) {
    throw std::runtime_error("Failed to upgrade " + impl_->name + ": '" + table +
                             "' is not a table");
  }
}

// Gives empty text for a missing table, a missing key and a value that is not text alike.
std::string TomlEditor::get_text(const std::string& table, const std::string& key) const {
  const auto& root = impl_->doc.as_table();
  auto t = root.find(table);
  if (t == root.end() || !t->second.is_table()) return {};
  auto k = t->second.as_table().find(key);
  if (k == t->second.as_table().end() || !k->second.is_string()) return {};
  return k->second.as_string().str;
}

// A value that is not text, such as false or 0, counts as present, although get_text returns empty
// text for it.
bool TomlEditor::is_missing_or_empty(const std::string& table, const std::string& key) const {
  const auto& root = impl_->doc.as_table();
  auto t = root.find(table);
  if (t == root.end() || !t->second.is_table()) return true;
  auto k = t->second.as_table().find(key);
  if (k == t->second.as_table().end()) return true;
  return k->second.is_string() && k->second.as_string().str.empty();
}

void TomlEditor::set_text(const std::string& table, const std::string& key,
                          const std::string& value) {
  // Must come first, as the access below relies on the entry being a table.
  ensure_table(table);
  impl_->doc.as_table()[table].as_table()[key] = value;
}

std::string TomlEditor::format() const {
  std::ostringstream out;
  out << toml::format(impl_->doc, 0);
  std::string text = out.str();
  return trim_blank_lines(text);
}

}  // namespace mirt::config
