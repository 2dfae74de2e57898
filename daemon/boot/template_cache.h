#pragma once
// Template files: the process-wide cache of product templates (read_grub_cfg) and the
// process-wide store of compiled templates.
//
// Thread contract: every function here may be called from any thread at once. The product
// template cache is guarded by one lock, held for a whole lookup including the file read, so
// that a template is read once however many writers ask for it. Compiled templates are
// immutable and shared: a render never parses a template text that was compiled before.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jinja/template.h"

namespace mirt::boot {

// A template text compiled once; a text that does not compile keeps its syntax error.
class CompiledTemplate {
 public:
  // Throws the jinja::TemplateSyntaxError that compiling gave.
  const jinja::Template& get() const;

  explicit CompiledTemplate(std::string_view text);

 private:
  std::optional<jinja::Template> template_;
  std::string error_;
  int error_line_ = 0;
};

// The compiled form of text, from the process-wide store (compiled and kept on first use).
std::shared_ptr<const CompiledTemplate> compile_cached(const std::string& text);

struct GrubCfgTemplate {
  std::string path;  // "" when no template file was found
  std::string text;  // "" when no template file was found
  std::shared_ptr<const CompiledTemplate> compiled;
};

// The product template of that name ("" for the default product template): served from the
// cache while its file is unchanged (modification time to the nanosecond, size and file
// identity), else looked up and read anew. Text "" when not even the default exists.
GrubCfgTemplate read_grub_cfg_template(std::string_view pxe_config_template = {});
// The text of read_grub_cfg_template.
std::string read_grub_cfg(std::string_view pxe_config_template = {});

// The whole content of a template file; nullopt when it cannot be opened (errno tells why).
// std::runtime_error when a read fails after the open.
std::optional<std::string> read_template_file(const std::string& path);

// Tests only: forgets every cached product template and compiled text.
void clear_template_caches();

}  // namespace mirt::boot
