/*
 * Serves a local directory as a WebDAV area under a URL prefix. handle() turns the request path
 * into a local path with local_path(), which refuses whatever leaves the root, and passes it to
 * get(), put() or propfind(). An upload is first written under a temporary name beside its target,
 * either by put() or in the file that body_file() named, and then renamed into place; propfind()
 * hides such names. The methods change no member, so what requests share is the directory tree
 * itself.
 */
#include "tools/standin/dav.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/base/percent_encoding.h"
#include "common/utils/host_key.h"

namespace mirt::standin {
namespace {

namespace fs = std::filesystem;

// Adds a newline even to an empty text, so a response that must have no body has to clear it.
HttpResponse text_response(int status, const std::string& text) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = text + "\n";
  return r;
}

// Compares whole path components: /srv/dav2 is not inside /srv/dav, though the string begins with
// it. The root counts as inside itself. Nothing is resolved here, so both paths must already be
// canonical.
bool inside(const fs::path& path, const fs::path& root) {
  auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// The prefix is what propfind() recognises to leave unfinished uploads out of listings.
std::string random_name() { return std::string(DavArea::kPartialPrefix) + utils::random_hex(8); }

// "bytes=A-B", "bytes=A-", "bytes=-N" against a file of `size` bytes: (offset, length), or
// nullopt when unsatisfiable. Other forms (several ranges, other units) mean the whole file.
struct Range {
  uint64_t offset = 0;
  uint64_t length = 0;
};
// The outer optional is filled on each path; an empty inner one means unsatisfiable. Returning
// plain std::nullopt would empty the outer one, which get() dereferences without a check.
std::optional<std::optional<Range>> parse_range(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return std::optional<Range>(Range{0, size});
  std::string_view range = header.substr(kUnit.size());
  size_t dash = range.find('-');
  if (dash == std::string_view::npos || range.find(',') != std::string_view::npos) {
    return std::optional<Range>(Range{0, size});
  }
  // Accepts digits alone: an empty text, a sign, trailing characters or a value beyond 64 bits
  // gives nullopt.
  auto number = [](std::string_view text) -> std::optional<uint64_t> {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  std::optional<uint64_t> first = number(range.substr(0, dash));
  std::optional<uint64_t> last = number(range.substr(dash + 1));
  if (!first && !last) return std::optional<Range>(Range{0, size});
  if (!first) {  // the last N bytes
    // With a size of 200, "bytes=-50" gives offset 150 and length 50, and "bytes=-500" is cut to
    // the whole file. "bytes=-0" or an empty file leaves nothing to send.
    uint64_t n = std::min(*last, size);
    if (n == 0) return std::optional<Range>();
    return std::optional<Range>(Range{size - n, n});
  }
  // An empty file always ends here, as any first offset is >= 0, so size - 1 below cannot wrap
  // around.
  if (*first >= size || (last && *last < *first)) return std::optional<Range>();
  // The end is inclusive and cut to the last byte: "bytes=2-99" of 10 bytes ends at 9 and has
  // length 9 - 2 + 1 = 8.
  uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return std::optional<Range>(Range{*first, end - *first + 1});
}

// The href goes into the XML unchanged, so the caller must have encoded it.
std::string propfind_response(const std::string& href, const fs::path& path) {
  std::error_code ec;
  bool dir = fs::is_directory(path, ec);
  std::string xml = "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>";
  if (dir) {
    xml +=
        "<D:getcontenttype>httpd/unix-directory</D:getcontenttype>"
        "<D:resourcetype><D:collection/></D:resourcetype>";
  } else {
    xml += "<D:getcontenttype>application/octet-stream</D:getcontenttype><D:resourcetype/>";
    xml +=
        "<D:getcontentlength>" + std::to_string(fs::file_size(path, ec)) + "</D:getcontentlength>";
  }
  xml += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
  return xml;
}

}  // namespace

// The root is stored in canonical form because local_path() compares it with resolved paths;
// canonical() throws when the directory does not exist. The prefix must end in "/", since
// propfind() cuts off its last character.
DavArea::DavArea(std::string prefix, const fs::path& root)
    : prefix_(std::move(prefix)), root_(fs::canonical(root)) {
  if (!fs::is_directory(root_)) throw std::invalid_argument(root.string() + " is no directory");
}

// Decodes before splitting, so "%2e%2e" is caught as ".." and "%2F" separates like a plain slash.
// With the prefix "/depot/", the path "/depot/a%20b//./c" becomes "a b/c" under the root. nullopt
// makes handle() answer 403.
std::optional<fs::path> DavArea::local_path(const std::string& request_path) const {
  if (request_path.substr(0, prefix_.size()) != prefix_) return std::nullopt;
  std::string decoded = base::percent_decode(request_path.substr(prefix_.size()));
  // System calls end a name at the NUL, so the file opened would not be the one checked.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  fs::path path = root_;
  size_t start = 0;
  // The <= lets an empty rest pass once. For "a/b" start goes 0, 2, 4 and the loop ends, as 4 is
  // past the size of 3.
  while (start <= decoded.size()) {
    size_t end = std::min(decoded.find('/', start), decoded.size());
    std::string segment = decoded.substr(start, end - start);
    if (segment == "..") return std::nullopt;
    // A segment holds no slash, so it cannot be an absolute path, which /= would put in place of
    // the root.
    if (!segment.empty() && segment != ".") path /= segment;
    start = end + 1;
  }
  // Symbolic links are followed only as far as they stay inside the root.
  std::error_code ec;
  // Weakly, because the target of a PUT may not exist yet: the existing part is resolved and the
  // rest appended.
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec || !inside(resolved, root_)) return std::nullopt;
  return resolved;
}

// The name lies in the target's own directory so that the rename in put() stays within one file
// system. Where it returns an empty string, handle() refuses a PUT anyway: 403 outside the area,
// 405 for the root, 409 without a parent directory.
std::string DavArea::body_file(const HttpRequest& head) const {
  std::optional<fs::path> target = local_path(head.path());
  std::error_code ec;
  if (!target || *target == root_ || !fs::is_directory(target->parent_path(), ec)) return {};
  return (target->parent_path() / random_name()).string();
}

// The path is checked before the method, so even OPTIONS gets 403 outside the area. The handlers
// receive a resolved path and may throw filesystem_error, which becomes a 500 here.
HttpResponse DavArea::handle(const HttpRequest& request) const {
  std::optional<fs::path> path = local_path(request.path());
  if (!path) return text_response(403, "Forbidden: the path leaves the DAV area");
  try {
    const std::string& m = request.method;
    if (m == "GET" || m == "HEAD") return get(request, *path);
    if (m == "PUT") return put(request, *path);
    if (m == "PROPFIND") return propfind(request, *path);
    if (m == "OPTIONS") {
      HttpResponse r;
      r.headers.emplace_back("DAV", "1");
      r.headers.emplace_back("Allow", "OPTIONS, GET, HEAD, PUT, PROPFIND");
      return r;
    }
    return text_response(405, "Method not allowed");
  } catch (const fs::filesystem_error& e) {
    return text_response(500, e.what());
  }
}

// Does not read the file: it names the file, offset and length in the response, for the sender to
// use.
HttpResponse DavArea::get(const HttpRequest& request, const fs::path& file) const {
  std::error_code ec;
  fs::file_status status = fs::status(file, ec);
  if (!fs::exists(status)) return text_response(404, "Not found: " + request.path());
  if (!fs::is_regular_file(status)) return text_response(405, "Not a file: " + request.path());
  uint64_t size = fs::file_size(file);
  HttpResponse r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.file = file.string();
  r.file_length = size;
  if (std::string range = request.header("Range"); !range.empty()) {
    std::optional<std::optional<Range>> wanted = parse_range(range, size);
    if (!*wanted) {
      HttpResponse refused = text_response(416, "Range not satisfiable");
      // Tells the client the real size, so that it can ask again with a range that fits.
      refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return refused;
    }
    const Range& part = **wanted;
    // A range covering the whole file is answered like a request without one. For 1000 bytes,
    // "bytes=0-99" gives 206 with "bytes 0-99/1000". An empty file also skips this branch, so the
    // - 1 below cannot wrap.
    if (part.length != size) {
      r.status = 206;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(part.offset) + "-" +
                                                  std::to_string(part.offset + part.length - 1) +
                                                  "/" + std::to_string(size));
      r.file_offset = part.offset;
      r.file_length = part.length;
    }
  }
  return r;
}

