/*
 * Loads the GRUB menu template and its JSON context from the source tree named by MIRT_SOURCE_DIR;
 * constructing a GrubMenu reads both files and compiles the template, so a benchmark that builds
 * it beforehand times rendering alone.
 */
#pragma once

// The GRUB menu template both engines render in the benchmarks, and its context.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "jinja/template.h"
#include "jinja/tool/json_value.h"

namespace mirt::bench {

inline const std::string kGrubDir = std::string(MIRT_SOURCE_DIR) + "/jinja/tests/grub/";
// Must stay below kGrubDir, whose value it needs when it is initialised.
inline const std::string kTemplate = kGrubDir + "bench_menu.j2";
inline const std::string kContext = kGrubDir + "bench_menu.json";

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct GrubMenu {
  jinja::Template tmpl = jinja::Template::compile(slurp(kTemplate));
  jinja::Vars vars = jinja::json_to_vars(nlohmann::ordered_json::parse(slurp(kContext)));
};

}  // namespace mirt::bench
