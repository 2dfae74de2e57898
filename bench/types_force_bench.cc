/*
 * Times the coercion of host ids and hardware addresses, one call per iteration, so the item rate
 * is coercions per second. The inputs are built before the loops and reused. Text inputs have
 * upper-case letters, and a trailing dot or dashes, while value inputs are lower-case already, so
 * a text and value pair differs in more than the argument type.
 */
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/types/force.h"

namespace {

void BM_forceHostId_text(benchmark::State& state) {
  const std::string input = "Client-042.Branch.Example.ORG.";
  for (auto _ : state) benchmark::DoNotOptimize(mirt::types::forceHostId(input));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_forceHostId_text);

void BM_forceHostId_value(benchmark::State& state) {
  const mirt::Value input = "client-042.branch.example.org";
  for (auto _ : state) benchmark::DoNotOptimize(mirt::types::forceHostId(input));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_forceHostId_value);

void BM_forceHostId_rejected(benchmark::State& state) {
  const std::string input = "client.example";
  for (auto _ : state) {
    // Throwing and catching are part of the measured cost. An input that was accepted would be
    // timed here without notice.
    try {
      benchmark::DoNotOptimize(mirt::types::forceHostId(input));
    } catch (const mirt::ValueError&) {
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_forceHostId_rejected);

void BM_forceHardwareAddress_text(benchmark::State& state) {
  const std::string input = "00-1A-2B-3C-4D-5E";
  for (auto _ : state) benchmark::DoNotOptimize(mirt::types::forceHardwareAddress(input));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_forceHardwareAddress_text);

void BM_forceHardwareAddress_value(benchmark::State& state) {
  const mirt::Value input = "00:1a:2b:3c:4d:5e";
  for (auto _ : state) benchmark::DoNotOptimize(mirt::types::forceHardwareAddress(input));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_forceHardwareAddress_value);

void BM_find_coercion_forceHostId(benchmark::State& state) {
  const mirt::Value input = "client-042.branch.example.org";
  for (auto _ : state) {
    // The lookup by name is repeated in each round; BM_forceHostId_value uses the same input
    // without it, so the difference is the lookup and the indirect call.
    auto coercion = mirt::types::find_coercion("forceHostId");
    benchmark::DoNotOptimize(coercion(input));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_find_coercion_forceHostId);

}  // namespace

BENCHMARK_MAIN();
