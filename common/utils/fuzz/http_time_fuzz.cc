// parse_http_time on arbitrary text (a service's Date header): a time or nothing, and a time
// read back from its own canonical form is the same time.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "common/utils/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = mirt::utils::parse_http_time(input);
  if (!parsed) return 0;
  std::tm tm{};
  if (gmtime_r(&*parsed, &tm) == nullptr || tm.tm_year < -1900 || tm.tm_year > 8099) return 0;
  char canonical[64];
  size_t n = std::strftime(canonical, sizeof canonical, "%a, %d %b %Y %H:%M:%S", &tm);
  if (n == 0) return 0;
  auto again = mirt::utils::parse_http_time(std::string_view(canonical, n));
  if (!again || *again != *parsed) std::abort();
  return 0;
}
