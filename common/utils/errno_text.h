#pragma once

#include <string>

namespace mirt::utils {

// "[Errno {n}] {text}", the form of an operating-system error message; safe on any thread
// (strerror is not).
std::string errno_text(int error);

// The system's text alone, as strerror gives it; as safe.
std::string strerror_text(int error);

}  // namespace mirt::utils
