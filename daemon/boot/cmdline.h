#pragma once
// Kernel command-line parameters of the suite's Linux boot image.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types/value.h"

namespace mirt::boot {

// Where a parameter goes on the boot image's command line; names not listed go last (99).
int CMDLINE_PARAM_POSITION(std::string_view name);

// One parameter as kernel command-line text: the bare name for a first value true, nothing for
// a first value false; else name=values joined with "," (empty texts and false values
// skipped; a value with a blank, a comma or a "$" in double quotes). nullopt for nothing.
std::optional<std::string> cmdline_param_to_string(std::string_view name, const Value& values);

// Shell-style wildcard match of the whole name ("*", "?", "[...]", "[!...]"), case-sensitive,
// no escapes; as Python's fnmatchcase.
bool fnmatch_case(std::string_view name, std::string_view pattern);

// Parameters by name in the order first set; setting a name again keeps its place.
class CmdlineParams {
 public:
  void set(std::string_view name, Value value);
  bool erase(std::string_view name);
  const Value* find(std::string_view name) const;
  // Stable by position, each turned into text, joined with single blanks.
  std::string str() const;

 private:
  std::vector<std::pair<std::string, Value>> params_;
};

}  // namespace mirt::boot
