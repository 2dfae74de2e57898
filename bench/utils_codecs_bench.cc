// compress_data / decompress_data throughput (MB/s of plain bytes) for each compression, and the
// JSON and MessagePack codecs, on a 1 MB JSON-RPC-like response body.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/utils/compression.h"
#include "common/utils/serialization.h"

namespace {

const std::string& body() {
  static const std::string text = [] {
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[";
    // Objects are added until the text reaches 1 MiB (1,048,576 bytes), so the last one may run
    // past it. For example, i = 100 gives product3, pc100, action request none and the date
    // 2024-05-02.
    for (int i = 0; out.size() < (1 << 20); ++i) {
      out += "{\"type\":\"ProductOnClient\",\"productId\":\"product" + std::to_string(i % 97) +
             "\",\"productType\":\"NetbootProduct\",\"clientId\":\"pc" + std::to_string(i) +
             ".example.test\",\"installationStatus\":\"not_installed\",\"actionRequest\":\"" +
             (i % 3 ? "none" : "setup") +
             "\",\"actionProgress\":null,\"modificationTime\":\"2024-05-0" +
             std::to_string(1 + i % 9) + " 12:00:00\"},";
    }
    // Each object ends with a comma and the loop runs at least once, so the last character is a
    // comma, which the closing bracket replaces to keep the JSON valid.
    out.back() = ']';
    return out + "}";
  }();
  return text;
}

void Compress(benchmark::State& state, const char* name) {
  const std::string& data = body();
  for (auto _ : state) benchmark::DoNotOptimize(mirt::utils::compress_data(data, name));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  // This is the share saved, not the size left: 1,000,000 bytes packed into 250,000 give 75. The
  // extra compression runs after the loop and is not timed.
  state.counters["ratio_percent"] =
      100.0 - 100.0 * mirt::utils::compress_data(data, name).size() / data.size();
}

void Decompress(benchmark::State& state, const char* name) {
  const std::string& data = body();
  // Packed once, outside the timing. The rate below counts plain bytes, not packed ones, so it
  // compares directly with that of Compress.
  std::string packed = mirt::utils::compress_data(data, name);
  for (auto _ : state) benchmark::DoNotOptimize(mirt::utils::decompress_data(packed, name));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void JsonDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mirt::utils::json_decode(body()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body().size()));
}

void MsgpackEncode(benchmark::State& state) {
  mirt::Value value = mirt::utils::json_decode(body());
  for (auto _ : state) benchmark::DoNotOptimize(mirt::utils::msgpack_encode(value));
  // Counts the size of the JSON text rather than of the MessagePack output, so the rates of the
  // three codec benchmarks refer to the same content.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body().size()));
}

void MsgpackDecode(benchmark::State& state) {
  // The JSON body is converted to MessagePack before the loop, so only msgpack_decode is timed.
  std::string packed = mirt::utils::msgpack_encode(mirt::utils::json_decode(body()));
  for (auto _ : state) benchmark::DoNotOptimize(mirt::utils::msgpack_decode(packed));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body().size()));
}

// The second argument only names the benchmark, as in Compress/lz4; the string after it is what
// reaches the name parameter and selects the compression.
BENCHMARK_CAPTURE(Compress, lz4, "lz4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decompress, lz4, "lz4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compress, gzip, "gzip")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decompress, gzip, "gzip")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compress, deflate, "deflate")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decompress, deflate, "deflate")->Unit(benchmark::kMillisecond);
BENCHMARK(JsonDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(MsgpackEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(MsgpackDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
