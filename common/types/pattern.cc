#include "common/types/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace mirt::types {

namespace {

// One match data block per thread, large enough for every pattern.
struct ThreadMatchData {
  pcre2_match_data* data = pcre2_match_data_create(Pattern::kMaxGroups + 1, nullptr);
  ~ThreadMatchData() { pcre2_match_data_free(data); }
};

// Bounds the backtracking of a pathological input; hitting the limit counts as no match.
pcre2_match_context* match_context() {
  static pcre2_match_context* context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, 1000000);
    return c;
  }();
  return context;
}

}  // namespace

Pattern::Pattern(std::string_view regex) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.data()), regex.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_ANCHORED,
                                   &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("Bad pattern " + std::string(regex) + ": " +
                           reinterpret_cast<const char*>(message));
  }
  // Without JIT support the interpreter runs; the result is the same.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Pattern::match(std::string_view text, Groups* groups) const {
  thread_local ThreadMatchData match_data;
  auto* code = static_cast<pcre2_code*>(code_);
  const char* subject = text.data() != nullptr ? text.data() : "";
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0, 0,
                       match_data.data, match_context());
  if (rc < 0) return false;  // no match, invalid UTF-8 or the match limit
  if (groups != nullptr) {
    groups->fill(std::nullopt);
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_data.data);
    // Pairs past rc belong to groups that did not take part (or to no group at all).
    auto count = static_cast<std::size_t>(rc);
    for (std::size_t i = 0; i < count && i <= kMaxGroups; ++i) {
      if (ovector[2 * i] == PCRE2_UNSET) continue;
      (*groups)[i] = text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]);
    }
  }
  return true;
}

}  // namespace mirt::types
