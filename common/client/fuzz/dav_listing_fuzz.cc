// A PROPFIND answer body from the service into directory entries. Only the parser's ValueError
// is expected; every entry it gives must be usable as the client uses it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/client/dav_listing.h"
#include "common/exceptions/value_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    for (const mirt::client::DAVFileInfo& entry : mirt::client::parse_dav_listing(body)) {
      if (entry.type != "file" && entry.type != "dir") std::abort();
      if (!entry.path.empty() && entry.path.back() == '/') std::abort();
      std::string name = entry.name();
      if (name == "." || name == ".." || name.find('/') != std::string::npos) std::abort();
      (void)entry.relative_path("/depot");
      (void)mirt::client::percent_encode_path(entry.path);
    }
  } catch (const mirt::ValueError&) {
  }
  return 0;
}
