// Fuzzes the stand-in's request path: headers and body of a POST /rpc through authentication,
// wire decoding, JSON-RPC dispatch on a small store and the answer's encoding. Input: header
// lines "Name: value", an empty line, then the body. Aborts when an answer is not one the
// protocol allows or does not decode in the variant its headers name.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/logging/config.h"
#include "common/utils/compression.h"
#include "common/utils/serialization.h"
#include "tools/standin/router.h"

namespace {

using namespace mirt::standin;

const char* kFixture = R"({"objects": [
  {"type": "MirtDepotserver", "id": "depot.fuzz.test", "mirtHostKey": "00112233445566778899aabbccddeeff"},
  {"type": "MirtClient", "id": "pc1.fuzz.test", "hardwareAddress": "00:11:22:33:44:55"},
  {"type": "BoolConfig", "id": "netboot.x", "defaultValues": [true]},
  {"type": "ConfigState", "configId": "netboot.x", "objectId": "pc1.fuzz.test", "values": [false]},
  {"type": "NetbootProduct", "id": "p", "productVersion": "1", "packageVersion": "1"}
]})";

bool quiet_logging() {
  mirt::logging::LoggingConfig config;
  config.stderr_level = 0;
  mirt::logging::logging_config(config);
  return true;
}

HttpRequest parse(std::string_view raw) {
  HttpRequest request{"POST", "/rpc", {}, "", true};
  // depot.fuzz.test:00112233445566778899aabbccddeeff
  request.headers.emplace_back(
      "Authorization", "Basic ZGVwb3QuZnV6ei50ZXN0OjAwMTEyMjMzNDQ1NTY2Nzc4ODk5YWFiYmNjZGRlZWZm");
  size_t end = raw.find("\n\n");
  std::string_view head = raw.substr(0, end);
  request.body = end == std::string_view::npos ? "" : std::string(raw.substr(end + 2));
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = quiet_logging();
  (void)quiet;
  if (size > 1 << 20) return 0;
  Store store;
  store.load_fixture(mirt::Value::parse(kFixture));
  Service service(std::move(store));
  RouterOptions options;
  options.ca_pem = "PEM";
  Router router(service, options);
  HttpRequest request = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  HttpResponse response = router.handle(request);

  switch (response.status) {
    case 200: {
      // A JSON-RPC answer in the variant its headers name.
      HttpRequest answer;
      answer.headers = response.headers;
      std::string body = response.body;
      std::string encoding = answer.header("Content-Encoding");
      if (!encoding.empty()) body = mirt::utils::decompress_data(body, encoding);
      mirt::Value value = answer.header("Content-Type") == "application/msgpack"
                              ? mirt::utils::msgpack_decode(body)
                              : mirt::utils::json_decode(body);
      if (!value.is_object() && !value.is_array()) std::abort();
      break;
    }
    case 400:
    case 401:
    case 403:
    case 413:
    case 415:
      if (!mirt::utils::json_decode(response.body)["error"].contains("message")) std::abort();
      break;
    default:
      std::abort();
  }
  return 0;
}
