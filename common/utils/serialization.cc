/*
 * Converts values to and from JSON text and MessagePack bytes. JSON goes through a fast path first
 * and falls back to nlohmann, with checks in front of it for things that library would let
 * through. MessagePack is written and read by two recursive classes that mirror each other: a
 * leading byte selects the form, and big-endian lengths and payloads follow. Nesting is limited
 * while decoding, and the library's own exceptions are turned into ValueError before they reach
 * the caller.
 */
#include "common/utils/serialization.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/exceptions/value_error.h"
#include "common/types/text.h"
#include "common/utils/json_reader.h"
#include "common/utils/json_writer.h"
#include "common/utils/member_index.h"

namespace mirt::utils {
namespace {

[[noreturn]] void cannot_serialize(std::string_view type) {
  throw TypeError("TypeError: can not serialize '" + std::string(type) + "' object");
}

// JSON has no byte strings; nlohmann would write them as {"bytes": [...]}, which no peer reads
// back as bytes.
void check_json_encodable(const Value& value) {
  // Containers are walked to the leaves, because a single byte string deep inside makes the whole
  // value impossible to encode.
  switch (value.type()) {
    case Value::value_t::binary:
      cannot_serialize("bytes");
    case Value::value_t::discarded:
      cannot_serialize("discarded");
    case Value::value_t::array:
      for (const auto& item : value) check_json_encodable(item);
      break;
    case Value::value_t::object:
      for (const auto& [key, item] : value.items()) check_json_encodable(item);
      break;
    default:
      break;
  }
}

// Depth of brackets outside strings; nlohmann parses iteratively, but the values it builds are
// walked recursively by every later consumer.
void check_json_depth(std::string_view data) {
  // Counts brackets without validating them. Unbalanced or mismatched ones may even take the count
  // below zero; rejecting those is left to the parser that runs afterwards.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that the quote in \" does not end the string and expose
        // later brackets to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The limit itself is still allowed: 1000 open brackets pass and the 1001st throws, the same
      // boundary as in the MessagePack reader.
      if (++depth > kMaxNestingDepth) throw ValueError("JSON nesting too deep");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

// --- MessagePack writer ---

class MsgpackWriter {
 public:
  // Collects the encoded bytes. If write() throws halfway, it holds an incomplete message and must
  // not be used.
  std::string out;

  void write(const Value& value) {
    using T = Value::value_t;
    switch (value.type()) {
      case T::null:
        byte(0xc0);
        break;
      case T::boolean:
        byte(value.get<bool>() ? 0xc3 : 0xc2);
        break;
      case T::number_unsigned:
        write_unsigned(value.get<std::uint64_t>());
        break;
      case T::number_integer: {
        auto v = value.get<std::int64_t>();
        // Non-negative signed numbers share the unsigned forms, so 5 gives the same byte whichever
        // integer kind the value holds.
        if (v >= 0) {
          write_unsigned(static_cast<std::uint64_t>(v));
        } else {
          write_negative(v);
        }
        break;
      }
      case T::number_float: {
        // Always float64: a float32 form would change values that are not exactly
        // representable on the way through other peers, and matches what they write.
        double d = value.get<double>();
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        byte(0xcb);
        be(bits, 8);
        break;
      }
      case T::string:
        write_text(value.get_ref<const std::string&>());
        break;
      case T::binary: {
        const auto& b = value.get_binary();
        if (b.has_subtype()) {
          write_ext(b);
        } else {
          // MessagePack has no fix form for byte strings, so both fix arguments are 0. An empty
          // one becomes 0xc4 0x00.
          header(b.size(), 0, 0, 0xc4, 0xc5, 0xc6);
          out.append(reinterpret_cast<const char*>(b.data()), b.size());
        }
        break;
      }
      case T::array:
        // Arrays and maps have no form with an 8-bit length, hence the 0 for f8: 15 items fit in
        // the byte 0x9f, while 16 need 0xdc 0x00 0x10.
        header(value.size(), 0x90, 15, 0, 0xdc, 0xdd);
        for (const auto& item : value) write(item);
        break;
      case T::object:
        header(value.size(), 0x80, 15, 0, 0xde, 0xdf);
        for (const auto& [key, item] : value.items()) {
          write_text(key);
          write(item);
        }
        break;
      case T::discarded:
        cannot_serialize("discarded");
    }
  }

 private:
  void byte(unsigned b) { out.push_back(static_cast<char>(b)); }

  // A str that is not UTF-8 is refused by every reader, ours included.
  void write_text(const std::string& text) {
    if (!types::is_valid_utf8(text)) throw ValueError("MessagePack str is not valid UTF-8");
    header(text.size(), 0xa0, 31, 0xd9, 0xda, 0xdb);
    out += text;
  }

  // Writes the low `bytes` bytes of v, highest first, as MessagePack requires: be(256, 2) gives
  // 0x01 0x00. Higher bits are dropped, so the caller has to pick a width that fits.
  void be(std::uint64_t v, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) byte((v >> shift) & 0xff);
  }

  // fix form when size <= fix_max (fix_base != 0 or fix_max != 0), else 8/16/32-bit length.
  void header(size_t size, unsigned fix_base, size_t fix_max, unsigned f8, unsigned f16,
              unsigned f32) {
    // The test for a nonzero fix_max matters at size 0: without it, an empty byte string would
    // pass size <= 0 and be written as a lone 0x00, which reads back as the integer 0.
    if (fix_max && size <= fix_max) {
      byte(fix_base | static_cast<unsigned>(size));
    } else if (f8 && size <= 0xff) {
      byte(f8);
      be(size, 1);
    } else if (size <= 0xffff) {
      byte(f16);
      be(size, 2);
    } else if (size <= 0xffffffffu) {
      byte(f32);
      be(size, 4);
    } else {
      throw ValueError("MessagePack object too large");
    }
  }

  // Picks the shortest form that holds the number: 127 is the byte 0x7f itself, 128 becomes 0xcc
  // 0x80 and 256 becomes 0xcd 0x01 0x00.
  void write_unsigned(std::uint64_t v) {
    if (v <= 0x7f) {
      byte(static_cast<unsigned>(v));
    } else if (v <= 0xff) {
      byte(0xcc);
      be(v, 1);
    } else if (v <= 0xffff) {
      byte(0xcd);
      be(v, 2);
    } else if (v <= 0xffffffffu) {
      byte(0xce);
      be(v, 4);
    } else {
      byte(0xcf);
      be(v, 8);
    }
  }

  void write_negative(std::int64_t v) {
    // The conversion keeps the two's complement pattern, so the low bytes are already the right
    // encoding at each width. -32 is the single byte 0xe0, and -33 becomes 0xd0 0xdf.
    auto bits = static_cast<std::uint64_t>(v);
    if (v >= -32) {
      byte(bits & 0xff);
    } else if (v >= INT8_MIN) {
      byte(0xd0);
      be(bits, 1);
    } else if (v >= INT16_MIN) {
      byte(0xd1);
      be(bits, 2);
    } else if (v >= INT32_MIN) {
      byte(0xd2);
      be(bits, 4);
    } else {
      byte(0xd3);
      be(bits, 8);
    }
  }

  void write_ext(const Value::binary_t& b) {
    auto type = static_cast<unsigned>(static_cast<std::int8_t>(b.subtype())) & 0xff;
    // Payloads of exactly 1, 2, 4, 8 or 16 bytes have headers that imply the size. Others carry a
    // length, and the type byte follows it: 3 bytes of subtype 5 start with 0xc7 0x03 0x05.
    switch (b.size()) {
      case 1:
        byte(0xd4);
        break;
      case 2:
        byte(0xd5);
        break;
      case 4:
        byte(0xd6);
        break;
      case 8:
        byte(0xd7);
        break;
      case 16:
        byte(0xd8);
        break;
      default:
        header(b.size(), 0, 0, 0xc7, 0xc8, 0xc9);
    }
    byte(type);
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
};

// --- MessagePack reader ---

class MsgpackReader {
 public:
  explicit MsgpackReader(std::string_view data) : data_(data) {}

  Value read_document() {
    Value value = read(0);
    // One input holds exactly one value, so leftover bytes are an error instead of being silently
    // ignored.
    if (pos_ != data_.size()) throw ValueError("MessagePack data has extra bytes after the value");
    return value;
  }

 private:
  std::string_view data_;
  // Index of the next unread byte. It advances only after need() has confirmed the bytes exist, so
  // it never exceeds the data size.
  size_t pos_ = 0;

  [[noreturn]] static void truncated() { throw ValueError("MessagePack data is truncated"); }

  void need(size_t n) const {
    // Compares with what is left instead of computing pos_ + n, which could wrap for a huge n. The
    // subtraction cannot wrap because pos_ stays within the data.
    if (data_.size() - pos_ < n) truncated();
  }

  unsigned byte() {
    need(1);
    return static_cast<unsigned char>(data_[pos_++]);
  }

  std::uint64_t be(int bytes) {
    need(bytes);
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_++]);
    return v;
  }

