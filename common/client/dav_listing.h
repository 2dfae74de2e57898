#pragma once
// The body of a PROPFIND answer (a WebDAV multistatus document) as directory entries. The body
// is outside input: no DTD, no entities but the predefined ones, nothing loaded from disk or
// network, bounded size and depth.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/client/webdav.h"

namespace mirt::client {

// Larger listings are refused before parsing.
inline constexpr size_t kMaxDavListingSize = 16 * 1024 * 1024;

// The entries in document order: every element child of the root must be a DAV: "response"
// (else ValueError "No valid davxml given"); a response whose first two element children are
// not "href" (non-empty) and "propstat" is skipped; entries named "." or ".." are dropped.
// A document that is not well-formed, carries a DTD, exceeds the size or depth limits or gives
// a size that is no number: ValueError "Invalid davxml: ...".
std::vector<DAVFileInfo> parse_dav_listing(std::string_view xml);

// A decoded path as the path of a URL: "/" and the characters that need no escape stay, every
// other byte ("%", blanks, "?", "#", non-ASCII) becomes "%XX".
std::string percent_encode_path(std::string_view path);

}  // namespace mirt::client
