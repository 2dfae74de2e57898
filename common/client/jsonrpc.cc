/*
 * Turns method calls into JSON-RPC request bodies and server answers into values or exceptions,
 * without performing any I/O. A server version parsed from the "Server" header selects a wire
 * variant, and that variant fixes both the encoding of the request and its headers. Answers take
 * the reverse path: decompress, decode, then raise the error member or a bad status. The interface
 * description received from the service becomes lookup tables, from which named or mixed arguments
 * are laid out as the positional list to send.
 */
#include "common/client/jsonrpc.h"

#include <nlohmann/json.hpp>

#include "common/exceptions/errors.h"
#include "common/exceptions/value_error.h"
#include "common/logging/record.h"
#include "common/utils/compression.h"
#include "common/utils/serialization.h"

namespace mirt::client {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// The text form of an error value that is not a map with a message.
std::string error_text(const Value& error) {
  // Returned as it is, because dump() would put JSON quotes around a string.
  if (error.is_string()) return error.get<std::string>();
  return error.dump();
}

// Null, "", [], {}, false, 0 and 0.0 all count as empty, so an answer with "error": null or
// "error": 0 is not treated as a failure.
bool is_empty(const Value& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_binary()) return value.get_binary().empty();
  return false;
}

}  // namespace

ServerVersion::ServerVersion(std::string_view text) {
  std::vector<long long> parts;
  long long current = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // Further digits are dropped once the component reaches 10^12, so it stays below 10^13 and
      // cannot overflow.
      if (current < 1'000'000'000'000LL) current = current * 10 + (c - '0');
      digits = true;
    } else if (c == '.' && digits) {
      parts.push_back(current);
      current = 0;
      digits = false;
    } else {
      return;  // not a dotted version: stays 0
    }
  }
  if (!digits) return;
  parts.push_back(current);
  parts_ = std::move(parts);
  text_ = std::string(text);
}

// True as well for a version without components, which is what a default-constructed or unparsable
// one has.
bool ServerVersion::is_zero() const {
  for (long long part : parts_) {
    if (part != 0) return false;
  }
  return true;
}

std::strong_ordering operator<=>(const ServerVersion& a, const ServerVersion& b) {
  size_t n = std::max(a.parts_.size(), b.parts_.size());
  for (size_t i = 0; i < n; ++i) {
    long long x = i < a.parts_.size() ? a.parts_[i] : 0;
    long long y = i < b.parts_.size() ? b.parts_[i] : 0;
    if (auto order = x <=> y; order != 0) return order;
  }
  return std::strong_ordering::equal;
}

std::optional<ServerVersion> server_version_from_header(std::string_view server) {
  if (!server.starts_with("mirt")) return std::nullopt;
  size_t i = 4;
  size_t start = i;
  while (i < server.size() && !(server[i] >= '0' && server[i] <= '9')) ++i;
  // At least one character must separate "mirt" from the number: "mirt4.3" is refused, as is a
  // header without a digit.
  if (i == start || i == server.size()) return std::nullopt;
  size_t begin = i;
  while (i < server.size() && ((server[i] >= '0' && server[i] <= '9') || server[i] == '.')) ++i;
  return ServerVersion(server.substr(begin, i - begin));
}

WireVariant wire_variant(const ServerVersion& version) {
  if (version >= kMsgpackVersion && version >= kLz4Version) return WireVariant::kLz4Msgpack;
  if (version >= kGzipVersion) return WireVariant::kGzipJson;
  return WireVariant::kJson;
}

Value make_request(std::string_view id, std::string_view method, Value params) {
  Value request = Value::object();
  // Members are appended directly to the underlying container, which keeps their order; no lookup
  // for duplicates is needed as the four names differ.
  auto& members = request.get_ref<Value::object_t&>();
  members.reserve(4);
  members.emplace_back("jsonrpc", "2.0");
  members.emplace_back("id", id);
  members.emplace_back("method", method);
  // Null params are sent as an empty list.
  members.emplace_back("params", params.is_null() ? Value::array() : std::move(params));
  return request;
}

