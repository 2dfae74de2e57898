#pragma once
// The force family: every value that enters from the service, a configuration file or the
// control socket is normalised and checked here. Each function returns the suite's one form of
// its datum or throws mirt::ValueError with the exact message callers pass on.
//
// Every function takes a mirt::Value. Functions whose natural input is text also take
// std::string_view (plus std::string and const char* so that literals are not ambiguous).

#include <netinet/in.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/exceptions/value_error.h"
#include "common/types/enums.h"
#include "common/types/uuid.h"
#include "common/types/value.h"

// Declares the Value and text overloads of a coercion whose natural input is text.
// Integers (a literal 0 included, which would otherwise also convert to a null pointer) go to
// the Value overload.
#define MIRT_FORCE_TEXT(Ret, name)                                                    \
  Ret name(const Value& value);                                                       \
  Ret name(std::string_view value);                                                   \
  inline Ret name(const std::string& value) { return name(std::string_view(value)); } \
  template <std::integral I>                                                          \
  Ret name(I value) {                                                                 \
    return name(Value(value));                                                        \
  }                                                                                   \
  template <class C, std::enable_if_t<std::is_same_v<C, char>, int> = 0>              \
  Ret name(const C* value) {                                                          \
    return name(std::string_view(value));                                             \
  }

namespace mirt::types {

using OptionalText = std::optional<std::string>;
using TextList = std::vector<std::string>;

// ---- Generic coercions ----

Value forceList(const Value& value);

// Text: text unchanged, bytes decoded as UTF-8 (bad sequences replaced, never fails), integers
// as digits, anything else in its printed form ("None", "True", "[1, 'a']").
MIRT_FORCE_TEXT(std::string, forceString)
MIRT_FORCE_TEXT(std::string, forceUnicode)
MIRT_FORCE_TEXT(std::string, forceStringLower)
MIRT_FORCE_TEXT(std::string, forceUnicodeLower)
MIRT_FORCE_TEXT(std::string, forceStringUpper)
MIRT_FORCE_TEXT(std::string, forceUnicodeUpper)
MIRT_FORCE_TEXT(std::string, forceFilename)
MIRT_FORCE_TEXT(std::string, forceActionProgress)
TextList forceStringList(const Value& value);
TextList forceUnicodeList(const Value& value);
TextList forceUnicodeLowerList(const Value& value);

MIRT_FORCE_TEXT(bool, forceBool)
std::vector<bool> forceBoolList(const Value& value);

MIRT_FORCE_TEXT(std::int64_t, forceInt)
std::vector<std::int64_t> forceIntList(const Value& value);
MIRT_FORCE_TEXT(std::uint64_t, forceUnsignedInt)
MIRT_FORCE_TEXT(std::int64_t, forceOct)
MIRT_FORCE_TEXT(double, forceFloat)

Value forceDict(const Value& value);
std::vector<Value> forceDictList(const Value& value);

MIRT_FORCE_TEXT(Uuid, forceUUID)
Uuid forceUUID(const Uuid& value);
MIRT_FORCE_TEXT(std::string, forceUUIDString)
std::string forceUUIDString(const Uuid& value);

// Broken-down local time.
std::tm forceTime(const Value& value);
std::tm forceTime(const std::tm& value);
std::tm forceTime(std::chrono::system_clock::time_point value);

Value forceUniqueList(const Value& value);

// ---- Suite identifiers and formats ----

MIRT_FORCE_TEXT(std::string, forceFqdn)
MIRT_FORCE_TEXT(std::string, forceHostId)
MIRT_FORCE_TEXT(std::string, forceHostname)
MIRT_FORCE_TEXT(std::string, forceDomain)
MIRT_FORCE_TEXT(std::string, forceHostAddress)
MIRT_FORCE_TEXT(std::string, forceIPAddress)
MIRT_FORCE_TEXT(std::string, forceIpAddress)
std::string forceIPAddress(const in_addr& value);
std::string forceIPAddress(const in6_addr& value);
MIRT_FORCE_TEXT(std::string, forceNetworkAddress)
MIRT_FORCE_TEXT(std::string, forceNetmask)
MIRT_FORCE_TEXT(std::string, forceHardwareAddress)
MIRT_FORCE_TEXT(std::string, forceUrl)
MIRT_FORCE_TEXT(std::string, forceMirtHostKey)
MIRT_FORCE_TEXT(std::string, forceUsername)
MIRT_FORCE_TEXT(std::string, forceUserId)
MIRT_FORCE_TEXT(std::string, forceEmailAddress)
MIRT_FORCE_TEXT(std::string, forceObjectId)
MIRT_FORCE_TEXT(std::string, forceGroupId)
MIRT_FORCE_TEXT(std::string, forceProductId)
MIRT_FORCE_TEXT(std::string, forceProductVersion)
MIRT_FORCE_TEXT(std::string, forcePackageVersion)
MIRT_FORCE_TEXT(std::string, forcePackageCustomName)
MIRT_FORCE_TEXT(std::string, forceProductPropertyId)
MIRT_FORCE_TEXT(std::string, forceConfigId)
MIRT_FORCE_TEXT(std::string, forceLicenseContractId)
MIRT_FORCE_TEXT(std::string, forceSoftwareLicenseId)
MIRT_FORCE_TEXT(std::string, forceLicensePoolId)
MIRT_FORCE_TEXT(std::string, forceHardwareVendorId)
MIRT_FORCE_TEXT(std::string, forceHardwareDeviceId)
MIRT_FORCE_TEXT(std::string, forceLanguageCode)
MIRT_FORCE_TEXT(std::string, forceArchitecture)

// "YYYY-MM-DD HH:MM:SS"; empty values give "0000-00-00 00:00:00". Time points are shown in
// local time.
MIRT_FORCE_TEXT(std::string, forceMirtTimestamp)
std::string forceMirtTimestamp(const std::tm& value);
std::string forceMirtTimestamp(std::chrono::system_clock::time_point value);

MIRT_FORCE_TEXT(std::int64_t, forceProductPriority)
MIRT_FORCE_TEXT(std::int64_t, forceAuditState)

TextList forceHostIdList(const Value& value);
TextList forceProductIdList(const Value& value);
TextList forceProductVersionList(const Value& value);
TextList forcePackageVersionList(const Value& value);
TextList forceGroupIdList(const Value& value);
TextList forceGroupTypeList(const Value& value);
TextList forceObjectIdList(const Value& value);
TextList forceLicenseContractIdList(const Value& value);
TextList forceSoftwareLicenseIdList(const Value& value);
TextList forceLicensePoolIdList(const Value& value);
TextList forceLanguageCodeList(const Value& value);
TextList forceArchitectureList(const Value& value);
std::vector<OptionalText> forceActionRequestList(const Value& value);

// ---- Enumerated states and types (std::nullopt is the absent value) ----

MIRT_FORCE_TEXT(std::string, forceProductType)
MIRT_FORCE_TEXT(std::string, forceProductPropertyType)
MIRT_FORCE_TEXT(std::string, forceGroupType)
MIRT_FORCE_TEXT(std::string, forceProductTargetConfiguration)
MIRT_FORCE_TEXT(std::string, forceInstallationStatus)
MIRT_FORCE_TEXT(OptionalText, forceActionRequest)
MIRT_FORCE_TEXT(OptionalText, forceActionResult)
MIRT_FORCE_TEXT(OptionalText, forceRequirementType)

// ---- By name ----

// A Value-to-Value wrapper of every coercion above by its name (results as Values: lists of
// texts, null for the absent value, UUIDs as text, times as "YYYY-MM-DD HH:MM:SS"); nullptr for
// an unknown name. forceObjectClass needs a class and is not among them.
using Coercion = Value (*)(const Value&);
Coercion find_coercion(std::string_view name);

}  // namespace mirt::types

#undef MIRT_FORCE_TEXT
