/*
 * Creates uniquely named directories and ties their removal to the life of a TempDir.
 * make_temp_dir() settles on a base, lets mkdtemp create the directory and hands its path to the
 * object, which owns the tree until it is destroyed, assigned over or moved from.
 */
#include "common/utils/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/logging/logger.h"
#include "common/paths/paths.h"

namespace mirt::utils {
namespace {

auto& logger = mirt::logging::get_logger("mirt.utils");
namespace fs = std::filesystem;

// An empty path marks an object that owns nothing. Errors are dropped, as the callers are a
// destructor and a noexcept assignment.
void remove_tree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);  // never follows symbolic links
}

}  // namespace

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove_tree(path_);
    path_ = std::move(other.path_);
    // A moved-from string has no guaranteed content; clearing it keeps the other object's
    // destructor from deleting the directory handed over.
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove_tree(path_); }

TempDir make_temp_dir(const std::optional<std::string>& base) {
  std::string dir = base ? *base : mirt::system::fixed_path(kDefaultTempBase);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Only refused creation falls back. An existing base gives no error here, so if it is not
  // writable, mkdtemp fails below and this function throws.
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
      ec == std::errc::read_only_file_system) {
    std::string fallback = fs::temp_directory_path().string();
    logger.info("Failed to create temporary directory at %s, falling back to default: %s", dir,
                fallback);
    dir = fallback;
  } else if (ec) {
    throw fs::filesystem_error("Failed to create temporary directory", dir, ec);
  }
  std::string templ = (fs::path(dir) / "tmpXXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw fs::filesystem_error("Failed to create temporary directory", dir,
                               std::error_code(errno, std::generic_category()));
  }
  return TempDir(templ);
}

}  // namespace mirt::utils