// Headers and body are set together in each case, because Content-Type and Content-Encoding must
// describe the bytes actually produced. The plain JSON variant names no Content-Encoding as its
// body is not compressed.
EncodedRequest encode_request(const Value& request, WireVariant variant) {
  static const Headers kLz4Msgpack = {{"Content-Type", "application/msgpack"},
                                      {"Accept", "application/msgpack"},
                                      {"Content-Encoding", "lz4"},
                                      {"Accept-Encoding", "lz4"}};
  static const Headers kGzipJson = {{"Content-Type", "application/json"},
                                    {"Accept", "application/json"},
                                    {"Content-Encoding", "gzip"},
                                    {"Accept-Encoding", "gzip"}};
  static const Headers kJson = {{"Accept-Encoding", "deflate, gzip, lz4"},
                                {"Content-Type", "application/json"},
                                {"Accept", "application/json"}};
  EncodedRequest encoded;
  switch (variant) {
    case WireVariant::kLz4Msgpack:
      encoded.headers = kLz4Msgpack;
      encoded.body = utils::compress_data(utils::msgpack_encode(request), "lz4", 0, true);
      break;
    case WireVariant::kGzipJson:
      encoded.headers = kGzipJson;
      encoded.body = utils::compress_data(utils::json_encode(request), "gzip");
      break;
    case WireVariant::kJson:
      encoded.headers = kJson;
      encoded.body = utils::json_encode(request);
      break;
  }
  return encoded;
}

void throw_remote_error(const Value& error, RemoteErrorClasses classes, const Value* response) {
  std::string message;
  if (error.is_object()) {
    auto member = error.find("message");
    // An empty message falls through to the text of the whole error: {"message": "", "code": 5} is
    // reported as that map, dumped.
    if (member != error.end() && !is_empty(*member)) {
      message = member->is_string() ? member->get<std::string>() : member->dump();
    }
  }
  if (message.empty()) message = error_text(error);
  message = mirt::logging::escape_control(message);
  // The class name is consulted only on request and only when "data" is a map; anything else ends
  // as a MirtRpcError below.
  if (classes == RemoteErrorClasses::kPermissionByName && error.is_object()) {
    auto data = error.find("data");
    if (data != error.end() && data->is_object()) {
      auto cls = data->find("class");
      if (cls != data->end() && cls->is_string() &&
          (*cls == "BackendPermissionDeniedError" || *cls == "MirtServicePermissionError")) {
        throw MirtServicePermissionError(message);
      }
    }
  }
  if (response != nullptr) throw MirtRpcError(message, *response);
  throw MirtRpcError(message);
}

Value decode_response(int status_code, std::string_view reason, const Headers& headers,
                      std::string_view body, bool return_result_only) {
  auto status_error = [&] { return std::to_string(status_code) + " - " + std::string(reason); };
  Value response;
  try {
    // Declared outside the branch because `body` is a view that points into it until decoding is
    // done.
    std::string inflated;
    const std::string* encoding = headers.find("Content-Encoding");
    // A substring match, whereas the Content-Type below must match exactly: with a parameter
    // appended it is decoded as JSON.
    if (encoding != nullptr && encoding->find("lz4") != std::string::npos) {
      inflated = utils::decompress_data(body, "lz4");
      body = inflated;
    }
    const std::string* content_type = headers.find("Content-Type");
    if (content_type != nullptr && *content_type == "application/msgpack") {
      response = utils::msgpack_decode(body);
    } else {
      response = utils::json_decode(body);
    }
  } catch (const std::exception&) {
    // An error page from a proxy often is not JSON, so the status, such as "502 - Bad Gateway", is
    // reported instead of the decoding failure.
    if (status_code != 200) throw MirtRpcError(status_error());
    throw;
  }
  // Leaves before the error and status checks, so this caller receives error members and non-200
  // answers as plain values.
  if (!return_result_only) return response;

  if (response.is_object()) {
    auto error = response.find("error");
    // Checked before the status, so that a 500 carrying an error member is reported with the
    // service's own message.
    if (error != response.end() && !is_empty(*error)) {
      throw_remote_error(*error, RemoteErrorClasses::kRpcErrorOnly, &response);
    }
  }
  if (status_code != 200) throw MirtRpcError(status_error());
  if (!response.is_object()) return nullptr;
  auto result = response.find("result");
  return result == response.end() ? Value() : std::move(*result);
}

