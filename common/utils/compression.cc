#include "common/utils/compression.h"

#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/exceptions/value_error.h"
#include "common/logging/logger.h"
#include "common/sync/mutex.h"

namespace mirt::utils {
namespace {

auto& logger = mirt::logging::get_logger("mirt.utils");

// RawDeflate is no name of its own: "deflate" input without the zlib wrapper.
enum class Codec { Lz4, Deflate, Gzip, RawDeflate };

Codec codec_of(std::string_view name) {
  if (name == "lz4") return Codec::Lz4;
  if (name == "deflate") return Codec::Deflate;
  if (name == "gz" || name == "gzip") return Codec::Gzip;
  throw ValueError("Unhandled compression '" + std::string(name) + "'");
}

// zlib's windowBits: a zlib header for deflate, a gzip header for gzip, none for raw deflate.
int window_bits(Codec codec) {
  return codec == Codec::Gzip         ? 16 + MAX_WBITS
         : codec == Codec::RawDeflate ? -MAX_WBITS
                                      : MAX_WBITS;
}

// A zlib header (RFC 1950): method 8, a window of at most 32 KiB, a check value that divides.
bool has_zlib_header(std::string_view data) {
  if (data.size() < 2) return false;
  auto cmf = static_cast<unsigned char>(data[0]), flg = static_cast<unsigned char>(data[1]);
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

double ratio(size_t smaller_side, size_t bigger_side) {
  if (bigger_side == 0) return 0.0;
  return 100.0 - 100.0 * static_cast<double>(smaller_side) / static_cast<double>(bigger_side);
}

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string lz4_compress(std::string_view data, int level, bool block_linked) {
  LZ4F_preferences_t prefs{};
  prefs.compressionLevel = level;
  prefs.frameInfo.blockMode = block_linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
  prefs.frameInfo.contentSize = data.size();
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  if (LZ4F_isError(n)) {
    throw std::runtime_error(std::string("LZ4 compression failed: ") + LZ4F_getErrorName(n));
  }
  out.resize(n);
  return out;
}

// Output beyond `max_size` stops the decompression: a small hostile body must not take the
// memory it would expand to.
void check_size(const std::string& out, size_t max_size) {
  if (out.size() > max_size) {
    throw std::length_error("Decompressed data exceeds " + std::to_string(max_size) + " bytes");
  }
}

// zlib's state is large: deflateInit allocates about 270 KiB, above malloc's mmap threshold,
// and inflateInit 7 KiB and later a 32 KiB window. A fresh allocation and its page faults on
// every call cost more than a small body. A few reset streams per kind are kept instead;
// bounded, so that thousands of threads don't each hold one.
template <int (*Init)(z_streamp, Codec, bool), int (*Reset)(z_streamp), int (*End)(z_streamp)>
class StreamPool {
 public:
  struct Ender {
    void operator()(z_stream* zs) const {
      End(zs);
      delete zs;
    }
  };
  using Stream = std::unique_ptr<z_stream, Ender>;

  Stream take(Codec codec, bool stored) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      auto& free = free_[slot(codec, stored)];
      if (!free.empty()) {
        Stream zs = std::move(free.back());
        free.pop_back();
        return zs;
      }
    }
    Stream zs(new z_stream{});
    if (Init(zs.get(), codec, stored) != Z_OK) {
      delete zs.release();  // nothing to end
      throw std::runtime_error("zlib failed: out of memory");
    }
    return zs;
  }

  // Only a stream that finished cleanly comes back.
  void give(Codec codec, bool stored, Stream zs) EXCLUDES(mutex_) {
    if (Reset(zs.get()) != Z_OK) return;
    MutexLock lock(mutex_);
    auto& free = free_[slot(codec, stored)];
    if (free.size() < kKept) free.push_back(std::move(zs));
  }

 private:
  static constexpr size_t kKept = 8;
  static size_t slot(Codec codec, bool stored) {
    return static_cast<size_t>(codec) * 2 + (stored ? 1 : 0);
  }

  Mutex mutex_;
  std::vector<Stream> free_[8] GUARDED_BY(mutex_);
};

// A stored stream matches nothing: the smallest window and hash table, which every reset
// would otherwise clear (64 KiB) for nothing.
int deflate_init(z_streamp zs, Codec codec, bool stored) {
  if (stored) {
    int bits = codec == Codec::Gzip ? 16 + 9 : 9;
    return deflateInit2(zs, Z_NO_COMPRESSION, Z_DEFLATED, bits, 1, Z_DEFAULT_STRATEGY);
  }
  return deflateInit2(zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits(codec), 8,
                      Z_DEFAULT_STRATEGY);
}
int inflate_init(z_streamp zs, Codec codec, bool) { return inflateInit2(zs, window_bits(codec)); }

using DeflatePool = StreamPool<deflate_init, deflateReset, deflateEnd>;
using InflatePool = StreamPool<inflate_init, inflateReset, inflateEnd>;

template <typename Pool>
Pool& pool() {
  static auto* streams = new Pool;  // never destroyed: used until exit
  return *streams;
}

// Below this size compression saves a few dozen bytes at most, inside one packet either way,
// and costs more than the rest of a request's encoding: such bodies go in stored blocks, still
// a valid zlib stream or gzip member.
constexpr size_t kStoreBelow = 512;

std::string zlib_compress(std::string_view data, Codec codec) {
  bool stored = data.size() < kStoreBelow;
  auto stream = pool<DeflatePool>().take(codec, stored);
  z_stream& zs = *stream;
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  // deflateBound covers everything in one call, but avail_* are 32 bits wide.
  size_t in_left = data.size(), out_left = out.size();
  int rc;
  do {
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT32_MAX));
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out_left, UINT32_MAX));
    uInt in_before = zs.avail_in, out_before = zs.avail_out;
    rc = deflate(&zs, zs.avail_in == in_left ? Z_FINISH : Z_NO_FLUSH);
    in_left -= in_before - zs.avail_in;
    out_left -= out_before - zs.avail_out;
  } while (rc == Z_OK);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib compression failed");
  pool<DeflatePool>().give(codec, stored, std::move(stream));
  out.resize(out.size() - out_left);
  return out;
}

