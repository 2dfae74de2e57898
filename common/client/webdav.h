#pragma once
// File transfer with the service's WebDAV areas: the entries of a directory listing, a local file
// as a streamed request body, and the failures of these operations. The operations themselves
// are ServiceClient::upload, ::download and ::webdav_content. Service paths are plain paths (as
// listings give them, "/depot/my file"); they are percent-encoded on the wire.
//
//   client.upload("/tmp/image.iso", "/depot/images/image.iso",
//                 [](uint64_t done, uint64_t total) { show(done, total); });
//   for (const DAVFileInfo& entry : client.webdav_content("/depot/images")) ...
//   client.download("/depot/images", "/var/lib/images", /*preserve_source_dir=*/false);

#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/client/http.h"

namespace mirt::client {

// Called with (bytes done, total bytes).
using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

// One entry of a directory listing.
struct DAVFileInfo {
  std::string path;           // on the service, percent-decoded, without trailing "/"
  std::string type = "file";  // "file" or "dir"
  uint64_t size = 0;          // 0 when the service gives none

  bool is_dir() const { return type == "dir"; }
  // The last component of the path.
  std::string name() const;
  // The POSIX relative path from `start` to the entry's path ("." for the same path).
  std::string relative_path(std::string_view start) const;
  friend bool operator==(const DAVFileInfo&, const DAVFileInfo&) = default;
};

// "Directory upload not supported".
class NotSupportedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "File/Directory not found: {source}".
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A local file as a request body, read in pieces. The size is taken when it is made (a missing
// file fails with std::filesystem::filesystem_error); open() opens it at position 0 and reports
// (0, size); every read reports (position, size); the destructor closes it.
// Thread contract: one thread at a time.
class UploadFile : public BodySource {
 public:
  explicit UploadFile(std::string path, ProgressCallback progress_callback = {});
  ~UploadFile() override;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  void open();
  void close() noexcept;
  // Up to `max` bytes (all the rest by default); empty at the end.
  std::string read(size_t max = SIZE_MAX);

  const std::string& path() const { return path_; }
  uint64_t position() const { return position_; }

  // BodySource
  uint64_t size() const override { return size_; }
  size_t read_into(char* buffer, size_t max) override;
  void rewind() override;

 private:
  std::string path_;
  ProgressCallback progress_callback_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  std::FILE* file_ = nullptr;
};

}  // namespace mirt::client
