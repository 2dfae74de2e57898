#pragma once

#include <stdexcept>

namespace mirt {

// Failure of a coercion or an argument check; carries the exact message. Not a MirtError.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace mirt
