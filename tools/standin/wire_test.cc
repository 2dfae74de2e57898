/*
 * Drives the wire functions through tables of versions, headers and bodies, using one sample call
 * as the value that has to survive each round trip. Request bodies are produced with the same
 * compression and serialization helpers the service code uses, then decoded under headers that fit
 * or contradict them. Answers are unpacked by the headers they carry. Separate tests cover the
 * size limit after decompression and the version comparison on which the format choices rest.
 */
#include "tools/standin/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/utils/compression.h"
#include "common/utils/serialization.h"

namespace mirt::standin {
namespace {

// The non-ASCII letter makes every variant carry multi-byte UTF-8, so a codec that damages it
// fails the equality checks.
const Value kCall = Value::parse(
    R"({"jsonrpc": "2.0", "id": "1", "method": "host_getObjects", "params": [[], {"id": "é"}]})");

// Builds the body from its own name, independent of the headers in the row. That lets a row claim
// gzip but send plain JSON.
std::string body_of(const std::string& variant) {
  std::string json = utils::json_encode(kCall);
  if (variant == "json") return json;
  if (variant == "json+gzip") return utils::compress_data(json, "gzip");
  if (variant == "json+deflate") return utils::compress_data(json, "deflate");
  if (variant == "msgpack") return utils::msgpack_encode(kCall);
  if (variant == "msgpack+lz4") return utils::compress_data(utils::msgpack_encode(kCall), "lz4");
  if (variant == "json+lz4") return utils::compress_data(json, "lz4");
  // Anything that is not a variant name is taken as the raw body, which is how the truncated and
  // non-UTF-8 rows get through.
  return variant;
}

TEST(WireTest, DecodeTable) {
  struct Case {
    const char* version;
    const char* type;
    const char* encoding;
    std::string body;  // a variant name or raw bytes
    int status;        // 0: decodes to kCall
  } cases[] = {
      {"4.3.0.0", "application/json", "", "json", 0},
      {"4.3.0.0", "", "", "json", 0},
      {"4.3.0.0", "application/json; charset=utf-8", "gzip", "json+gzip", 0},
      {"4.3.0.0", "application/json", "deflate", "json+deflate", 0},
      {"4.3.0.0", "application/msgpack", "lz4", "msgpack+lz4", 0},
      {"4.3.0.0", "Application/MsgPack", "LZ4", "msgpack+lz4", 0},
      {"4.3.0.0", "application/json", "lz4", "json+lz4", 0},
      {"4.2.0.171", "application/msgpack", "", "msgpack", 0},
      {"4.2.0.170", "application/msgpack", "", "msgpack", 415},
      {"4.2.0.170", "application/json", "lz4", "json+lz4", 415},
      {"4.2.0.170", "application/json", "gzip", "json+gzip", 0},
      {"4.1.9", "application/json", "gzip", "json+gzip", 415},
      {"", "application/json", "", "json", 0},
      {"4.3.0.0", "application/json", "br", "json", 415},
      // The body is not what the headers claim.
      {"4.3.0.0", "application/json", "gzip", "json", 400},
      {"4.3.0.0", "application/msgpack", "lz4", "json+lz4", 400},
      {"4.3.0.0", "application/json", "", "{\"jsonrpc\": ", 400},
      {"4.3.0.0", "application/json", "", "\"text\"", 400},
      {"4.3.0.0", "application/json", "", "\xff\xfe", 400},
      {"4.3.0.0", "application/msgpack", "", "\xc1", 400},
  };
  for (const Case& c : cases) {
    RequestHeaders headers{c.type, c.encoding, "", ""};
    SCOPED_TRACE(std::string(c.version) + " " + c.type + " " + c.encoding + " " + c.body);
    try {
      DecodedRequest r = decode_request(headers, body_of(c.body), ServerVersion(c.version));
      // Decoding succeeded, so a row that expects an error status fails here.
      EXPECT_EQ(c.status, 0);
      EXPECT_EQ(r.call, kCall);
      EXPECT_EQ(r.wire["variant"], variant_name(c.type, c.encoding));
    } catch (const WireError& e) {
      // No WireError is thrown with status 0, so a row meant to decode also fails if it lands
      // here. The text of the error is printed to show why.
      EXPECT_EQ(e.status(), c.status) << e.what();
    }
  }
}

TEST(WireTest, ABodyThatInflatesBeyondTheLimitIs413) {
  constexpr size_t kLimit = 1 << 20;
  // The quotes and brackets add four bytes to the 1,048,576 letters, so the inflated body is just
  // over the limit.
  std::string huge = "[\"" + std::string(kLimit, 'a') + "\"]";
  std::string packed = utils::compress_data(huge, "gzip");
  // The packed body is under 10,485 bytes. The limit can therefore only be hit by the inflated
  // size, not by the size received.
  EXPECT_LT(packed.size(), kLimit / 100);
  try {
    decode_request({"application/json", "gzip", "", ""}, packed, ServerVersion("4.3"), kLimit);
    // Reached only if the oversized body was accepted.
    FAIL();
  } catch (const WireError& e) {
    EXPECT_EQ(e.status(), 413);
  }
}

TEST(WireTest, AnswerVariantByAcceptAndVersion) {
  struct Case {
    const char* version;
    const char* accept;
    const char* accept_encoding;
    const char* request_encoding;
    const char* type;
    const char* encoding;
  } cases[] = {
      {"4.3.0.0", "application/msgpack", "lz4", "lz4", "application/msgpack", "lz4"},
      {"4.3.0.0", "application/json", "gzip", "gzip", "application/json", "gzip"},
      {"4.3.0.0", "application/json", "deflate, gzip, lz4", "", "application/json", "lz4"},
      {"4.2.0.170", "application/json", "deflate, gzip, lz4", "", "application/json", "gzip"},
      {"4.2.0.170", "application/msgpack", "lz4", "", "application/json", ""},
      {"4.1.0.0", "application/json", "deflate, gzip, lz4", "", "application/json", ""},
      {"", "application/json", "gzip", "", "application/json", ""},
      {"4.3.0.0", "*/*", "", "", "application/json", ""},
      {"4.3.0.0", "application/json", "gzip;q=0, deflate", "", "application/json", "deflate"},
      {"4.3.0.0", "application/json", "deflate, gzip", "gzip", "application/json", "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.accept + " " + c.accept_encoding);
    // The request's content type is left empty because the answer's format follows Accept alone.
    RequestHeaders request{"", c.request_encoding, c.accept, c.accept_encoding};
    EncodedResponse r = encode_response(kCall, request, ServerVersion(c.version));
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.content_encoding, c.encoding);
    // The answer is unpacked by its own headers, so a header that does not describe the body fails
    // here or in the comparison below.
    std::string plain =
        r.content_encoding.empty() ? r.body : utils::decompress_data(r.body, r.content_encoding);
    Value back = r.content_type == "application/msgpack" ? utils::msgpack_decode(plain)
                                                         : utils::json_decode(plain);
    EXPECT_EQ(back, kCall);
  }
}

TEST(WireTest, VersionsCompareByComponent) {
  EXPECT_TRUE(ServerVersion("4.2.0.171").at_least("4.2.0.171"));
  EXPECT_FALSE(ServerVersion("4.2.0.170").at_least("4.2.0.171"));
  // As text "4.10" would sort before "4.2"; by component 10 is greater than 2.
  EXPECT_TRUE(ServerVersion("4.10").at_least("4.2.0.171"));
  EXPECT_TRUE(ServerVersion("4.2").at_least("4.2.0.0"));
  // An empty version is all zeros, which is why the rows with "" above get no compression.
  EXPECT_FALSE(ServerVersion("").at_least("4.2.0.0"));
  // Passes only because the ValueError thrown by the constructor can be caught as
  // std::invalid_argument.
  EXPECT_THROW(ServerVersion("4.x"), std::invalid_argument);
}

}  // namespace
}  // namespace mirt::standin
