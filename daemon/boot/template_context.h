#pragma once
// What a boot template sees: the host, its netboot product and states, and the operations that
// render the product's part, the GRUB menu entries and the boot image's kernel command line.
//
// Thread contract: a TemplateContext is built and changed by one thread. Once built it may be
// rendered by several threads at once, as long as nobody changes it meanwhile; rendering only
// reads it. grub, mirt_linux_bootimage and product refer back to their context and are valid
// while it lives (the context neither moves nor copies). The template files they read go
// through the process-wide cache of template_cache.h.

#include <nlohmann/json.hpp>  // values are held by value
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects/object.h"
#include "common/types/value.h"
#include "daemon/boot/template_states.h"
#include "daemon/boot/template_values.h"
#include "jinja/template.h"
#include "jinja/value.h"

namespace mirt::boot {

class TemplateContext;

// Bounds of every boot template render: a template that loops for ever, recurses without end
// or writes without end fails instead of holding a writer.
const jinja::RenderOptions& boot_render_options();

class TemplateContextGrub : public jinja::Object {
 public:
  explicit TemplateContextGrub(const TemplateContext& context) : context_(&context) {}
  // Template texts rendered first by menu_entries; empty at creation.
  std::vector<std::string>& primary_menu_entries() { return primary_menu_entries_; }
  const std::vector<std::string>& primary_menu_entries() const { return primary_menu_entries_; }
  // The primary entries, the default product template and the values of config state
  // config_id (those neither empty nor false), each rendered with the context.
  std::vector<std::string> menu_entries(std::optional<std::string_view> config_id = {}) const;

  std::optional<jinja::Value> attr(std::string_view name) const override;
  std::string type_name() const override { return "TemplateContextGrub"; }

 private:
  const TemplateContext* context_;
  std::vector<std::string> primary_menu_entries_;
};

class TemplateContextMirtLinuxBootimage : public jinja::Object {
 public:
  static constexpr std::string_view kDefaultConfigIdPrefix = "netboot.linux-bootimage.cmdline";

  explicit TemplateContextMirtLinuxBootimage(const TemplateContext& context)
      : context_(&context), additional_cmdline_params_(Value::object()) {}
  // Kernel parameter name -> text, list of texts, boolean or list of booleans; the boot
  // configuration manager puts the credential (`otp` or `pckey`) here.
  Value& additional_cmdline_params() { return additional_cmdline_params_; }
  const Value& additional_cmdline_params() const { return additional_cmdline_params_; }
  // The boot image's kernel command line: service, host, product, the config states below
  // config_id_prefix (`pwh` as its SHA-512 shadow hash), additional_cmdline_params, then
  // additional_params (a mapping or null). Throws ValueError for a `pwh` hashed otherwise.
  std::string cmdline(const Value& additional_params = nullptr,
                      std::string_view config_id_prefix = kDefaultConfigIdPrefix) const;

  std::optional<jinja::Value> attr(std::string_view name) const override;
  std::string type_name() const override { return "TemplateContextMirtLinuxBootimage"; }

 private:
  const TemplateContext* context_;
  Value additional_cmdline_params_;
};

// The netboot product: members it does not have itself are the product's.
class TemplateContextProduct : public jinja::Object {
 public:
  TemplateContextProduct(const TemplateContext& context, objects::BaseObject product);
  const objects::BaseObject& product() const { return product_->object(); }
  // The product's part of the boot configuration, from its pxeConfigTemplate (an inline
  // template, or a template name), with the %...% placeholders replaced. A rendering error is
  // logged with template and context and thrown on.
  std::string grub_cfg() const;

  std::optional<jinja::Value> attr(std::string_view name) const override;
  std::string str() const override { return product_->str(); }
  std::string type_name() const override { return "TemplateContextProduct"; }

 private:
  const TemplateContext* context_;
  jinja::Ref<TemplateObject> product_;
};

class TemplateContext {
 public:
  // host: a MirtClient for a client's boot configuration, a MirtDepotserver for the depot-wide
  // menu. product: the NetbootProduct, if any.
  explicit TemplateContext(objects::BaseObject host,
                           std::optional<objects::BaseObject> product_on_depot = std::nullopt,
                           std::optional<objects::BaseObject> product_on_client = std::nullopt,
                           std::optional<objects::BaseObject> product = std::nullopt);
  TemplateContext(const TemplateContext&) = delete;
  TemplateContext& operator=(const TemplateContext&) = delete;

  const objects::BaseObject& host() const { return host_->object(); }
  // Null without a product.
  const TemplateContextProduct* product() const { return product_.get(); }
  const std::optional<objects::BaseObject>& product_on_depot() const { return product_on_depot_; }
  const std::optional<objects::BaseObject>& product_on_client() const { return product_on_client_; }
  TemplateContextProductPropertyStates& product_property_states() {
    return *product_property_states_;
  }
  const TemplateContextProductPropertyStates& product_property_states() const {
    return *product_property_states_;
  }
  TemplateContextConfigStates& config_states() { return *config_states_; }
  const TemplateContextConfigStates& config_states() const { return *config_states_; }
  TemplateContextGrub& grub() { return *grub_; }
  const TemplateContextGrub& grub() const { return *grub_; }
  TemplateContextMirtLinuxBootimage& mirt_linux_bootimage() { return *mirt_linux_bootimage_; }
  const TemplateContextMirtLinuxBootimage& mirt_linux_bootimage() const {
    return *mirt_linux_bootimage_;
  }

  // The template arguments: the eight members by name, in order.
  jinja::Vars context_args() const;
  // The template arguments as one line of text for error reports, with every credential
  // (host key, one-time password, the kernel line's credentials, states that are passwords)
  // masked.
  std::string masked_context_args() const;
  // text rendered with the template arguments, within boot_render_options().
  std::string render(const jinja::Template& text) const;

 private:
  jinja::Ref<TemplateObject> host_;
  jinja::Ref<TemplateContextProduct> product_;
  std::optional<objects::BaseObject> product_on_depot_;
  std::optional<objects::BaseObject> product_on_client_;
  jinja::Ref<TemplateObject> product_on_depot_object_;
  jinja::Ref<TemplateObject> product_on_client_object_;
  jinja::Ref<TemplateContextProductPropertyStates> product_property_states_;
  jinja::Ref<TemplateContextConfigStates> config_states_;
  jinja::Ref<TemplateContextGrub> grub_;
  jinja::Ref<TemplateContextMirtLinuxBootimage> mirt_linux_bootimage_;
};

// The top-level template GRUB_CFG_TEMPLATE, read afresh, rendered with the context's template
// arguments. Throws std::runtime_error when the file is missing, jinja::TemplateError (and
// ValueError from password hashes) when rendering fails.
std::string render_grub_cfg(const TemplateContext& context);

}  // namespace mirt::boot
