/*
 * Produces random identifiers as lowercase hex text. Host keys are bytes from the kernel's
 * getrandom, while UUIDs come from a per-thread generator that is seeded once and then needs
 * neither a system call nor a lock.
 */
#include "common/utils/host_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>

#include "common/utils/errno_text.h"

namespace mirt::utils {

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it already has.
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom: " + errno_text(errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::string generate_mirt_host_key() { return random_hex(16); }

std::string new_uuid4() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uint64_t hi = engine(), lo = engine();
  hi = (hi & ~0xf000ull) | 0x4000ull;                  // version 4
  // The top two bits become 10, so the fourth group starts with 8, 9, a or b.
  lo = (lo & ~(0xc000ull << 48)) | (0x8000ull << 48);  // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    std::uint64_t word = i < 8 ? hi : lo;
    // Takes the most significant byte first: i = 0 shifts by 56, i = 7 by 0.
    unsigned byte = (word >> (56 - 8 * (i % 8))) & 0xff;
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  return out;
}

}  // namespace mirt::utils