  std::string_view take(std::uint64_t n) {
    need(n);
    auto piece = data_.substr(pos_, n);
    pos_ += n;
    return piece;
  }

  static std::int64_t sign_extend(std::uint64_t v, int bytes) {
    if (bytes == 8) return static_cast<std::int64_t>(v);
    std::uint64_t sign = std::uint64_t{1} << (bytes * 8 - 1);
    // Flipping the sign bit and subtracting it again spreads it upward. For the one-byte 0xdf:
    // 0xdf ^ 0x80 = 0x5f = 95, and 95 - 128 = -33.
    return static_cast<std::int64_t>((v ^ sign) - sign);
  }

  std::string text(std::uint64_t size) {
    auto bytes = take(size);
    if (!types::is_valid_utf8(bytes)) throw ValueError("MessagePack str is not valid UTF-8");
    return std::string(bytes);
  }

  Value binary(std::string_view bytes) {
    return Value::binary(Value::binary_t::container_type(bytes.begin(), bytes.end()));
  }

  Value ext(std::uint64_t size) {
    // The type byte comes before the payload but is not counted in size. It is stored as an
    // unsigned subtype, so 0xff is kept as 255 and the writer turns it back into 0xff.
    auto type = static_cast<std::int8_t>(byte());
    auto bytes = take(size);
    return Value::binary(Value::binary_t::container_type(bytes.begin(), bytes.end()),
                         static_cast<std::uint8_t>(type));
  }

