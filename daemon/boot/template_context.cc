#include "daemon/boot/template_context.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/logging/logger.h"
#include "daemon/boot/cmdline.h"
#include "daemon/boot/constants.h"
#include "daemon/boot/template_cache.h"
#include "jinja/error.h"

namespace mirt::boot {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.templates");

// Host name and domain of a host id: split at the first ".".
std::pair<std::string, std::string> split_host_id(const std::string& id) {
  // "pc1.lab.local" gives "pc1" and "lab.local"; an id without a dot is all host name with an
  // empty domain.
  const size_t dot = id.find('.');
  if (dot == std::string::npos) return {id, ""};
  return {id.substr(0, dot), id.substr(dot + 1)};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position and the loop would not end.
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    // Skips the inserted text, so a replacement that contains the pattern is not expanded again.
    pos += to.size();
  }
}

// Names under which credentials travel: kernel parameters and config or property ids.
bool secret_name(std::string_view name) {
  // Just the part after the last dot counts: "net.HostKey" is secret through "hostkey", while
  // "key.url" is not. The words match anywhere in that part, so "pwh" is caught by "pw" and
  // "keyboard" by "key".
  const size_t dot = name.rfind('.');
  std::string last(dot == std::string_view::npos ? name : name.substr(dot + 1));
  std::transform(last.begin(), last.end(), last.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"pw", "pass", "key", "otp", "secret"})
    if (last.find(word) != std::string::npos) return true;
  return false;
}

// Writes the states in the form of a dict literal. The id stays readable even when its value is
// masked, so the log still shows which settings were present.
void append_masked_states(std::string& out, const TemplateContextStates& states) {
  out += '{';
  bool first = true;
  for (const auto& state : states.states()) {
    if (!first) out += ", ";
    first = false;
    jinja::Value(state->id()).append_repr(out);
    out += ": ";
    if (secret_name(state->id())) {
      out += "'";
      out += mirt::logging::SECRET_REPLACEMENT_STRING;
      out += "'";
    } else {
      to_template_value(state->values()).append_repr(out);
    }
  }
  out += '}';
}

// An argument passed as none or undefined counts as omitted, so a template can hand on a variable
// that may be unset.
std::string optional_text(const std::optional<jinja::Value>& arg, std::string_view fallback) {
  if (!arg || arg->is_none() || arg->is_undefined()) return std::string(fallback);
  return arg->str();
}

}  // namespace

const jinja::RenderOptions& boot_render_options() {
  // Built once, on first use. Nested renders pass these same limits, as they all go through
  // TemplateContext::render.
  static const jinja::RenderOptions options = [] {
    jinja::RenderOptions o;
    o.max_output = 4u << 20;  // a GRUB configuration is a few kilobytes
    o.max_iterations = 1'000'000;
    o.max_range = 1'000'000;
    return o;
  }();
  return options;
}

// --- grub ---

std::vector<std::string> TemplateContextGrub::menu_entries(
    std::optional<std::string_view> config_id) const {
  // Templates are collected first and rendered afterwards, in the order primary entries, default
  // product template, config values. Holding shared pointers keeps them alive if the compiled
  // store is emptied in the meantime.
  std::vector<std::shared_ptr<const CompiledTemplate>> entries;
  for (const auto& text : primary_menu_entries_) entries.push_back(compile_cached(text));
  GrubCfgTemplate fallback = read_grub_cfg_template();
  // Without a default file the compiled pointer is null, so the text is tested before the entry is
  // added.
  if (!fallback.text.empty()) entries.push_back(fallback.compiled);
  if (config_id) {
    auto state = context_->config_states().get(*config_id);
    for (const auto& v : state->values()) {
      // Empty strings, false and null mean no entry. Other values, including the number 0, are
      // turned into text and compiled as templates.
      if ((v.is_string() && v.get_ref<const std::string&>().empty()) ||
          (v.is_boolean() && !v.get<bool>()) || v.is_null()) {
        continue;
      }
      entries.push_back(compile_cached(text_form(v)));
    }
  }
  std::vector<std::string> out;
  out.reserve(entries.size());
  // One entry with a syntax error makes get() throw, so the caller gets no partial list.
  for (const auto& entry : entries) out.push_back(context_->render(entry->get()));
  return out;
}

