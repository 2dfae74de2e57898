// decompress_data for one compression name (MIRT_COMPRESSION) on arbitrary bytes: plain bytes
// or a runtime_error, and the plain bytes survive compress_data and decompress_data again.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/utils/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string plain;
  try {
    plain = mirt::utils::decompress_data(input, MIRT_COMPRESSION);
  } catch (const std::runtime_error&) {
    return 0;
  }
  std::string packed = mirt::utils::compress_data(plain, MIRT_COMPRESSION);
  if (mirt::utils::decompress_data(packed, MIRT_COMPRESSION) != plain) std::abort();
  return 0;
}
