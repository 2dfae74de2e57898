#include "tools/standin/wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "common/base/ascii.h"
#include "common/exceptions/value_error.h"
#include "common/types/text.h"
#include "common/utils/compression.h"
#include "common/utils/serialization.h"

namespace mirt::standin {
namespace {

// The versions from which the service reads and writes each variant.
constexpr std::string_view kMsgpackVersion = "4.2.0.171";
constexpr std::string_view kLz4Version = "4.2.0.171";
constexpr std::string_view kGzipVersion = "4.2.0.0";

// The media type without parameters, in lower case.
std::string media_type(std::string_view header) {
  return types::ascii_lower(mirt::base::trim(header.substr(0, header.find(';')), " \t"));
}

// Tokens of a list header ("gzip, lz4;q=0.5"), those with q=0 left out.
std::vector<std::string> accepted(std::string_view header) {
  std::vector<std::string> out;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::string token = media_type(item);
    size_t q = item.find("q=");
    if (q != std::string_view::npos) {
      std::string_view value = mirt::base::trim(item.substr(q + 2), " \t");
      if (value == "0" || value == "0.0" || value == "0.00" || value == "0.000") continue;
    }
    if (!token.empty()) out.push_back(token);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Components not present stay 0, so "4.2" becomes 4,2,0,0,0,0 and an empty text is all zeros,
// lower than every limit above. Components after the sixth are ignored.
ServerVersion::ServerVersion(std::string_view text) : text_(text) {
  size_t i = 0;
  for (std::string_view rest = text; !rest.empty() && i < parts_.size(); ++i) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    long n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The second condition rejects a part with trailing text such as "4x", which from_chars alone
    // would read as 4.
    if (ec != std::errc() || end != part.data() + part.size()) {
      throw ValueError("Invalid version '" + std::string(text) + "'");
    }
    parts_[i] = n;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
}

bool ServerVersion::at_least(std::string_view other) const {
  return parts_ >= ServerVersion(other).parts_;
}

std::string variant_name(std::string_view content_type, std::string_view content_encoding) {
  std::string name = media_type(content_type) == "application/msgpack" ? "msgpack" : "json";
  std::string encoding = types::ascii_lower(mirt::base::trim(content_encoding, " \t"));
  if (!encoding.empty() && encoding != "identity") name += "+" + encoding;
  return name;
}

DecodedRequest decode_request(const RequestHeaders& headers, std::string_view body,
                              const ServerVersion& version, size_t max_size) {
  const std::string type = media_type(headers.content_type);
  const std::string encoding =
      types::ascii_lower(mirt::base::trim(headers.content_encoding, " \t"));
  const bool msgpack = type == "application/msgpack";
  if (msgpack && !version.at_least(kMsgpackVersion)) {
    throw WireError(415, "Unsupported Content-Type '" + headers.content_type + "'");
  }
  std::string inflated;
  std::string_view data = body;
  if (!encoding.empty() && encoding != "identity") {
    bool offered = encoding == "lz4"                             ? version.at_least(kLz4Version)
                   : encoding == "gzip" || encoding == "deflate" ? version.at_least(kGzipVersion)
                                                                 : false;
    if (!offered) {
      throw WireError(415, "Unsupported Content-Encoding '" + headers.content_encoding + "'");
    }
    try {
      inflated = utils::decompress_data(body, encoding, max_size);
    } catch (const std::length_error& e) {
      throw WireError(413, e.what());
    } catch (const std::exception& e) {
      throw WireError(400, "Failed to decompress " + encoding + " body: " + e.what());
    }
    data = inflated;
  }
  DecodedRequest out;
  try {
    out.call = msgpack ? utils::msgpack_decode(data) : utils::json_decode(data);
  } catch (const std::exception& e) {
    throw WireError(
        400, std::string(msgpack ? "Invalid MessagePack" : "Invalid JSON") + " body: " + e.what());
  }
  if (!out.call.is_object() && !out.call.is_array()) {
    throw WireError(400, "Invalid JSON-RPC request: not an object or list");
  }
  out.wire = {{"content_type", headers.content_type},
              {"content_encoding", headers.content_encoding},
              {"accept", headers.accept},
              {"accept_encoding", headers.accept_encoding},
              {"variant", variant_name(headers.content_type, headers.content_encoding)}};
  return out;
}

EncodedResponse encode_response(const Value& answer, const RequestHeaders& request,
                                const ServerVersion& version) {
  EncodedResponse out;
  bool msgpack = version.at_least(kMsgpackVersion) &&
                 contains(accepted(request.accept), "application/msgpack");
  out.content_type = msgpack ? "application/msgpack" : "application/json";
  out.body = msgpack ? utils::msgpack_encode(answer) : utils::json_encode(answer);
  // The request's own compression when it is accepted back, else the service's preference.
  std::vector<std::string> encodings = accepted(request.accept_encoding);
  std::vector<std::string> offered;
  std::string own = types::ascii_lower(mirt::base::trim(request.content_encoding, " \t"));
  if (!own.empty()) offered.push_back(own);
  if (version.at_least(kLz4Version)) offered.push_back("lz4");
  if (version.at_least(kGzipVersion)) {
    offered.push_back("gzip");
    offered.push_back("deflate");
  }
  for (const std::string& name : offered) {
    if (!contains(encodings, name)) continue;
    if (name == "lz4" && !version.at_least(kLz4Version)) continue;
    if ((name == "gzip" || name == "deflate") && !version.at_least(kGzipVersion)) continue;
    if (name != "lz4" && name != "gzip" && name != "deflate") continue;
    out.body = utils::compress_data(out.body, name);
    out.content_encoding = name;
    break;
  }
  return out;
}

}  // namespace mirt::standin
