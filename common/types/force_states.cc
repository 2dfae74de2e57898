// Enumerated states and types, and the text-valued enumerations.
#include <array>
#include <utility>

#include "common/types/enums.h"
#include "common/types/force.h"
#include "common/types/force_internal.h"

namespace mirt::types {

using detail::fail;
using detail::map_list;
using detail::TextOf;

namespace {

using Alias = std::pair<std::string_view, std::string_view>;

// Compares exactly, so the caller must pass the key in lower case. The view returned refers to a
// string literal and stays valid after the call.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<Alias, N>& table, std::string_view key) {
  for (const auto& [name, result] : table) {
    if (name == key) return result;
  }
  return std::nullopt;
}

// An exact search as well; callers lower-case the text first, and the empty text is in none of the
// tables, so they handle it themselves.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view text) {
  for (auto w : words) {
    if (w == text) return true;
  }
  return false;
}

// Keys must be in lower case, or type_name would not find them. Each class name is also a key in
// that form, so a value that was already coerced passes again unchanged.
constexpr std::array<Alias, 4> kProductTypes{{{"localboot", "LocalbootProduct"},
                                              {"localbootproduct", "LocalbootProduct"},
                                              {"netboot", "NetbootProduct"},
                                              {"netbootproduct", "NetbootProduct"}}};
constexpr std::array<Alias, 4> kPropertyTypes{{{"unicode", "UnicodeProductProperty"},
                                               {"unicodeproductproperty", "UnicodeProductProperty"},
                                               {"bool", "BoolProductProperty"},
                                               {"boolproductproperty", "BoolProductProperty"}}};
constexpr std::array<Alias, 2> kGroupTypes{
    {{"hostgroup", "HostGroup"}, {"productgroup", "ProductGroup"}}};
// Here "undefined" is an ordinary state and is returned as text, whereas forceActionRequest turns
// the same word into an absent value.
constexpr std::array<std::string_view, 4> kTargetConfigurations{"installed", "always", "forbidden",
                                                                "undefined"};
constexpr std::array<std::string_view, 3> kInstallationStates{"installed", "not_installed",
                                                              "unknown"};
// "undefined" is left out because forceActionRequest handles it before it searches this table.
constexpr std::array<std::string_view, 7> kActionRequests{"setup", "uninstall", "update", "always",
                                                          "once",  "custom",    "none"};
constexpr std::array<std::string_view, 3> kActionResults{"failed", "successful", "none"};
constexpr std::array<std::string_view, 2> kRequirementTypes{"before", "after"};

// The class name for a type alias; the message shows the value as it was passed.
template <std::size_t N>
std::string type_name(std::string_view value, const std::array<Alias, N>& table,
                      std::string_view what) {
  // Only the key is lower-cased: "NETBOOT" finds "NetbootProduct", while a failure for "Boot"
  // still shows the capital.
  if (auto found = lookup(table, to_lower(value))) return std::string(*found);
  fail("Unknown " + std::string(what) + ": '" + std::string(value) + "'");
}

}  // namespace

#define MIRT_VIA_TEXT(Ret, name) \
  Ret name(const Value& value) { return name(std::string_view(TextOf(value))); }

std::string forceProductType(std::string_view value) {
  return type_name(value, kProductTypes, "product type");
}
MIRT_VIA_TEXT(std::string, forceProductType)

std::string forceProductPropertyType(std::string_view value) {
  return type_name(value, kPropertyTypes, "product property type");
}
MIRT_VIA_TEXT(std::string, forceProductPropertyType)

std::string forceGroupType(std::string_view value) {
  return type_name(value, kGroupTypes, "group type");
}
MIRT_VIA_TEXT(std::string, forceGroupType)

std::string forceProductTargetConfiguration(std::string_view value) {
  std::string text = to_lower(value);
  // Empty text is let through and returned as empty, not as a failure or an absent value; the
  // installation status follows the same rule.
  if (!text.empty() && !one_of(kTargetConfigurations, text)) {
    fail("Bad product target configuration: '" + text + "'");
  }
  return text;
}
MIRT_VIA_TEXT(std::string, forceProductTargetConfiguration)

