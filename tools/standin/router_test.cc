/*
 * Drives a Router in-process through handle() and prepare_body(), with no socket or server thread,
 * and checks the status, headers and body it gives back. The fixture builds a fresh store, service
 * and router for each test, so sessions, recorded calls and faults do not leak from one test into
 * the next. Within a test, state does carry over from one send() to the next: a login yields the
 * cookie for later requests, and a fault posted to the admin path changes the requests after it.
 * The order of the sends is therefore part of what is tested.
 */
#include "tools/standin/router.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/utils/compression.h"
#include "common/utils/serialization.h"

namespace mirt::standin {
namespace {

Value J(const char* text) { return Value::parse(text); }

// Accepted below as depot.test.local, so it has to stay in step with that host's mirtHostKey in
// make_store().
constexpr const char* kDepotAuth =
    "Basic ZGVwb3QudGVzdC5sb2NhbDowMDExMjIzMzQ0NTU2Njc3ODg5OWFhYmJjY2RkZWVmZg==";
// pc1.test.local:0123456789abcdef0123456789abcdef
constexpr const char* kClientAuth =
    "Basic cGMxLnRlc3QubG9jYWw6MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
// depot.test.local:wrong
constexpr const char* kWrongKey = "Basic ZGVwb3QudGVzdC5sb2NhbDp3cm9uZw==";
// admin:secret
constexpr const char* kUserAuth = "Basic YWRtaW46c2VjcmV0";

class RouterTest : public ::testing::Test {
 protected:
  // Router keeps a reference to the service, so service_ must be declared, and thus built, before
  // router_, and it is destroyed after it.
  RouterTest() : service_(make_store()), router_(service_, options()) {}

  // Static because it runs in the constructor's initializer list before the members exist; a test
  // that needs a second, separate service calls it too.
  static Store make_store() {
    Store store;
    // The two hosts differ in type on purpose: with its correct key the depot server gets in,
    // while the client is recognised but refused with 403. The object count in the admin test also
    // builds on these two.
    store.load_fixture(J(R"({"objects": [
      {"type": "MirtDepotserver", "id": "depot.test.local", "mirtHostKey": "00112233445566778899aabbccddeeff"},
      {"type": "MirtClient", "id": "pc1.test.local", "mirtHostKey": "0123456789abcdef0123456789abcdef"}]})"));
    return store;
  }
  static RouterOptions options() {
    RouterOptions o;
    o.server_version = "4.3.20.1";
    o.ca_pem = "PEM";
    o.users = {{"admin", "secret"}};
    return o;
  }

  // Fills HttpRequest by position, so the argument order must match its fields; body_file keeps
  // its empty default. The peer counts as loopback unless a test says otherwise, which is what
  // lets the admin requests through.
  HttpResponse send(std::string method, std::string target, Headers headers = {},
                    std::string body = "", bool loopback = true) {
    HttpRequest r{std::move(method), std::move(target), std::move(headers), std::move(body),
                  loopback};
    return router_.handle(r);
  }
  // Borrows the request's lookup, which ignores case. An absent header and an empty one both give
  // "", so comparing with "" cannot tell them apart.
  static std::string header(const HttpResponse& r, std::string_view name) {
    HttpRequest tmp;
    tmp.headers = r.headers;
    return tmp.header(name);
  }

