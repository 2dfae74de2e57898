// Calls per second of host_getObjects by id against mirtconfd-standin on a fixture of 2,000
// clients: one libcurl easy handle per client thread (keep-alive), each wire variant. The
// stand-in runs with 4 threads; the client loop is the bare minimum (no JSON-RPC client), so the
// figure is what the stand-in can serve on this machine.
//
// BM_DaemonCall: the cost of each call the daemon makes, per call, with 2,000 and 20,000 pending
// clients (each with a product on client, config states and property states): the calls of one
// boot configuration, and the bulk calls of a start-up (every client id in one list). Three
// repetitions, min/median/max. MIRT_BIN_DIR picks the stand-in binary, so that another build of
// it (one without indexes, say) is measured by the same loop.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/utils/compression.h"
#include "common/utils/serialization.h"
#include "tools/standin/pending_fixture.h"
#include "tools/standin/standin_process.h"

namespace {

using mirt::Value;
using mirt::standin::StandinProcess;

// Size of the id range the request loop wraps around. The fixture and the loop both use it, so
// each id asked for exists.
constexpr int kClients = 2000;

// The function-local static is built by the first caller while other benchmark threads calling at
// the same moment wait for it. All threads and variants therefore share one process, and its start
// falls before the timed loop.
StandinProcess& standin() {
  static StandinProcess process = [] {
    Value objects = Value::array();
    // This id and key are the credentials BM_HostGetObjectsById logs in with, so the two places
    // must change together.
    objects.push_back({{"type", "MirtDepotserver"},
                       {"id", "depot.bench.test"},
                       {"mirtHostKey", "00112233445566778899aabbccddeeff"}});
    // Makes pc0.bench.test to pc1999.bench.test, the same pattern the request loop builds its ids
    // from.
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

// Both strings serve in two directions: content_type fills Content-Type and Accept, encoding fills
// Content-Encoding and Accept-Encoding.
struct Variant {
  const char* content_type;
  const char* encoding;  // "" for none
};
// Picked by index through state.range(0). The registration spells the range out as 0 to 2, so a
// new row runs only once that range is widened too.
constexpr Variant kVariants[] = {
    {"application/json", ""},
    {"application/json", "gzip"},
    {"application/msgpack", "lz4"},
};

// libcurl write callback that drops the body and adds up its length. It has to return the full
// size * count, since any other value makes libcurl abort the transfer with a write error.
// Accept-Encoding is set as a plain header and not through libcurl's own option, so libcurl does
// not decompress and the sum is the body as sent.
size_t sink(char*, size_t size, size_t count, void* out) {
  *static_cast<size_t*>(out) += size * count;
  return size * count;
}

// Runs once in each benchmark thread, with its own easy handle, because a handle must not be used
// by two threads at once. Reusing the handle across iterations keeps the connection open, so the
// TLS handshake is paid on the first call and not on each one.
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
  // libcurl keeps only the pointer to the header list, so the list has to live until the last
  // transfer is done.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          &curl_slist_free_all);
  CURL* c = curl.get();
  size_t received = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_USERPWD, "depot.bench.test:00112233445566778899aabbccddeeff");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  // Spreads the threads over the clients: thread 0 starts at pc0, thread 1 at pc97, thread 7 at
  // pc679. Thread 7 wraps to pc0 after 1321 calls.
  int i = static_cast<int>(state.thread_index()) * 97;
  for (auto _ : state) {
    // For i = 97 the params become [null, {"id": "pc97.bench.test"}]. The body is built, encoded
    // and compressed inside the timed loop, so this work is part of the figure, unlike in
    // BM_DaemonCall.
    Value call = {
        {"jsonrpc", "2.0"},
        {"id", std::to_string(i)},
        {"method", "host_getObjects"},
        {"params", {nullptr, {{"id", "pc" + std::to_string(i % kClients) + ".bench.test"}}}}};
    std::string body = *v.content_type == 'a' && std::string(v.content_type).ends_with("msgpack")
                           ? mirt::utils::msgpack_encode(call)
                           : mirt::utils::json_encode(call);
    if (*v.encoding != '\0') body = mirt::utils::compress_data(body, v.encoding);
    // libcurl does not copy the data given here, so body must stay alive and unchanged until
    // curl_easy_perform returns. The size is passed explicitly because msgpack and compressed
    // bodies can contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A failed transfer and an HTTP status other than 200 both end the run. SkipWithError does not
    // leave the loop by itself, hence the break.
    if (rc != CURLE_OK || status != 200) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    ++i;
  }
  // The library adds up the counters of the threads, so with 8 threads this is their combined
  // rate, per second of wall-clock time because of UseRealTime.
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Each thread reports its own bytes per call, and kAvgThreads divides the sum by the thread
  // count: 8 threads at 500 bytes add up to 4000 and show as 500. The max keeps the divisor above
  // zero.
  state.counters["bytes/call"] = benchmark::Counter(
      static_cast<double>(received) / static_cast<double>(std::max<int64_t>(1, state.iterations())),
      benchmark::Counter::kAvgThreads);
  state.SetLabel(std::string(v.content_type) + (*v.encoding ? std::string("+") + v.encoding : ""));
}
// Three variants at two thread counts give six runs. Wall-clock time is used because the client
// threads spend much of a call waiting for the answer, which CPU time would not count.
BENCHMARK(BM_HostGetObjectsById)->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime();

// A stand-in on the demo fixture with `clients` pending clients, one per size, kept for the run.
struct Sized {
  // Kept beside the process because the client ids in the requests are derived from the same base
  // as the fixture.
  Value base;
  StandinProcess process;
};

// The library enters a benchmark function several times, for finding the iteration count and for
// repetitions, so the started process is cached by client count. The map has no lock, which holds
// because BM_DaemonCall is registered without threads. If starting throws, the slot stays null and
// the next call tries again.
Sized& sized_standin(int clients) {
  static std::map<int, std::unique_ptr<Sized>> started;
  auto& slot = started[clients];
  if (!slot) {
    std::ifstream in("tools/standin/fixtures/demo.json");
    if (!in) throw std::runtime_error("run in the source directory");
    Value base = Value::parse(in);
    mirt::standin::PendingFixtureOptions options;
    options.clients = clients;
    mirt::standin::StandinOptions standin_options;
    standin_options.threads = 4;
    StandinProcess process =
        StandinProcess::start(mirt::standin::pending_fixture(base, options), standin_options);
    // base is moved only here, after the fixture has been made from it.
    slot = std::make_unique<Sized>(Sized{std::move(base), std::move(process)});
  }
  return *slot;
}

// One call's method and params for client `i` of `clients`.
using CallMaker = Value (*)(const Value& base, int clients, int i);

Value pending_list() {
  return Value::array({"setup", "uninstall", "update", "always", "once", "custom"});
}

// Uses the same index range, 0 to clients - 1, that the single calls reach through i % n.
Value all_ids(const Value& base, int clients) {
  Value ids = Value::array();
  for (int c = 0; c < clients; ++c) ids.push_back(mirt::standin::pending_client_id(base, c));
  return ids;
}

// The name tells rows apart in the label, as a method can appear twice, once for one client and
// once in bulk. params is a plain function pointer, so the lambdas in the table cannot capture
// anything.
struct DaemonCall {
  const char* name;
  const char* method;
  CallMaker params;
};
// Each lambda returns the positional params array of its call. The registration takes its range
// from the size of this table, so an added row is measured without further changes.
const DaemonCall kDaemonCalls[] = {
    {"host_getObjects(id)", "host_getObjects",
     [](const Value& b, int n, int i) -> Value {
       return {Value::array(), {{"id", mirt::standin::pending_client_id(b, i % n)}}};
     }},
    {"productOnClient_getObjects(clientId)", "productOnClient_getObjects",
     [](const Value& b, int n, int i) -> Value {
       return {Value::array(),
               {{"productType", "NetbootProduct"},
                {"clientId", mirt::standin::pending_client_id(b, i % n)},
                {"actionRequest", pending_list()}}};
     }},
    {"productOnDepot_getObjects", "productOnDepot_getObjects",
     [](const Value&, int, int) -> Value {
       // Does not depend on the client, so the prepared bodies of this row differ only in their
       // JSON-RPC id.
       return {Value::array(),
               {{"productType", "NetbootProduct"},
                {"productId", "demo-netboot"},
                {"depotId", "depot.demo.test"}}};
     }},
    {"product_getObjects(id)", "product_getObjects",
     [](const Value&, int, int) -> Value {
       return {Value::array(),
               {{"type", "NetbootProduct"},
                {"id", "demo-netboot"},
                {"productVersion", "1.0"},
                {"packageVersion", "1"}}};
     }},
    {"configState_getValues", "configState_getValues",
     [](const Value& b, int n, int i) -> Value {
       return {Value::array({"clientconfig.configserver.url", "netboot.*"}),
               Value::array({mirt::standin::pending_client_id(b, i % n)})};
     }},
    {"productPropertyState_getValues", "productPropertyState_getValues",
     [](const Value& b, int n, int i) -> Value {
       return {Value::array({"demo-netboot"}), nullptr,
               Value::array({mirt::standin::pending_client_id(b, i % n)})};
     }},
    // Start-up: which clients the depot has, which of them are pending, their hosts.
    {"bulk configState_getClientToDepotserver", "configState_getClientToDepotserver",
     [](const Value&, int, int) -> Value {
       // The request is the same for 2,000 and 20,000 clients, whereas the other bulk rows send a
       // list that grows with the client count.
       return {Value::array({"depot.demo.test"}), Value::array(), true, Value::array()};
     }},
    {"bulk productOnClient_getObjects(clientId list)", "productOnClient_getObjects",
     [](const Value& b, int n, int) -> Value {
       return {Value::array(),
               {{"productType", "NetbootProduct"},
                {"clientId", all_ids(b, n)},
                {"actionRequest", pending_list()}}};
     }},
    {"bulk host_getObjects(id list)", "host_getObjects",
     [](const Value& b, int n, int) -> Value {
       return {Value::array(), {{"id", all_ids(b, n)}}};
     }},
    {"bulk configState_getValues(id list)", "configState_getValues",
     [](const Value& b, int n, int) -> Value {
       return {Value::array({"clientconfig.configserver.url", "netboot.*"}), all_ids(b, n)};
     }},
};

// state.range(0) picks the row of kDaemonCalls and state.range(1) the number of clients.
void BM_DaemonCall(benchmark::State& state) {
  const DaemonCall& call = kDaemonCalls[state.range(0)];
  const int clients = static_cast<int>(state.range(1));
  Sized& s = sized_standin(clients);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::string url = s.process.rpc_url(), ca = s.process.ca_file();
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
  CURL* c = curl.get();
  size_t received = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_USERPWD, "depot.demo.test:00112233445566778899aabbccddeeff");
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // keeps the session, as the daemon does
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  // Bodies are made before the loop: the figure is the stand-in's, not the encoder's.
  std::vector<std::string> bodies;
  // The step of 131 spreads the 64 bodies over the clients: i = 1 asks for client 131, and i = 16
  // gives 2096, which is client 96 of 2,000. As 131 shares no factor with 2,000 or 20,000, the 64
  // clients are all different.
  for (int i = 0; i < 64; ++i) {
    bodies.push_back(mirt::utils::json_encode({{"jsonrpc", "2.0"},
                                               {"id", i},
                                               {"method", call.method},
                                               {"params", call.params(s.base, clients, i * 131)}}));
  }
  size_t i = 0;
  for (auto _ : state) {
    // Body 0 follows body 63. The reference points into a vector that no longer changes, so the
    // pointer handed to libcurl stays valid during the transfer.
    const std::string& body = bodies[i++ % bodies.size()];
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
  state.counters["bytes/call"] =
      benchmark::Counter(static_cast<double>(received) /
                         static_cast<double>(std::max<int64_t>(1, state.iterations())));
  state.SetLabel(std::string(call.name) + " hosts=" + std::to_string(clients));
}

// These receive one value per repetition, three here. An empty vector would be dereferenced at its
// end, so at least one repetition is required.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Runs each row at both sizes. The dense range includes its upper end, hence the - 1. MinTime
// applies to each repetition, and only the aggregates over the three are printed.
BENCHMARK(BM_DaemonCall)
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kDaemonCalls) - 1, 1), {2000, 20000}})
    ->Repetitions(3)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of)
    ->ReportAggregatesOnly(true)
    ->MinTime(0.5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that libcurl's global setup happens once, before
// benchmark threads create their handles, and its cleanup after the last benchmark.
int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
