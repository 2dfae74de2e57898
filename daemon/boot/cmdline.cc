/*
 * Turns named values into one kernel command line and matches names against shell wildcards.
 * CmdlineParams keeps its entries in the order first set; str() sorts pointers to them by
 * position, converts each through cmdline_param_to_string and leaves out those that give nothing.
 * fnmatch_case works apart from that: it decodes both texts to code points and walks them with one
 * backtrack point, handing bracket sets to match_set.
 */
#include "daemon/boot/cmdline.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "daemon/boot/template_values.h"
#include "jinja/text.h"

namespace mirt::boot {

int CMDLINE_PARAM_POSITION(std::string_view name) {
  if (name == "quiet") return 1;
  if (name == "splash") return 2;
  if (name == "loglevel") return 3;
  return 99;
}

std::optional<std::string> cmdline_param_to_string(std::string_view name, const Value& values) {
  // A single value is wrapped so that "791" and ["791"] take the same path; a null ends as nullopt
  // because nulls are skipped below.
  const Value list = values.is_array() ? values : Value::array({values});
  // Only the first element selects the flag form: [true, false] gives the bare name, [false, "x"]
  // nothing. A true further back is ordinary text.
  if (!list.empty() && list.front().is_boolean()) {
    if (!list.front().get<bool>()) return std::nullopt;
    return std::string(name);
  }
  std::string joined;
  bool any = false;
  for (const auto& v : list) {
    if ((v.is_string() && v.get_ref<const std::string&>().empty()) ||
        (v.is_boolean() && !v.get<bool>()) || v.is_null()) {
      continue;
    }
    std::string text = text_form(v);
    if (any) joined += ',';
    any = true;
    // Quotes enclose the one value, not the list, so ["x,y", "z"] becomes "x,y",z and the inner
    // comma stays apart from the joining one.
    if (text.find_first_of(" ,$") != std::string::npos) {
      joined += '"' + text + '"';
    } else {
      joined += text;
    }
  }
  if (!any) return std::nullopt;
  return std::string(name) + "=" + joined;
}

namespace {

// The set at pattern[i] == '[': matches c? end is set past the closing ']'; false in *is_set
// when there is no closing ']' (the '[' is then a plain character).
bool match_set(const std::u32string& p, size_t i, char32_t c, size_t& end, bool& is_set) {
  size_t j = i + 1;
  bool negate = j < p.size() && p[j] == U'!';
  if (negate) ++j;
  if (j < p.size() && p[j] == U']') ++j;  // a leading ']' is a member
  while (j < p.size() && p[j] != U']') ++j;
  if (j >= p.size()) {
    // end is left untouched here, so the caller must look at is_set before using it.
    is_set = false;
    return false;
  }
  is_set = true;
  end = j + 1;
  size_t k = i + 1 + (negate ? 1 : 0);
  bool found = false;
  for (; k < j; ++k) {
    // A range needs a character on both sides of the "-", so in [a-] the hyphen is a plain member.
    // A reversed range such as [c-a] matches nothing.
    if (k + 2 < j && p[k + 1] == U'-') {
      if (p[k] <= c && c <= p[k + 2]) found = true;
      k += 2;
    } else if (p[k] == c) {
      found = true;
    }
  }
  return found != negate;
}

}  // namespace

bool fnmatch_case(std::string_view name_text, std::string_view pattern_text) {
  // Code points let "?" take a whole é rather than one of its bytes.
  const std::u32string s = jinja::text::to_u32(name_text);
  const std::u32string p = jinja::text::to_u32(pattern_text);
  // Iterative match with one backtrack point for the last '*'.
  size_t si = 0, pi = 0, star_p = std::u32string::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char32_t pc = p[pi];
      if (pc == U'*') {
        // The star starts out empty; its place and the name position are kept for a retry.
        star_p = pi++;
        star_s = si;
        continue;
      }
      if (pc == U'?') {
        ++pi;
        ++si;
        continue;
      }
      if (pc == U'[') {
        size_t end = 0;
        bool is_set = false;
        bool ok = match_set(p, pi, s[si], end, is_set);
        if (is_set) {
          if (ok) {
            pi = end;
            ++si;
            continue;
          }
        } else if (s[si] == U'[') {
          ++pi;
          ++si;
          continue;
        }
      } else if (pc == s[si]) {
        ++pi;
        ++si;
        continue;
      }
    }
    // On a mismatch the last star takes one more character and matching resumes after it. For a*bc
    // on abcbc the star first takes nothing, fails with "bc" left over, and ends up taking "bc".
    if (star_p == std::u32string::npos) return false;
    pi = star_p + 1;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

void CmdlineParams::set(std::string_view name, Value value) {
  for (auto& [n, v] : params_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  params_.emplace_back(std::string(name), std::move(value));
}

// Removing one entry is enough, because set() overwrites an existing name instead of adding it
// twice.
bool CmdlineParams::erase(std::string_view name) {
  auto it =
      std::find_if(params_.begin(), params_.end(), [&](const auto& e) { return e.first == name; });
  if (it == params_.end()) return false;
  params_.erase(it);
  return true;
}

// The pointer leads into params_, so a later set() or erase() can invalidate it.
const Value* CmdlineParams::find(std::string_view name) const {
  for (const auto& [n, v] : params_)
    if (n == name) return &v;
  return nullptr;
}

std::string CmdlineParams::str() const {
  std::vector<const std::pair<std::string, Value>*> ordered;
  ordered.reserve(params_.size());
  for (const auto& e : params_) ordered.push_back(&e);
  auto position = [](const std::string& name) {
    // A name with its own "=" is ranked by the part before it: "quiet=1" goes to position 1.
    return CMDLINE_PARAM_POSITION(std::string_view(name).substr(0, name.find('=')));
  };
  // Unlisted names share position 99, so only a stable sort keeps them in the order first set.
  std::stable_sort(ordered.begin(), ordered.end(), [&](const auto* a, const auto* b) {
    return position(a->first) < position(b->first);
  });
  std::string out;
  for (const auto* e : ordered) {
    auto text = cmdline_param_to_string(e->first, e->second);
    if (!text) continue;
    if (!out.empty()) out += ' ';
    out += *text;
  }
  return out;
}

}  // namespace mirt::boot
