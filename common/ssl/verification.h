#pragma once
// How a service client verifies the service's TLS certificate, and the state of a CA file.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirt::ssl {

enum class ServiceVerificationFlags {
  STRICT_CHECK,        // "strict_check"
  KAZ_MIRT_CA,         // "kaz_mirt_ca"
  ACCEPT_ALL,          // "accept_all"
  MIRT_CA,             // "mirt_ca"
  REPLACE_EXPIRED_CA,  // "replace_expired_ca"
};

std::string_view to_string(ServiceVerificationFlags flag);
// ValueError "Invalid verification mode {value}" for a text that names no flag.
ServiceVerificationFlags verification_flag_from_text(std::string_view text);

// A flag as given by a caller: the member or its text.
class VerifyFlag {
 public:
  VerifyFlag(ServiceVerificationFlags flag) : value_(flag) {}
  VerifyFlag(std::string text) : value_(std::move(text)) {}
  VerifyFlag(const char* text) : value_(std::string(text)) {}
  ServiceVerificationFlags resolve() const;  // ValueError as above

 private:
  std::variant<ServiceVerificationFlags, std::string> value_;
};

// The flags of a client: STRICT_CHECK replaces the others, KAZ_MIRT_CA still adds MIRT_CA,
// and nothing given means STRICT_CHECK.
std::vector<ServiceVerificationFlags> normalize_verification_flags(
    const std::vector<VerifyFlag>& given);

bool has_flag(const std::vector<ServiceVerificationFlags>& flags, ServiceVerificationFlags flag);

// As log lines show a flag list: "[<ServiceVerificationFlags.MIRT_CA: 'mirt_ca'>, ...]".
std::string flags_repr(const std::vector<ServiceVerificationFlags>& flags);

enum class MirtCaState { UNAVAILABLE, AVAILABLE, EXPIRED };
std::string_view to_string(MirtCaState state);

}  // namespace mirt::ssl
