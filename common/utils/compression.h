#pragma once
// Payload compression by name: "lz4" (LZ4 frame), "deflate" (zlib stream), "gz"/"gzip" (gzip
// member). Any other name is a ValueError "Unhandled compression '{name}'".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirt::utils {

// `compression_level` and `lz4_block_linked` apply to "lz4" (level 0 is the fastest); deflate
// and gzip use zlib's default level, and store bodies under 512 bytes uncompressed.
std::string compress_data(std::string_view data, std::string_view compression,
                          int compression_level = 0, bool lz4_block_linked = true);

// Undoes compress_data; also reads concatenated LZ4 frames and gzip members, and raw deflate
// data (without the zlib wrapper, as some HTTP servers send it) under "deflate". Corrupt or
// truncated input is a std::runtime_error; output beyond `max_size` bytes a std::length_error.
std::string decompress_data(std::string_view data, std::string_view compression,
                            size_t max_size = SIZE_MAX);

// The LZ4 frame decoder of decompress_data, without its log line (for callers that decode a
// frame per message): one or more concatenated frames. Empty, corrupt or truncated input is a
// std::runtime_error "LZ4 decompression failed: ...", output beyond `max_size` bytes a
// std::length_error.
std::string lz4_decompress(std::string_view data, size_t max_size = SIZE_MAX);

}  // namespace mirt::utils