  Service service_;
  Router router_;
};

// 401 stands for an identity that was not proven (nothing sent, malformed, wrong key, unknown
// cookie), 403 for a host with the right key that may not log in. The lower-case "authorization"
// row checks that header names match in any case.
TEST_F(RouterTest, HandshakeAuthenticationTable) {
  struct Case {
    const char* method;
    Headers headers;
    int status;
    bool cookie;
  } cases[] = {
      {"HEAD", {{"Authorization", kDepotAuth}}, 200, true},
      {"GET", {{"authorization", kDepotAuth}}, 200, true},
      {"HEAD", {{"Authorization", kUserAuth}}, 200, true},
      {"HEAD", {}, 401, false},
      {"HEAD", {{"Authorization", kWrongKey}}, 401, false},
      {"HEAD", {{"Authorization", "Basic !!!"}}, 401, false},
      {"HEAD", {{"Authorization", "Bearer x"}}, 401, false},
      {"HEAD", {{"Authorization", kClientAuth}}, 403, false},
      {"HEAD", {{"Cookie", "mirtconfd-session=forged"}}, 401, false},
  };
  for (const Case& c : cases) {
    HttpResponse r = send(c.method, "/rpc", c.headers);
    // The guard keeps the row without headers from indexing an empty vector.
    SCOPED_TRACE(std::string(c.method) + " " + (c.headers.empty() ? "" : c.headers[0].second));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Server"), "mirtconfd 4.3.20.1");
    EXPECT_EQ(!header(r, "Set-Cookie").empty(), c.cookie);
    if (c.status == 401) {
      EXPECT_EQ(header(r, "WWW-Authenticate"), "Basic realm=\"mirt\"");
    }
  }
}

TEST_F(RouterTest, SessionCookieAuthenticatesUntilLogout) {
  HttpResponse first =
      send("HEAD", "/rpc", {{"Authorization", kDepotAuth}, {"X-mirt-session-lifetime", "60"}});
  std::string set_cookie = header(first, "Set-Cookie");
  EXPECT_NE(set_cookie.find("Max-Age=60"), std::string::npos);
  // Keeps the name=value pair up to the first ';', which is all a client sends back; attributes
  // such as Max-Age stay behind.
  std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  // No Authorization header here, so a 200 can only come from the cookie. The unrelated cookie in
  // front makes sure that the session is found when it is not the first one.
  HttpResponse again = send("POST", "/rpc", {{"Cookie", "other=1; " + cookie}},
                            R"({"id": 1, "method": "backend_exit", "params": []})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(header(again, "Set-Cookie"), "");  // the session goes on
  EXPECT_EQ(send("POST", "/session/logout", {{"Cookie", cookie}}).status, 200);
  // The same cookie value is sent again, which shows that logout ended the session in the router
  // and did not merely ask the client to forget it.
  EXPECT_EQ(send("HEAD", "/rpc", {{"Cookie", cookie}}).status, 401);
}

TEST_F(RouterTest, RpcAnswersInTheRequestedVariant) {
  // Request and answer use different formats, JSON in and lz4-packed msgpack out, so an answer
  // that simply copied the request's Content-Type would fail.
  HttpResponse r = send("POST", "/rpc",
                        {{"Authorization", kDepotAuth},
                         {"Content-Type", "application/json"},
                         {"Accept", "application/msgpack"},
                         {"Accept-Encoding", "lz4"}},
                        R"({"jsonrpc": "2.0", "id": 3, "method": "host_getObjects",
                            "params": [[], {"id": "pc1.test.local"}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "application/msgpack");
  EXPECT_EQ(header(r, "Content-Encoding"), "lz4");
  Value calls = service_.calls();
  // Asserted rather than expected, because the next lines index calls[0]. The recorded variant is
  // that of the request, hence "json" although the answer was msgpack.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["wire"]["variant"], "json");
  EXPECT_EQ(calls[0]["wire"]["accept_encoding"], "lz4");

  HttpResponse bad = send("POST", "/rpc", {{"Authorization", kDepotAuth}}, "{not json");
  EXPECT_EQ(bad.status, 400);
  Value error = utils::json_decode(bad.body)["error"];
  EXPECT_EQ(error["data"]["class"], "BadRequest");
  EXPECT_NE(error["message"].get<std::string>().find("Invalid JSON body"), std::string::npos);
  // Valid credentials are sent so that the refusal is about the method and not the login.
  EXPECT_EQ(send("PUT", "/rpc", {{"Authorization", kDepotAuth}}).status, 405);
}

TEST_F(RouterTest, PathsByVersionAndUnknownPaths) {
  EXPECT_EQ(send("GET", "/ssl/ca-certs.pem").body, "PEM");  // no credentials needed
  EXPECT_EQ(send("GET", "/ssl/mirt-ca-cert.pem").body, "PEM");
  EXPECT_EQ(send("GET", "/nothing/here", {{"Authorization", kDepotAuth}}).status, 404);

  Service old_service(make_store());
  RouterOptions o = options();
  o.server_version = "4.2.0.0";
  Router old_router(old_service, o);
  // Requests are built by hand because send() always goes to the fixture's router_.
  EXPECT_EQ(old_router.handle({"GET", "/ssl/ca-certs.pem", {}, "", true}).status, 404);
  EXPECT_EQ(old_router.handle({"POST", "/session/logout", {}, "", true}).status, 404);

  // Router takes its options by value, so changing `o` leaves old_router as it was.
  o.server_version = "";
  Router no_version(old_service, o);
  HttpResponse r = no_version.handle({"HEAD", "/rpc", {{"Authorization", kDepotAuth}}, "", true});
  EXPECT_EQ(header(r, "Server"), "mirtconfd");
}

TEST_F(RouterTest, AdminPathsAreLoopbackOnly) {
  // Same request as the next line except for the peer, so the address alone decides between 403
  // and 200; no credentials are involved.
  EXPECT_EQ(send("GET", "/admin/stats", {}, "", false).status, 403);
  EXPECT_EQ(send("GET", "/admin/stats").status, 200);
  EXPECT_EQ(
      send("POST", "/admin/objects", {}, R"([{"type": "MirtClient", "id": "new.test.local"}])")
          .status,
      200);
  // Two objects from the fixture plus the one just added.
  EXPECT_EQ(utils::json_decode(send("GET", "/admin/objects").body).size(), 3u);
  HttpResponse invalid = send("POST", "/admin/objects", {}, R"([{"type": "MirtClient"}])");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(send("POST", "/admin/objects", {}, "{}").status, 400);
  EXPECT_EQ(send("GET", "/admin/nothing").status, 404);
}

TEST_F(RouterTest, FaultsApplyToTheNextRequestsThenEnd) {
  ASSERT_EQ(send("POST", "/admin/fault", {},
                 R"({"count": 2, "status": 503, "headers": {"Retry-After": "7"}, "body": "busy"})")
                .status,
            200);
  for (int i = 0; i < 2; ++i) {
    HttpResponse r = send("HEAD", "/rpc", {{"Authorization", kDepotAuth}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(header(r, "Retry-After"), "7");
    EXPECT_EQ(r.body, "busy");
    // Sent between the two faulted requests on purpose: if it used up one of the count of 2, the
    // second HEAD would get 200 instead of 503.
    EXPECT_EQ(send("GET", "/admin/stats").status, 200);  // admin paths are never faulted
  }
  EXPECT_EQ(send("HEAD", "/rpc", {{"Authorization", kDepotAuth}}).status, 200);

  // Close and hang without a status carry 500, while a delay alone leaves the normal answer, with
  // 0.25 seconds becoming 250 ms. The timed fault must stay last, because it outlives its request
  // and the checks after the loop rely on it still being active.
  struct Case {
    const char* body;
    HttpResponse::Action action;
    int status;
    int delay_ms;
  } cases[] = {
      {R"({"action": "close"})", HttpResponse::Action::kClose, 500, 0},
      {R"({"action": "hang"})", HttpResponse::Action::kHang, 500, 0},
      {R"({"delay": 0.25})", HttpResponse::Action::kAnswer, 200, 250},
      {R"({"seconds": 60, "status": 500, "path": "/rpc"})", HttpResponse::Action::kAnswer, 500, 0},
  };
  for (const Case& c : cases) {
    send("POST", "/admin/fault", {}, c.body);
    HttpResponse r = send("HEAD", "/rpc", {{"Authorization", kDepotAuth}});
    EXPECT_EQ(r.action, c.action) << c.body;
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.delay.count(), c.delay_ms) << c.body;
  }
  // A timed fault lasts for its time, for its path only, until it is deleted.
  EXPECT_EQ(send("HEAD", "/rpc", {{"Authorization", kDepotAuth}}).status, 500);
  EXPECT_EQ(send("GET", "/ssl/ca-certs.pem").status, 200);
  // Without this the 60-second fault would still turn the next request into a 500.
  send("DELETE", "/admin/fault");
  EXPECT_EQ(send("HEAD", "/rpc", {{"Authorization", kDepotAuth}}).status, 200);
  EXPECT_EQ(send("POST", "/admin/fault", {}, R"({"action": "explode"})").status, 400);
}

// A fault for one JSON-RPC method leaves other calls, and requests without a call, alone.
TEST_F(RouterTest, FaultsCanTargetOneJsonRpcMethod) {
  // The name is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  auto call = [&](const char* method) {
    return send(
        "POST", "/rpc", {{"Authorization", kDepotAuth}, {"Content-Type", "application/json"}},
        std::string(R"({"jsonrpc": "2.0", "id": 1, "method": ")") + method + R"(", "params": []})");
  };
  ASSERT_EQ(send("POST", "/admin/fault", {},
                 R"({"rpc_method": "host_getObjects", "delay": 0.5, "count": 1})")
                .status,
            200);
  // Neither a HEAD without a call nor a call of another method may use up the single count, or the
  // matching call below would come back without its delay.
  EXPECT_EQ(send("HEAD", "/rpc", {{"Authorization", kDepotAuth}}).delay.count(), 0);
  EXPECT_EQ(call("product_getObjects").delay.count(), 0);
  HttpResponse hit = call("host_getObjects");
  EXPECT_EQ(hit.status, 200);
  // 0.5 seconds as milliseconds. The call itself still succeeds; the delay is a field of the
  // response for the server to apply.
  EXPECT_EQ(hit.delay.count(), 500);
  EXPECT_EQ(call("host_getObjects").delay.count(), 0) << "counted once";

  send("POST", "/admin/fault", {}, R"({"rpc_method": "host_getObjects", "status": 503})");
  EXPECT_EQ(call("product_getObjects").status, 200);
  EXPECT_EQ(call("host_getObjects").status, 503);
}

TEST_F(RouterTest, PrefixHandlersGetTheAuthenticatedUser) {
  router_.add_prefix_handler("/depot/", [](const HttpRequest& r, const std::string& user) {
    HttpResponse out;
    out.status = 207;
    out.body = user + " " + r.path();
    return out;
  });
  // The query is there to show that path() drops "?x" before the handler echoes it.
  HttpResponse r = send("PROPFIND", "/depot/a/b?x", {{"Authorization", kDepotAuth}});
  EXPECT_EQ(r.status, 207);
  EXPECT_EQ(r.body, "depot.test.local /depot/a/b");
  EXPECT_EQ(send("PROPFIND", "/depot/a").status, 401);
}

// Bodies go to disk only for an authenticated PUT below a prefix that asks for it.
TEST_F(RouterTest, BodiesStreamedToFilesOnlyAfterAuthentication) {
  // The chooser only names a file and creates none: "/spool" plus "/depot/a" gives the
  // "/spool/depot/a" expected below.
  router_.add_body_file_chooser("/depot/",
                                [](const HttpRequest& head) { return "/spool" + head.path(); });
  // An empty `refused` means that the body is to be read as usual; with an empty body_file as
  // well, it stays in memory.
  struct Case {
    const char* method;
    const char* target;
    const char* auth;
    std::optional<int> refused;
    const char* body_file;
  };
  const Case cases[] = {
      {"PUT", "/depot/a", kDepotAuth, {}, "/spool/depot/a"},
      {"PUT", "/depot/a", nullptr, 401, ""},
      {"PUT", "/depot/a", kWrongKey, 401, ""},
      {"PUT", "/depot/a", kClientAuth, 403, ""},
      {"GET", "/depot/a", nullptr, {}, ""},  // refused later, with no body to store
      {"PUT", "/rpc", nullptr, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.auth ? " with credentials" : ""));
    HttpRequest head{c.method, c.target, {}, "", true};
    // A null auth must be skipped, since a std::string cannot be built from a null pointer.
    if (c.auth) head.headers.emplace_back("Authorization", c.auth);
    std::optional<HttpResponse> refusal = router_.prepare_body(head);
    EXPECT_EQ(refusal.has_value(), c.refused.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->status, *c.refused);
      // The body of a refused request is left unread, so the connection cannot be reused: its
      // bytes would be taken for the next request.
      EXPECT_TRUE(refusal->close);
    }
    EXPECT_EQ(head.body_file, c.body_file);
  }
}

TEST_F(RouterTest, FaultsByMethodCutAndRepeated) {
  router_.add_prefix_handler("/depot/", [](const HttpRequest&, const std::string&) {
    HttpResponse out;
    out.body = "0123456789";
    return out;
  });
  Headers auth = {{"Authorization", kDepotAuth}};
  ASSERT_EQ(send("POST", "/admin/fault", {}, R"({"method": "GET", "truncate": 4})").status, 200);
  HttpResponse propfind = send("PROPFIND", "/depot/x", auth);
  EXPECT_FALSE(propfind.send_only.has_value()) << "another method is not faulted";
  HttpResponse get = send("GET", "/depot/x", auth);
  // The body stays whole at 10 bytes and only send_only says 4, so the Content-Length can still
  // announce 10 while the answer breaks off early.
  EXPECT_EQ(get.body, "0123456789");
  EXPECT_EQ(get.send_only, 4u);
  EXPECT_FALSE(send("GET", "/depot/x", auth).send_only.has_value()) << "one request only";

  ASSERT_EQ(
      send("POST", "/admin/fault", {}, R"({"status": 207, "body": "ab", "repeat": 3})").status,
      200);
  // The fault's body replaces the handler's digits and is then written three times.
  EXPECT_EQ(send("PROPFIND", "/depot/x", auth).body, "ababab");
  // Zero repeats, a body of 80,000,000 bytes, and the largest uint64_t. The last has no body, so
  // its product would be 0 and a check of the resulting size alone would let it pass.
  for (const char* bad : {R"({"body": "ab", "repeat": 0})", R"({"body": "ab", "repeat": 40000000})",
                          R"({"repeat": 18446744073709551615})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(send("POST", "/admin/fault", {}, bad).status, 400);
  }
}

}  // namespace
}  // namespace mirt::standin

namespace mirt::standin {
namespace {

// A body with bytes that are not UTF-8 is refused with 400, and the answer, which quotes what
// it was sent, is still JSON.
TEST_F(RouterTest, BodiesThatAreNotUtf8AreRefusedWithAnEncodableAnswer) {
  // 0xff and 0xfe never occur in UTF-8, 0xc3 opens a two-byte sequence that the body cuts off, and
  // 0xc0 0xaf is a two-byte spelling of "/". In the gzip case the bad byte only shows once the
  // body is unpacked, so a check of the raw bytes would not be enough.
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
  } cases[] = {
      {"bad byte in a text", {{"Content-Type", "application/json"}}, "{\"method\": \"\xff\"}"},
      {"bad byte outside a text", {{"Content-Type", "application/json"}}, "{\xfe\"method\": 1}"},
      {"truncated sequence", {{"Content-Type", "application/json"}}, "[\"\xc3"},
      {"overlong form", {{"Content-Type", "application/json"}}, "{\"m\": \"\xc0\xaf\"}"},
      {"gzip",
       {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
       utils::compress_data("{\"method\": \"x\xff\"}", "gzip")},
  };
  for (const Case& c : cases) {
    Headers headers = c.headers;
    // Credentials go with each case so that the body, not the login, is what gets refused.
    headers.emplace_back("Authorization", kDepotAuth);
    HttpResponse r = send("POST", "/rpc", headers, c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    // Decoding is a check in itself: a bad byte quoted raw in the message would make the answer
    // invalid JSON.
    Value answer = utils::json_decode(r.body);
    EXPECT_EQ(answer["error"]["data"]["class"], "BadRequest") << c.name;
    EXPECT_NE(answer["error"]["message"].get<std::string>().find("Invalid JSON"), std::string::npos)
        << c.name;
  }
  // The bad bytes are written out, not dropped.
  HttpResponse r =
      send("POST", "/rpc", {{"Content-Type", "application/json"}, {"Authorization", kDepotAuth}},
           "{\"method\": \"\xff\"}");
  // The literal is four plain characters, a backslash, x, F and F, in upper case, as they stand in
  // the message after decoding.
  EXPECT_NE(utils::json_decode(r.body)["error"]["message"].get<std::string>().find("\\xFF"),
            std::string::npos)
      << r.body;
}

}  // namespace
}  // namespace mirt::standin
