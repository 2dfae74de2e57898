// Arbitrary text through the coercions that parse text: each either returns or throws
// ValueError, and what it returns is stable under a second pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/types/force.h"

namespace {

template <class F>
void coerce(F&& f, std::string_view text) {
  try {
    f(text);
  } catch (const mirt::ValueError&) {
  }
}

// A normalised result must be accepted again and give itself.
template <class F>
void idempotent(F&& f, std::string_view text) {
  std::string once;
  try {
    once = f(text);
  } catch (const mirt::ValueError&) {
    return;
  }
  if (once.empty()) return;
  if (f(once) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirt::types;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  idempotent([](std::string_view t) { return forceHostId(t); }, text);
  idempotent([](std::string_view t) { return forceHardwareAddress(t); }, text);
  idempotent([](std::string_view t) { return forceIPAddress(t); }, text);
  idempotent([](std::string_view t) { return forceNetworkAddress(t); }, text);
  idempotent([](std::string_view t) { return forceMirtTimestamp(t); }, text);
  idempotent([](std::string_view t) { return forceProductId(t); }, text);
  idempotent([](std::string_view t) { return forceProductVersion(t); }, text);
  idempotent([](std::string_view t) { return forceUUIDString(t); }, text);
  idempotent([](std::string_view t) { return forceHostAddress(t); }, text);
  // A language code is normalised with upper-case parts, which its own check lower-cases.
  idempotent([](std::string_view t) { return forceLanguageCode(t); }, text);
  coerce([](std::string_view t) { return forcePackageVersion(t); }, text);
  coerce([](std::string_view t) { return forceEmailAddress(t); }, text);
  coerce([](std::string_view t) { return forceUrl(t); }, text);
  coerce([](std::string_view t) { return forceDomain(t); }, text);
  coerce([](std::string_view t) { return forceUsername(t); }, text);
  coerce([](std::string_view t) { return forceInt(t); }, text);
  coerce([](std::string_view t) { return forceOct(t); }, text);
  coerce([](std::string_view t) { return forceFloat(t); }, text);
  coerce([](std::string_view t) { return forceBool(t); }, text);
  coerce([](std::string_view t) { return forceUnicodeLower(t); }, text);
  coerce([](std::string_view t) { return forceObjectId(t); }, text);
  coerce([](std::string_view t) { return forceActionRequest(t); }, text);
  return 0;
}
