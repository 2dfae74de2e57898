// Messagebus frames: a jsonrpc_request message encoded (MessagePack + LZ4 frame) and decoded
// (LZ4 + MessagePack + validation into its class) per second, against Debian's Python msgpack
// and lz4.frame doing the same in the same run (python_per_s, and x_python = ours / theirs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "common/messagebus/frame.h"
#include "common/utils/execute.h"

namespace {

using mirt::Value;
using mirt::messagebus::Message;
using mirt::messagebus::MessageType;

// Builds the one message that all sides work on: the C++ loops use it directly, and Python gets
// its packed form from python_per_second.
Message request() {
  return Message(MessageType::JSONRPC_REQUEST,
                 {{"sender", "*"},
                  {"channel", "service:config:jsonrpc"},
                  {"method", "productOnClient_getObjects"},
                  {"params", Value::array({Value::array(),
                                           {{"clientId", "pc1.example.test"},
                                            {"productType", "NetbootProduct"},
                                            {"actionRequest", {"setup", "always", "once"}}}})}});
}

// Python's operations per second for "encode" or "decode" of the same message.
double python_per_second(const char* what) {
  // Python takes the operation from argv[1] and the message as hex from argv[2]. The frame to
  // decode is made before the clock starts, and the clock is read once per 1000 operations so that
  // reading it hardly counts. The loop ends after the first batch that passes one second, and the
  // rate is taken over the time really spent.
  static const std::string script = R"(
import sys, time, msgpack, lz4.frame
m = msgpack.unpackb(bytes.fromhex(sys.argv[2]), raw=False)
frame = lz4.frame.compress(msgpack.packb(m, use_bin_type=True), compression_level=0, block_linked=True)
n, start = 0, time.perf_counter()
while time.perf_counter() - start < 1.0:
    for _ in range(1000):
        if sys.argv[1] == "encode":
            lz4.frame.compress(msgpack.packb(m, use_bin_type=True), compression_level=0, block_linked=True)
        else:
            msgpack.unpackb(lz4.frame.decompress(frame), raw=False)
    n += 1000
print(n / (time.perf_counter() - start))
)";
  // The packed message goes over as hex because a command-line argument cannot carry the zero
  // bytes that binary data may hold.
  std::string packed = request().to_msgpack(), hex;
  static constexpr char kHex[] = "0123456789abcdef";
  // High half first, as bytes.fromhex expects: the byte 0x9c becomes "9c".
  for (unsigned char c : packed) hex += {kHex[c >> 4], kHex[c & 0xf]};
  mirt::utils::ExecuteOptions options;
  options.timeout = 60;
  auto result = mirt::utils::run_process({"/usr/bin/python3", "-c", script, what, hex}, options);
  // A failed run, such as one without the msgpack module, yields 0, which set_python_counters
  // takes as having no rate to compare with.
  return result.returncode == 0 ? std::stod(result.stdout_text) : 0.0;
}

// Runs Python for at least a second, so callers take their own elapsed time before calling this.
// Without a Python rate x_python is 0, which avoids a division by zero; with 300000 of ours
// against 100000 of theirs it is 3.
void set_python_counters(benchmark::State& state, const char* what, double ours_per_s) {
  double theirs = python_per_second(what);
  state.counters["python_per_s"] = theirs;
  state.counters["x_python"] = theirs > 0 ? ours_per_s / theirs : 0;
}

void BM_EncodeJsonrpcRequest(benchmark::State& state) {
  Message m = request();
  // The loop is timed by hand as well, because the ratio needs a rate inside this function, while
  // the library works out the kIsRate counter only after it returns.
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(mirt::messagebus::encode_frame(m, "lz4"));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  set_python_counters(state, "encode", state.iterations() / seconds);
}
BENCHMARK(BM_EncodeJsonrpcRequest);

void BM_DecodeJsonrpcRequest(benchmark::State& state) {
  // Encoded once outside the loop, so that only decoding is timed.
  std::string frame = mirt::messagebus::encode_frame(request(), "lz4");
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(mirt::messagebus::decode_frame(frame, "lz4"));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  set_python_counters(state, "decode", state.iterations() / seconds);
}
BENCHMARK(BM_DecodeJsonrpcRequest);

}  // namespace

BENCHMARK_MAIN();