double get_rpc_timeout(std::string_view method) {
  if (method == "depot_installPackage") return 14400.0;
  if (method == "depot_librsyncPatchFile") return 86400.0;
  if (method == "depot_getMD5Sum" || method == "depot_createMd5SumFile" ||
      method == "depot_createZsyncFile") {
    return 3600.0;
  }
  // Applies to any method name that begins this way, whatever follows.
  if (method.starts_with("hostControl")) return 10.0;
  return 300.0;
}

// The listed suffixes override the client's default; it decides for all other methods.
bool creates_objects_by_default(std::string_view method, bool client_default) {
  if (ends_with(method, "_hash") || ends_with(method, "_listOfHashes") ||
      ends_with(method, "_getHashes")) {
    return false;
  }
  return client_default;
}

JsonRpcInterface JsonRpcInterface::from_result(const Value& result) {
  JsonRpcInterface interface;
  if (!result.is_array()) return interface;
  for (const Value& entry : result) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    MethodDescription method;
    method.name = name->get<std::string>();
    method.description = entry;

    std::vector<Value> defaults;
    if (auto d = entry.find("defaults"); d != entry.end() && d->is_array()) {
      defaults.assign(d->begin(), d->end());
    }
    size_t next_default = 0;
    if (auto params = entry.find("params"); params != entry.end() && params->is_array()) {
      for (const Value& param : *params) {
        if (!param.is_string()) continue;
        std::string text = param.get<std::string>();
        size_t stars = text.find_first_not_of('*');
        if (stars == std::string::npos) stars = text.size();
        Value default_value;
        // A starred name takes the next unused default, and null once they run out: params ["a",
        // "*b", "*c"] with defaults [1] give a null, b 1, c null.
        if (stars > 0) {
          if (next_default < defaults.size()) default_value = defaults[next_default];
          ++next_default;
        }
        method.params.emplace_back(text.substr(stars), std::move(default_value));
      }
    }
    if (auto args = entry.find("args"); args != entry.end() && args->is_array()) {
      for (const Value& arg : *args) {
        if (arg.is_string()) method.declared.push_back(arg.get<std::string>());
      }
      if (!method.declared.empty() && method.declared.front() == "self") {
        method.declared.erase(method.declared.begin());
      }
    }
    method.defaults = defaults;
    if (auto v = entry.find("varargs"); v != entry.end()) {
      // Accepts the name either as text or as the first element of a list; an empty one leaves
      // varargs unset.
      if (v->is_string() && !v->get_ref<const std::string&>().empty()) {
        method.varargs = v->get<std::string>();
      } else if (v->is_array() && !v->empty() && v->front().is_string()) {
        method.varargs = v->front().get<std::string>();
      }
    }
    if (auto k = entry.find("keywords");
        k != entry.end() && k->is_string() && !k->get_ref<const std::string&>().empty()) {
      method.keywords = k->get<std::string>();
    }
    // A repeated name replaces the earlier method in its old position, so positions in the index
    // stay valid, while the raw description list keeps both entries.
    auto existing = interface.index_.find(method.name);
    if (existing != interface.index_.end()) {
      interface.methods_[existing->second] = std::move(method);
    } else {
      // The index entry is made first, as the size is then the position of the new element and the
      // name has not yet been moved away.
      interface.index_.emplace(method.name, interface.methods_.size());
      interface.methods_.push_back(std::move(method));
    }
    interface.descriptions_.push_back(entry);
  }
  return interface;
}

