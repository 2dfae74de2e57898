// json_decode on arbitrary bytes: a value or a ValueError, and what it decoded encodes and
// decodes to the same value. Whatever the fast reader accepts, nlohmann accepts as the same
// value, number types and member order included; whatever the fast writer writes, nlohmann
// writes the same.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/exceptions/value_error.h"
#include "common/utils/json_reader.h"
#include "common/utils/json_test_support.h"
#include "common/utils/json_writer.h"
#include "common/utils/serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (std::optional<mirt::Value> fast = mirt::utils::read_json_fast(input)) {
    mirt::Value slow = mirt::Value::parse(input.begin(), input.end());  // throws: a finding
    if (!mirt::utils::testing::same_json(*fast, slow)) std::abort();
  }
  mirt::Value value;
  try {
    value = mirt::utils::json_decode(input);
  } catch (const mirt::ValueError&) {
    return 0;
  }
  // What the fast writer takes on, it writes as nlohmann does.
  if (std::string fast; mirt::utils::write_json_fast(value, fast) && fast != value.dump()) {
    std::abort();
  }
  if (mirt::utils::json_decode(mirt::utils::json_encode(value)) != value) std::abort();
  if (mirt::utils::msgpack_decode(mirt::utils::msgpack_encode(value)) != value) std::abort();
  return 0;
}
