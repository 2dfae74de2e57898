#pragma once
// HTTP header fields as the client keeps them: in their order, with names that compare without
// regard to case. A value type; not shared between threads.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirt::client {

// Header names are ASCII: no locale is involved.
bool header_names_equal(std::string_view a, std::string_view b);

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  // The first value of that name, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  // The same without a copy: null when there is none; valid until the fields change.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Replaces every field of that name by one (appended when there was none).
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  void erase(std::string_view name);
  // Fields of `other` replace those of the same name here.
  void update(const Headers& other);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void reserve(size_t count) { fields_.reserve(count); }
  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace mirt::client
