// Every coercion by its name, as a Value-to-Value function: the object model builds its class
// tables from these names.
#include <unordered_map>

#include "common/types/force.h"
#include "common/types/force_internal.h"

namespace mirt::types {

namespace {

// The return type of a coercion selects one of these overloads, so a coercion with a new return
// type needs its own overload before it can be listed in the table.
Value to_value(Value v) { return v; }
Value to_value(const std::string& v) { return v; }
// Without an exact match, a bool would convert equally well to either integer type or to double,
// and the call would be ambiguous.
Value to_value(bool v) { return v; }
Value to_value(std::int64_t v) { return v; }
// Kept separate from the signed overload because forceUnsignedInt() can return
// 9223372036854775808, the magnitude of the lowest signed value, which does not fit std::int64_t.
Value to_value(std::uint64_t v) { return v; }
Value to_value(double v) { return v; }
// The absent value becomes a null Value, which keeps it distinct from an empty text.
Value to_value(const OptionalText& v) { return v ? Value(*v) : Value(); }
Value to_value(const Uuid& v) { return v.str(); }
Value to_value(const std::tm& v) { return forceMirtTimestamp(v); }
// Converts item by item, so a list holding "a" and nullopt becomes ["a", null]. The overloads for
// standard and built-in element types must be declared above this template, since ordinary lookup
// sees only what precedes it.
template <class T>
Value to_value(const std::vector<T>& list) {
  Value out = Value::array();
  for (const auto& item : list) out.push_back(to_value(static_cast<const T&>(item)));
  return out;
}
// std::vector<bool> packs its items as bits and cannot hand out references to real bools, so they
// are taken by value. As a non-template, this overload wins over the one above.
Value to_value(const std::vector<bool>& list) {
  Value out = Value::array();
  for (bool item : list) out.push_back(item);
  return out;
}

// Overloaded names need the Value overload picked explicitly.
#define MIRT_ENTRY(name)                                                                        \
  {                                                                                             \
#name, [](const Value& v) -> Value { return to_value(name(static_cast<const Value&>(v))); } \
  }

// Built on the first call and kept until the program ends, so it does not depend on the
// initialisation order of other files. The keys are views of string literals, which outlive the
// map. The lambdas capture nothing, which is what lets them convert to plain function pointers.
// Traced through an entry, forceOct with the text "755" yields the integer 493, which to_value()
// wraps as a Value.
const std::unordered_map<std::string_view, Coercion>& table() {
  static const std::unordered_map<std::string_view, Coercion> entries{
      MIRT_ENTRY(forceList),
      MIRT_ENTRY(forceString),
      MIRT_ENTRY(forceUnicode),
      MIRT_ENTRY(forceStringLower),
      MIRT_ENTRY(forceUnicodeLower),
      MIRT_ENTRY(forceStringUpper),
      MIRT_ENTRY(forceUnicodeUpper),
      MIRT_ENTRY(forceFilename),
      MIRT_ENTRY(forceActionProgress),
      MIRT_ENTRY(forceStringList),
      MIRT_ENTRY(forceUnicodeList),
      MIRT_ENTRY(forceUnicodeLowerList),
      MIRT_ENTRY(forceBool),
      MIRT_ENTRY(forceBoolList),
      MIRT_ENTRY(forceInt),
      MIRT_ENTRY(forceIntList),
      MIRT_ENTRY(forceUnsignedInt),
      MIRT_ENTRY(forceOct),
      MIRT_ENTRY(forceFloat),
      MIRT_ENTRY(forceDict),
      MIRT_ENTRY(forceDictList),
      MIRT_ENTRY(forceUUID),
      MIRT_ENTRY(forceUUIDString),
      MIRT_ENTRY(forceTime),
      MIRT_ENTRY(forceUniqueList),
      MIRT_ENTRY(forceFqdn),
      MIRT_ENTRY(forceHostId),
      MIRT_ENTRY(forceHostname),
      MIRT_ENTRY(forceDomain),
      MIRT_ENTRY(forceHostAddress),
      MIRT_ENTRY(forceIPAddress),
      MIRT_ENTRY(forceIpAddress),
      MIRT_ENTRY(forceNetworkAddress),
      MIRT_ENTRY(forceNetmask),
      MIRT_ENTRY(forceHardwareAddress),
      MIRT_ENTRY(forceUrl),
      MIRT_ENTRY(forceMirtHostKey),
      MIRT_ENTRY(forceUsername),
      MIRT_ENTRY(forceUserId),
      MIRT_ENTRY(forceEmailAddress),
      MIRT_ENTRY(forceObjectId),
      MIRT_ENTRY(forceGroupId),
      MIRT_ENTRY(forceProductId),
      MIRT_ENTRY(forceProductVersion),
      MIRT_ENTRY(forcePackageVersion),
      MIRT_ENTRY(forcePackageCustomName),
      MIRT_ENTRY(forceProductPropertyId),
      MIRT_ENTRY(forceConfigId),
      MIRT_ENTRY(forceLicenseContractId),
      MIRT_ENTRY(forceSoftwareLicenseId),
      MIRT_ENTRY(forceLicensePoolId),
      MIRT_ENTRY(forceHardwareVendorId),
      MIRT_ENTRY(forceHardwareDeviceId),
      MIRT_ENTRY(forceLanguageCode),
      MIRT_ENTRY(forceArchitecture),
      MIRT_ENTRY(forceMirtTimestamp),
      MIRT_ENTRY(forceProductPriority),
      MIRT_ENTRY(forceAuditState),
      MIRT_ENTRY(forceHostIdList),
      MIRT_ENTRY(forceProductIdList),
      MIRT_ENTRY(forceProductVersionList),
      MIRT_ENTRY(forcePackageVersionList),
      MIRT_ENTRY(forceGroupIdList),
      MIRT_ENTRY(forceGroupTypeList),
      MIRT_ENTRY(forceObjectIdList),
      MIRT_ENTRY(forceLicenseContractIdList),
      MIRT_ENTRY(forceSoftwareLicenseIdList),
      MIRT_ENTRY(forceLicensePoolIdList),
      MIRT_ENTRY(forceLanguageCodeList),
      MIRT_ENTRY(forceArchitectureList),
      MIRT_ENTRY(forceActionRequestList),
      MIRT_ENTRY(forceProductType),
      MIRT_ENTRY(forceProductPropertyType),
      MIRT_ENTRY(forceGroupType),
      MIRT_ENTRY(forceProductTargetConfiguration),
      MIRT_ENTRY(forceInstallationStatus),
      MIRT_ENTRY(forceActionRequest),
      MIRT_ENTRY(forceActionResult),
      MIRT_ENTRY(forceRequirementType),
  };
  return entries;
}

#undef MIRT_ENTRY

}  // namespace

// The match is exact, including case. The view is used only during the lookup, so it may refer to
// a temporary. The lookup does not run the coercion; bad input is reported by an exception when
// the returned function is called.
Coercion find_coercion(std::string_view name) {
  const auto& entries = table();
  auto it = entries.find(name);
  return it == entries.end() ? nullptr : it->second;
}

}  // namespace mirt::types
