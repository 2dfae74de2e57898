// Calls per second of host_getObjects by id against mirtconfd-standin on a fixture of 2,000
// clients: one libcurl easy handle per client thread (keep-alive), each wire variant. The
// stand-in runs with 4 threads; the client loop is the bare minimum (no JSON-RPC client), so the
// figure is what the stand-in can serve on this machine.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/utils/compression.h"
#include "common/utils/serialization.h"
#include "tools/standin/standin_process.h"

namespace {

using mirt::Value;
using mirt::standin::StandinProcess;

constexpr int kClients = 2000;

// All client threads call this, possibly at the same moment. The initialization of a local static
// runs once while the other threads wait, so they share one process and one port.
StandinProcess& standin() {
  static StandinProcess process = [] {
    Value objects = Value::array();
    // The benchmark logs in with this id and key, so they must match CURLOPT_USERPWD below.
    objects.push_back({{"type", "MirtDepotserver"},
                       {"id", "depot.bench.test"},
                       {"mirtHostKey", "00112233445566778899aabbccddeeff"}});
    for (int i = 0; i < kClients; ++i) {
      objects.push_back({{"type", "MirtClient"},
                         {"id", "pc" + std::to_string(i) + ".bench.test"},
                         {"hardwareAddress", "00:11:22:33:44:55"},
                         {"description", "client " + std::to_string(i)}});
    }
    mirt::standin::StandinOptions options;
    options.threads = 4;
    return StandinProcess::start({{"objects", objects}}, options);
  }();
  return process;
}

struct Variant {
  const char* content_type;
  const char* encoding;  // "" for none
};
// The benchmark argument is an index into this table, so a new row also needs a wider DenseRange
// at the registration.
constexpr Variant kVariants[] = {
    {"application/json", ""},
    {"application/json", "gzip"},
    {"application/msgpack", "lz4"},
};

// libcurl takes any return value other than the size it passed as a write error. The data is only
// counted, and as CURLOPT_ACCEPT_ENCODING is not set, compressed bodies are counted in compressed
// form.
size_t sink(char*, size_t size, size_t count, void* out) {
  *static_cast<size_t*>(out) += size * count;
  return size * count;
}

void BM_HostGetObjectsById(benchmark::State& state) {
  const Variant& v = kVariants[state.range(0)];
  StandinProcess& s = standin();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::string url = s.rpc_url(), ca = s.ca_file();
  std::string type = std::string("Content-Type: ") + v.content_type;
  std::string accept = std::string("Accept: ") + v.content_type;
  std::string encoding = std::string("Content-Encoding: ") + v.encoding;
  std::string accept_encoding = std::string("Accept-Encoding: ") + v.encoding;
  curl_slist* headers = curl_slist_append(nullptr, type.c_str());
  headers = curl_slist_append(headers, accept.c_str());
  if (*v.encoding != '\0') {
    headers = curl_slist_append(headers, encoding.c_str());
    headers = curl_slist_append(headers, accept_encoding.c_str());
  }
  // libcurl keeps a pointer to the list rather than a copy, so the list must live until the last
  // transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          &curl_slist_free_all);
  CURL* c = curl.get();
  size_t received = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_USERPWD, "depot.bench.test:00112233445566778899aabbccddeeff");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  // Spreads the threads over the clients: thread 0 starts at pc0, thread 7 at pc679.
  int i = static_cast<int>(state.thread_index()) * 97;
  for (auto _ : state) {
    // Building, encoding and compressing the request are part of the timed loop. The modulo keeps
    // the id within the fixture: i = 2003 asks for pc3.bench.test.
    Value call = {
        {"jsonrpc", "2.0"},
        {"id", std::to_string(i)},
        {"method", "host_getObjects"},
        {"params", {nullptr, {{"id", "pc" + std::to_string(i % kClients) + ".bench.test"}}}}};
    std::string body = *v.content_type == 'a' && std::string(v.content_type).ends_with("msgpack")
                           ? mirt::utils::msgpack_encode(call)
                           : mirt::utils::json_encode(call);
    if (*v.encoding != '\0') body = mirt::utils::compress_data(body, v.encoding);
    // libcurl does not copy the body, so it must stay alive and unchanged until curl_easy_perform
    // returns. The size is given explicitly because msgpack and compressed bodies can contain zero
    // bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error status still yields CURLE_OK, as CURLOPT_FAILONERROR is not set, so both
    // values are checked. SkipWithError does not leave the loop by itself, hence the break.
    if (rc != CURLE_OK || status != 200) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    ++i;
  }
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Each thread works out its own mean, and kAvgThreads averages these; the default would add them
  // up, giving eight times the size with 8 threads. The lower bound of 1 avoids a division by zero
  // when no iteration was completed.
  state.counters["bytes/call"] = benchmark::Counter(
      static_cast<double>(received) / static_cast<double>(std::max<int64_t>(1, state.iterations())),
      benchmark::Counter::kAvgThreads);
  state.SetLabel(std::string(v.content_type) + (*v.encoding ? std::string("+") + v.encoding : ""));
}
BENCHMARK(BM_HostGetObjectsById)->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Global initialization has to come before the benchmark threads start, and cleanup after their
  // easy handles are gone; each handle lives only within its benchmark function.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
