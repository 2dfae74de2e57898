#pragma once
// WebDAV below a URL prefix, served from a directory: PUT (bodies arrive as files streamed by
// the server), GET and HEAD with a single byte range, PROPFIND with depth 0 or 1 (a multistatus
// in the namespace "DAV:"). No path leaves the directory: ".." segments are refused after
// percent-decoding and symbolic links that point outside are not followed.
//
// Thread contract: handle() and body_file() are called by every server thread at once; the
// object holds only constants and works on the file system, whose rename is the one step that
// makes an upload visible.

#include <filesystem>
#include <optional>
#include <string>

#include "tools/standin/router.h"

namespace mirt::standin {

class DavArea {
 public:
  // `prefix` such as "/depot/" (with the trailing "/"); `root` must exist.
  DavArea(std::string prefix, const std::filesystem::path& root);

  HttpResponse handle(const HttpRequest& request) const;
  // Where the body of a PUT is streamed: a new hidden file beside the target ("" when the target
  // is not usable; handle() then names the failure).
  std::string body_file(const HttpRequest& head) const;
  // Uploads in progress carry this prefix; listings leave them out.
  static constexpr std::string_view kPartialPrefix = ".standin-upload-";

 private:
  // The local path of a request path inside the root, or nullopt when it would leave it.
  std::optional<std::filesystem::path> local_path(const std::string& request_path) const;
  HttpResponse get(const HttpRequest& request, const std::filesystem::path& file) const;
  HttpResponse put(const HttpRequest& request, const std::filesystem::path& file) const;
  HttpResponse propfind(const HttpRequest& request, const std::filesystem::path& file) const;

  const std::string prefix_;
  const std::filesystem::path root_;  // canonical
};

}  // namespace mirt::standin
