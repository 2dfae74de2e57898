// Value helpers of the object model: emptiness, a total order for sorting, text forms.
#include <algorithm>
#include <set>

#include "common/objects/detail.h"

namespace mirt::objects::detail {

// Strings come back bare, without JSON quotes; other values become compact JSON, where invalid
// UTF-8 is replaced instead of making dump throw.
std::string text_of(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

namespace {

int rank(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      return 0;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return 1;
    case Value::value_t::string:
      return 2;
    case Value::value_t::array:
      return 3;
    case Value::value_t::object:
      return 4;
    case Value::value_t::binary:
      return 5;
    default:
      return 6;  // null and anything else sort last
  }
}

// Orders by rank first, so true sorts before 0 and 99 before "1"; within a rank the values decide.
// Only the sign of the result has meaning, since string comparison may return numbers other than
// -1 and 1.
int compare(const Value& a, const Value& b) {
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0:
      return int(a.get<bool>()) - int(b.get<bool>());
    case 1: {
      // One float makes both sides doubles, so 1 and 1.0 compare equal.
      if (a.is_number_float() || b.is_number_float()) {
        const double x = a.get<double>(), y = b.get<double>();
        return x < y ? -1 : (y < x ? 1 : 0);
      }
      if (a.is_number_unsigned() && b.is_number_unsigned()) {
        const auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
        return x < y ? -1 : (y < x ? 1 : 0);
      }
      if (a.is_number_unsigned() || b.is_number_unsigned()) {
        // One side signed: a negative value is below every unsigned one.
        const Value& s = a.is_number_unsigned() ? b : a;
        // Returning here keeps a negative number out of the unsigned conversion below, which would
        // turn -1 into the largest 64-bit value.
        if (s.get<std::int64_t>() < 0) return a.is_number_unsigned() ? 1 : -1;
        const auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
        return x < y ? -1 : (y < x ? 1 : 0);
      }
      const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return x < y ? -1 : (y < x ? 1 : 0);
    }
    case 2:
      return a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    case 3: {
      // The first differing element decides; if there is none, the shorter array sorts first, so
      // [1,2] comes before [1,2,0] but after [1,1,9].
      const std::size_t n = std::min(a.size(), b.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (int c = compare(a[i], b[i]); c != 0) return c;
      }
      return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }
    case 6:
      return 0;
    default:
      return a.dump().compare(b.dump());
  }
}

}  // namespace

bool value_less(const Value& a, const Value& b) { return compare(a, b) < 0; }

void sort_values(Value& list) {
  if (!list.is_array()) return;
  std::stable_sort(list.begin(), list.end(), value_less);
}

Value unique_values(const Value& list) {
  if (!list.is_array()) return list;
  Value result = Value::array();
  // Holds pointers into list, which stays unchanged during the loop, so no value is copied just
  // for the lookup. The first of equal values is kept: [2, 2.0, 1] gives [2, 1].
  std::set<const Value*, bool (*)(const Value*, const Value*)> seen(
      [](const Value* a, const Value* b) { return compare(*a, *b) < 0; });
  for (const Value& v : list) {
    if (seen.insert(&v).second) result.push_back(v);
  }
  return result;
}

// Counts the bytes that are not of the continuation form 10xxxxxx, one per character: the two
// bytes C3 A9 count once.
std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string utf8_prefix(std::string_view text, std::size_t characters) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((text[i] & 0xC0) != 0x80) {
      // The cut falls at the start of the next character: for the bytes 61 C3 A9 62 and 2
      // characters, index 3 finds seen at 2 and the first three bytes are returned.
      if (seen == characters) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

}  // namespace mirt::objects::detail