// The pointer refers into this interface and must not outlive it.
const MethodDescription* JsonRpcInterface::find(std::string_view method) const {
  auto it = index_.find(method);
  return it == index_.end() ? nullptr : &methods_[it->second];
}

Value JsonRpcInterface::named_to_positional(std::string_view method, const Value& named) const {
  const MethodDescription* description = find(method);
  if (description == nullptr) {
    throw ValueError("Method " + in_quotes(method) + " not found in interface description");
  }
  Value params = Value::array();
  // Starts from the table's defaults, so a skipped parameter before the last named one still fills
  // its position.
  for (const auto& [name, default_value] : description->params) params.push_back(default_value);
  size_t highest = 0;
  bool any = false;
  for (const auto& [key, value] : named.items()) {
    size_t position = description->params.size();
    for (size_t i = 0; i < description->params.size(); ++i) {
      if (description->params[i].first == key) {
        position = i;
        break;
      }
    }
    if (position == description->params.size()) {
      throw ValueError("Invalid param " + in_quotes(key) + " for method " + in_quotes(method));
    }
    params[position] = value;
    highest = any ? std::max(highest, position) : position;
    any = true;
  }
  // Cuts the list after the highest position named. For a, b (default 1), c (default 2), naming
  // only b as 5 sends [null, 5]; naming nothing sends [].
  Value cut = Value::array();
  if (any) {
    for (size_t i = 0; i <= highest; ++i) cut.push_back(params[i]);
  }
  return cut;
}

Value bind_arguments(const MethodDescription& method, const Value& args, const Value& kwargs) {
  const auto& declared = method.declared;
  size_t n = declared.size();
  // Defaults belong to the last parameters: with three declared and one default this is 2, so only
  // the third may be omitted and it takes defaults[0]. The min keeps the unsigned subtraction from
  // wrapping.
  size_t first_default = n - std::min(n, method.defaults.size());
  // An empty optional means not given, which differs from an explicit null; the latter is sent and
  // suppresses the default.
  std::vector<std::optional<Value>> values(n);
  Value extra = Value::array();
  Value collected = Value::object();

  if (!args.is_null() && !args.is_array()) throw ValueError("Positional arguments must be a list");
  if (!kwargs.is_null() && !kwargs.is_object()) throw ValueError("Named arguments must be a map");
  size_t given = args.is_array() ? args.size() : 0;
  for (size_t i = 0; i < given; ++i) {
    if (i < n) {
      values[i] = args[i];
    } else if (method.varargs) {
      extra.push_back(args[i]);
    } else {
      throw ValueError(method.name + "() takes " + std::to_string(n) +
                       " positional arguments but " + std::to_string(given) + " were given");
    }
  }
  if (kwargs.is_object()) {
    for (const auto& [key, value] : kwargs.items()) {
      auto it = std::find(declared.begin(), declared.end(), key);
      if (it != declared.end()) {
        size_t position = static_cast<size_t>(it - declared.begin());
        // Catches a parameter given both by position and by name.
        if (values[position]) {
          throw ValueError(method.name + "() got multiple values for argument " + in_quotes(key));
        }
        values[position] = value;
      } else if (method.keywords) {
        collected[key] = value;
      } else {
        throw ValueError(method.name + "() got an unexpected keyword argument " + in_quotes(key));
      }
    }
  }
  Value params = Value::array();
  for (size_t i = 0; i < n; ++i) {
    if (values[i]) {
      params.push_back(*values[i]);
    } else if (i >= first_default) {
      params.push_back(method.defaults[i - first_default]);
    } else {
      throw ValueError(method.name + "() missing required argument: " + in_quotes(declared[i]));
    }
  }
  // Both collectors are appended even when empty, so the list length is fixed per method. With a,
  // b and varargs, the arguments 1, 2, 3, 4 become [1, 2, [3, 4]], and 1, 2 become [1, 2, []].
  if (method.varargs) params.push_back(extra);
  if (method.keywords) params.push_back(collected);
  return params;
}

}  // namespace mirt::client
