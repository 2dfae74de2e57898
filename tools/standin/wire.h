#pragma once
// JSON-RPC bodies on the wire: the request variants (JSON, gzip or deflate JSON, LZ4
// MessagePack) read by their headers, and the answer written in what the request accepts and
// the served version offers. Pure functions, no I/O.

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/types/value.h"

namespace mirt::standin {

// A dotted numeric version compared component by component, missing ones counting as 0.
class ServerVersion {
 public:
  explicit ServerVersion(std::string_view text);
  const std::string& str() const { return text_; }
  bool at_least(std::string_view other) const;

 private:
  std::string text_;
  std::array<long, 6> parts_{};
};

inline constexpr std::string_view kDefaultServerVersion = "4.3.41.1";
// Largest body accepted, also after decompression.
inline constexpr size_t kMaxBodySize = 64 * 1024 * 1024;

// A request the service cannot take: the HTTP status to answer and why.
class WireError : public std::runtime_error {
 public:
  WireError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct RequestHeaders {
  std::string content_type;
  std::string content_encoding;
  std::string accept;
  std::string accept_encoding;
};

struct DecodedRequest {
  Value call;  // the JSON-RPC request (an object, or a list for a batch)
  Value wire;  // {"content_type", "content_encoding", "accept", "accept_encoding", "variant"}
};

// WireError 415 for an encoding or media type the version does not offer, 400 for a body that
// is not what its headers claim, 413 for one that grows beyond `max_size`.
DecodedRequest decode_request(const RequestHeaders& headers, std::string_view body,
                              const ServerVersion& version, size_t max_size = kMaxBodySize);

struct EncodedResponse {
  std::string content_type;
  std::string content_encoding;  // empty: none
  std::string body;
};
EncodedResponse encode_response(const Value& answer, const RequestHeaders& request,
                                const ServerVersion& version);

// "json", "json+gzip", "json+deflate", "msgpack+lz4", ... as recorded in the call list.
std::string variant_name(std::string_view content_type, std::string_view content_encoding);

}  // namespace mirt::standin
