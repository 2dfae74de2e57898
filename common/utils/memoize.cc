/*
 * Builds cache keys one argument at a time: each overload converts its argument to nlohmann::json,
 * and a shared helper appends the dumped text.
 */
#include "common/utils/memoize.h"

#include <nlohmann/json.hpp>

namespace mirt::utils::detail {
namespace {

// nlohmann::json (unlike the ordered value) keeps object members sorted by key.
bool append_json(std::string& key, const nlohmann::json& value) {
  try {
    // dump() throws before anything is appended, so a failing argument adds nothing to the key.
    key += value.dump();
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
  // dump() escapes control characters inside strings, so this byte can only mark the end of an
  // argument.
  key += '\x1f';
  return true;
}

}  // namespace

bool append_key(std::string& key, const Value& arg) {
  return append_json(key, nlohmann::json(arg));
}
bool append_key(std::string& key, std::string_view arg) {
  return append_json(key, nlohmann::json(arg));
}
bool append_key(std::string& key, long long arg) { return append_json(key, nlohmann::json(arg)); }
bool append_key(std::string& key, unsigned long long arg) {
  return append_json(key, nlohmann::json(arg));
}
bool append_key(std::string& key, double arg) { return append_json(key, nlohmann::json(arg)); }
bool append_key(std::string& key, bool arg) { return append_json(key, nlohmann::json(arg)); }

}  // namespace mirt::utils::detail
