#pragma once
// Product/package version comparison with the legacy ordering: "1.0" == "1.0.0",
// "1.0rc1" < "1.0", "1.0-2" < "1.0-10", and anything from "~" on is ignored.

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.h"

namespace mirt::utils {

// An ordered version value; its text form is the text it was made from.
class LegacyVersion {
 public:
  explicit LegacyVersion(std::string_view version);

  const std::string& str() const { return text_; }
  const std::vector<std::string>& key() const { return key_; }

  friend bool operator==(const LegacyVersion& a, const LegacyVersion& b) {
    return a.key_ == b.key_;
  }
  friend std::strong_ordering operator<=>(const LegacyVersion& a, const LegacyVersion& b) {
    return a.key_ <=> b.key_;
  }

 private:
  std::string text_;
  std::vector<std::string> key_;
};

// Whether `v1 condition v2` holds; condition is one of "==", "=", "" (equality), "<", "<=",
// ">", ">=". A version that is not "<product version>[-<package version>]" is a ValueError
// "Bad package version provided: '{version}'"; another condition
// "Bad condition {condition} provided to compare_versions".
bool compare_versions(std::string_view v1, std::string_view condition, std::string_view v2);

// "{productVersion}-{packageVersion}".
std::string combine_versions(std::string_view product_version, std::string_view package_version);
// The same from an object hash with the members productVersion and packageVersion.
std::string combine_versions(const Value& object_hash);
// The same from an object with the accessors getProductVersion() and getPackageVersion().
template <class T>
requires requires(const T& o) {
  o.getProductVersion();
  o.getPackageVersion();
}
std::string combine_versions(const T& object) {
  return combine_versions(std::string_view(object.getProductVersion()),
                          std::string_view(object.getPackageVersion()));
}

}  // namespace mirt::utils
