// Rendering: the product's part (inline, named and default templates, placeholders, the error
// line), menu entries, the top-level template, bad templates, and the installed templates
// checked by GRUB's own parser.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/exceptions/value_error.h"
#include "daemon/boot/template_context.h"
#include "daemon/boot/test_support.h"

namespace mirt::boot {
namespace {

using testing::BootRoot;
using testing::J;
using testing::LogCapture;
namespace logging = mirt::logging;

// Stands for a credential: it has to reach the kernel line but must not appear in a logged error.
constexpr const char* kHostKey = "0123456789abcdef0123456789abcdef";

class GrubCfg : public ::testing::Test {
 protected:
  // A client with one product whose template is the argument; nullptr means the product has none.
  // The "sysuser" and "off" properties feed the placeholder test, and pckey carries the credential
  // that the error test looks for.
  static std::unique_ptr<TemplateContext> client_context(const char* pxe_config_template) {
    auto context = std::make_unique<TemplateContext>(
        testing::client("pc1.example.test", "00:11:22:aa:bb:cc"), std::nullopt, std::nullopt,
        testing::netboot_product("win11-x64", pxe_config_template));
    context->config_states().add("clientconfig.configserver.url",
                                 J(R"(["https://cfg.example.test:4447"])"));
    context->product_property_states().add("sysuser", J(R"(["admin"])"));
    context->product_property_states().add("off", J("[false]"));
    context->mirt_linux_bootimage().additional_cmdline_params()["pckey"] = kHostKey;
    return context;
  }
  // Gives an empty string when nothing was logged, so that a comparison fails with a readable
  // difference instead of calling front() on an empty vector.
  std::string error_line() const {
    auto errors = log_.messages(logging::ERROR);
    return errors.empty() ? "" : errors.front();
  }

  BootRoot root_;
  LogCapture log_;
};

TEST_F(GrubCfg, TemplateChoice) {
  BootRoot::write(root_.paths().DEFAULT_PRODUCT_GRUB_CFG, "default {{ product.id }}\n");
  BootRoot::write(root_.paths().MIRT_PXE_DIR + "/mine/grub.cfg", "named {{ host.id }}\n");
  // A missing template and the two install names lead to the default file, "mine" leads to
  // mine/grub.cfg under the PXE directory, and text with line breaks is itself the template. The
  // files end in a newline that the expected output lacks, while the inline text keeps its last
  // one.
  struct Case {
    const char* pxe_config_template;
    const char* expected;
    const char* info;
  } cases[] = {
      {nullptr, "default win11-x64", "Using default grub config template file '%s' for product"},
      {"install3264", "default win11-x64", "Using default grub config template file"},
      {"install-x64", "default win11-x64", "Using default grub config template file"},
      {"mine", "named pc1.example.test", "Using pxe config template file 'mine' from product"},
      {"inline {{ product.name }}\nsecond\n", "inline Windows 11\nsecond\n",
       "Using pxe config template directly from product 'win11-x64'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Without this, front() below would return the debug message of the first case every time.
    log_.clear();
    auto context = client_context(c.pxe_config_template);
    EXPECT_EQ(context->product()->grub_cfg(), c.expected);
    std::string info = c.info;
    // The default template's path lies under a private root and is known at run time only, so the
    // table holds "%s" in its place.
    if (auto at = info.find("%s"); at != std::string::npos)
      info.replace(at, 2, root_.paths().DEFAULT_PRODUCT_GRUB_CFG);
    bool seen = false;
    // Compared by prefix, since a table entry may give just the beginning of the message.
    for (const auto& line : log_.messages(logging::INFO)) seen = seen || line.starts_with(info);
    EXPECT_TRUE(seen) << info;
    EXPECT_EQ(log_.messages(logging::DEBUG).front(),
              "Generating grub config for product 'win11-x64' (pxeConfigTemplate=" +
                  std::string(c.pxe_config_template ? c.pxe_config_template : "") + ")");
  }
}

// '%sys' ~ 'user%' becomes "%sysuser%" only once the template has been rendered, so getting
// "admin" proves that placeholders are replaced in the output and not in the template source. A
// [false] property gives empty text, and an unknown placeholder is left as it stands.
TEST_F(GrubCfg, PlaceholdersAreReplacedAfterRendering) {
  auto context = client_context(
      "%fqdn% %host_id% %hostname% %domain%\n{{ '%sys' ~ 'user%' }} [%off%] %unknown%\n");
  EXPECT_EQ(context->product()->grub_cfg(),
            "pc1.example.test pc1.example.test pc1 example.test\nadmin [] %unknown%\n");
}

// No default file is written here. The product's part then renders to empty text and logs an error
// instead of throwing, so the surrounding configuration can still be produced.
TEST_F(GrubCfg, MissingDefaultTemplateRendersEmpty) {
  auto context = client_context(nullptr);
  EXPECT_EQ(context->product()->grub_cfg(), "");
  EXPECT_EQ(error_line(),
            "Grub config template '" + root_.paths().DEFAULT_PRODUCT_GRUB_CFG + "' not found");
}

TEST_F(GrubCfg, RenderingErrorIsLoggedOnceWithoutCredentials) {
  auto context = client_context("line\n{{ host.nothing.deeper }}\n");
  context->config_states().add("netboot.linux-bootimage.cmdline.pwh", J(R"(["rootpw"])"));
  context->config_states().add("netboot.grub.password", J(R"(["grubpw"])"));
  // An ordinary value that must stay readable in the log, showing that masking is confined to
  // credentials.
  context->config_states().add("netboot.vga", J(R"(["791"])"));
  context->mirt_linux_bootimage().additional_cmdline_params()["otp"] = "one-time-1234";
  EXPECT_THROW(context->product()->grub_cfg(), jinja::UndefinedError);
  auto errors = log_.messages(logging::ERROR);
  // Exactly one message: the error is logged once and then thrown on. ASSERT also guards the
  // errors[0] below.
  ASSERT_EQ(errors.size(), 1u);
  const std::string& line = errors[0];
  EXPECT_TRUE(
      line.starts_with("Error rendering grub config template for product 'win11-x64': "
                       "'MirtClient object' has no attribute 'nothing' (line 2)"))
      << line;
  EXPECT_NE(line.find("\nTemplate:\nline\n{{ host.nothing.deeper }}\n\n\nContext:\n{'host': "),
            std::string::npos)
      << line;
  // The four values come by two routes: the host key and the one-time password as additional
  // kernel parameters, the other two as config states.
  for (const char* secret : {kHostKey, "one-time-1234", "rootpw", "grubpw"})
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  EXPECT_NE(line.find("'netboot.vga': ['791']"), std::string::npos) << line;
  // The key stays visible with its value masked, so a reader of the log can still tell that the
  // parameter was set.
  EXPECT_NE(line.find("'pckey': '***secret***'"), std::string::npos) << line;
}

// Covers a syntax error, an undefined value and three templates that would run away. The nested
// loops ask for 1000000 * 1000000 rounds, the single loop would write 1000000 * 100 characters,
// and the macro calls itself without end. Each has to stop with its own message rather than hang
// or exhaust memory.
TEST_F(GrubCfg, BadProductTemplatesFailTheRender) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"{% if %}\n", "Expected an expression"},
      {"{{ product.nothing.x }}\n", "has no attribute 'nothing'"},
      {"{% for i in range(1000000) %}{% for j in range(1000000) %}{% endfor %}{% endfor %}\n",
       "loop iteration limit exceeded"},
      {"{% for i in range(1000000) %}{{ 'x' * 100 }}{% endfor %}\n", "output too large"},
      {"{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}\n", "recursion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log_.clear();
    auto context = client_context(c.text);
    try {
      context->product()->grub_cfg();
      // Reached when rendering succeeds, which is a failure here. An exception that is not a
      // TemplateError passes the handler and fails the test as well.
      ADD_FAILURE() << "no failure";
    } catch (const jinja::TemplateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Checked per case, thanks to the clear() above: a failed render leaves exactly one error in
    // the log.
    EXPECT_EQ(log_.messages(logging::ERROR).size(), 1u);
  }
}

// The entries come in a fixed order: the primary ones, the product's own part, then the values of
// the named config state. All of them are rendered as templates, hence "from 2" for {{ 1 + 1 }},
// and the empty text and the false value are left out.
TEST_F(GrubCfg, MenuEntries) {
  BootRoot::write(root_.paths().DEFAULT_PRODUCT_GRUB_CFG, "entry {{ host.id }}\n");
  auto context = client_context(nullptr);
  context->grub().primary_menu_entries() = {"first {{ product.id }}"};
  context->config_states().add("netboot.entries", J(R"(["from {{ 1 + 1 }}", "", false, "x"])"));
  const std::vector<std::string> expected = {"first win11-x64", "entry pc1.example.test", "from 2",
                                             "x"};
  // Called directly first, then twice more from a template below; a call that appended its result
  // to the primary entries would make the later lists longer. Without a config id the list has 2
  // entries, the primary one and the product's.
  EXPECT_EQ(context->grub().menu_entries("netboot.entries"), expected);
  // Twice in one template: the same list both times, the primary entries unchanged.
  EXPECT_EQ(
      testing::render_text(*context,
                           "{{ grub.menu_entries('netboot.entries') }}|"
                           "{{ grub.menu_entries(config_id='netboot.entries') }}|"
                           "{{ grub.primary_menu_entries }}|{{ grub.menu_entries()|length }}"),
      "['first win11-x64', 'entry pc1.example.test', 'from 2', 'x']|"
      "['first win11-x64', 'entry pc1.example.test', 'from 2', 'x']|"
      "['first {{ product.id }}']|2");
}

TEST_F(GrubCfg, TopLevelTemplate) {
  auto context = client_context("{{ host.id }}\n");
  // The top-level template has not been written yet. Unlike a missing default product template,
  // which renders to empty text, this one is an error for the caller.
  EXPECT_THROW(render_grub_cfg(*context), std::runtime_error);
  BootRoot::write(root_.paths().GRUB_CFG_TEMPLATE, "top {{ product.grub_cfg() }}|{{ product }}");
  EXPECT_EQ(render_grub_cfg(*context),
            "top pc1.example.test\n|<NetbootProduct(id='win11-x64', name='Windows 11', "
            "productVersion='1.0', packageVersion='2')>");
  // Read at every render.
  BootRoot::write(root_.paths().GRUB_CFG_TEMPLATE, "changed");
  EXPECT_EQ(render_grub_cfg(*context), "changed");
}

TEST_F(GrubCfg, ContextArgsAreTheEightMembers) {
  // Built from a host alone, so the product and its two on-depot and on-client objects are absent
  // and show up in a template as None.
  TemplateContext depot_context(testing::depot());
  std::vector<std::string> names;
  for (const auto& [name, value] : depot_context.context_args()) names.push_back(name);
  // Comparing whole vectors checks the order of the names as well as the names.
  EXPECT_EQ(names, (std::vector<std::string>{"host", "product", "product_on_depot",
                                             "product_on_client", "product_property_states",
                                             "config_states", "grub", "mirt_linux_bootimage"}));
  EXPECT_EQ(testing::render_text(depot_context,
                                 "{{ product }} {{ product is none }} {{ product_on_depot }} "
                                 "{{ product_property_states|length }} {{ host.id }} "
                                 "{{ host.getId() }} {{ host.getType() }}"),
            "None True None 0 depot.example.test depot.example.test MirtDepotserver");
}

TEST_F(GrubCfg, ConcurrentRendersOfOneContext) {
  BootRoot::write(root_.paths().GRUB_CFG_TEMPLATE, "{{ product.grub_cfg() }}");
  BootRoot::write(root_.paths().DEFAULT_PRODUCT_GRUB_CFG,
                  "{{ mirt_linux_bootimage.cmdline() }} {{ config_states.cmdline('x*') }}\n");
  auto context = client_context(nullptr);
  // Rendered before any thread starts, so it serves as the single-threaded reference. The 4
  // threads then make 100 renders each on the same context, 400 in total, and every one must equal
  // it.
  const std::string expected = render_grub_cfg(*context);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (render_grub_cfg(*context) != expected) ++wrong;
    });
  }
  // Joined before the counter is read, so the check covers all renders.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// --- the installed templates ---

std::string grub_script_check(const std::string& text, std::string& output) {
  // One file per process: ctest runs the cases of this binary side by side.
  const std::string file =
      ::testing::TempDir() + "/rendered-grub-" + std::to_string(::getpid()) + ".cfg";
  BootRoot::write(file, text);
  // 2>&1 sends the checker's messages into the pipe too, where they end up in output for the
  // failure text.
  FILE* pipe = ::popen(("grub-script-check " + file + " 2>&1").c_str(), "r");
  if (!pipe) return "popen failed";
  // ch is an int so that EOF stays distinct from a byte of value 255. The text is appended, so a
  // caller that reuses output clears it first.
  for (int ch; (ch = std::fgetc(pipe)) != EOF;) output += static_cast<char>(ch);
  const int status = ::pclose(pipe);
  // WEXITSTATUS has a meaning only after a normal exit, hence the order of the tests. A checker
  // ended by a signal or missing from the system counts as a failure, not as a pass.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "grub-script-check failed";
}

// Runs the GrubCfg set-up first and then copies the installed templates into its private root,
// where rendering looks for them.
class InstalledTemplates : public GrubCfg {
 protected:
  InstalledTemplates() {
    BootRoot::write(root_.paths().GRUB_CFG_TEMPLATE,
                    BootRoot::read(MIRT_BOOT_TEMPLATES "/grub.cfg"));
    BootRoot::write(root_.paths().DEFAULT_PRODUCT_GRUB_CFG,
                    BootRoot::read(MIRT_BOOT_TEMPLATES "/default-product.cfg"));
  }
  // Returns the matching lines without their indentation, so nesting in the templates does not
  // affect the comparisons.
  static std::vector<std::string> lines_starting(const std::string& text, const char* start) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const size_t indent = line.find_first_not_of(' ');
      // A blank line has no first non-blank position, and compare() would throw on npos, so that
      // test comes first.
      if (indent != std::string::npos && line.compare(indent, std::strlen(start), start) == 0)
        out.push_back(line.substr(indent));
    }
    return out;
  }
};

