#pragma once
// A new private directory that is removed with everything in it when the scope ends.

#include <optional>
#include <string>

namespace mirt::utils {

inline constexpr const char* kDefaultTempBase = "/var/lib/mirt/tmp";

class TempDir {
 public:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates a uniquely named directory (mode 0700) in `base`, by default kDefaultTempBase under
// the suite's root directory. A missing base is created with its parents; when that is not
// permitted, the system's temporary directory is used instead.
TempDir make_temp_dir(const std::optional<std::string>& base = std::nullopt);

}  // namespace mirt::utils
