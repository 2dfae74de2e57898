#include "common/client/webdav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/base/write_all.h"
#include "common/client/dav_listing.h"
#include "common/client/service_client.h"
#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/utils/host_key.h"
#include "common/utils/unique_fd.h"

namespace mirt::client {
namespace {

auto& logger = mirt::logging::get_logger("mirt.client");

constexpr double kTransferTimeout = 86400.0;
// Size of the buffer in download_file(), and so also the step in which a download is written and
// its progress reported.
constexpr size_t kChunkSize = 8192;

// Resolves the path by its text alone: "/a/./b//../c" gives {"a", "c"}. A ".." at the root is
// dropped.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // With `<=` start may equal the size, where substr() still gives an empty part. `end + 1` then
  // passes the size and ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// "/" followed by the path without leading and trailing "/".
std::string service_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "" and "///" both become "/", the root, which webdav_content() tests for.
  return "/" + std::string(path);
}

// Unlike service_path() this turns "/" into "", so that appending "/" and a name gives "/name" for
// the root and not "//name".
std::string without_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Reads errno, so it has to follow the failed call before anything else can overwrite it.
[[noreturn]] void throw_errno(const std::string& what, const std::string& path) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(errno, std::system_category()));
}

// A name that is safe as one component of a local path.
bool usable_name(const std::string& name) {
  // The explicit length 2 keeps the NUL in the set of refused characters; as a plain C string the
  // set would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

[[noreturn]] void refuse_entry(const DAVFileInfo& entry, std::string_view source) {
  throw ValueError("Listing of '" + std::string(source) + "' holds an entry outside of it: '" +
                   entry.path + "'");
}

// An empty directory gives the bare name, relative to the working directory; "/" and "a" give "/a"
// without a doubled slash.
std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The file being downloaded, under a temporary name beside its final one until commit().
class PartialFile {
 public:
  explicit PartialFile(std::string final_path) : final_path_(std::move(final_path)) {
    std::string directory = std::filesystem::path(final_path_).parent_path().string();
    for (int attempt = 0; attempt < 100 && !fd_; ++attempt) {
      temp_path_ =
          join(directory.empty() ? "." : directory, ".mirt-download-" + utils::random_hex(6));
      // 0666: the process umask gives the final mode, as for a file created in place.
      fd_.reset(::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!fd_ && errno != EEXIST) throw_errno("Cannot create file", final_path_);
    }
    if (!fd_) throw_errno("Cannot create file", final_path_);
  }
  ~PartialFile() {
    fd_.reset();
    if (!committed_) ::unlink(temp_path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  void write(const char* data, size_t size) {
    if (!base::write_all(fd_.get(), std::string_view(data, size))) {
      throw_errno("Cannot write file", final_path_);
    }
  }

  void commit() {
    if (int error = fd_.reset(); error != 0) {
      errno = error;
      throw_errno("Cannot write file", final_path_);
    }
    if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
      throw_errno("Cannot rename file", final_path_);
    }
    committed_ = true;
  }

 private:
  std::string final_path_;
  std::string temp_path_;
  utils::UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace

// --- DAVFileInfo ------------------------------------------------------------------------------

std::string DAVFileInfo::name() const {
  // "/depot/images" gives "images"; the root gives an empty name, which download() handles
  // separately.
  std::string trimmed = without_trailing_slashes(path);
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string DAVFileInfo::relative_path(std::string_view start) const {
  // Service paths have no working directory: both count from the root.
  std::vector<std::string> to = split_path(path);
  std::vector<std::string> from = split_path(start);
  // For the path "/depot/a/b" and the start "/depot/c" one component is shared: the remaining "c"
  // becomes "..", then "a" and "b" follow, giving "../a/b".
  size_t common = 0;
  while (common < to.size() && common < from.size() && to[common] == from[common]) ++common;
  std::string result;
  for (size_t i = common; i < from.size(); ++i) result += result.empty() ? ".." : "/..";
  for (size_t i = common; i < to.size(); ++i) result += (result.empty() ? "" : "/") + to[i];
  return result.empty() ? "." : result;
}

// --- UploadFile -------------------------------------------------------------------------------

UploadFile::UploadFile(std::string path, ProgressCallback progress_callback)
    : path_(std::move(path)),
      progress_callback_(std::move(progress_callback)),
      size_(std::filesystem::file_size(path_)) {}

UploadFile::~UploadFile() { close(); }

void UploadFile::open() {
  // Opening again starts over; closing first keeps the earlier handle from leaking.
  close();
  file_ = std::fopen(path_.c_str(), "rbe");
  if (file_ == nullptr) throw_errno("Cannot open file", path_);
  position_ = 0;
  if (progress_callback_) progress_callback_(0, size_);
}

void UploadFile::close() noexcept {
  if (file_ != nullptr) std::fclose(file_);
  // Resetting the pointer lets close() run repeatedly, as when the destructor follows an explicit
  // close.
  file_ = nullptr;
}

size_t UploadFile::read_into(char* buffer, size_t max) {
  if (file_ == nullptr) throw std::logic_error("UploadFile read before open");
  size_t n = std::fread(buffer, 1, max, file_);
  // A short count means either the end of the file or an error, and only ferror() tells them
  // apart.
  if (n < max && std::ferror(file_)) throw_errno("Cannot read file", path_);
  position_ += n;
  if (progress_callback_) progress_callback_(position_, size_);
  return n;
}

std::string UploadFile::read(size_t max) {
  // SIZE_MAX stands for the rest and must be replaced before the buffer is allocated. The rest
  // counts from the size taken at construction, and the comparison keeps the unsigned subtraction
  // from wrapping if the file has grown and been read past it.
  if (max == SIZE_MAX) max = position_ < size_ ? static_cast<size_t>(size_ - position_) : 0;
  std::string data(max, '\0');
  data.resize(read_into(data.data(), max));
  return data;
}

// Returns to the first byte without reopening the file. Progress is not reported here, so the next
// read reports a smaller position than the one before.
void UploadFile::rewind() {
  if (file_ == nullptr) throw std::logic_error("UploadFile rewound before open");
  if (std::fseek(file_, 0, SEEK_SET) != 0) throw_errno("Cannot seek file", path_);
  position_ = 0;
}

// --- ServiceClient's file transfer ------------------------------------------------------------

void ServiceClient::upload(const std::string& source, std::string_view path,
                           const ProgressCallback& progress_callback) {
  if (std::filesystem::is_directory(source)) {
    throw NotSupportedError("Directory upload not supported");
  }
  UploadFile file(source, progress_callback);
  file.open();
  logger.info("Uploading '%s' to '%s' (size: %d)", source, path, file.size());
  assert_connected();
  LayerRequest layer;
  layer.method = "PUT";
  layer.path = percent_encode_path(path);
  layer.headers.set("Content-Type", "binary/octet-stream");
  layer.headers.set("Content-Length", std::to_string(file.size()));
  layer.body_source = &file;
  layer.write_timeout = kTransferTimeout;
  layer.allowed = std::vector<int>{200, 201};
  requests_.send(std::move(layer));
}

std::vector<DAVFileInfo> ServiceClient::webdav_content(std::string_view path,
                                                       bool include_base_path) {
  std::string base = service_path(path);
  assert_connected();
  LayerRequest layer;
  layer.method = "PROPFIND";
  layer.path = percent_encode_path(base == "/" ? base : base + "/");
  layer.headers.set("depth", "1");
  layer.headers.set("Accept-Encoding", "identity");
  layer.allowed = std::vector<int>{207};
  // Read with a limit: the listing is held whole for parsing.
  std::string body;
  bool too_large = false;
  layer.on_data = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxDavListingSize) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  requests_.send(std::move(layer));
  if (too_large) {
    throw ValueError("Invalid davxml: listing exceeds the limit of " +
                     std::to_string(kMaxDavListingSize) + " bytes");
  }
  logger.trace("%s", body);

  std::vector<DAVFileInfo> entries = parse_dav_listing(body);
  if (!include_base_path) {
    std::string own = without_trailing_slashes(base);
    std::erase_if(entries, [&](const DAVFileInfo& entry) { return entry.path == own; });
  }
  return entries;
}

void ServiceClient::download(std::string_view source, const std::string& destination,
                             bool preserve_source_dir, const ProgressCallback& progress_callback) {
  // The base entry is needed here: the first entry is taken as the source itself and decides
  // between file and directory.
  std::vector<DAVFileInfo> entries = webdav_content(source, /*include_base_path=*/true);
  if (entries.empty()) {
    throw FileNotFoundError("File/Directory not found: " + std::string(source));
  }
  const DAVFileInfo& self = entries.front();
  std::string name = self.name();

  if (!self.is_dir()) {
    if (!usable_name(name)) refuse_entry(self, source);
    std::string local_path = join(destination, name);
    logger.info("Downloading '%s' to '%s' (size: %d)", self.path, local_path, self.size);
    download_file(self, local_path, progress_callback);
    return;
  }

  // Every further entry must be a direct child, or its name could lead out of the target.
  std::string parent = without_trailing_slashes(service_path(source));
  std::string names;
  for (size_t i = 1; i < entries.size(); ++i) {
    const DAVFileInfo& entry = entries[i];
    std::string entry_name = entry.name();
    // For the source "/depot/images" the entry "/depot/images/a" passes, while "/depot/other/a"
    // and "/depot/images/x/a" are refused. The whole listing is checked before the directory is
    // created or a child is fetched.
    if (!usable_name(entry_name) || entry.path != parent + "/" + entry_name) {
      refuse_entry(entry, source);
    }
    names += (names.empty() ? "" : ", ") + mirt::logging::LogArg(entry_name).repr();
  }
  if (preserve_source_dir && !name.empty() && !usable_name(name)) refuse_entry(self, source);
  // With preserve_source_dir "/depot/images" goes to "images" below the destination, otherwise
  // straight into it. The root has no name, so its contents go into the destination either way.
  std::string target = preserve_source_dir && !name.empty() ? join(destination, name) : destination;
  logger.info("Creating directory '%s'", target);
  // A directory that already exists is reused. mkdir() creates a single level, so the parent of
  // the target must exist.
  if (::mkdir(target.c_str(), 0777) != 0 &&
      !(errno == EEXIST && std::filesystem::is_directory(target))) {
    throw_errno("Cannot create directory", target);
  }
  logger.debug("Recursing to subpaths %s of %s", "[" + names + "]", source);
  for (size_t i = 1; i < entries.size(); ++i) {
    // Children keep their names whatever the caller chose for the top level; otherwise the
    // contents of all subdirectories would land together in `target`.
    download(entries[i].path, target, /*preserve_source_dir=*/true, progress_callback);
  }
}

void ServiceClient::download_file(const DAVFileInfo& entry, const std::string& local_path,
                                  const ProgressCallback& progress_callback) {
  assert_connected();
  PartialFile file(local_path);
  char chunk[kChunkSize];
  size_t filled = 0;
  uint64_t written = 0;
  auto flush = [&] {
    file.write(chunk, filled);
    written += filled;
    filled = 0;
    if (progress_callback) progress_callback(written, entry.size);
  };

  LayerRequest layer;
  layer.method = "GET";
  layer.path = percent_encode_path(entry.path);
  layer.headers.set("Accept-Encoding", "identity");
  layer.read_timeout = kTransferTimeout;
  layer.on_data = [&](std::string_view data) {
    while (!data.empty()) {
      size_t n = std::min(data.size(), kChunkSize - filled);
      std::memcpy(chunk + filled, data.data(), n);
      filled += n;
      data.remove_prefix(n);
      if (filled == kChunkSize) flush();
    }
    return true;
  };
  requests_.send(std::move(layer));
  if (filled > 0) flush();
  file.commit();
}

}  // namespace mirt::client
