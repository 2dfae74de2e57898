/*
 * Tests the request handling first as plain functions and then through a real server on the
 * loopback interface. The parser and http_answer() are fed whole strings, so their cases need
 * neither sockets nor waiting. The server tests start a MetricsHttpServer on a free port, talk to
 * it with raw client sockets and check both what is answered and when connections are closed.
 * Several of them rest on the relation between the server's timeout and the test's own waits, so
 * those numbers have to be changed together.
 */
#include "daemon/metrics_http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/unique_fd.h"
#include "daemon/metrics_test_support.h"

namespace mirt::daemon {
namespace {

using namespace std::chrono_literals;
using mirt::utils::UniqueFd;
using State = HttpHead::State;

struct HeadCase {
  const char* name;
  std::string received;
  State state;
  std::string method;
  std::string target;
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure message instead
// of the struct's bytes.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class ParseHttpHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ParseHttpHeadTest, ReadsTheRequestLineOnceTheHeadHasEnded) {
  const auto& c = GetParam();
  HttpHead head = parse_http_head(c.received);
  EXPECT_EQ(head.state, c.state);
  EXPECT_EQ(head.method, c.method);
  EXPECT_EQ(head.target, c.target);
}

// As long as the whole line may be, so any request with it is over the cap: "GET /" and the target
// alone make 5 + 1024 = 1029 bytes.
const std::string kLongTarget(kMaxRequestLineBytes, 'a');
// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores. "binary" passes its length, 4, because the string would otherwise end at its
// leading NUL. In "head_too_long" the 19 bytes before the filler already bring the head to 8211,
// over the cap of 8192, while its first line stays short.
INSTANTIATE_TEST_SUITE_P(
    Http, ParseHttpHeadTest,
    ::testing::Values(
        HeadCase{"get", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", State::kComplete, "GET",
                 "/metrics"},
        HeadCase{"bare_line_feeds", "GET /metrics HTTP/1.0\n\n", State::kComplete, "GET",
                 "/metrics"},
        HeadCase{"no_headers", "HEAD /metrics?x=1 HTTP/1.1\r\n\r\n", State::kComplete, "HEAD",
                 "/metrics?x=1"},
        HeadCase{"empty", "", State::kIncomplete, "", ""},
        HeadCase{"line_only", "GET /metrics HTTP/1.1\r\n", State::kIncomplete, "", ""},
        HeadCase{"headers_unended", "GET /metrics HTTP/1.1\r\nHost: x\r\n", State::kIncomplete, "",
                 ""},
        HeadCase{"http_0_9", "GET /metrics\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"http_2", "GET /metrics HTTP/2\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"extra_word", "GET /a b HTTP/1.1\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"double_blank", "GET  /metrics HTTP/1.1\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"method_not_a_token", "G(T /metrics HTTP/1.1\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"control_in_target", "GET /me\x01trics HTTP/1.1\r\n\r\n", State::kMalformed, "",
                 ""},
        HeadCase{"binary", std::string("\0\xff\n\n", 4), State::kMalformed, "", ""},
        // Told as soon as the cap is passed, before any line end.
        HeadCase{"line_too_long_unended", "GET /" + kLongTarget, State::kLineTooLong, "", ""},
        HeadCase{"line_too_long", "GET /" + kLongTarget + " HTTP/1.1\r\n\r\n", State::kLineTooLong,
                 "", ""},
        HeadCase{"head_too_long_unended", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'x'),
                 State::kHeadTooLong, "", ""},
        HeadCase{"head_too_long",
                 "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'x') + "\r\n\r\n",
                 State::kHeadTooLong, "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The path has to match exactly once the query is cut off, so "/metrics/" and "/metricsx" are not
// found. BREW is a well-formed method and gets 405, while HTTP/3 fails in the parser and gets 400.
TEST(HttpAnswerTest, MetricsAtTheirPathAndNothingElse) {
  struct Case {
    std::string request;
    std::string status_line;
    bool body;  // the metrics text follows the head
  };
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /metrics?name=x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"BREW /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"GET /metrics HTTP/3\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"GET /" + kLongTarget + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long", false},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", false},
  };
  for (const auto& c : cases) {
    int rendered = 0;
    std::string answer = http_answer(parse_http_head(c.request), [&] {
      ++rendered;
      return std::string("METRICS\n");
    });
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << c.request.substr(0, 40);
    // For HEAD the answer must stop at the empty line, although `render` has run and the count
    // below is 1.
    EXPECT_EQ(answer.ends_with("\r\n\r\nMETRICS\n"), c.body) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    // Rendered only when it is asked for.
    EXPECT_EQ(rendered, c.status_line.ends_with("200 OK") ? 1 : 0) << c.request.substr(0, 40);
  }
  std::string ok = http_answer(parse_http_head("HEAD /metrics HTTP/1.1\r\n\r\n"),
                               [] { return std::string("METRICS\n"); });
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  // "METRICS\n" is 8 bytes: the length is stated although this HEAD answer leaves the text out.
  EXPECT_NE(ok.find("Content-Length: 8\r\n"), std::string::npos) << ok;
  std::string not_allowed =
      http_answer(parse_http_head("PUT /metrics HTTP/1.1\r\n\r\n"), [] { return std::string(); });
  EXPECT_NE(not_allowed.find("Allow: GET, HEAD\r\n"), std::string::npos);
}

TEST(MetricsHttpServerTest, AddressesThatAreNoneAreToldAsSuch) {
  // Each address fails in the splitting, before any lookup or socket. "[::1]" splits at its last
  // colon into "[:" and "1]", which is no number; "[]:9580" has an empty host once the brackets
  // are off; 70000 is above 65535.
  for (const char* address : {"", "127.0.0.1", "127.0.0.1:", ":9580", "127.0.0.1:http",
                              "127.0.0.1:70000", "::1:9580", "[::1]", "[]:9580"}) {
    try {
      MetricsHttpServer server(address, [] { return std::string(); });
      ADD_FAILURE() << "listened on '" << address << "'";
    } catch (const std::runtime_error& e) {
      // rfind() with position 0 can match only at the start, so this checks the prefix and leaves
      // the reason after it open.
      EXPECT_EQ(std::string(e.what()).rfind(
                    std::string("Failed to listen for metrics on '") + address + "': ", 0),
                0u)
          << e.what();
    }
  }
}

using testing::connect_loopback;
using testing::read_to_end;
using testing::send_text;

std::string fetch(uint16_t port, const std::string& request) {
  return testing::http_exchange(port, request);
}

// Whether the server has closed `fd` within `timeout`.
bool closed_within(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // 0 is an orderly close and -1 a reset; both count as closed. A byte of data makes the result
  // false, so this suits connections that expect no answer.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

class MetricsHttpServerLoopbackTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose, so tests running side by side do not collide. The server's
  // thread reads `body_` without a lock, so a test that changes it does so before calling this.
  void start(MetricsHttpServer::Options options = {}) {
    server_ = std::make_unique<MetricsHttpServer>(
        "127.0.0.1:0",
        [this] {
          ++scrapes_;
          return std::string(body_);
        },
        options);
    ASSERT_NE(server_->port(), 0);
  }
  std::string body_ = "# HELP x y\n# TYPE x gauge\nx 1\n";
  // Atomic because the server's thread counts while the test reads.
  std::atomic<int> scrapes_{0};
  // Declared last and so destroyed first: its destructor joins the thread, whose callback uses the
  // members above.
  std::unique_ptr<MetricsHttpServer> server_;
};

TEST_F(MetricsHttpServerLoopbackTest, ServesMetricsAndRefusesTheRest) {
  start();
  std::string ok = fetch(server_->port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.substr(0, ok.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_TRUE(ok.ends_with("\r\n\r\n" + body_)) << ok;
  std::string other = fetch(server_->port(), "GET /other HTTP/1.1\r\n\r\n");
  EXPECT_EQ(other.substr(0, other.find("\r\n")), "HTTP/1.1 404 Not Found");
  std::string post =
      fetch(server_->port(), "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(post.substr(0, post.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");
  // Of the three requests only the first may have called `render`; the 404 and the 405 are
  // answered without it.
  EXPECT_EQ(scrapes_.load(), 1);
}

TEST_F(MetricsHttpServerLoopbackTest, AnswersARequestThatComesInPieces) {
  start();
  UniqueFd fd = connect_loopback(server_->port());
  // The cuts fall inside the method, inside the path, between "\r" and "\n", and before the
  // closing empty line. The pauses make it likely that the server receives the pieces separately
  // and has to parse an unfinished head several times.
  for (std::string piece : {"GE", "T /metr", "ics HTTP/1.1\r", "\nHost: x\r\n", "\r\n"}) {
    send_text(fd.get(), piece);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(read_to_end(fd.get()).ends_with(body_));
}

TEST_F(MetricsHttpServerLoopbackTest, SilentClientsHoldNothingUpAndAreClosedInTime) {
  // Three silent clients and the fetch fill the limit of 4 exactly, so none is turned away.
  start({.max_connections = 4, .timeout = 300ms});
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_loopback(server_->port()));
  // Served beside them at once.
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(fetch(server_->port(), "GET /metrics HTTP/1.1\r\n\r\n").ends_with(body_));
  // Less than the 300 ms timeout, so the answer cannot have waited for the silent clients to be
  // dropped.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms);
  for (auto& fd : silent) EXPECT_TRUE(closed_within(fd.get(), 2s));
}

TEST_F(MetricsHttpServerLoopbackTest, ConnectionsOverTheLimitAreClosedAndTheServedOnesGoOn) {
  start({.max_connections = 2, .timeout = 2s});
  UniqueFd first = connect_loopback(server_->port());
  UniqueFd second = connect_loopback(server_->port());
  std::this_thread::sleep_for(50ms);  // both accepted
  // The kernel completes the connection before the server accepts it, so connecting succeeds even
  // over the limit and the close follows. Waiting 1 s, below the 2 s timeout, shows that the limit
  // closed it and not the deadline.
  UniqueFd third = connect_loopback(server_->port());
  ASSERT_TRUE(third);
  EXPECT_TRUE(closed_within(third.get(), 1s));
  std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
  send_text(first.get(), request);
  EXPECT_TRUE(read_to_end(first.get()).ends_with(body_));
}

TEST_F(MetricsHttpServerLoopbackTest, EndlessRequestLineIsCutAtTheCapAndAnswered) {
  start();
  UniqueFd fd = connect_loopback(server_->port());
  // Far more than the cap, without a line end: the server stops reading at the cap and answers.
  std::string flood(64 * 1024, 'a');
  std::string request = "GET /" + flood;
  size_t sent = 0;
  // The server goes on reading and dropping input after its answer, which lets the rest of the
  // flood go out without a reset that could lose the 414.
  while (sent < request.size()) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // closed by the server, as it may once it has answered
    sent += static_cast<size_t>(n);
  }
  std::string answer = read_to_end(fd.get());
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 414 URI Too Long") << sent;
  EXPECT_EQ(scrapes_.load(), 0);
  EXPECT_TRUE(fetch(server_->port(), "GET /metrics HTTP/1.1\r\n\r\n").ends_with(body_));
}

TEST_F(MetricsHttpServerLoopbackTest, AScraperThatNeverReadsIsClosedInTime) {
  body_ = std::string(4 * 1024 * 1024, 'x');  // more than the socket buffers hold
  start({.max_connections = 4, .timeout = 500ms});
  UniqueFd fd = connect_loopback(server_->port());
  std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
  send_text(fd.get(), request);
  // Past the 500 ms deadline: the server has filled the socket buffers, found no more room and
  // closed the connection with part of the answer unsent.
  std::this_thread::sleep_for(800ms);
  // Meanwhile others are served, and the stalled one has been given up.
  UniqueFd other = connect_loopback(server_->port());
  send_text(other.get(), request);
  EXPECT_EQ(read_to_end(other.get()).size() > body_.size(), true);
  // What is left to read is only what the kernel had buffered, so it is shorter than the body,
  // while the other client got the body and its head.
  std::string got = read_to_end(fd.get());
  EXPECT_LT(got.size(), body_.size());
}

TEST(MetricsHttpServerIpv6Test, ListensOnABracketedAddress) {
  // Binding ::1 with port 0 tells whether the machine has an IPv6 loopback; without one the test
  // is skipped rather than failed.
  UniqueFd probe(::socket(AF_INET6, SOCK_STREAM, 0));
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_loopback;
  if (!probe || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  MetricsHttpServer server("[::1]:0", [] { return std::string("x 1\n"); });
  // Connecting by port() also checks that the port was read back from the IPv6 form of the socket
  // address.
  UniqueFd fd = connect_loopback(server.port(), AF_INET6);
  ASSERT_TRUE(fd);
  std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
  send_text(fd.get(), request);
  EXPECT_TRUE(read_to_end(fd.get()).ends_with("x 1\n"));
}

}  // namespace
}  // namespace mirt::daemon
