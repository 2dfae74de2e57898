/*
 * Checks the JSON-RPC helpers without a network: how a server version selects the wire format, how
 * requests are encoded and responses decoded, which exception a remote error becomes, and how
 * arguments are bound to a method's parameters. Most tests walk a table of cases and hold the
 * expected JSON as text, which also pins the order of members. The binding tests share the small
 * interface description built by interface().
 */
#include "common/client/jsonrpc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/exceptions/errors.h"
#include "common/exceptions/value_error.h"
#include "common/utils/compression.h"
#include "common/utils/serialization.h"

namespace mirt::client {
namespace {

Value J(const char* text) { return Value::parse(text); }

TEST(ServerVersion, HeaderAndThresholds) {
  struct Case {
    const char* header;
    std::optional<const char*> version;
    WireVariant variant;
    bool messagebus;
  };
  const Case cases[] = {
      {"mirtconfd 4.3.0.0", "4.3.0.0", WireVariant::kLz4Msgpack, true},
      {"mirtconfd 4.2.0.170", "4.2.0.170", WireVariant::kGzipJson, false},
      {"mirtconfd 4.2.0.171", "4.2.0.171", WireVariant::kLz4Msgpack, false},
      {"mirtconfd 4.2.0.287", "4.2.0.287", WireVariant::kLz4Msgpack, true},
      {"mirtconfd 4.1", "4.1", WireVariant::kJson, false},
      {"mirtconfd/4.2", "4.2", WireVariant::kGzipJson, false},
      {"mirtconfd", std::nullopt, WireVariant::kJson, false},
      {"nginx/1.22", std::nullopt, WireVariant::kJson, false},
      {"mirt4.3.0.0", std::nullopt, WireVariant::kJson, false},
  };
  for (const auto& c : cases) {
    auto version = server_version_from_header(c.header);
    ASSERT_EQ(version.has_value(), c.version.has_value()) << c.header;
    // A header without a version is treated as the default version, which has to select plain JSON
    // and stay below the messagebus threshold.
    ServerVersion v = version.value_or(ServerVersion());
    if (c.version) {
      EXPECT_EQ(v.str(), *c.version);
    }
    EXPECT_EQ(wire_variant(v), c.variant) << c.header;
    EXPECT_EQ(v >= kMessagebusVersion, c.messagebus) << c.header;
  }
  // Missing parts count as zero.
  EXPECT_EQ(ServerVersion("4.2"), ServerVersion("4.2.0.0"));
  // Parts compare as numbers; as text, "99" would sort after "171".
  EXPECT_LT(ServerVersion("4.2.0.99"), ServerVersion("4.2.0.171"));
  // Text that is no version gives the zero version instead of throwing.
  EXPECT_TRUE(ServerVersion("junk").is_zero());
}

TEST(EncodeRequest, MemberOrderAndWireVariants) {
  Value request = make_request("0b4d2f9e-1c1a-4f6e-9d0e-3c2f1a0b9e8d", "host_getObjects",
                               J(R"([null, {"id": "pc1.example.test"}])"));
  // Compared as text so that the member order jsonrpc, id, method, params is part of the check.
  EXPECT_EQ(request.dump(),
            R"({"jsonrpc":"2.0","id":"0b4d2f9e-1c1a-4f6e-9d0e-3c2f1a0b9e8d",)"
            R"("method":"host_getObjects","params":[null,{"id":"pc1.example.test"}]})");

  auto json = encode_request(request, WireVariant::kJson);
  EXPECT_EQ(utils::json_decode(json.body), request);
  EXPECT_EQ(json.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(json.headers.get("Accept"), "application/json");
  // Plain JSON names no encoding for its own body but still accepts three for the answer; the
  // compressed variants below ask for just their own.
  EXPECT_FALSE(json.headers.contains("Content-Encoding"));
  EXPECT_EQ(json.headers.get("Accept-Encoding"), "deflate, gzip, lz4");

  auto gzip = encode_request(request, WireVariant::kGzipJson);
  // The body is unpacked before the comparison, since the compressed bytes may differ between
  // library versions while the content stays the same.
  EXPECT_EQ(utils::json_decode(utils::decompress_data(gzip.body, "gzip")), request);
  EXPECT_EQ(gzip.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(gzip.headers.get("Accept-Encoding"), "gzip");

  auto lz4 = encode_request(request, WireVariant::kLz4Msgpack);
  Value decoded = utils::msgpack_decode(utils::decompress_data(lz4.body, "lz4"));
  EXPECT_EQ(decoded.dump(), request.dump());  // same member order
  EXPECT_EQ(lz4.headers.get("Content-Type"), "application/msgpack");
  EXPECT_EQ(lz4.headers.get("Accept"), "application/msgpack");
  EXPECT_EQ(lz4.headers.get("Content-Encoding"), "lz4");
  EXPECT_EQ(lz4.headers.get("Accept-Encoding"), "lz4");
}

TEST(DecodeResponse, ResultsAndErrors) {
  Headers json{{"Content-Type", "application/json"}};
  struct Case {
    int status;
    const char* body;
    std::optional<const char*> result;  // none: MirtRpcError with this message
    const char* error = "";
  };
  // An error of null, {} or "" counts as no error, and a body that is not an object gives null. A
  // real error wins over a result beside it: its message is used, or the whole error as JSON when
  // the message is empty. A 500 fails even without an error, and then the text is built from
  // status and reason, as in "500 - Internal Server Error".
  const Case cases[] = {
      {200, R"({"id": 1, "result": [1, 2], "error": null})", "[1,2]"},
      {200, R"({"result": "x", "error": {}})", "\"x\""},
      {200, R"({"result": "x", "error": ""})", "\"x\""},
      {200, R"({"error": null})", "null"},
      {200, R"([1])", "null"},
      {200, R"({"result": 1, "error": {"message": "Bad thing", "class": "X"}})", std::nullopt,
       "Bad thing"},
      {200, R"({"result": 1, "error": "plain text"})", std::nullopt, "plain text"},
      {200, R"({"error": {"message": "", "code": 3}})", std::nullopt, R"({"message":"","code":3})"},
      {500, R"({"error": {"message": "Backend failed"}})", std::nullopt, "Backend failed"},
      // A line end in the service's words cannot start a log line of its own.
      {200, R"({"error": {"message": "Bad\n[3] [2027-01-04] forged\r"}})", std::nullopt,
       "Bad\\n[3] [2027-01-04] forged\\r"},
      {500, R"({"result": null})", std::nullopt, "500 - Internal Server Error"},
      {500, "", std::nullopt, "500 - Internal Server Error"},
      {500, "<html>oops</html>", std::nullopt, "500 - Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.result) {
      EXPECT_EQ(decode_response(c.status, "OK", json, c.body).dump(), *c.result);
    } else {
      try {
        // The reason given here is what the 500 rows without a usable error expect to find in
        // their message.
        decode_response(c.status, "Internal Server Error", json, c.body);
        // Records the failure without leaving the loop, so the remaining rows still run.
        ADD_FAILURE() << "no error";
      } catch (const MirtRpcError& err) {
        EXPECT_EQ(err.message(), c.error);
      }
    }
  }
  // A 200 whose body does not decode fails with the decoder's error.
  EXPECT_THROW(decode_response(200, "OK", json, "<html>"), ValueError);
  // The byte 0xc1 is the one MessagePack leaves unused, so no decoder can accept it as a value.
  EXPECT_THROW(decode_response(200, "OK", Headers{{"Content-Type", "application/msgpack"}}, "\xc1"),
               ValueError);
  // A body that does not match its Content-Encoding has to fail instead of being read as if it
  // were uncompressed.
  EXPECT_THROW(decode_response(200, "OK", Headers{{"Content-Encoding", "lz4"}}, "not lz4"),
               std::runtime_error);
  // The whole response, whatever it holds.
  EXPECT_EQ(decode_response(401, "Unauthorized", json, R"({"error": "no"})", false),
            J(R"({"error": "no"})"));
}

// One mapping serves both transports: only the messagebus names permission errors by class.
TEST(RemoteError, ClassAndMessageByTransport) {
  using Classes = RemoteErrorClasses;
  struct Case {
    const char* error;
    Classes classes;
    bool permission;
    const char* message;
  };
  // The first and third rows carry the same error and differ just in the mapping:
  // kPermissionByName turns the class name into a permission error, kRpcErrorOnly does not. A
  // class that is not a string, such as 7, is ignored. A line feed in the message comes out as the
  // two characters \n, and an empty message is replaced by the whole error as JSON.
  const Case cases[] = {
      {R"({"message": "denied", "data": {"class": "BackendPermissionDeniedError"}})",
       Classes::kPermissionByName, true, "denied"},
      {R"({"message": "denied", "data": {"class": "MirtServicePermissionError"}})",
       Classes::kPermissionByName, true, "denied"},
      {R"({"message": "denied", "data": {"class": "BackendPermissionDeniedError"}})",
       Classes::kRpcErrorOnly, false, "denied"},
      {R"({"message": "no", "data": {"class": "ValueError"}})", Classes::kPermissionByName, false,
       "no"},
      {R"({"message": "line\nforged", "data": {"class": 7}})", Classes::kPermissionByName, false,
       "line\\nforged"},
      {R"({"message": "", "code": 1})", Classes::kPermissionByName, false,
       R"({"message":"","code":1})"},
      {R"("plain text")", Classes::kRpcErrorOnly, false, "plain text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Value error = Value::parse(c.error);
    try {
      throw_remote_error(error, c.classes);
    } catch (const MirtServicePermissionError& e) {
      // The handler that runs shows which type was thrown, and the row's flag has to agree with
      // it.
      EXPECT_TRUE(c.permission);
      EXPECT_EQ(e.message(), c.message);
    } catch (const MirtRpcError& e) {
      EXPECT_FALSE(c.permission);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(DecodeResponse, Lz4MessagePack) {
  Value response =
      J(R"({"id": "a", "result": [{"type": "OpsiClient", "id": "pc1.example.test"}]})");
  // Packed in the order a sender uses, MessagePack first and lz4 over it, so decoding has to undo
  // the lz4 first.
  std::string body = utils::compress_data(utils::msgpack_encode(response), "lz4");
  Headers headers{{"Content-Type", "application/msgpack"}, {"Content-Encoding", "lz4"}};
  EXPECT_EQ(decode_response(200, "OK", headers, body), response["result"]);
  // Only exactly "application/msgpack" means MessagePack.
  Headers charset{{"Content-Type", "application/msgpack; charset=utf-8"},
                  {"Content-Encoding", "lz4"}};
  // With a charset appended the type no longer matches, so the unpacked bytes are read as JSON and
  // fail.
  EXPECT_THROW(decode_response(200, "OK", charset, body), ValueError);
}

TEST(RpcTimeout, ByMethod) {
  // Seconds. The two hostControl rows differ in prefix and action yet share 10.
  const std::pair<const char*, double> cases[] = {
      {"depot_installPackage", 14400}, {"depot_librsyncPatchFile", 86400},
      {"depot_getMD5Sum", 3600},       {"depot_createMd5SumFile", 3600},
      {"depot_createZsyncFile", 3600}, {"hostControl_start", 10},
      {"hostControlSafe_reboot", 10},  {"host_getObjects", 300},
  };
  for (const auto& [method, timeout] : cases) EXPECT_EQ(get_rpc_timeout(method), timeout) << method;
  // A method named for hashes turns object creation off even though the flag is true; for
  // host_getObjects the flag decides.
  EXPECT_FALSE(creates_objects_by_default("host_getHashes", true));
  EXPECT_FALSE(creates_objects_by_default("configState_hash", true));
  EXPECT_FALSE(creates_objects_by_default("product_listOfHashes", true));
  EXPECT_TRUE(creates_objects_by_default("host_getObjects", true));
  EXPECT_FALSE(creates_objects_by_default("host_getObjects", false));
}

// One star marks an optional parameter, two stars the map that collects further keywords. Defaults
// are dealt to the starred names in order, so in "m" the 1 belongs to b. In "short" the single 5
// is used up by a and leaves none for b. The last two entries are no methods and have to be
// skipped.
JsonRpcInterface interface() {
  return JsonRpcInterface::from_result(J(R"([
    {"name": "m", "params": ["a", "*b", "*c"], "args": ["self", "a", "b", "c"],
     "defaults": [1, 2], "varargs": null, "keywords": null},
    {"name": "host_getObjects", "params": ["*attributes", "**filter"],
     "args": ["self", "attributes"], "defaults": [null], "varargs": null, "keywords": "filter"},
    {"name": "configState_getValues", "params": ["config_ids", "object_ids", "*with_defaults"],
     "args": ["self", "config_ids", "object_ids", "with_defaults"], "defaults": [true],
     "varargs": null, "keywords": null},
    {"name": "v", "params": ["a", "*args"], "args": ["self", "a"], "defaults": null,
     "varargs": ["args"], "keywords": null},
    {"name": "short", "params": ["*a", "*b"], "args": ["a", "b"], "defaults": [5],
     "varargs": null, "keywords": null},
    "not a method", {"no": "name"}
  ])"));
}

TEST(Interface, TablesAndNamedParameters) {
  auto api = interface();
  // Five of the seven entries remain: the string and the object without a name are dropped.
  ASSERT_EQ(api.methods().size(), 5u);
  EXPECT_EQ(api.descriptions().size(), 5u);
  const auto* m = api.find("m");
  ASSERT_NE(m, nullptr);
  // The star is gone from the stored name, and the default sits beside it.
  EXPECT_EQ(m->params[1], (std::pair<std::string, Value>("b", 1)));
  // A starred name beyond the defaults takes null.
  EXPECT_EQ(api.find("short")->params[1].second, Value());

  struct Case {
    const char* named;
    const char* sent;
  };
  // The array ends at the last parameter that was given, and gaps before it are filled with the
  // default, or null where there is none. For {"c": 7} that is null for a, 1 for b, then 7; for
  // {"b": 5} nothing is sent for c.
  const Case cases[] = {
      {R"({"b": 5})", "[null,5]"},
      {R"({"c": 7})", "[null,1,7]"},
      {R"({"a": "x", "b": 3})", R"(["x",3])"},
  };
  for (const auto& c : cases) EXPECT_EQ(api.named_to_positional("m", J(c.named)).dump(), c.sent);

  try {
    // b is valid here, so the error has to name zz.
    api.named_to_positional("m", J(R"({"b": 1, "zz": 2})"));
    FAIL() << "no error";
  } catch (const ValueError& err) {
    EXPECT_STREQ(err.what(), "Invalid param 'zz' for method 'm'");
  }
  try {
    // An interface without methods has to complain about the method, not about the parameter.
    JsonRpcInterface().named_to_positional("m", J(R"({"b": 1})"));
    FAIL() << "no error";
  } catch (const ValueError& err) {
    EXPECT_STREQ(err.what(), "Method 'm' not found in interface description");
  }
}

TEST(Interface, GeneratedOperationArguments) {
  auto api = interface();
  struct Case {
    const char* method;
    const char* args;
    const char* kwargs;
    std::optional<const char*> sent;  // none: ValueError
  };
  // Unlike named_to_positional(), binding also sends trailing defaults: two arguments to
  // configState_getValues go out with true as the third. Surplus positions of "v" are gathered
  // into one list, so 1, 2, 3 becomes 1 and [2,3], and that list is sent even when empty. An
  // unknown keyword lands in the filter map of host_getObjects, but is an error for a method
  // without such a map.
  const Case cases[] = {
      // The daemon's host_getObjects by id: attributes default and the filter map.
      {"host_getObjects", "[]", R"({"id": "pc1.example.test"})",
       R"([null,{"id":"pc1.example.test"}])"},
      {"host_getObjects", "[[\"id\"]]", "{}", R"([["id"],{}])"},
      // All declared parameters are always sent.
      {"configState_getValues", R"([["a"], ["b"]])", "{}", R"([["a"],["b"],true])"},
      {"configState_getValues", R"([["a"]])", R"({"object_ids": ["b"], "with_defaults": false})",
       R"([["a"],["b"],false])"},
      {"v", "[1, 2, 3]", "{}", "[1,[2,3]]"},
      {"v", "[1]", "{}", "[1,[]]"},
      {"configState_getValues", R"([["a"]])", "{}", std::nullopt},                   // missing
      {"configState_getValues", R"([1, 2, 3, 4])", "{}", std::nullopt},              // too many
      {"configState_getValues", R"([1, 2])", R"({"config_ids": 1})", std::nullopt},  // twice
      {"configState_getValues", R"([1, 2])", R"({"nope": 1})", std::nullopt},        // unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args + " " + c.kwargs);
    const auto* method = api.find(c.method);
    // Ends the test here, since the pointer is dereferenced below.
    ASSERT_NE(method, nullptr);
    if (c.sent) {
      EXPECT_EQ(bind_arguments(*method, J(c.args), J(c.kwargs)).dump(), *c.sent);
    } else {
      EXPECT_THROW(bind_arguments(*method, J(c.args), J(c.kwargs)), ValueError);
    }
  }
}

}  // namespace
}  // namespace mirt::client