  static void check_depth(int depth) {
    // The outermost container has depth 0, so 1000 nested containers have depths 0 to 999 and
    // pass; one more is refused. Scalars are not checked, as they do not recurse.
    if (depth >= kMaxNestingDepth) throw ValueError("MessagePack nesting too deep");
  }

  // Room for the usual container at once, and never more than a few kilobytes on a count that
  // the bytes after it have yet to bear out (each nesting level could claim as much).
  static size_t first_reserve(std::uint64_t size) {
    return static_cast<size_t>(std::min<std::uint64_t>(size, 64));
  }

  Value array(std::uint64_t size, int depth) {
    check_depth(depth);
    // Every element takes at least one byte: a bigger count is a lie.
    need(size);
    Value result = Value::array();
    result.get_ref<Value::array_t&>().reserve(first_reserve(size));
    for (std::uint64_t i = 0; i < size; ++i) result.push_back(read(depth + 1));
    return result;
  }

  Value map(std::uint64_t size, int depth) {
    check_depth(depth);
    // Each member needs at least one byte for its key and one for its value, so an impossible
    // count is refused before anything is stored.
    need(size * 2);  // sizes are at most 32 bits
    Value result = Value::object();
    auto& members = result.get_ref<Value::object_t&>();
    members.reserve(first_reserve(size));
    MemberIndex gathered(members, 0);
    for (std::uint64_t i = 0; i < size; ++i) {
      // The key is read in a statement of its own because C++ does not fix the order in which
      // arguments are evaluated, and the key's bytes precede the value's.
      std::string key = read_key();
      gathered.add(std::move(key), read(depth + 1));
    }
    return result;
  }