std::optional<jinja::Value> TemplateContextGrub::attr(std::string_view name) const {
  if (name == "primary_menu_entries") {
    std::vector<jinja::Value> items(primary_menu_entries_.begin(), primary_menu_entries_.end());
    return jinja::Value::list(std::move(items));
  }
  if (name == "menu_entries") {
    // Asking for the attribute just returns a function; entries are rendered when the template
    // calls it, and anew at each call.
    return jinja::Value::function("menu_entries", [self = self_ref(this)](jinja::CallArgs& args) {
      BoundArgs a("menu_entries", args, {"config_id"});
      std::optional<std::string> config_id;
      if (a[0] && !a[0]->is_none() && !a[0]->is_undefined()) config_id = a[0]->str();
      std::vector<jinja::Value> items;
      for (auto& entry : self->menu_entries(config_id)) items.emplace_back(std::move(entry));
      return jinja::Value::list(std::move(items));
    });
  }
  return std::nullopt;
}

// --- mirt_linux_bootimage ---

std::string TemplateContextMirtLinuxBootimage::cmdline(const Value& additional_params,
                                                       std::string_view config_id_prefix) const {
  const TemplateContext& context = *context_;
  // Sources are applied in a fixed order: service, host, product, config states, the stored
  // additional parameters, then those of the call. The splash rule comes last because it needs the
  // finished set.
  CmdlineParams params;

  std::string service = context.config_states().get("clientconfig.configserver.url")->str_value();
  if (!service.empty()) {
    while (!service.empty() && service.back() == '/') service.pop_back();
    // Trailing slashes are gone by now, so "host/" becomes "host/rpc" and "host/rpc/" becomes
    // "host/rpc" without a doubled suffix.
    if (!service.ends_with("/rpc")) service += "/rpc";
    params.set("service", service);
  }

  const objects::BaseObject& host = context.host();
  // Other kinds of host add no host_id, hn, dn or macaddress at this step.
  if (host.is("MirtClient")) {
    const std::string id = host.get_text("id");
    auto [hn, dn] = split_host_id(id);
    params.set("host_id", id);
    params.set("hn", hn);
    params.set("dn", dn);
    const Value& mac = host.getHardwareAddress();
    if (!mac.is_null() && !(mac.is_string() && mac.get_ref<const std::string&>().empty()))
      params.set("macaddress", mac);
  }

  if (const TemplateContextProduct* product = context.product())
    params.set("product", product->product().getId());

  std::string prefix(config_id_prefix);
  if (!prefix.empty()) {
    while (!prefix.empty() && prefix.back() == '.') prefix.pop_back();
    // The prefix ends in exactly one dot, so "a.b" and "a.b.." both select "a.b.x" but not
    // "a.bc.x". An empty prefix gets no dot and selects every state.
    prefix += '.';
  }
  for (const auto& state : context.config_states().states()) {
    std::string_view id = state->id();
    if (!id.starts_with(prefix)) continue;
    std::string_view name = id.substr(prefix.size());
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    // The password state is sent as a hash instead of its values; when no hash is available the
    // parameter is left out.
    if (name == "pwh") {
      if (auto hash = state->password_hash("sha512", "shadow")) {
        std::string escaped;
        for (char c : *hash) {
          // GRUB expands "$" as the start of a variable, so "$6$ab$cd" is written as "\$6\$ab\$cd"
          // to reach the kernel unchanged.
          if (c == '$') escaped += '\\';
          escaped += c;
        }
        params.set("pwh", escaped);
      }
    } else {
      params.set(name, state->values());
    }
  }

  for (const Value* extra : {&additional_cmdline_params_, &additional_params}) {
    // Null, meaning no parameters, is skipped here, as is any other value that is not a mapping.
    if (!extra->is_object()) continue;
    for (const auto& [name, value] : extra->items()) params.set(name, value);
  }

  if (const Value* splash = params.find("splash")) {
    // Splash is on for true, a non-empty string or a non-empty array; numbers, null and objects
    // count as off. The result is worked out before the erase, since splash points to a value held
    // by params.
    const bool on = splash->is_boolean()  ? splash->get<bool>()
                    : splash->is_string() ? !splash->get_ref<const std::string&>().empty()
                    : splash->is_array()  ? !splash->empty()
                                          : false;
    // With splash on, a loglevel from any source is dropped: splash true and loglevel 3 leaves
    // just splash.
    if (on) params.erase("loglevel");
  }
  return params.str();
}

