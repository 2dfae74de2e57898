/*
 * Checks the codecs against outside programs (the lz4 and gzip tools and Python's zlib) in both
 * directions, since a plain round trip would not notice a mistake that compressing and
 * decompressing share. The same samples run through each peer test; a second table of damaged
 * inputs must all end in a std::runtime_error. The remaining tests pin down what peers can't show:
 * the stored-block threshold, frame header bits, the output limit, unknown names and the log
 * lines.
 */
#include "common/utils/compression.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "common/exceptions/value_error.h"
#include "common/utils/log_capture_test_support.h"
#include "common/utils/peer_test_support.h"

namespace mirt::utils {
namespace {

using testing::run_python;
using testing::run_tool;

// Appends whole records until the body has at least `size` characters, so the result is usually
// somewhat longer; callers that need an exact length cut it with substr. The comma after the last
// record becomes the closing bracket. `size` must exceed the 34 characters of the opening, or no
// record is added and the opening bracket is overwritten instead.
std::string json_rpc_body(size_t size) {
  std::string body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[";
  for (int i = 0; body.size() < size; ++i) {
    body += "{\"type\":\"ProductOnClient\",\"productId\":\"product" + std::to_string(i % 97) +
            "\",\"clientId\":\"pc" + std::to_string(i) +
            ".example.test\",\"actionRequest\":\"setup\",\"actionProgress\":null},";
  }
  body.back() = ']';
  return body + "}";
}

// Data that hardly compresses, so the output can outgrow the input. The fixed seed gives the same
// bytes on every run.
std::string random_bytes(size_t size) {
  std::mt19937 gen(42);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// `name` becomes part of the test's name, so it may hold only letters, digits and underscores.
struct Sample {
  const char* name;
  std::string data;
};

std::vector<Sample> samples() {
  return {{"empty", ""},
          {"short_text", "hello"},
          // Either side of the size below which zlib bodies are stored, not compressed.
          {"json_rpc_511", json_rpc_body(600).substr(0, 511)},
          {"json_rpc_512", json_rpc_body(600).substr(0, 512)},
          {"json_rpc_300k", json_rpc_body(300000)},
          {"random_200k", random_bytes(200000)}};
}

// What the peers run to undo and to make each format.
constexpr const char* kZlibDecompress =
    "import sys, zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read(), "
    "int(sys.argv[1])))";
// argv[1] is zlib's windowBits, which also picks the wrapper: 15 a zlib stream, 31 (16 + 15) a
// gzip member, -15 raw deflate data. The 9 before it is the compression level.
constexpr const char* kZlibCompress =
    "import sys, zlib\n"
    "c = zlib.compressobj(9, zlib.DEFLATED, int(sys.argv[1]))\n"
    "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())";

class CompressionPeerTest : public ::testing::TestWithParam<Sample> {};

TEST_P(CompressionPeerTest, Lz4ToolReadsOurFrames) {
  const auto& data = GetParam().data;
  for (bool linked : {true, false}) {
    for (int level : {0, 9}) {
      std::string frame = compress_data(data, "lz4", level, linked);
      EXPECT_EQ(run_tool({"lz4", "-d", "-c"}, frame), data) << linked << " " << level;
    }
  }
}

TEST_P(CompressionPeerTest, WeReadLz4ToolFrames) {
  const auto& data = GetParam().data;
  // Each set changes what the decoder meets in a frame: a higher level, linked blocks (-BD), a
  // content size with block checksums (--content-size -BX), or 64 KiB blocks (-B4).
  for (std::vector<std::string> options :
       {std::vector<std::string>{}, {"-9"}, {"-BD"}, {"--content-size", "-BX"}, {"-B4"}}) {
    std::vector<std::string> cmd{"lz4", "-c"};
    cmd.insert(cmd.end(), options.begin(), options.end());
    EXPECT_EQ(decompress_data(run_tool(cmd, data), "lz4"), data) << cmd[2];
  }
}

TEST_P(CompressionPeerTest, GzipPeersReadOurMembers) {
  const auto& data = GetParam().data;
  // Both names lead to the same codec. Python gets 31 below so that it insists on a gzip wrapper.
  for (const char* name : {"gz", "gzip"}) {
    std::string member = compress_data(data, name);
    EXPECT_EQ(run_tool({"gzip", "-d", "-c"}, member), data);
    EXPECT_EQ(run_python(kZlibDecompress, {"31"}, member), data);
  }
}

TEST_P(CompressionPeerTest, WeReadGzipPeerMembers) {
  const auto& data = GetParam().data;
  EXPECT_EQ(decompress_data(run_tool({"gzip", "-c", "-n"}, data), "gzip"), data);
  EXPECT_EQ(decompress_data(run_python(kZlibCompress, {"31"}, data), "gz"), data);
}

TEST_P(CompressionPeerTest, ZlibReadsOurDeflateStreamsAndBack) {
  const auto& data = GetParam().data;
  EXPECT_EQ(run_python(kZlibDecompress, {"15"}, compress_data(data, "deflate")), data);
  EXPECT_EQ(decompress_data(run_python(kZlibCompress, {"15"}, data), "deflate"), data);
}

// "deflate" from HTTP servers: zlib streams and, from some, raw deflate data without the
// wrapper; either is read, whatever window the peer chose.
TEST_P(CompressionPeerTest, DeflateReadsZlibStreamsAndRawDeflate) {
  const auto& data = GetParam().data;
  // 9 is a 512-byte window, 15 one of 32 KiB. The decoder opens its own stream with the largest
  // window, which also reads data made with a smaller one. The negative values leave out the
  // header, so inflate_any normally starts with the raw attempt.
  for (const char* bits : {"15", "9", "-15", "-9"}) {
    EXPECT_EQ(decompress_data(run_python(kZlibCompress, {bits}, data), "deflate"), data) << bits;
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, CompressionPeerTest, ::testing::ValuesIn(samples()),
                         [](const auto& p) { return std::string(p.param.name); });

// One byte decides: 511 bytes are stored, so header, block overhead and trailer make the result
// longer than the input, while 512 bytes of the same repetitive text are compressed.
TEST(CompressionTest, SmallZlibBodiesAreStoredLargerOnesCompressed) {
  std::string body = json_rpc_body(600);
  for (const char* name : {"deflate", "gzip"}) {
    EXPECT_GT(compress_data(body.substr(0, 511), name).size(), 511U) << name;
    EXPECT_LT(compress_data(body.substr(0, 512), name).size(), 400U) << name;
  }
}

// Byte 4 of an LZ4 frame is FLG: bit 5 independent blocks, bit 3 content size present.
TEST(Lz4FrameTest, HeaderCarriesBlockModeAndContentSize) {
  std::string data = json_rpc_body(200000);
  std::string linked = compress_data(data, "lz4");
  std::string independent = compress_data(data, "lz4", 0, false);
  // The LZ4 frame magic number 0x184D2204, low byte first.
  ASSERT_EQ(linked.substr(0, 4), "\x04\x22\x4d\x18");
  EXPECT_EQ(linked[4] & 0x20, 0);
  EXPECT_NE(independent[4] & 0x20, 0);
  EXPECT_NE(linked[4] & 0x08, 0);
  // Content size follows FLG and BD, little-endian.
  uint64_t size = 0;
  // The size fills bytes 6 to 13. Starting from the highest byte, each step shifts the sum up by
  // eight bits: 40 0D 03 followed by five zero bytes gives 0x030D40, or 200000.
  for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(linked[6 + i]);
  EXPECT_EQ(size, data.size());
}

// The two formats go on differently after the first part: the LZ4 loop keeps feeding the same
// context while input is left, whereas zlib stops at Z_STREAM_END and needs inflateReset before
// the next member.
TEST(CompressionTest, ConcatenatedFramesAndMembersAreAllRead) {
  std::string lz4 = run_tool({"lz4", "-c"}, "first ") + run_tool({"lz4", "-c"}, "second");
  EXPECT_EQ(decompress_data(lz4, "lz4"), "first second");
  std::string gz = run_tool({"gzip", "-c"}, "first ") + run_tool({"gzip", "-c"}, "second");
  EXPECT_EQ(decompress_data(gz, "gzip"), "first second");
}

TEST(CompressionTest, OutputBeyondTheLimitStopsDecompression) {
  // A megabyte of zeros packs into a few kilobytes: the limit must hold against the output.
  std::string big(1 << 20, '\0');
  for (const char* name : {"lz4", "deflate", "gzip"}) {
    std::string packed = compress_data(big, name);
    // A limit equal to the output size passes, because check_size refuses only what is larger.
    EXPECT_EQ(decompress_data(packed, name, big.size()), big) << name;
    // Under "deflate" this also shows that the limit ends the call: std::length_error is no
    // std::runtime_error, so inflate_any doesn't catch it and try the other format.
    EXPECT_THROW(decompress_data(packed, name, big.size() - 1), std::length_error) << name;
    EXPECT_THROW(decompress_data(packed, name, 1000), std::length_error) << name;
  }
}

// Names are compared exactly, so "LZ4" in capitals is as unknown as "zstd". The codec is looked up
// before the data is touched, hence the arbitrary "x" as input.
TEST(CompressionTest, UnknownNameIsAValueError) {
  for (const char* name : {"zstd", "LZ4", "", "br"}) {
    try {
      compress_data("x", name);
      FAIL() << name;
    } catch (const ValueError& err) {
      EXPECT_EQ(err.what(), "Unhandled compression '" + std::string(name) + "'");
    }
    EXPECT_THROW(decompress_data("x", name), ValueError);
  }
}

struct Corrupt {
  const char* name;
  const char* compression;
  std::string data;
};

class CorruptInputTest : public ::testing::TestWithParam<Corrupt> {};

TEST_P(CorruptInputTest, FailsWithRuntimeError) {
  EXPECT_THROW(decompress_data(GetParam().data, GetParam().compression), std::runtime_error);
}

// Damaged inputs, each made from a valid one where possible. Those for "deflate" must fail twice,
// because inflate_any tries the other format after the first std::runtime_error. An empty "lz4"
// input fails because the decoder's hint is still nonzero when no frame has been read.
std::vector<Corrupt> corrupt_inputs() {
  std::string text = json_rpc_body(5000);
  std::string lz4 = compress_data(text, "lz4");
  std::string gz = compress_data(text, "gzip");
  std::string zl = compress_data(text, "deflate");
  std::string raw = run_python(kZlibCompress, {"-15"}, text);
  std::string lz4_flipped = lz4;
  // lz4_compress turns on neither block nor content checksums, so the decoder has to stumble over
  // the changed byte itself.
  lz4_flipped[lz4.size() / 2] ^= 0x55;
  std::string gz_crc = gz;
  // The trailer is four bytes of CRC32 and four of length, so the sixth byte from the end lies
  // inside the CRC.
  gz_crc[gz.size() - 6] ^= 0x01;  // CRC32 of the trailer
  // The cuts are chosen by layout. Our LZ4 header takes 15 bytes with its content size, so 7 end
  // inside it; 10 bytes off the end remove the 4-byte end mark and part of the last block. Taking
  // 4 bytes off the gzip member removes only its length field, and the stream never reports its
  // end.
  return {
      {"lz4_empty", "lz4", ""},
      {"lz4_garbage", "lz4", "not an lz4 frame"},
      {"lz4_truncated", "lz4", lz4.substr(0, lz4.size() - 10)},
      {"lz4_header_only", "lz4", lz4.substr(0, 7)},
      {"lz4_flipped_byte", "lz4", lz4_flipped},
      {"lz4_trailing_garbage", "lz4", lz4 + "xyz"},
      {"gzip_empty", "gzip", ""},
      {"gzip_garbage", "gzip", "not gzip"},
      {"gzip_truncated", "gzip", gz.substr(0, gz.size() - 4)},
      {"gzip_bad_crc", "gzip", gz_crc},
      {"deflate_truncated", "deflate", zl.substr(0, zl.size() / 2)},
      {"deflate_trailing_data", "deflate", zl + "x"},
      {"deflate_given_gzip", "deflate", gz},
      {"deflate_raw_truncated", "deflate", raw.substr(0, raw.size() / 2)},
      {"deflate_raw_trailing_data", "deflate", raw + "x"},
      {"deflate_garbage", "deflate", "not deflate at all"},
      {"gzip_given_deflate", "gz", zl},
  };
}

INSTANTIATE_TEST_SUITE_P(Inputs, CorruptInputTest, ::testing::ValuesIn(corrupt_inputs()),
                         [](const auto& p) { return std::string(p.param.name); });

// A chosen input: sizes and ratio in the log lines are known exactly.
TEST(CompressionLogTest, RatioLinesShowSizesAndPercent) {
  testing::LogCapture capture;
  std::string data(1000, 'a');
  std::string packed = compress_data(data, "gzip");
  decompress_data(packed, "gzip");
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u) << capture.all();
  // Both log lines show the same percentage, since ratio() is given the packed size first in
  // either direction: 1000 bytes packed into 25 would be 97.50%.
  double percent = 100.0 - 100.0 * packed.size() / 1000.0;
  char expected[64];
  std::snprintf(expected, sizeof expected, "1000 => %zu = %0.2f%%, time: ", packed.size(), percent);
  // rfind with position 0 is a prefix test; the text stops at "time: " because the milliseconds
  // differ from run to run.
  EXPECT_EQ(messages[0].rfind(std::string("gzip compression ratio: ") + expected, 0), 0u)
      << messages[0];
  std::snprintf(expected, sizeof expected, "%zu => 1000 = %0.2f%%, time: ", packed.size(), percent);
  EXPECT_EQ(messages[1].rfind(std::string("gzip decompression ratio: ") + expected, 0), 0u)
      << messages[1];
  EXPECT_EQ(messages[1].substr(messages[1].size() - 2), "ms");
}

TEST(CompressionLogTest, EmptyInputLogsRatioZero) {
  testing::LogCapture capture;
  for (const char* name : {"lz4", "gz", "deflate"}) {
    std::string packed = compress_data("", name);
    EXPECT_EQ(decompress_data(packed, name), "");
    auto messages = capture.messages();
    // Only the last two messages matter, so lines from earlier passes of the loop do no harm.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2].rfind(std::string(name) + " compression ratio: 0 => " +
                                                      std::to_string(packed.size()) + " = 0.00%",
                                                  0),
              0u)
        << messages[messages.size() - 2];
    EXPECT_EQ(messages.back().rfind(std::string(name) + " decompression ratio: " +
                                        std::to_string(packed.size()) + " => 0 = 0.00%",
                                    0),
              0u)
        << messages.back();
  }
}

}  // namespace
}  // namespace mirt::utils
