#pragma once
// The environment a child process gets.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirt::utils {

using Environment = std::map<std::string, std::string>;

// Library directories of other suite programs that a child process must not inherit.
inline const std::vector<std::string> LD_LIBRARY_EXCLUDE_LIST = {"/usr/lib/mirtclientd",
                                                                 "/usr/lib/mirtconfd"};

// Where a program that runs from an unpacked bundle keeps its parts.
struct BundleInfo {
  std::string library_dir;  // where the bundle unpacked its libraries
  std::string executable;   // the program's executable
};

// The environment for a child process: a copy of `env` (default: our own) without
// OPENSSL_MODULES and, when running from an unpacked bundle, without the bundle's libraries in
// LD_LIBRARY_PATH.
Environment get_subprocess_environment(const std::optional<Environment>& env = std::nullopt,
                                       const std::optional<BundleInfo>& bundle = std::nullopt);

// What the process wrapper hands to every child: get_subprocess_environment of `env`, without
// the wrapper's own marker variables ("_mirt_popen_..."), and with PATH keeping only the first
// of repeated entries and no empty ones (an empty entry would mean the working directory).
Environment child_environment(const std::optional<Environment>& env = std::nullopt);

// "NAME=value" entries, and back (entries without "=" are dropped).
std::vector<std::string> environment_entries(const Environment& env);
Environment parse_environment_entries(const std::vector<std::string>& entries);

}  // namespace mirt::utils
