#pragma once

// The builtin filters, in two files: text_filters.cc holds those that make text of their
// subject, filters.cc the others and the table that find_filter (ast.h) reads. Private to the
// engine. A filter is a plain function of its subject and arguments: it keeps nothing between
// calls, so renders on any number of threads call the same ones.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "jinja/ast.h"
#include "jinja/ops.h"
#include "jinja/value.h"

namespace mirt::jinja::filters {

using Params = BoundArgs;

inline Value arg_or(const Params& p, size_t i, Value def) { return p[i] ? *p[i] : std::move(def); }

inline int64_t int_param(const Params& p, size_t i, int64_t def, const char* what) {
  if (!p[i] || p[i]->is_none()) return def;
  if (!p[i]->is_int() && !p[i]->is_bool())
    type_error(std::string(what) + ": '" + p[i]->type_name() +
               "' object cannot be interpreted as an integer");
  return p[i]->as_int();
}

// Safe text stays safe through the string methods that Markup overrides.
inline Value same_kind(const Value& subject, std::string s) {
  return subject.is_markup() ? Value::markup(std::move(s)) : Value(std::move(s));
}

// The text of v, viewed in place when v is text already.
inline std::string_view text_view(const Value& v, std::string& buf) {
  if (v.is_string()) return v.as_string();
  buf = v.str();
  return buf;
}

// Filters of text.
Value f_capitalize(Renderer& r, const Value& v, const CallArgs& a);
Value f_center(Renderer& r, const Value& v, const CallArgs& a);
Value f_escape(Renderer& r, const Value& v, const CallArgs& a);
Value f_filesizeformat(Renderer& r, const Value& v, const CallArgs& a);
Value f_forceescape(Renderer& r, const Value& v, const CallArgs& a);
Value f_format(Renderer& r, const Value& v, const CallArgs& a);
Value f_indent(Renderer& r, const Value& v, const CallArgs& a);
Value f_lower(Renderer& r, const Value& v, const CallArgs& a);
Value f_replace(Renderer& r, const Value& v, const CallArgs& a);
Value f_safe(Renderer& r, const Value& v, const CallArgs& a);
Value f_string(Renderer& r, const Value& v, const CallArgs& a);
Value f_title(Renderer& r, const Value& v, const CallArgs& a);
Value f_tojson(Renderer& r, const Value& v, const CallArgs& a);
Value f_trim(Renderer& r, const Value& v, const CallArgs& a);
Value f_truncate(Renderer& r, const Value& v, const CallArgs& a);
Value f_upper(Renderer& r, const Value& v, const CallArgs& a);
Value f_urlencode(Renderer& r, const Value& v, const CallArgs& a);
Value f_wordcount(Renderer& r, const Value& v, const CallArgs& a);

}  // namespace mirt::jinja::filters
