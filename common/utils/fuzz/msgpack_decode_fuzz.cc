// msgpack_decode on arbitrary bytes: a value or a ValueError, and what it decoded encodes and
// decodes to the same value (bit for bit: a NaN is not equal to itself).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/exceptions/value_error.h"
#include "common/utils/json_test_support.h"
#include "common/utils/serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  mirt::Value value;
  try {
    value = mirt::utils::msgpack_decode(input);
  } catch (const mirt::ValueError&) {
    return 0;
  }
  std::string again = mirt::utils::msgpack_encode(value);
  if (!mirt::utils::testing::same_json(mirt::utils::msgpack_decode(again), value)) std::abort();
  if (mirt::utils::msgpack_encode(mirt::utils::msgpack_decode(again)) != again) std::abort();
  return 0;
}
