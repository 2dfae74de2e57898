// Arbitrary settings through the parser and the schemes: input is "password\0setting" (no NUL:
// the whole input is the setting). Failures other than a ValueError, and results that do not
// verify, are faults.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/exceptions/value_error.h"
#include "crypt/crypt.h"
#include "crypt/crypt_sha2.h"

namespace {

// Rounds can go up to 999999999; keep each input fast.
constexpr long long kMaxFuzzRounds = 3000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view password;
  std::string_view setting = input;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    password = input.substr(0, nul);
    setting = input.substr(nul + 1);
  }
  try {
    mirt::crypt::Salt salt(setting);
    if (salt.type != 1) {
      auto rounds = mirt::crypt::CryptSHA2::rounds_of(salt);
      if (rounds && *rounds > kMaxFuzzRounds) return 0;
    }
    std::string hashed = mirt::crypt::crypt(password, setting);
    mirt::crypt::Salt parsed(hashed);
    if (parsed.type != salt.type) std::abort();
    // A salt with "=" reads back as a parameter segment; every other result verifies.
    if (parsed.text.find('=') == std::string::npos && salt.text.find('=') == std::string::npos &&
        !mirt::crypt::Crypt::is_valid(password, hashed)) {
      std::abort();
    }
  } catch (const mirt::ValueError&) {
  }
  return 0;
}
