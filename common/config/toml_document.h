#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/types/value.h"

namespace mirt::config {

// Parses host configuration text as TOML into a mapping (file order kept). Texts, booleans,
// numbers, dates (as text), arrays and tables. Fails with std::runtime_error naming `name`.
Value parse_toml(std::string_view text, const std::string& name);

// Serialises a mapping of tables as TOML.
std::string format_toml(const Value& document);

// Lower-cases the keys and values of a `groups` table (values taken as text) and fails with
// std::runtime_error when a group name then holds a blank.
void normalise_groups(Value& document);

// Merges `document` into `settings`: known keys only, tables recursively, other values replace.
void merge_settings(Value& settings, const Value& document);

// A TOML document kept with its comments and order for small edits (the upgrade step).
class TomlEditor {
 public:
  // Fails with std::runtime_error naming `name` when the text is not TOML.
  TomlEditor(std::string_view text, const std::string& name);
  ~TomlEditor();
  TomlEditor(const TomlEditor&) = delete;
  TomlEditor& operator=(const TomlEditor&) = delete;

  // Adds an empty table; fails when `table` exists as something other than a table.
  void ensure_table(const std::string& table);
  // The text of table.key; empty when it is missing, empty or not text.
  std::string get_text(const std::string& table, const std::string& key) const;
  // True when table.key is missing or empty text.
  bool is_missing_or_empty(const std::string& table, const std::string& key) const;
  void set_text(const std::string& table, const std::string& key, const std::string& value);
  std::string format() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirt::config
