/*
 * Decides whether one product/package version stands in a given relation to another.
 * compare_versions cuts both texts at the tilde, checks their form, turns each into a key of
 * strings and compares the keys element by element. The ordering rules therefore sit in how
 * ordering_key builds the key. Building a key validates nothing, so LegacyVersion also takes texts
 * that compare_versions refuses.
 */
#include "common/utils/versions.h"

#include <nlohmann/json.hpp>

#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"

namespace mirt::utils {
namespace {

auto& logger = mirt::logging::get_logger("mirt.utils");

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_digit(c) || is_lower(c) || (c >= 'A' && c <= 'Z'); }

// Runs of digits, runs of a-z, "." and "-" are pieces of their own; whatever lies between
// them stays one piece.
std::vector<std::string> split_pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::string between;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    size_t end = i;
    if (is_digit(c)) {
      while (end < text.size() && is_digit(text[end])) ++end;
    } else if (is_lower(c)) {
      while (end < text.size() && is_lower(text[end])) ++end;
    } else if (c == '.' || c == '-') {
      end = i + 1;
    } else {
      between += c;
      ++i;
      continue;
    }
    // The text between runs is pushed even when empty, and ordering_key skips empty pieces. The
    // clear is needed because a moved-from string has unspecified content.
    pieces.push_back(std::move(between));
    between.clear();
    pieces.push_back(text.substr(i, end - i));
    i = end;
  }
  pieces.push_back(std::move(between));
  return pieces;
}

// "1.0rc1" gives 00000001, *c, 00000001, *final and "1.0" gives 00000001, *final. As "*c" sorts
// before "*final", the candidate comes before the release.
std::vector<std::string> ordering_key(std::string_view version) {
  std::string lower(version);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string> parts;
  for (std::string piece : split_pieces(lower)) {
    if (piece == "pre" || piece == "preview" || piece == "rc") {
      piece = "c";
    } else if (piece == "-") {
      piece = "final-";
    } else if (piece == "dev") {
      piece = "@";
    }
    if (piece.empty() || piece == ".") continue;
    if (is_digit(piece[0])) {
      // Padding makes text order match number order up to eight digits: 00000009 sorts before
      // 00000010, while "9" would sort after "10".
      if (piece.size() < 8) piece.insert(0, 8 - piece.size(), '0');
    } else {
      // An asterisk sorts before the digits, so a version that ends here comes before one with a
      // further number: "1.0" < "1.0.1".
      piece.insert(0, "*");
    }
    parts.push_back(std::move(piece));
  }
  parts.push_back("*final");

  std::vector<std::string> key;
  for (auto& part : parts) {
    // Zeros right before a word or the end are dropped, which makes "1.0" equal "1.0.0". A word
    // below "*final" first removes the dashes before it, so "1.0-rc1" gets the same key as
    // "1.0rc1".
    if (part[0] == '*') {
      if (part < "*final") {
        while (!key.empty() && key.back() == "*final-") key.pop_back();
      }
      while (!key.empty() && key.back() == "00000000") key.pop_back();
    }
    key.push_back(std::move(part));
  }
  return key;
}

bool valid_version_part(std::string_view part, size_t max_length) {
  if (part.empty() || part.size() > max_length) return false;
  for (char c : part) {
    if (!is_alnum(c) && c != '.') return false;
  }
  return true;
}

void check_version(std::string_view given, std::string_view cut) {
  // At most one dash is allowed, and an empty part on either side of it fails, as in "1.0-" or
  // "-1".
  size_t dash = cut.find('-');
  bool ok;
  if (dash == std::string_view::npos) {
    ok = valid_version_part(cut, 32);
  } else {
    std::string_view package = cut.substr(dash + 1);
    ok = package.find('-') == std::string_view::npos &&
         valid_version_part(cut.substr(0, dash), 32) && valid_version_part(package, 16);
  }
  if (!ok) throw ValueError("Bad package version provided: '" + std::string(given) + "'");
}

std::string_view before_tilde(std::string_view version) {
  return version.substr(0, version.find('~'));
}

}  // namespace

LegacyVersion::LegacyVersion(std::string_view version)
    : text_(version), key_(ordering_key(version)) {}

bool compare_versions(std::string_view v1, std::string_view condition, std::string_view v2) {
  std::string_view first = before_tilde(v1);
  std::string_view second = before_tilde(v2);
  // Both versions are checked before the condition is looked at, and the error quotes the full
  // text with its tilde part.
  check_version(v1, first);
  check_version(v2, second);
  LegacyVersion a(first), b(second);
  bool result;
  if (condition == "==" || condition == "=" || condition.empty()) {
    result = a == b;
  } else if (condition == "<") {
    result = a < b;
  } else if (condition == "<=") {
    result = a <= b;
  } else if (condition == ">") {
    result = a > b;
  } else if (condition == ">=") {
    result = a >= b;
  } else {
    throw ValueError("Bad condition " + std::string(condition) + " provided to compare_versions");
  }
  logger.debug("%s condition: %s %s %s", result ? "Fullfilled" : "Unfulfilled", v1, condition, v2);
  return result;
}

std::string combine_versions(std::string_view product_version, std::string_view package_version) {
  std::string out(product_version);
  out += '-';
  out += package_version;
  return out;
}

std::string combine_versions(const Value& object_hash) {
  auto text = [&](const char* name) -> std::string {
    auto it = object_hash.find(name);
    // An absent or null member becomes the text "None"; a number is written as JSON, so 7 gives
    // "7".
    if (it == object_hash.end() || it->is_null()) return "None";
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  return combine_versions(text("productVersion"), text("packageVersion"));
}

}  // namespace mirt::utils
