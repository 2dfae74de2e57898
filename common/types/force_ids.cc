// The suite's identifiers and formats: host ids, product ids, versions, timestamps, languages.
#include <algorithm>

#include "common/types/force.h"
#include "common/types/force_internal.h"
#include "common/types/pattern.h"

namespace mirt::types {

using detail::fail;
using detail::map_list;
using detail::TextOf;

namespace {

// The formats, each compiled on first use. "{,63}" is written "{0,63}": PCRE2 10.42 reads the
// short form as literal text.
#define MIRT_PATTERN(fn, regex)    \
  const Pattern& fn() {            \
    static const Pattern p(regex); \
    return p;                      \
  }

// The first label takes one letter or digit plus up to 63 more characters, so 64 at most. After
// its dot the pattern still needs a label and a top level of 2 to 16 characters, which makes three
// labels the minimum: "a.b.cd" matches, "client.org" does not. The static inside the generated
// function is initialised once, even when several threads make the first call together.
MIRT_PATTERN(fqdn_pattern,
             R"(^[a-z0-9][a-z0-9\-]{0,63}\.((\w+\-+)|(\w+\.))*\w{1,63}\.\w{2,16}\.?$)")
MIRT_PATTERN(hostname_pattern, R"(^[a-z0-9][a-z0-9\-]*$)")
MIRT_PATTERN(domain_pattern, R"(^((\w+\-+)|(\w+\.))*\w{1,63}\.\w{2,16}\.?$)")
MIRT_PATTERN(netmask_pattern,
             R"(^(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
             R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$)")
MIRT_PATTERN(url_pattern, R"(^[a-z0-9]+:\/\/[/a-zA-Z0-9@:%._\+~#?&=\[\]]+)")
MIRT_PATTERN(host_key_pattern, R"(^[0-9a-f]{32}$)")
MIRT_PATTERN(username_pattern, R"(^[a-z0-9\-_\.@\\]{1,64}$)")
MIRT_PATTERN(email_pattern,
             R"(^(([A-Za-z0-9]+_+)|([A-Za-z0-9]+\-+)|([A-Za-z0-9]+\.+)|([A-Za-z0-9]+\++))*)"
             R"([A-Za-z0-9]+@((\w+\-+)|(\w+\.))*\w*)")
MIRT_PATTERN(object_id_pattern, R"(^[a-z0-9][a-z0-9\-_. ]*$)")
MIRT_PATTERN(product_id_pattern, R"(^[a-z0-9\-_\.]{1,128}$)")
MIRT_PATTERN(product_version_pattern, R"(^[a-zA-Z0-9.]{1,32}$)")
MIRT_PATTERN(package_version_pattern, R"(^[a-zA-Z0-9.]{1,16}$)")
MIRT_PATTERN(package_custom_name_pattern, R"(^[a-zA-Z0-9]+$)")
MIRT_PATTERN(no_space_pattern, R"(^\S+$)")
MIRT_PATTERN(license_id_pattern, R"(^[a-z0-9][a-z0-9\-_. :]*$)")
MIRT_PATTERN(hardware_id_pattern, R"(^[a-fA-F0-9]{4}$)")
MIRT_PATTERN(language_code_pattern, R"(^([a-z]{2,3})[-_]?([a-z]{4})?[-_]?([a-z]{2})?$)")
MIRT_PATTERN(architecture_pattern, R"(^(x86|x64|arm64|all)$)")
MIRT_PATTERN(timestamp_pattern, R"(^(\d{4})-?(\d{2})-?(\d{2})\s?(\d{2}):?(\d{2}):?(\d{2})\.?\d*$)")
MIRT_PATTERN(date_pattern, R"(^(\d{4})-?(\d{2})-?(\d{2})$)")

#undef MIRT_PATTERN

// Lower-cases `value`, checks it, and fails with prefix + value + suffix.
std::string lower_checked(std::string_view value, const Pattern& pattern, std::string_view prefix,
                          std::string_view suffix = "'") {
  // Lower-casing comes before the match because the patterns used here list ASCII letters in lower
  // case. The failure message therefore shows the lower-cased text, not the text as passed.
  std::string text = to_lower(value);
  if (!pattern.match(text)) fail(std::string(prefix) + text + std::string(suffix));
  return text;
}

// The counterpart of lower_checked for formats where case matters: the value is matched, reported
// and returned exactly as passed.
std::string checked(std::string_view value, const Pattern& pattern, std::string_view prefix,
                    std::string_view suffix = "'") {
  if (!pattern.match(value)) fail(std::string(prefix) + std::string(value) + std::string(suffix));
  return std::string(value);
}

// Blanks around the value are removed before the match, blanks inside it stay: " \tAbc d\n" gives
// "abc d". Text that is empty after stripping fails, since the pattern needs a first letter or
// digit.
std::string object_id(std::string_view value) {
  std::string text(strip(to_lower(value)));
  if (!object_id_pattern().match(text)) fail("Bad object id: '" + text + "'");
  return text;
}

}  // namespace

// Defines the Value overload of a text coercion through its text overload.
#define MIRT_VIA_TEXT(Ret, name) \
  Ret name(const Value& value) { return name(std::string_view(TextOf(value))); }

// Accepts a name written with or without the final dot and returns it without, so that both
// spellings give the same id.
std::string forceFqdn(std::string_view value) {
  std::string text = lower_checked(value, fqdn_pattern(), "Bad fqdn: '");
  // The pattern allows a single dot after the top level, so removing one character is enough.
  if (text.ends_with('.')) text.pop_back();
  return text;
}
// The temporary TextOf lives until the call in the return statement has finished, so the view
// passed on stays valid. A null Value arrives as a word and fails like any other single label:
// "Bad fqdn: 'none'".
MIRT_VIA_TEXT(std::string, forceFqdn)
std::string forceHostId(std::string_view value) { return forceFqdn(value); }
MIRT_VIA_TEXT(std::string, forceHostId)

std::string forceHostname(std::string_view value) {
  // The pattern has no dot, so a qualified name fails here; forceHostAddress relies on this to
  // tell the two forms apart.
  return lower_checked(value, hostname_pattern(), "Bad hostname: '");
}
MIRT_VIA_TEXT(std::string, forceHostname)

std::string forceDomain(std::string_view value) {
  // Unlike forceFqdn, this keeps a final dot: "Example.ORG." gives "example.org.".
  return lower_checked(value, domain_pattern(), "Bad domain: '");
}
MIRT_VIA_TEXT(std::string, forceDomain)

std::string forceNetmask(std::string_view value) {
  return lower_checked(value, netmask_pattern(), "Invalid netmask: '");
}
MIRT_VIA_TEXT(std::string, forceNetmask)

std::string forceUrl(std::string_view value) { return checked(value, url_pattern(), "Bad url: '"); }
MIRT_VIA_TEXT(std::string, forceUrl)

std::string forceMirtHostKey(std::string_view value) {
  // The prefix opens no quote here, so the suffix is passed as empty to replace the default
  // closing quote.
  return lower_checked(value, host_key_pattern(), "Bad mirt host key: ", "");
}
MIRT_VIA_TEXT(std::string, forceMirtHostKey)

std::string forceUsername(std::string_view value) {
  std::string text = to_lower(value);
  // repr chooses the quotes itself, which is why this message is not built by lower_checked: a
  // name holding a single quote is shown in double quotes.
  if (!username_pattern().match(text)) fail("Bad username: " + repr(text));
  return text;
}
MIRT_VIA_TEXT(std::string, forceUsername)
std::string forceUserId(std::string_view value) { return forceUsername(value); }
MIRT_VIA_TEXT(std::string, forceUserId)

std::string forceEmailAddress(std::string_view value) {
  return lower_checked(value, email_pattern(), "Bad email address: '");
}
MIRT_VIA_TEXT(std::string, forceEmailAddress)

std::string forceObjectId(std::string_view value) { return object_id(value); }
MIRT_VIA_TEXT(std::string, forceObjectId)

std::string forceGroupId(std::string_view value) { return object_id(value); }
MIRT_VIA_TEXT(std::string, forceGroupId)

std::string forceProductId(std::string_view value) {
  // Two checks in order: the object id rule first, then the narrower product rule, which refuses
  // blanks and limits the length to 128. "-bad" is thus reported as a bad object id, "my product"
  // as a bad product id.
  std::string text = object_id(value);
  if (!product_id_pattern().match(text)) fail("Bad product id: '" + text + "'");
  return text;
}
MIRT_VIA_TEXT(std::string, forceProductId)

std::string forceProductVersion(std::string_view value) {
  // Versions keep their case, "4.3.1RC" stays as it is, and a dash is refused. The limit is 32
  // characters here and 16 for package versions.
  return checked(value, product_version_pattern(), "Bad product version: '");
}
MIRT_VIA_TEXT(std::string, forceProductVersion)

std::string forcePackageVersion(std::string_view value) {
  return checked(value, package_version_pattern(), "Bad package version: '");
}
MIRT_VIA_TEXT(std::string, forcePackageVersion)

std::string forcePackageCustomName(std::string_view value) {
  return lower_checked(value, package_custom_name_pattern(), "Bad package custom name: '");
}
MIRT_VIA_TEXT(std::string, forcePackageCustomName)

std::string forceProductPropertyId(std::string_view value) {
  // Any text without white space passes, but it must have at least one character. Nothing is
  // stripped, so a blank at either end makes the value fail.
  return lower_checked(value, no_space_pattern(), "Bad product property id: '");
}
MIRT_VIA_TEXT(std::string, forceProductPropertyId)

std::string forceConfigId(std::string_view value) {
  return lower_checked(value, no_space_pattern(), "Bad config id: '");
}
MIRT_VIA_TEXT(std::string, forceConfigId)

std::string forceLicenseContractId(std::string_view value) {
  // License ids follow the object id format with ":" added, but are not stripped first: a leading
  // blank fails, and a trailing one passes and is kept.
  return lower_checked(value, license_id_pattern(), "Bad license contract id: '");
}
MIRT_VIA_TEXT(std::string, forceLicenseContractId)

std::string forceSoftwareLicenseId(std::string_view value) {
  return lower_checked(value, license_id_pattern(), "Bad software license id: '");
}
MIRT_VIA_TEXT(std::string, forceSoftwareLicenseId)

std::string forceLicensePoolId(std::string_view value) {
  return lower_checked(value, license_id_pattern(), "Bad license pool id: '");
}
MIRT_VIA_TEXT(std::string, forceLicensePoolId)

std::string forceHardwareVendorId(std::string_view value) {
  // Upper case is the canonical form here, in the result as well as in the message: "abcd" gives
  // "ABCD".
  std::string text = to_upper(value);
  if (!hardware_id_pattern().match(text)) fail("Bad hardware vendor id '" + text + "'");
  return text;
}
MIRT_VIA_TEXT(std::string, forceHardwareVendorId)

std::string forceHardwareDeviceId(std::string_view value) {
  std::string text = to_upper(value);
  if (!hardware_id_pattern().match(text)) fail("Bad hardware device id '" + text + "'");
  return text;
}
MIRT_VIA_TEXT(std::string, forceHardwareDeviceId)

std::string forceLanguageCode(std::string_view value) {
  std::string text = to_lower(value);
  Pattern::Groups groups;
  // The backtracking of the match decides the split: "dede" is language "de", region "de".
  if (!language_code_pattern().match(text, &groups)) {
    fail("Bad language code: '" + text + "'");
  }
  // The first group is mandatory in the pattern, so it is set after a match; the other two may be
  // unset and are tested below. For "dede" the group first takes "ded", the remaining "e" fits
  // nothing, and it falls back to "de".
  std::string result(*groups[1]);
  if (groups[2]) {
    std::string script(*groups[2]);
    // The pattern admits only a to z in the script, and 32 is the distance to the ASCII capital:
    // 'h' (104) becomes 'H' (72), so "hans" gives "Hans".
    script[0] = static_cast<char>(script[0] - 32);
    result += "-" + script;
  }
  // The separators are written anew, so "zh_hans_cn" and "zh-hans-cn" both give "zh-Hans-CN".
  if (groups[3]) result += "-" + to_upper(*groups[3]);
  return result;
}
MIRT_VIA_TEXT(std::string, forceLanguageCode)

std::string forceArchitecture(std::string_view value) {
  return lower_checked(value, architecture_pattern(), "Bad architecture: '");
}
MIRT_VIA_TEXT(std::string, forceArchitecture)

// ---- Timestamps ----

std::string forceMirtTimestamp(std::string_view value) {
  // Empty text means no time and gives the all-zero timestamp instead of a failure.
  if (value.empty()) return "0000-00-00 00:00:00";
  Pattern::Groups g;
  // The lambda reads g by reference, so it serves whichever of the two matches below filled the
  // groups.
  auto part = [&g](int i) { return std::string(*g[i]); };
  // This form needs at least 14 digits and the date form exactly 8, so one text cannot fit both. A
  // fraction is matched outside the groups and dropped: "20240131123456.789" gives "2024-01-31
  // 12:34:56". Ranges are not checked, so month 13 passes.
  if (timestamp_pattern().match(value, &g)) {
    return part(1) + "-" + part(2) + "-" + part(3) + " " + part(4) + ":" + part(5) + ":" + part(6);
  }
  if (date_pattern().match(value, &g)) {
    return part(1) + "-" + part(2) + "-" + part(3) + " 00:00:00";
  }
  fail("Bad mirt timestamp: " + std::string(value));
}

// The emptiness test must come before the conversion to text: null and 0 would otherwise become
// words or digits that fit neither pattern.
std::string forceMirtTimestamp(const Value& value) {
  if (is_empty_value(value)) return "0000-00-00 00:00:00";
  return forceMirtTimestamp(std::string_view(TextOf(value)));
}

std::string forceMirtTimestamp(const std::tm& value) {
  char buf[64];
  // strftime returns the length without the final NUL, which is the length of the result.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &value);
  return std::string(buf, n);
}

std::string forceMirtTimestamp(std::chrono::system_clock::time_point value) {
  return forceMirtTimestamp(forceTime(value));
}

// ---- Numbers with a range ----

std::int64_t forceProductPriority(std::string_view value) {
  // A number out of range is moved to the nearer limit, 250 to 100 and -101 to -100; text that is
  // no integer still fails in forceInt. The explicit type is needed because the limits are plain
  // int literals.
  return std::clamp<std::int64_t>(forceInt(value), -100, 100);
}
std::int64_t forceProductPriority(const Value& value) {
  return std::clamp<std::int64_t>(forceInt(value), -100, 100);
}

// Goes through the Value overload so that the check for 0 and 1 exists once.
std::int64_t forceAuditState(std::string_view value) {
  return forceAuditState(Value(std::string(value)));
}
std::int64_t forceAuditState(const Value& value) {
  std::int64_t state = forceInt(value);
  if (state != 0 && state != 1) fail("Bad audit state value: " + std::to_string(state));
  return state;
}

// ---- Lists ----

#define MIRT_LIST_OF(name, single)                                                   \
  TextList name(const Value& value) {                                                \
    return map_list(value, [](const Value& v) -> std::string { return single(v); }); \
  }

// The lambda is needed because an overloaded name cannot be passed to a template; it picks the
// Value overload and fixes the element type. A value that is no array gives a list of one, and the
// first failing element throws, so no partial list is returned.
MIRT_LIST_OF(forceHostIdList, forceHostId)
MIRT_LIST_OF(forceProductIdList, forceProductId)
MIRT_LIST_OF(forceProductVersionList, forceProductVersion)
MIRT_LIST_OF(forcePackageVersionList, forcePackageVersion)
MIRT_LIST_OF(forceGroupIdList, forceGroupId)
MIRT_LIST_OF(forceGroupTypeList, forceGroupType)
MIRT_LIST_OF(forceObjectIdList, forceObjectId)
MIRT_LIST_OF(forceLicenseContractIdList, forceLicenseContractId)
MIRT_LIST_OF(forceSoftwareLicenseIdList, forceSoftwareLicenseId)
MIRT_LIST_OF(forceLicensePoolIdList, forceLicensePoolId)
MIRT_LIST_OF(forceLanguageCodeList, forceLanguageCode)
MIRT_LIST_OF(forceArchitectureList, forceArchitecture)

#undef MIRT_LIST_OF
#undef MIRT_VIA_TEXT

}  // namespace mirt::types
