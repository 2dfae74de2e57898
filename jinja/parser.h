#pragma once

#include <memory>
#include <string_view>

#include "jinja/ast.h"

namespace mirt::jinja {

// Parses template source into a program; throws TemplateSyntaxError.
std::unique_ptr<Program> parse(std::string_view source);

}  // namespace mirt::jinja