// The first case gives the service URL with a trailing slash, the second with /rpc, and both end
// in one /rpc. In the second, splash removes loglevel=3, the "$" signs are escaped inside double
// quotes, and ["a b", "c"] becomes "a b",c with quotes around the blank alone. The apostrophe in
// its product name tests the quoting of the menu title.
TEST_F(InstalledTemplates, ClientConfigurationsPassGrubAndCarryTheKernelLine) {
  struct Case {
    const char* what;
    const char* mac;
    const char* uuid;
    const char* name;
    const char* states;
    const char* credential;
    const char* kernel;  // the arguments after the kernel path
  } cases[] = {
      {"uuid and mac, host key", "00:11:22:aa:bb:cc", "4c4c4544-0042-3510-8052-b4c04f384d32",
       "Windows 11",
       R"({"clientconfig.configserver.url": ["https://cfg.example.test:4447/"],
           "netboot.linux-bootimage.cmdline.lang": ["de"],
           "netboot.linux-bootimage.cmdline.loglevel": ["7"],
           "netboot.linux-bootimage.cmdline.quiet": [true]})",
       R"({"pckey": "0123456789abcdef0123456789abcdef"})",
       "quiet loglevel=7 service=https://cfg.example.test:4447/rpc host_id=pc1.example.test "
       "hn=pc1 dn=example.test macaddress=00:11:22:aa:bb:cc product=win11-x64 lang=de "
       "pckey=0123456789abcdef0123456789abcdef"},
      {"mac only, one-time password, pre-hashed root password", "00:11:22:aa:bb:cc", nullptr,
       "It's mine",
       R"({"clientconfig.configserver.url": ["https://cfg.example.test:4447/rpc"],
           "netboot.linux-bootimage.cmdline.pwh": ["$6$salt$hash"],
           "netboot.linux-bootimage.cmdline.splash": [true],
           "netboot.linux-bootimage.cmdline.loglevel": ["3"],
           "netboot.linux-bootimage.cmdline.opts": ["a b", "c"]})",
       R"({"otp": "k3y"})",
       "splash service=https://cfg.example.test:4447/rpc host_id=pc1.example.test hn=pc1 "
       "dn=example.test macaddress=00:11:22:aa:bb:cc product=win11-x64 "
       "pwh=\"\\$6\\$salt\\$hash\" opts=\"a b\",c otp=k3y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value args = {
        {"id", "win11-x64"}, {"productVersion", "1.0"}, {"packageVersion", "2"}, {"name", c.name}};
    TemplateContext context(testing::client("pc1.example.test", c.mac, c.uuid), std::nullopt,
                            std::nullopt, objects::BaseObject::create("NetbootProduct", args));
    const Value states = J(c.states);
    for (const auto& [id, values] : states.items()) context.config_states().add(id, values);
    // Assigned as a whole, so a case carries its own credential and nothing else.
    context.mirt_linux_bootimage().additional_cmdline_params() = J(c.credential);
    const std::string text = render_grub_cfg(context);
    std::string output;
    EXPECT_EQ(grub_script_check(text, output), "") << output << "\n" << text;
    // Compares the complete list, so a second linux line fails the test just as a wrong argument
    // does.
    EXPECT_EQ(
        lines_starting(text, "linux "),
        std::vector<std::string>{std::string("linux ") + MIRT_BOOTIMAGE_KERNEL + " " + c.kernel})
        << text;
    EXPECT_EQ(lines_starting(text, "initrd "),
              std::vector<std::string>{std::string("initrd ") + MIRT_BOOTIMAGE_INITRD});
    EXPECT_EQ(lines_starting(text, "menuentry ").size(), 1u) << text;
    // A client's file boots directly; chaining to other files belongs to the depot's menu.
    EXPECT_EQ(lines_starting(text, "configfile").size(), 0u) << text;
  }
}