  // Accepts just the four str forms. For the short one, the low five bits are the length: 0xa3
  // announces a key of 3 bytes.
  std::string read_key() {
    unsigned b = byte();
    if ((b & 0xe0) == 0xa0) return text(b & 0x1f);
    if (b == 0xd9) return text(be(1));
    if (b == 0xda) return text(be(2));
    if (b == 0xdb) return text(be(4));
    throw ValueError("MessagePack map key is not a string");
  }

  static double float32(std::uint64_t bits) {
    auto b32 = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &b32, sizeof f);
    return f;
  }

  static double float64(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  Value read(int depth) {
    unsigned b = byte();
    // The forms that keep their value or length in the leading byte are handled first, by range.
    // What remains for the switch is 0xc0 to 0xdf, where 0xc1 alone has no case.
    if (b <= 0x7f) return Value(static_cast<std::uint64_t>(b));
    if (b >= 0xe0) return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(b)));
    if ((b & 0xf0) == 0x80) return map(b & 0x0f, depth);
    if ((b & 0xf0) == 0x90) return array(b & 0x0f, depth);
    if ((b & 0xe0) == 0xa0) return Value(text(b & 0x1f));
    switch (b) {
      case 0xc0:
        return Value(nullptr);
      case 0xc2:
        return Value(false);
      case 0xc3:
        return Value(true);
      case 0xc4:
        // The inner call runs first, so the length is consumed before the payload is taken.
        return binary(take(be(1)));
      case 0xc5:
        return binary(take(be(2)));
      case 0xc6:
        return binary(take(be(4)));
      case 0xc7:
        return ext(be(1));
      case 0xc8:
        return ext(be(2));
      case 0xc9:
        return ext(be(4));
      case 0xca:
        return Value(float32(be(4)));
      case 0xcb:
        return Value(float64(be(8)));
      case 0xcc:
        return Value(be(1));
      case 0xcd:
        return Value(be(2));
      case 0xce:
        return Value(be(4));
      case 0xcf:
        return Value(be(8));
      case 0xd0:
        // The signed forms give a signed value even when the number is positive, whereas 0xcc to
        // 0xcf give an unsigned one.
        return Value(sign_extend(be(1), 1));
      case 0xd1:
        return Value(sign_extend(be(2), 2));
      case 0xd2:
        return Value(sign_extend(be(4), 4));
      case 0xd3:
        return Value(sign_extend(be(8), 8));
      case 0xd4:
        return ext(1);
      case 0xd5:
        return ext(2);
      case 0xd6:
        return ext(4);
      case 0xd7:
        return ext(8);
      case 0xd8:
        return ext(16);
      case 0xd9:
        return Value(text(be(1)));
      case 0xda:
        return Value(text(be(2)));
      case 0xdb:
        return Value(text(be(4)));
      case 0xdc:
        return array(be(2), depth);
      case 0xdd:
        return array(be(4), depth);
      case 0xde:
        return map(be(2), depth);
      case 0xdf:
        return map(be(4), depth);
      default:
        throw ValueError("MessagePack data has the reserved byte 0xc1");
    }
  }
};

}  // namespace

std::string json_encode(const Value& value) {
  std::string out;
  out.reserve(256);  // most texts are small: one allocation instead of several
  // When the fast writer returns false, its buffer is abandoned and the value is encoded from the
  // start below.
  if (write_json_fast(value, out)) return out;
  check_json_encodable(value);
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& err) {
    // With its default settings dump() throws on text that is not valid UTF-8; callers see a
    // ValueError instead of the library's type.
    throw ValueError(err.what());
  }
}

Value json_decode(std::string_view data) {
  if (std::optional<Value> value = read_json_fast(data)) return std::move(*value);
  // Must run before the parse, so that text nested too deeply is refused before a value of that
  // depth is built.
  check_json_depth(data);
  try {
    return Value::parse(data.begin(), data.end());
  } catch (const nlohmann::json::exception& err) {
    throw ValueError(err.what());
  }
}

std::string msgpack_encode(const Value& value) {
  MsgpackWriter writer;
  writer.write(value);
  // The explicit move is needed: a member of a local object is not moved implicitly on return, so
  // the buffer would be copied.
  return std::move(writer.out);
}

Value msgpack_decode(std::string_view data) { return MsgpackReader(data).read_document(); }

}  // namespace mirt::utils