std::string forceInstallationStatus(std::string_view value) {
  std::string text = to_lower(value);
  if (!text.empty() && !one_of(kInstallationStates, text)) {
    fail("Bad installation status: '" + text + "'");
  }
  return text;
}
MIRT_VIA_TEXT(std::string, forceInstallationStatus)

OptionalText forceActionRequest(std::string_view value) {
  std::string text = to_lower(value);
  // This must come before the table search, which would reject the word.
  if (text == "undefined") return std::nullopt;
  // Empty text stays a present, empty text here. The action result and requirement type below
  // treat it as absent, so the three are not interchangeable.
  if (!text.empty() && !one_of(kActionRequests, text)) {
    fail("Bad action request: '" + text + "'");
  }
  return text;
}
// A null Value becomes text before the call and is lower-cased to "none", which is a valid
// request; it does not give an absent one.
MIRT_VIA_TEXT(OptionalText, forceActionRequest)

std::vector<OptionalText> forceActionRequestList(const Value& value) {
  // The lambda selects the Value overload, and its return type makes this a list of optional
  // texts. An absent element keeps its place, so positions match the input: "undefined", "Once"
  // gives absent, "once".
  return map_list(value, [](const Value& v) { return forceActionRequest(v); });
}

OptionalText forceActionResult(std::string_view value) {
  std::string text = to_lower(value);
  // Only empty text gives an absent result; "none" is a word of the table and is returned as text.
  if (text.empty()) return std::nullopt;
  if (!one_of(kActionResults, text)) fail("Bad action result: '" + text + "'");
  return text;
}
MIRT_VIA_TEXT(OptionalText, forceActionResult)

OptionalText forceRequirementType(std::string_view value) {
  std::string text = to_lower(value);
  // Tested before the table so that empty text is not reported as bad. A null Value arrives as
  // "none", which is not in this table, and fails.
  if (text.empty()) return std::nullopt;
  if (!one_of(kRequirementTypes, text)) fail("Bad requirement type: '" + text + "'");
  return text;
}
MIRT_VIA_TEXT(OptionalText, forceRequirementType)

#undef MIRT_VIA_TEXT

// ---- Enumerations ----

namespace {
// The position of a name is the numeric value of its enumerator, in both directions of conversion.
// Adding or reordering enumerators in enums.h needs the same change here.
constexpr std::array<std::string_view, 4> kOperatingSystems{"windows", "macos", "linux",
                                                            "mirt-local-image"};
// The same rule of positions holds for Architecture; the order differs from the one in the
// architecture pattern, where it has no meaning.
constexpr std::array<std::string_view, 4> kArchitectures{"all", "x86", "x64", "arm64"};
}  // namespace

// The value is used as an index without a check, so it must be a declared enumerator, not an
// arbitrary number cast to the type.
std::string_view to_string(OperatingSystem value) {
  return kOperatingSystems[static_cast<std::size_t>(value)];
}
std::string_view to_string(Architecture value) {
  return kArchitectures[static_cast<std::size_t>(value)];
}

// The reverse of to_string. The text must match exactly, case included, and an unknown name gives
// an absent value instead of a ValueError.
std::optional<OperatingSystem> operating_system_from_string(std::string_view text) {
  for (std::size_t i = 0; i < kOperatingSystems.size(); ++i) {
    if (kOperatingSystems[i] == text) return static_cast<OperatingSystem>(i);
  }
  return std::nullopt;
}

// "x64" is found at position 2 and cast to the enumerator of that value; "X64" gives an absent
// value, unlike forceArchitecture, which lower-cases first.
std::optional<Architecture> architecture_from_string(std::string_view text) {
  for (std::size_t i = 0; i < kArchitectures.size(); ++i) {
    if (kArchitectures[i] == text) return static_cast<Architecture>(i);
  }
  return std::nullopt;
}

}  // namespace mirt::types
