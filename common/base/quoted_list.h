#pragma once
// A list of texts as the suite's log lines and messages show it.

#include <string>
#include <vector>

namespace mirt::base {

// "['a', 'b']"; the items as they are, without escapes.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace mirt::base