std::string zlib_decompress(std::string_view data, Codec codec, size_t max_size) {
  auto stream = pool<InflatePool>().take(codec, false);
  z_stream& zs = *stream;
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t in_left = data.size();
  while (true) {
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT32_MAX));
    uInt in_before = zs.avail_in;
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t consumed = in_before - zs.avail_in;
    size_t produced = sizeof buf - zs.avail_out;
    in_left -= consumed;
    out.append(buf, produced);
    check_size(out, max_size);
    if (rc == Z_STREAM_END) {
      if (in_left == 0) {
        pool<InflatePool>().give(codec, false, std::move(stream));
        return out;
      }
      // A gzip body may hold several members; a zlib stream is one.
      if (codec != Codec::Gzip) {
        throw std::runtime_error("zlib decompression failed: data after the end of the stream");
      }
      inflateReset(&zs);
      continue;
    }
    if ((rc == Z_OK || rc == Z_BUF_ERROR) && consumed == 0 && produced == 0) {
      throw std::runtime_error("zlib decompression failed: truncated stream");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw std::runtime_error(std::string("zlib decompression failed: ") +
                               (zs.msg ? zs.msg : "error " + std::to_string(rc)));
    }
  }
}

// "deflate" as HTTP servers send it: mostly a zlib stream, from some raw deflate data. The
// header decides which is tried first; when that fails the other is tried, and when both fail
// the zlib attempt's error is the one reported.
std::string inflate_any(std::string_view data, size_t max_size) {
  if (!has_zlib_header(data)) {
    try {
      return zlib_decompress(data, Codec::RawDeflate, max_size);
    } catch (const std::runtime_error&) {
    }
    return zlib_decompress(data, Codec::Deflate, max_size);
  }
  try {
    return zlib_decompress(data, Codec::Deflate, max_size);
  } catch (const std::runtime_error&) {
    try {
      return zlib_decompress(data, Codec::RawDeflate, max_size);
    } catch (const std::runtime_error&) {
    }
    throw;
  }
}

}  // namespace

std::string compress_data(std::string_view data, std::string_view compression,
                          int compression_level, bool lz4_block_linked) {
  Codec codec = codec_of(compression);
  auto start = std::chrono::steady_clock::now();
  std::string out = codec == Codec::Lz4 ? lz4_compress(data, compression_level, lz4_block_linked)
                                        : zlib_compress(data, codec);
  logger.debug("%s compression ratio: %d => %d = %0.2f%%, time: %0.2fms", compression, data.size(),
               out.size(), ratio(out.size(), data.size()), millis_since(start));
  return out;
}

std::string decompress_data(std::string_view data, std::string_view compression, size_t max_size) {
  Codec codec = codec_of(compression);
  auto start = std::chrono::steady_clock::now();
  std::string out = codec == Codec::Lz4       ? lz4_decompress(data, max_size)
                    : codec == Codec::Deflate ? inflate_any(data, max_size)
                                              : zlib_decompress(data, codec, max_size);
  logger.debug("%s decompression ratio: %d => %d = %0.2f%%, time: %0.2fms", compression,
               data.size(), out.size(), ratio(data.size(), out.size()), millis_since(start));
  return out;
}

std::string lz4_decompress(std::string_view data, size_t max_size) {
  LZ4F_dctx* raw = nullptr;
  size_t rc = LZ4F_createDecompressionContext(&raw, LZ4F_VERSION);
  if (LZ4F_isError(rc)) {
    throw std::runtime_error(std::string("LZ4 decompression failed: ") + LZ4F_getErrorName(rc));
  }
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> ctx(
      raw, &LZ4F_freeDecompressionContext);
  std::string out;
  char buf[65536];
  const char* in = data.data();
  size_t left = data.size();
  size_t hint = 1;  // nonzero: a frame is open or none has been read yet
  while (left > 0) {
    size_t consumed = left;
    size_t produced = sizeof buf;
    hint = LZ4F_decompress(ctx.get(), buf, &produced, in, &consumed, nullptr);
    if (LZ4F_isError(hint)) {
      throw std::runtime_error(std::string("LZ4 decompression failed: ") + LZ4F_getErrorName(hint));
    }
    out.append(buf, produced);
    check_size(out, max_size);
    in += consumed;
    left -= consumed;
    if (consumed == 0 && produced == 0) break;
  }
  // Output still buffered inside the context once all input is in.
  while (hint != 0) {
    size_t consumed = 0;
    size_t produced = sizeof buf;
    hint = LZ4F_decompress(ctx.get(), buf, &produced, in, &consumed, nullptr);
    if (LZ4F_isError(hint)) {
      throw std::runtime_error(std::string("LZ4 decompression failed: ") + LZ4F_getErrorName(hint));
    }
    if (produced == 0) break;
    out.append(buf, produced);
    check_size(out, max_size);
  }
  if (hint != 0) throw std::runtime_error("LZ4 decompression failed: truncated frame");
  return out;
}

}  // namespace mirt::utils