std::optional<jinja::Value> TemplateContextMirtLinuxBootimage::attr(std::string_view name) const {
  if (name == "additional_cmdline_params") return to_template_value(additional_cmdline_params_);
  if (name == "CMDLINE_PARAM_POSITION") {
    return jinja::Value::dict({{"quiet", jinja::Value(CMDLINE_PARAM_POSITION("quiet"))},
                               {"splash", jinja::Value(CMDLINE_PARAM_POSITION("splash"))},
                               {"loglevel", jinja::Value(CMDLINE_PARAM_POSITION("loglevel"))}});
  }
  if (name == "cmdline") {
    return jinja::Value::function("cmdline", [self = self_ref(this)](jinja::CallArgs& args) {
      BoundArgs a("cmdline", args, {"additional_params", "config_id_prefix"});
      Value extra = a[0] ? from_template_value(*a[0]) : Value();
      // A null argument is accepted like a missing one. A list or string is reported to the
      // template author here, because the C++ method would skip it silently.
      if (!extra.is_null() && !extra.is_object())
        throw jinja::TemplateRuntimeError("cmdline(): additional_params must be a mapping");
      return jinja::Value(self->cmdline(extra, optional_text(a[1], kDefaultConfigIdPrefix)));
    });
  }
  return std::nullopt;
}

// --- product ---

TemplateContextProduct::TemplateContextProduct(const TemplateContext& context,
                                               objects::BaseObject product)
    : context_(&context), product_(jinja::make_ref<TemplateObject>(std::move(product))) {}

// Works in three stages: choose the template, render it with the whole context, then replace the
// %name% markers in the result. The compiled pointer stays null when no template file exists, and
// the result is then empty.
std::string TemplateContextProduct::grub_cfg() const {
  const objects::BaseObject& p = product();
  const std::string product_id = p.get_text("id");
  const std::string pxe_config_template = p.get_text("pxeConfigTemplate");
  logger.debug("Generating grub config for product '%s' (pxeConfigTemplate=%s)", product_id,
               pxe_config_template);
  std::string text;
  std::shared_ptr<const CompiledTemplate> compiled;
  // A line feed marks the property as the template itself; a value without one is a file name.
  if (pxe_config_template.find('\n') != std::string::npos) {
    logger.info("Using pxe config template directly from product '%s'", product_id);
    // Rendering drops one final line feed; the template's own must stay.
    text = pxe_config_template + "\n";
    compiled = compile_cached(text);
  } else {
    std::string_view name = pxe_config_template;
    if (name.empty() || name == "install3264" || name == "install-x64") {
      logger.info("Using default grub config template file '%s' for product '%s'",
                  daemon::fixed_paths().DEFAULT_PRODUCT_GRUB_CFG, product_id);
      // The empty name makes read_grub_cfg_template go straight to the default file, without
      // looking for a file called "install3264" or "install-x64" and logging an error.
      name = {};
    } else {
      logger.info("Using pxe config template file '%s' from product '%s'", pxe_config_template,
                  product_id);
    }
    GrubCfgTemplate file = read_grub_cfg_template(name);
    // The text is kept beside the compiled form for the error message below.
    text = std::move(file.text);
    compiled = file.compiled;
  }

  std::string rendered;
  if (compiled) {
    try {
      rendered = context_->render(compiled->get());
    } catch (const jinja::TemplateError& e) {
      // The context is logged in its masked form because it can hold credentials. The exception
      // goes on to the caller, so a failed render is not mistaken for an empty configuration.
      logger.error(
          "Error rendering grub config template for product '%s': %s\nTemplate:\n%s\n"
          "Context:\n%s",
          product_id, e.what(), text, context_->masked_context_args());
      throw;
    }
  }

  const std::string host_id = context_->host().get_text("id");
  auto [hostname, domain] = split_host_id(host_id);
  // Markers are replaced after rendering, so they also work inside text that template expressions
  // produced. For host "pc1.lab.local", %hostname% becomes "pc1" and %domain% becomes "lab.local".
  replace_all(rendered, "%fqdn%", host_id);
  replace_all(rendered, "%host_id%", host_id);
  replace_all(rendered, "%hostname%", hostname);
  replace_all(rendered, "%domain%", domain);
  // Host markers are already gone here, so a property named "domain" cannot take over %domain% in
  // the template. A property value may itself contain the marker of a later property, which is
  // then replaced too.
  for (const auto& state : context_->product_property_states().states())
    replace_all(rendered, "%" + state->id() + "%", state->str_value());
  return rendered;
}

std::optional<jinja::Value> TemplateContextProduct::attr(std::string_view name) const {
  if (name == "product") return jinja::Value(product_);
  if (name == "grub_cfg") {
    return jinja::Value::function("grub_cfg", [self = self_ref(this)](jinja::CallArgs& args) {
      BoundArgs("grub_cfg", args, {});
      return jinja::Value(self->grub_cfg());
    });
  }
  // The names handled above take precedence over attributes of the product object itself;
  // everything else is passed through to it.
  return product_->attr(name);
}

