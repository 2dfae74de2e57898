/*
 * Turns the verification modes a caller gives, as members or as texts, into the flag list a client
 * works with, and turns flags and CA states back into text. Texts are looked up in one table in
 * both directions, so what to_string writes verification_flag_from_text reads back. Normalizing
 * resolves each given flag first, so an unknown text throws before any rule is applied.
 */
#include "common/ssl/verification.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/exceptions/value_error.h"

namespace mirt::ssl {
namespace {

using Flag = ServiceVerificationFlags;

// The array size is fixed at 5, so a new flag needs a larger size and a row here as well as a case
// in member_name.
constexpr std::array<std::pair<Flag, std::string_view>, 5> kFlags = {{
    {Flag::STRICT_CHECK, "strict_check"},
    {Flag::KAZ_MIRT_CA, "kaz_mirt_ca"},
    {Flag::ACCEPT_ALL, "accept_all"},
    {Flag::MIRT_CA, "mirt_ca"},
    {Flag::REPLACE_EXPIRED_CA, "replace_expired_ca"},
}};

std::string_view member_name(Flag flag) {
  switch (flag) {
    case Flag::STRICT_CHECK:
      return "STRICT_CHECK";
    case Flag::KAZ_MIRT_CA:
      return "KAZ_MIRT_CA";
    case Flag::ACCEPT_ALL:
      return "ACCEPT_ALL";
    case Flag::MIRT_CA:
      return "MIRT_CA";
    case Flag::REPLACE_EXPIRED_CA:
      return "REPLACE_EXPIRED_CA";
  }
  // Reached only by a value that is no member of the enum; the result is then an empty view.
  return {};
}

}  // namespace

std::string_view to_string(ServiceVerificationFlags flag) {
  for (const auto& [member, text] : kFlags) {
    if (member == flag) return text;
  }
  return {};
}

ServiceVerificationFlags verification_flag_from_text(std::string_view text) {
  for (const auto& [member, name] : kFlags) {
    if (name == text) return member;
  }
  throw ValueError("Invalid verification mode " + std::string(text));
}

// A text is looked up here and not in the constructor, so a misspelt mode throws when the flag is
// used.
ServiceVerificationFlags VerifyFlag::resolve() const {
  if (const auto* flag = std::get_if<ServiceVerificationFlags>(&value_)) return *flag;
  return verification_flag_from_text(std::get<std::string>(value_));
}

bool has_flag(const std::vector<ServiceVerificationFlags>& flags, ServiceVerificationFlags flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::vector<ServiceVerificationFlags> normalize_verification_flags(
    const std::vector<VerifyFlag>& given) {
  std::vector<Flag> flags;
  for (const auto& flag : given) flags.push_back(flag.resolve());
  // Read before the next line can drop it: {KAZ_MIRT_CA, STRICT_CHECK} ends as {STRICT_CHECK,
  // MIRT_CA}.
  bool kaz = has_flag(flags, Flag::KAZ_MIRT_CA);
  if (has_flag(flags, Flag::STRICT_CHECK)) flags = {Flag::STRICT_CHECK};
  if (kaz && !has_flag(flags, Flag::MIRT_CA)) flags.push_back(Flag::MIRT_CA);
  if (flags.empty()) flags = {Flag::STRICT_CHECK};
  return flags;
}

std::string flags_repr(const std::vector<ServiceVerificationFlags>& flags) {
  std::string out = "[";
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i) out += ", ";
    out += "<ServiceVerificationFlags.";
    out += member_name(flags[i]);
    out += ": '";
    out += to_string(flags[i]);
    out += "'>";
  }
  return out + "]";
}

std::string_view to_string(MirtCaState state) {
  switch (state) {
    case MirtCaState::UNAVAILABLE:
      return "unavailable";
    case MirtCaState::AVAILABLE:
      return "available";
    case MirtCaState::EXPIRED:
      return "expired";
  }
  return {};
}

}  // namespace mirt::ssl
