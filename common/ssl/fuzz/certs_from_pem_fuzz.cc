// Arbitrary text to certs_from_pem: blocks are found, rebuilt and parsed; a block that does not
// parse is logged and skipped, so nothing may escape. What parses goes through the steps a CA
// list from the service takes (built-in CA test, state, subject maps), which must not throw
// either.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/logging/logger.h"
#include "common/ssl/ca_certs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    mirt::logging::get_logger("mirt.ssl").set_level(mirt::logging::NONE);
    return true;
  }();
  (void)quiet;
  auto certs =
      mirt::ssl::certs_from_pem(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& cert : certs) {
    (void)mirt::ssl::is_builtin_ca(cert);
    (void)mirt::ssl::x509_name_to_dict(cert.subject()).dump();
  }
  (void)mirt::ssl::ca_certs_state(certs, 0);
  return 0;
}
