/*
 * Draws random bytes from the kernel and spells them as a hex key.
 */
#include "common/objects/host_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace mirt::objects {

std::string generate_host_key() {
  std::uint8_t bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so each pass requests the rest.
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      // A signal interrupted the call, so ask again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(32);
  for (std::uint8_t b : bytes) {
    // High half first: 0xa7 becomes "a7".
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0x0f]);
  }
  return key;
}

}  // namespace mirt::objects
