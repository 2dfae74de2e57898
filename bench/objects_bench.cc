// Deserialize and serialize of a productOnClient_getObjects-like result of 10,000 hashes,
// next to the plain JSON decode of the same bytes (the ratio is the object model's cost).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/objects/serialization.h"
#include "common/utils/serialization.h"

namespace {

constexpr int kObjects = 10000;

// The list is built and encoded once, on the first call, and kept for the life of the process.
// Callers take it before their timing loop, so that work stays out of the figures.
const std::string& result_bytes() {
  static const std::string bytes = [] {
    mirt::Value list = mirt::Value::array();
    for (int i = 0; i < kObjects; ++i) {
      // Ten consecutive objects share a client and differ in product, so each pair occurs once: i
      // = 25 gives pc2.example.test with product-5.
      const std::string client = "pc" + std::to_string(i / 10) + ".example.test";
      const std::string product = "product-" + std::to_string(i % 10);
      // The parity of i equals that of i % 10, so a product has the same type on each client. The
      // ident repeats that condition and must stay in step with productType. Multiples of 7 ask
      // for setup: 0, 7, 14 and so on.
      list.push_back({{"productId", product},
                      {"productType", i % 2 ? "LocalbootProduct" : "NetbootProduct"},
                      {"clientId", client},
                      {"targetConfiguration", "installed"},
                      {"installationStatus", "installed"},
                      {"actionRequest", i % 7 ? "none" : "setup"},
                      {"lastAction", "setup"},
                      {"actionProgress", ""},
                      {"actionResult", "successful"},
                      {"productVersion", "4.12.0"},
                      {"packageVersion", "3"},
                      {"modificationTime", "2024-05-06 07:08:09"},
                      {"actionSequence", -1},
                      {"type", "ProductOnClient"},
                      {"ident", product + ";" + (i % 2 ? "LocalbootProduct" : "NetbootProduct") +
                                    ";" + client}});
    }
    return mirt::utils::json_encode(list);
  }();
  return bytes;
}

void BM_JsonDecode(benchmark::State& state) {
  const std::string& bytes = result_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(mirt::utils::json_decode(bytes));
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_JsonDecode)->Unit(benchmark::kMillisecond);

void BM_JsonDecodeAndDeserialize(benchmark::State& state) {
  const std::string& bytes = result_bytes();
  for (auto _ : state) {
    // The decoded value is a temporary made in the loop, so decoding is timed too; subtract
    // BM_JsonDecode to get the share of deserialize.
    benchmark::DoNotOptimize(mirt::objects::deserialize(mirt::utils::json_decode(bytes)));
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_JsonDecodeAndDeserialize)->Unit(benchmark::kMillisecond);

void BM_Deserialize(benchmark::State& state) {
  const mirt::Value decoded = mirt::utils::json_decode(result_bytes());
  for (auto _ : state) {
    // deserialize gets its argument as an rvalue and may take it apart, so each round needs a
    // fresh copy, made with the clock stopped. What remains of the copy is destroyed with the
    // clock running.
    state.PauseTiming();
    mirt::Value copy = decoded;
    state.ResumeTiming();
    benchmark::DoNotOptimize(mirt::objects::deserialize(std::move(copy)));
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_Deserialize)->Unit(benchmark::kMillisecond);

void BM_Serialize(benchmark::State& state) {
  // The objects are made once, untimed; being const, they serve as the same input in each round.
  const mirt::objects::Item objects =
      mirt::objects::deserialize(mirt::utils::json_decode(result_bytes()));
  for (auto _ : state) benchmark::DoNotOptimize(mirt::objects::serialize(objects));
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond);

void BM_SerializeToJson(benchmark::State& state) {
  const mirt::objects::Item objects =
      mirt::objects::deserialize(mirt::utils::json_decode(result_bytes()));
  // Items are counted as in BM_Serialize, so the two item rates compare directly.
  for (auto _ : state) benchmark::DoNotOptimize(mirt::objects::to_json(objects));
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_SerializeToJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
