/*
 * Keeps header fields in a flat vector searched from the front, with lookup, replacement and
 * removal sharing one ASCII case-insensitive name comparison.
 */
#include "common/client/headers.h"

#include <algorithm>

namespace mirt::client {
namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool header_names_equal(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return fold(x) == fold(y); });
}

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields)
    : fields_(fields) {}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (header_names_equal(key, name)) return &value;
  }
  return nullptr;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  const std::string* value = find(name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

void Headers::set(std::string_view name, std::string value) {
  // Erasing before appending moves a replaced field to the end instead of keeping its place.
  erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return header_names_equal(field.first, name); });
}

void Headers::update(const Headers& other) {
  // Each set replaces the one before, so a name repeated in `other` keeps only its last value.
  for (const auto& [key, value] : other.fields_) set(key, value);
}

}  // namespace mirt::client
