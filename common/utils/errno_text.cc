#include "common/utils/errno_text.h"

#include <string.h>

namespace mirt::utils {

std::string errno_text(int error) {
  return "[Errno " + std::to_string(error) + "] " + strerror_text(error);
}

std::string strerror_text(int error) {
  char buffer[256];
  // The GNU strerror_r returns either the buffer or a static text.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace mirt::utils
