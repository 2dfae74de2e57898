// Fuzzes the metrics endpoint's request handling: the head parser on whatever a scraper sends,
// and the answer to it. Aborts when the parser reads past its caps, calls a head complete that
// it could not have seen end, or the answer is not one HTTP/1.1 response of the allowed kinds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/metrics_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mirt::daemon::HttpHead;
  std::string_view received(reinterpret_cast<const char*>(data), size);
  HttpHead head = mirt::daemon::parse_http_head(received);
  if (head.state == HttpHead::State::kComplete) {
    // A complete head has ended at an empty line within the cap, with a short request line.
    size_t end = received.find("\n\n");
    size_t crlf = received.find("\n\r\n");
    if (end == std::string_view::npos && crlf == std::string_view::npos) std::abort();
    if (received.find('\n') > mirt::daemon::kMaxRequestLineBytes) std::abort();
    if (head.method.empty() || head.target.empty()) std::abort();
    if (head.target.find_first_of(" \r\n") != std::string::npos) std::abort();
  } else if (!head.method.empty() || !head.target.empty()) {
    std::abort();
  }
  if (head.state == HttpHead::State::kIncomplete && received.size() > mirt::daemon::kMaxHeadBytes) {
    std::abort();  // a connection could grow without end
  }
  if (head.state == HttpHead::State::kIncomplete) return 0;
  bool rendered = false;
  std::string answer = mirt::daemon::http_answer(head, [&] {
    rendered = true;
    return std::string("x 1\n");
  });
  std::string_view status = std::string_view(answer).substr(0, answer.find("\r\n"));
  bool known = status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 400 Bad Request" ||
               status == "HTTP/1.1 404 Not Found" || status == "HTTP/1.1 405 Method Not Allowed" ||
               status == "HTTP/1.1 414 URI Too Long" ||
               status == "HTTP/1.1 431 Request Header Fields Too Large";
  if (!known || rendered != (status == "HTTP/1.1 200 OK")) std::abort();
  if (answer.find("\r\n\r\n") == std::string::npos) std::abort();
  return 0;
}
