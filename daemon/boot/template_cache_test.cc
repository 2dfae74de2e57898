// Product template files: lookup order, fallbacks with their log lines, and the cache that
// serves a file until it changes.
#include "daemon/boot/template_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "daemon/boot/test_support.h"

namespace mirt::boot {
namespace {

using testing::BootRoot;
using testing::LogCapture;
namespace logging = mirt::logging;

// The path helpers repeat the candidates of read_grub_cfg_template, so that tests can create
// either file and spell out the exact log lines.
class TemplateCache : public ::testing::Test {
 protected:
  std::string named(const std::string& name) const {
    return root_.paths().MIRT_PXE_DIR + "/" + name + "/grub.cfg";
  }
  std::string legacy(const std::string& name) const {
    return root_.paths().LEGACY_PXE_CONFIG_DIR + "/" + name;
  }
  const std::string& fallback() const { return root_.paths().DEFAULT_PRODUCT_GRUB_CFG; }

  BootRoot root_;
  LogCapture log_;
};

TEST_F(TemplateCache, LookupOrderAndFallbacks) {
  BootRoot::write(fallback(), "default");
  BootRoot::write(named("both"), "named");
  BootRoot::write(legacy("both"), "legacy");
  BootRoot::write(legacy("old"), "legacy only");
  // Three outcomes are covered: a file found silently, a valid name without a file, and a rejected
  // name. Both rejected names begin with a dot, which is how the loop below tells them from the
  // rest.
  struct Case {
    const char* name;
    const char* text;
    bool not_found_error;
  } cases[] = {
      {"", "default", false},    {"both", "named", false},     {"old", "legacy only", false},
      {"none", "default", true}, {"../cfg", "default", false}, {"..", "default", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each name occurs once in the table, so its lookup is not answered by an earlier case;
    // clearing the log makes the error count belong to this case alone.
    log_.clear();
    EXPECT_EQ(read_grub_cfg(c.name), c.text);
    auto errors = log_.messages(logging::ERROR);
    if (c.not_found_error) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "Grub config template files '" + named(c.name) + ", " + legacy(c.name) +
                               "' not found, using default template");
    } else if (std::string_view(c.name).find('.') == 0) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "Invalid grub config template name '" + std::string(c.name) +
                               "', using default template");
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

// The second read would still give "" if the failed lookup had been remembered.
TEST_F(TemplateCache, MissingDefaultGivesEmptyTextAndCachesNothing) {
  EXPECT_EQ(read_grub_cfg(), "");
  EXPECT_EQ(log_.messages(logging::ERROR),
            std::vector<std::string>{"Grub config template '" + fallback() + "' not found"});
  BootRoot::write(fallback(), "now here");
  EXPECT_EQ(read_grub_cfg(), "now here");
}

TEST_F(TemplateCache, ServesUnchangedFileFromCacheAndRereadsAChangedOne) {
  BootRoot::write(named("p"), "one");
  // A fixed time lets the later steps change one part of the stamp at a time.
  BootRoot::set_mtime(named("p"), 1'700'000'000, 100);
  EXPECT_EQ(read_grub_cfg("p"), "one");
  EXPECT_EQ(log_.messages(logging::INFO),
            std::vector<std::string>{"Using grub config template file '" + named("p") + "'"});

  log_.clear();
  // The text alone cannot show where it came from; the log line proves that the cache answered.
  EXPECT_EQ(read_grub_cfg("p"), "one");
  EXPECT_EQ(
      log_.messages(logging::INFO),
      std::vector<std::string>{"Using cached grub config template file '" + named("p") + "'"});

  // Same size, same second, one nanosecond later: read again.
  BootRoot::write(named("p"), "two");
  BootRoot::set_mtime(named("p"), 1'700'000'000, 101);
  log_.clear();
  EXPECT_EQ(read_grub_cfg("p"), "two");
  EXPECT_EQ(log_.messages(logging::INFO),
            std::vector<std::string>{"Using grub config template file '" + named("p") + "'"});

  // Put back with the recorded time (as `cp -p` would): the size tells it apart.
  BootRoot::write(named("p"), "three!");
  // The time stays at nanosecond 101 while the length goes from 3 bytes to 6.
  BootRoot::set_mtime(named("p"), 1'700'000'000, 101);
  EXPECT_EQ(read_grub_cfg("p"), "three!");
}

// The cached entry must not outlive its file: stat fails on the stored path, and the search starts
// over with both candidates.
TEST_F(TemplateCache, CachedThenDeletedFallsBackToTheDefault) {
  BootRoot::write(fallback(), "default");
  BootRoot::write(named("gone"), "named");
  EXPECT_EQ(read_grub_cfg("gone"), "named");
  std::filesystem::remove(named("gone"));
  log_.clear();
  EXPECT_EQ(read_grub_cfg("gone"), "default");
  EXPECT_EQ(log_.messages(logging::ERROR),
            std::vector<std::string>{"Grub config template files '" + named("gone") + ", " +
                                     legacy("gone") + "' not found, using default template"});
}

TEST_F(TemplateCache, CompiledFormIsSharedUntilTheTextChanges) {
  BootRoot::write(named("c"), "{{ 1 + 1 }}");
  auto first = read_grub_cfg_template("c");
  auto second = read_grub_cfg_template("c");
  // Comparing pointers shows that no second object was compiled, which equal output could not
  // show.
  EXPECT_EQ(first.compiled.get(), second.compiled.get());
  EXPECT_EQ(first.compiled->get().render(jinja::Vars{}), "2");
  // The file's template comes from the same store, so asking with the bare text finds it.
  EXPECT_EQ(compile_cached("{{ 1 + 1 }}").get(), first.compiled.get());

  // A syntax error is kept with the text: every use fails the same, nothing is parsed again.
  auto bad = compile_cached("{% if %}");
  // Compiling the bad text does not throw; the error comes out at get().
  EXPECT_EQ(compile_cached("{% if %}").get(), bad.get());
  EXPECT_THROW(bad->get(), jinja::TemplateSyntaxError);
}

// Four threads make 800 lookups in total, and all of them render the same compiled object, which
// tests both the locking and the sharing.
TEST_F(TemplateCache, ManyThreadsReadOneTemplate) {
  BootRoot::write(named("t"), "shared");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto got = read_grub_cfg_template("t");
        // Failures are counted in an atomic and checked after the join, so the worker threads need
        // no test assertions of their own.
        if (got.text != "shared" || got.compiled->get().render(jinja::Vars{}) != "shared") ++wrong;
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before it returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace mirt::boot