HttpResponse DavArea::put(const HttpRequest& request, const fs::path& file) const {
  std::error_code ec;
  if (file == root_ || fs::is_directory(file, ec)) {
    return text_response(405, "Cannot put a directory: " + request.path());
  }
  if (!fs::is_directory(file.parent_path(), ec)) {
    return text_response(409, "No parent directory: " + request.path());
  }
  // Has to be asked before the rename, after which the target exists in either case; it decides
  // between 204 and 201.
  bool existed = fs::exists(file, ec);
  std::string source = request.body_file;
  if (source.empty()) {
    source = (file.parent_path() / random_name()).string();
    std::ofstream out(source, std::ios::binary);
    out.write(request.body.data(), static_cast<std::streamsize>(request.body.size()));
    // Closed before the check because buffered data may fail to be written only at this point.
    out.close();
    if (!out) {
      fs::remove(source, ec);
      return text_response(500, "Cannot write " + request.path());
    }
  }
  // Replaces an existing file in one step, so a reader finds the old or the new content and no
  // half-written one.
  fs::rename(source, file);
  HttpResponse r = text_response(existed ? 204 : 201, existed ? "" : "Created");
  if (existed) r.body.clear();
  return r;
}

// A missing Depth header is treated like "1"; "infinity" gets 403. The resource itself comes
// first, then its direct children unless the depth is "0".
HttpResponse DavArea::propfind(const HttpRequest& request, const fs::path& path) const {
  std::string depth = request.header("Depth");
  if (depth != "" && depth != "0" && depth != "1") {
    return text_response(403, "Depth " + depth + " not supported");
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) return text_response(404, "Not found: " + request.path());

  // This local does not hide the namespace of the same name: lookup before "::" passes over
  // variables.
  std::string base = prefix_.substr(0, prefix_.size() - 1);  // "/depot"
  // Directories end in "/": "images" gives "/depot/images/". The root has an empty relative part
  // and already ends in a slash, so it gets no second one.
  auto href = [&](const fs::path& p) {
    std::string relative = p == root_ ? "" : p.lexically_relative(root_).string();
    return base::percent_encode(base + "/" + relative +
                                (fs::is_directory(p, ec) && !relative.empty() ? "/" : ""));
  };
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  body += propfind_response(href(path), path);
  if (depth != "0" && fs::is_directory(path, ec)) {
    std::vector<fs::path> children;
    for (const auto& entry : fs::directory_iterator(path)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(kPartialPrefix)) continue;
      fs::path resolved = fs::weakly_canonical(entry.path(), ec);
      if (ec || !inside(resolved, root_)) continue;  // a link that leads out
      // The entry's own path is kept, not the resolved one, so a link is listed under its own
      // name.
      children.push_back(entry.path());
    }
    // The iterator gives no particular order; sorting makes the listing repeatable.
    std::sort(children.begin(), children.end());
    for (const fs::path& child : children) body += propfind_response(href(child), child);
  }
  body += "</D:multistatus>\n";
  HttpResponse r;
  r.status = 207;
  r.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace mirt::standin