TEST_F(InstalledTemplates, DepotMenuChainsToClientFilesAndFallsBackToLocalBoot) {
  TemplateContext context(testing::depot());
  context.config_states().add("clientconfig.configserver.url",
                              J(R"(["https://cfg.example.test:4447"])"));
  const std::string text = render_grub_cfg(context);
  std::string output;
  EXPECT_EQ(grub_script_check(text, output), "") << output << "\n" << text;
  // First the file by system UUID, then the one by MAC address: GRUB's configfile succeeds even
  // for a missing file, so neither may depend on the other's result.
  EXPECT_EQ(
      lines_starting(text, "configfile "),
      (std::vector<std::string>{
          "configfile \"/mirt/cfg/${mirt_uuid}.cfg\"",
          "configfile "
          "\"/mirt/cfg/${mirt_m1}-${mirt_m2}-${mirt_m3}-${mirt_m4}-${mirt_m5}-${mirt_m6}.cfg\""}))
      << text;
  EXPECT_EQ(lines_starting(text, "if configfile "), std::vector<std::string>{}) << text;
  EXPECT_NE(text.find("menuentry 'Boot from local disk' --id local {\n  exit\n}"),
            std::string::npos);
  // Refers to the --id of the entry checked above; without a matching id GRUB could not select
  // local boot by default.
  EXPECT_NE(text.find("set default=local"), std::string::npos);
  // A depot has no client or product to describe, so the kernel line carries the service address
  // alone.
  EXPECT_EQ(lines_starting(text, "linux "),
            std::vector<std::string>{std::string("linux ") + MIRT_BOOTIMAGE_KERNEL +
                                     " service=https://cfg.example.test:4447/rpc"});

  // Without the default product template the menu is local boot alone, and still valid.
  std::filesystem::remove(root_.paths().DEFAULT_PRODUCT_GRUB_CFG);
  const std::string bare = render_grub_cfg(context);
  // grub_script_check() appends, so the text of the first check would otherwise show up in the
  // message of the second.
  output.clear();
  EXPECT_EQ(grub_script_check(bare, output), "") << output << "\n" << bare;
  EXPECT_TRUE(lines_starting(bare, "linux ").empty());
}

}  // namespace
}  // namespace mirt::boot
