#pragma once
// The JSON-RPC wire protocol of the service client, apart from any I/O: server versions and
// the wire variant they select, request encoding, response decoding with its error mapping,
// read timeouts per method, and the interface description with its parameter tables and the
// argument rules of the generated operations. Pure functions and immutable values; safe from
// any thread.

#include <compare>
#include <map>
#include <memory>
// The full header: the interface keeps values by value.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/client/http.h"
#include "common/types/value.h"

namespace mirt::client {

// A dotted numeric version; missing components count as 0. Text that is not digits and dots
// gives 0.
class ServerVersion {
 public:
  ServerVersion() = default;
  explicit ServerVersion(std::string_view text);
  const std::string& str() const { return text_; }
  bool is_zero() const;
  friend std::strong_ordering operator<=>(const ServerVersion& a, const ServerVersion& b);
  friend bool operator==(const ServerVersion& a, const ServerVersion& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  std::vector<long long> parts_;
  std::string text_ = "0";
};

// Thresholds of the service's abilities.
inline const ServerVersion kMessagebusVersion{"4.2.0.287"};
inline const ServerVersion kMsgpackVersion{"4.2.0.171"};
inline const ServerVersion kLz4Version{"4.2.0.171"};
inline const ServerVersion kGzipVersion{"4.2.0.0"};
inline const ServerVersion kSessionApiVersion{"4.2.0.285"};
inline const ServerVersion kCaCertsVersion{"4.3.18.15"};

// The version in a "Server" header ("mirtconfd 4.3.0.0"): "mirt", one or more non-digits, then
// a run of digits and dots. nullopt when the header does not have that form.
std::optional<ServerVersion> server_version_from_header(std::string_view server);

enum class WireVariant { kJson, kGzipJson, kLz4Msgpack };
WireVariant wire_variant(const ServerVersion& server_version);

struct EncodedRequest {
  std::string body;
  Headers headers;  // Content-Type, Accept, Accept-Encoding and Content-Encoding
};

// {"jsonrpc": "2.0", "id": id, "method": method, "params": params} in this member order.
Value make_request(std::string_view id, std::string_view method, Value params);
EncodedRequest encode_request(const Value& request, WireVariant variant);

// Which classes the remote errors of a transport become: over HTTP every remote error is a
// MirtRpcError; over the messagebus the error classes "BackendPermissionDeniedError" and
// "MirtServicePermissionError" (the "class" of the error's "data") become
// MirtServicePermissionError.
enum class RemoteErrorClasses { kRpcErrorOnly, kPermissionByName };

// Throws the error of a JSON-RPC answer's non-empty "error" member. Its message is the error's
// "message" when that is non-empty, else the error's text form; control characters in it are
// escaped, since the service's words reach log lines and answers. A MirtRpcError carries
// `response` when given.
[[noreturn]] void throw_remote_error(const Value& error, RemoteErrorClasses classes,
                                     const Value* response = nullptr);

// Steps after the response has arrived: LZ4 undone when the Content-Encoding names it, the body
// decoded (MessagePack when the Content-Type is exactly "application/msgpack", else JSON), the
// error member and a non-200 status turned into MirtRpcError. Returns the decoded response with
// `return_result_only` false, else its "result" member (null when absent). A 200 whose body does
// not decode fails with the decoder's error (ValueError or std::runtime_error).
Value decode_response(int status_code, std::string_view reason, const Headers& headers,
                      std::string_view body, bool return_result_only = true);

// Read timeout in seconds for a method; cached per name for the process lifetime.
double get_rpc_timeout(std::string_view method);

// Whether results of `method` become objects when the caller did not say.
bool creates_objects_by_default(std::string_view method, bool client_default);

// One method of the interface description.
struct MethodDescription {
  std::string name;
  Value description;  // the map as received
  // The parameter table: names of "params" in order, each with its default.
  std::vector<std::pair<std::string, Value>> params;
  // The declared parameters of "args" (without a leading "self"), the defaults of the last ones.
  std::vector<std::string> declared;
  std::vector<Value> defaults;
  std::optional<std::string> varargs;
  std::optional<std::string> keywords;
};

// The interface description: per method its description and tables. Immutable once built.
class JsonRpcInterface {
 public:
  JsonRpcInterface() = default;
  // From the result of "backend_getInterface" (a list of method maps); entries that are not
  // maps with a text "name" are skipped.
  static JsonRpcInterface from_result(const Value& result);

  const Value& descriptions() const { return descriptions_; }  // as received, a list
  const MethodDescription* find(std::string_view method) const;
  const std::vector<MethodDescription>& methods() const { return methods_; }
  bool empty() const { return methods_.empty(); }

  // A map of named parameters as the positional list to send. ValueError "Method '{m}' not
  // found in interface description", "Invalid param '{name}' for method '{m}'".
  Value named_to_positional(std::string_view method, const Value& named) const;

 private:
  Value descriptions_ = Value::array();
  std::vector<MethodDescription> methods_;
  std::map<std::string, size_t, std::less<>> index_;
};

// The params list that the generated operation of `method` sends for these arguments (list and
// map): every declared parameter, then the extra positional arguments as one list when the
// method has varargs, then the collected named ones as one map when it has keywords.
// ValueError when the arguments do not fit the declaration.
Value bind_arguments(const MethodDescription& method, const Value& args, const Value& kwargs);

}  // namespace mirt::client
