#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirt::jinja {

enum class Tok : uint8_t {
  kData,
  kVariableBegin,
  kVariableEnd,
  kBlockBegin,
  kBlockEnd,
  kName,
  kString,
  kInteger,
  kFloat,
  kOperator,
  kEof,
};

struct Token {
  Tok type;
  int line;
  std::string value;  // data text, name, decoded string, operator spelling
  int64_t int_value = 0;
  double float_value = 0;
  bool int_overflow = false;
};

// Splits template source into tokens; throws TemplateSyntaxError. Line endings are normalised
// and one final line feed is dropped first.
std::vector<Token> tokenize(std::string_view source);

}  // namespace mirt::jinja
