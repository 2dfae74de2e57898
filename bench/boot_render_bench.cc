// A client's whole boot configuration rendered from a ready context (installed top-level
// template, default product template, kernel command line), its parts, the same text made by
// the engine alone from plain values, and a cache hit of read_grub_cfg.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "daemon/boot/template_cache.h"
#include "daemon/boot/template_context.h"
#include "daemon/test_support.h"

namespace {

using mirt::Value;
namespace boot = mirt::boot;

// Times the rendering of one fixed client's GRUB configuration at several depths: the whole text,
// the product's part, the kernel command line, and the template engine fed with plain values. One
// shared fixture writes the template files into a private root and builds the context; it comes
// into being on the first call of fixture(), so each benchmark makes that call before its timed
// loop. The engine benchmark also reads and compiles its templates beforehand, so its loop holds
// rendering alone. Rates are renders or reads per second.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that can't be opened leaves the string empty and raises no error, so a wrong template
  // directory shows only as an empty template in the private root.
  ss << in.rdbuf();
  return ss.str();
}

// A private root with the installed templates and a client context as the writer has it.
struct Fixture {
  Fixture() {
    const auto& paths = mirt::daemon::fixed_paths();
    mirt::system::testing::TempRoot::write_file(paths.GRUB_CFG_TEMPLATE,
                                                slurp(MIRT_BOOT_TEMPLATES "/grub.cfg"));
    mirt::system::testing::TempRoot::write_file(paths.DEFAULT_PRODUCT_GRUB_CFG,
                                                slurp(MIRT_BOOT_TEMPLATES "/default-product.cfg"));
    context = std::make_unique<boot::TemplateContext>(
        mirt::objects::BaseObject::create(
            "MirtClient", Value{{"id", "pc1.example.test"},
                                {"mirtHostKey", "0123456789abcdef0123456789abcdef"},
                                {"hardwareAddress", "00:11:22:aa:bb:cc"},
                                {"systemUUID", "4c4c4544-0042-3510-8052-b4c04f384d32"}}),
        std::nullopt, std::nullopt,
        mirt::objects::BaseObject::create("NetbootProduct", Value{{"id", "win11-x64"},
                                                                  {"productVersion", "1.0"},
                                                                  {"packageVersion", "2"},
                                                                  {"name", "Windows 11"}}));
    // Every value added below is a JSON array, also where a setting has a single value, such as
    // ["3"] for the log level.
    auto& states = context->config_states();
    states.add("clientconfig.configserver.url",
               Value::parse(R"(["https://cfg.example.test:4447"])"));
    states.add("netboot.host_identifiers", Value::parse(R"(["system_uuid", "mac_address"])"));
    states.add("netboot.use_host_onetime_password", Value::parse("[false]"));
    states.add("netboot.linux-bootimage.cmdline.quiet", Value::parse("[true]"));
    states.add("netboot.linux-bootimage.cmdline.splash", Value::parse("[true]"));
    states.add("netboot.linux-bootimage.cmdline.loglevel", Value::parse(R"(["3"])"));
    states.add("netboot.linux-bootimage.cmdline.lang", Value::parse(R"(["de"])"));
    states.add("netboot.linux-bootimage.cmdline.pwh", Value::parse(R"(["$6$salt$hash"])"));
    context->product_property_states().add("askbeforeinst", Value::parse("[true]"));
    context->product_property_states().add("language", Value::parse(R"(["de"])"));
    // The same 32 characters as mirtHostKey above. This parameter is written straight into the
    // boot image's map, not added through the config states.
    context->mirt_linux_bootimage().additional_cmdline_params()["pckey"] =
        "0123456789abcdef0123456789abcdef";
  }
  // Declared before context, so it is constructed before the constructor body asks for paths and
  // is destroyed last, after the context.
  mirt::daemon::testing::DaemonRoot root;
  std::unique_ptr<boot::TemplateContext> context;
};

// A function-local static: built once, however often the library calls a benchmark function again
// to find its iteration count.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BootConfiguration(benchmark::State& state) {
  const auto& context = *fixture().context;
  for (auto _ : state) benchmark::DoNotOptimize(boot::render_grub_cfg(context));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BootConfiguration);

void BM_ProductGrubCfg(benchmark::State& state) {
  const auto& product = *fixture().context->product();
  for (auto _ : state) benchmark::DoNotOptimize(product.grub_cfg());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ProductGrubCfg);

void BM_Cmdline(benchmark::State& state) {
  const auto& image = fixture().context->mirt_linux_bootimage();
  for (auto _ : state) benchmark::DoNotOptimize(image.cmdline());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Cmdline);

// The same two templates rendered by the engine from plain values: the command line and the
// product's part computed once, the top-level template given the product's part as text.
void BM_EngineOnly(benchmark::State& state) {
  const auto& context = *fixture().context;
  namespace jinja = mirt::jinja;
  // The file read here was written by the fixture, so fixture() has to be called before this
  // point.
  const auto& paths = mirt::daemon::fixed_paths();
  const std::string product_text = slurp(paths.DEFAULT_PRODUCT_GRUB_CFG);
  const jinja::Template product_tmpl = jinja::Template::compile(product_text);
  const jinja::Template top = jinja::Template::compile(
      "{% if product -%}\n# Boot configuration of {{ host.id }}: {{ product.id }}\nset timeout=0\n"
      "set default=0\n{{ product_part }}\n{% endif %}\n");
  // Lets the product template call mirt_linux_bootimage.cmdline(): the attribute is a function
  // value holding its own copy of the line, and any other name gives nullopt. The line must be set
  // before the attribute is looked up, since later changes don't reach a copy already handed out.
  struct Image : jinja::Object {
    std::string line;
    std::optional<jinja::Value> attr(std::string_view name) const override {
      if (name != "cmdline") return std::nullopt;
      return jinja::Value::function("cmdline",
                                    [l = line](jinja::CallArgs&) { return jinja::Value(l); });
    }
  };
  auto image = jinja::make_ref<Image>();
  image->line = context.mirt_linux_bootimage().cmdline();
  jinja::Value host = jinja::Value::dict({{"id", jinja::Value("pc1.example.test")}});
  jinja::Value product =
      jinja::Value::dict({{"id", jinja::Value("win11-x64")}, {"name", jinja::Value("Windows 11")}});
  for (auto _ : state) {
    // Built anew in each round because product_part is appended below; one list kept for all
    // rounds would grow by an entry per iteration.
    jinja::Vars vars{
        {"host", host}, {"product", product}, {"mirt_linux_bootimage", jinja::Value(image)}};
    std::string part = product_tmpl.render(vars, boot::boot_render_options());
    vars.emplace_back("product_part", jinja::Value(std::move(part)));
    benchmark::DoNotOptimize(top.render(vars, boot::boot_render_options()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EngineOnly);

void BM_ReadGrubCfgCacheHit(benchmark::State& state) {
  // Called only for its effect: the template file must be in the private root before the first
  // read.
  fixture();
  boot::read_grub_cfg_template();  // fills the cache
  for (auto _ : state) benchmark::DoNotOptimize(boot::read_grub_cfg_template());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReadGrubCfgCacheHit);

}  // namespace

BENCHMARK_MAIN();