// --- context ---

TemplateContext::TemplateContext(objects::BaseObject host,
                                 std::optional<objects::BaseObject> product_on_depot,
                                 std::optional<objects::BaseObject> product_on_client,
                                 std::optional<objects::BaseObject> product)
    : host_(jinja::make_ref<TemplateObject>(std::move(host))),
      product_on_depot_(std::move(product_on_depot)),
      product_on_client_(std::move(product_on_client)),
      product_property_states_(jinja::make_ref<TemplateContextProductPropertyStates>()),
      config_states_(jinja::make_ref<TemplateContextConfigStates>()),
      grub_(jinja::make_ref<TemplateContextGrub>(*this)),
      mirt_linux_bootimage_(jinja::make_ref<TemplateContextMirtLinuxBootimage>(*this)) {
  // An absent product leaves product_ null, which context() users test for and templates see as
  // none.
  if (product) product_ = jinja::make_ref<TemplateContextProduct>(*this, std::move(*product));
  // Passed without a move, so product_on_depot_ keeps its object beside the template form.
  if (product_on_depot_)
    product_on_depot_object_ = jinja::make_ref<TemplateObject>(*product_on_depot_);
  if (product_on_client_)
    product_on_client_object_ = jinja::make_ref<TemplateObject>(*product_on_client_);
}

// These keys are the top-level names a template can use. Absent objects are given as none instead
// of being left out, so templates can test them by name.
jinja::Vars TemplateContext::context_args() const {
  auto or_none = [](const auto& ref) { return ref ? jinja::Value(ref) : jinja::Value(nullptr); };
  return {{"host", jinja::Value(host_)},
          {"product", or_none(product_)},
          {"product_on_depot", or_none(product_on_depot_object_)},
          {"product_on_client", or_none(product_on_client_object_)},
          {"product_property_states", jinja::Value(product_property_states_)},
          {"config_states", jinja::Value(config_states_)},
          {"grub", jinja::Value(grub_)},
          {"mirt_linux_bootimage", jinja::Value(mirt_linux_bootimage_)}};
}

// Meant for log output. States and additional boot parameters are masked by name alone; a value is
// not searched for secrets.
std::string TemplateContext::masked_context_args() const {
  const char* masked = mirt::logging::SECRET_REPLACEMENT_STRING;
  auto object_text = [](const auto& ref) { return ref ? ref->str() : std::string("None"); };
  std::string out = "{'host': " + host_->str() + ", 'product': " + object_text(product_) +
                    ", 'product_on_depot': " + object_text(product_on_depot_object_) +
                    ", 'product_on_client': " + object_text(product_on_client_object_) +
                    ", 'product_property_states': ";
  append_masked_states(out, *product_property_states_);
  out += ", 'config_states': ";
  append_masked_states(out, *config_states_);
  out += ", 'grub': {'primary_menu_entries': ";
  // attr() has a value for this name in every case, so the result can be used without a test.
  grub_->attr("primary_menu_entries")->append_repr(out);
  out += "}, 'mirt_linux_bootimage': {'additional_cmdline_params': {";
  bool first = true;
  for (const auto& [name, value] : mirt_linux_bootimage_->additional_cmdline_params().items()) {
    if (!first) out += ", ";
    first = false;
    jinja::Value(name).append_repr(out);
    out += ": ";
    if (secret_name(name)) {
      out += std::string("'") + masked + "'";
    } else {
      to_template_value(value).append_repr(out);
    }
  }
  // Closes the additional parameters, the boot image dict and the outer dict.
  return out + "}}}";
}

std::string TemplateContext::render(const jinja::Template& text) const {
  // The variable list is built anew for each render, but its entries refer to the same objects, so
  // nested renders see the same host, product and states.
  return text.render(context_args(), boot_render_options());
}

// Entry point for the complete configuration. Product templates and menu entries are pulled in by
// what the main template calls, so an error in one of them ends this render as well.
std::string render_grub_cfg(const TemplateContext& context) {
  const std::string& path = daemon::fixed_paths().GRUB_CFG_TEMPLATE;
  auto text = read_template_file(path);
  // Covers a file that cannot be opened; a read that fails later throws from read_template_file
  // itself.
  if (!text) throw std::runtime_error("Grub config template '" + path + "' not found");
  // Read at every render so that a change is seen; compiled only when the text is new.
  return context.render(compile_cached(*text)->get());
}

}  // namespace mirt::boot
