// Fuzz target: the host configuration reader (older-format repair, TOML parsing, group
// normalisation, merge into the defaults). Failures must be clean exceptions.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "common/config/mirt_config.h"
#include "common/config/toml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& input : {text, mirt::config::repair_legacy_config_text(text)}) {
    try {
      mirt::Value document = mirt::config::parse_toml(input, "mirt.conf");
      mirt::config::normalise_groups(document);
      mirt::Value settings = mirt::config::default_settings();
      mirt::config::merge_settings(settings, document);
      // What we would write must read back.
      mirt::config::parse_toml(mirt::config::format_toml(settings), "written");
    } catch (const std::exception&) {
    }
    try {
      mirt::config::TomlEditor editor(input, "mirt.conf");
      editor.ensure_table("host");
      editor.set_text("host", "id", "a.b.c");
      mirt::config::parse_toml(editor.format(), "upgraded");
    } catch (const std::exception&) {
    }
  }
  return 0;
}
