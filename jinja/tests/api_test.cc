// The embedding interface: host objects with members, item lookup, iteration, truth, text form
// and callable methods; concurrent renders of one compiled template; the jinja-render tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "jinja/template.h"

namespace mirt::jinja {
namespace {

// A state record as the boot configuration exposes it: text form and truth of its own.
class State : public Object {
 public:
  State(std::string id, std::vector<std::string> values, bool exists)
      : id_(std::move(id)), values_(std::move(values)), exists_(exists) {}
  std::optional<Value> attr(std::string_view name) const override {
    if (name == "id") return Value(id_);
    if (name == "exists") return Value(exists_);
    if (name == "values") {
      // Each read builds a new list, so a template that appends to the result leaves values_ as it
      // was.
      std::vector<Value> v(values_.begin(), values_.end());
      return Value::list(std::move(v));
    }
    if (name == "joined") {
      // The function captures its own copy of the strings, not this, so the returned value stays
      // usable after the State is gone.
      auto values = values_;
      return Value::function("joined", [values](CallArgs& a) {
        // The first positional argument sets the separator and a keyword sep, read afterwards,
        // overrides it; with neither it is a comma.
        std::string sep = a.args.empty() ? "," : a.args[0].str();
        for (auto& [k, v] : a.kwargs)
          if (k == "sep") sep = v.str();
        std::string out;
        // The separator goes before each value but the first: de and en with '+' give "de", then
        // "+en".
        for (size_t i = 0; i < values.size(); ++i) out += (i ? sep : "") + values[i];
        return Value(out);
      });
    }
    // No value means the member does not exist. Reading it is not yet an error; reading a member
    // of the result is, as the UndefinedError test below checks.
    return std::nullopt;
  }
  // Truth is separate from existence: netboot.off exists, but its first value is empty, so it
  // counts as false just like a missing id.
  bool truth() const override { return exists_ && !values_.empty() && !values_[0].empty(); }
  std::string str() const override { return values_.empty() ? "" : values_[0]; }
  std::string type_name() const override { return "State"; }

 private:
  std::string id_;
  std::vector<std::string> values_;
  bool exists_;
};

// An ordered mapping of states; looking up a missing id yields a non-existing state.
class States : public Object {
 public:
  // ids_ and states_ grow together, so one index names the same entry in both. An id added twice
  // stays twice in iteration and length, while item finds the first.
  void add(const std::string& id, std::vector<std::string> values) {
    ids_.push_back(id);
    states_.push_back(Value(make_ref<State>(id, std::move(values), true)));
  }
  std::optional<Value> item(const Value& key) const override {
    for (size_t i = 0; i < ids_.size(); ++i)
      if (key.is_string() && ids_[i] == key.as_string()) return states_[i];
    // A lookup never comes back empty-handed, which lets a template write
    // states['netboot.nope'].exists without an error. It is also why states.missing_member counts
    // as defined: attr does not know the name, but a lookup of it as a key yields a State.
    return Value(make_ref<State>(key.str(), std::vector<std::string>{}, false));
  }
  std::optional<Value> attr(std::string_view name) const override {
    if (name == "items") {
      // The closure owns a copy of the whole mapping, so items can be called even when this object
      // no longer exists.
      auto self = *this;
      return Value::function("items", [self](CallArgs&) {
        std::vector<Value> pairs;
        // Pairs are tuples so that "for id, s in" can unpack them and map(attribute='0') can pick
        // the id.
        for (size_t i = 0; i < self.ids_.size(); ++i)
          pairs.push_back(Value::tuple({Value(self.ids_[i]), self.states_[i]}));
        return Value::list(std::move(pairs));
      });
    }
    return std::nullopt;
  }
  // Iteration yields the ids, not the states, as iterating a dict yields its keys.
  std::optional<std::vector<Value>> iterate() const override {
    std::vector<Value> ids(ids_.begin(), ids_.end());
    return ids;
  }
  std::optional<size_t> length() const override { return ids_.size(); }
  // Membership cannot be derived from item, which answers for unknown keys too; 'x' in states has
  // to be False here.
  bool contains(const Value& key) const override {
    for (const auto& id : ids_)
      if (key.is_string() && id == key.as_string()) return true;
    return false;
  }
  bool is_mapping() const override { return true; }
  std::string type_name() const override { return "States"; }

 private:
  std::vector<std::string> ids_;
  std::vector<Value> states_;
};

Vars host_vars() {
  auto states = make_ref<States>();
  states->add("netboot.vga", {"791"});
  states->add("netboot.lang", {"de", "en"});
  // One value that is the empty string: it exists but is false, which gives the second n of the
  // expected "nny".
  states->add("netboot.off", {""});
  return {{"states", Value(states)}, {"host", Value::dict({{"id", Value("pc1.example.org")}})}};
}

TEST(HostObjects, TemplatesUseTheirMembers) {
  struct Case {
    const char* source;
    const char* expected;
  } cases[] = {
      {"{{ states['netboot.vga'] }}", "791"},
      {"{{ states['netboot.vga'].id }}", "netboot.vga"},
      {"{{ states['netboot.lang'].values }}", "['de', 'en']"},
      {"{{ states['netboot.lang'].joined() }}|{{ states['netboot.lang'].joined(' ') }}|{{ "
       "states['netboot.lang'].joined(sep='+') }}",
       "de,en|de en|de+en"},
      {"[{{ states['netboot.nope'] }}] {{ states['netboot.nope'].exists }}", "[] False"},
      {"{% if states['netboot.nope'] %}y{% else %}n{% endif %}{% if states['netboot.off'] %}y{% "
       "else %}n{% endif %}{% if states['netboot.vga'] %}y{% endif %}",
       "nny"},
      {"{% for id in states %}{{ id }};{% endfor %}", "netboot.vga;netboot.lang;netboot.off;"},
      {"{% for id, s in states.items() %}{{ id }}={{ s }};{% endfor %}",
       "netboot.vga=791;netboot.lang=de;netboot.off=;"},
      {"{{ states|length }} {{ 'netboot.vga' in states }} {{ 'x' in states }} {{ states is mapping "
       "}}",
       "3 True False True"},
      {"{{ states|items|map(attribute='0')|join(',') }}", "netboot.vga,netboot.lang,netboot.off"},
      {"{{ states['netboot.vga'] ~ '!' }} {{ states['netboot.vga']|string|length }}", "791! 3"},
      {"{{ states.missing_member is defined }}", "True"},
      {"{{ host.id.split('.', 1)[0] }}", "pc1"},
  };
  Vars vars = host_vars();
  for (const auto& c : cases) {
    EXPECT_EQ(Template::compile(c.source).render(vars), c.expected) << c.source;
  }
}

TEST(HostObjects, ReadingAMemberOfAMissingMemberFails) {
  Vars vars = host_vars();
  // The missing member nope alone would be undefined; the step to deeper is what throws.
  EXPECT_THROW(Template::compile("{{ states['netboot.vga'].nope.deeper }}").render(vars),
               UndefinedError);
  // State offers callable members but is not callable itself, so calling one fails at run time
  // rather than at compile time.
  EXPECT_THROW(Template::compile("{{ states['netboot.vga']() }}").render(vars),
               TemplateRuntimeError);
}

// Renders on four threads at once; every render must give the expected text.
void expect_same_on_threads(const Template& tmpl, const Vars& vars, const std::string& expected,
                            int renders_per_thread) {
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start: each thread writes its own element and
  // the vector never moves, so no lock is needed. The counts are read after the joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the other captures
    // are references that stay valid until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < renders_per_thread; ++i)
        if (tmpl.render(vars) != expected) ++mismatches[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(Concurrency, OneCompiledTemplateRendersOnManyThreads) {
  // The lengths 2, 3 and 1 add up to 6 in ns.n, and [1, 2] + extra gives [1, 2, 3]. An addition
  // that changed the shared extra, or a namespace shared between renders, would show as a
  // mismatch.
  auto tmpl = Template::compile(
      "{% set ns = namespace(n=0) %}{% for s in items %}{% set ns.n = ns.n + s|length %}"
      "{{ loop.index }}:{{ s|upper }} {% endfor %}{{ ns.n }} {{ [1, 2] + extra }}");
  Vars vars = {{"items", Value::list({Value("ab"), Value("cde"), Value("f")})},
               {"extra", Value::list({Value(3)})}};
  // The single-threaded result is checked against a literal first, so the threads are compared
  // with text known to be right.
  const std::string expected = tmpl.render(vars);
  ASSERT_EQ(expected, "1:AB 2:CDE 3:F 6 [1, 2, 3]");
  expect_same_on_threads(tmpl, vars, expected, 300);
}

// The shared context is only read: wide mappings, macros over items() and borrowed values
// must not write to it from several threads (run under the thread sanitizer).
TEST(Concurrency, SharedContextWithWideMappingsAndMacros) {
  auto tmpl = Template::compile(
      "{% macro opts(p) %}{% for k, v in p.items() %} {{ k }}={{ v|string|upper }}"
      "{% endfor %}{% endmacro %}"
      "{% for e in entries if e.k3 %}{{ e.k19 }}{{ opts(e) if loop.first }};{% endfor %}"
      "{{ entries|map(attribute='k0')|join(',') }}");
  Value entries = Value::list();
  for (int i = 0; i < 3; ++i) {
    Value e = Value::dict();
    // Twenty keys make the mapping wide, and each value tells its entry and key apart: entry 1
    // holds "103" under k3.
    for (int k = 0; k < 20; ++k)
      e.as_dict().set(Value("k" + std::to_string(k)), Value(std::to_string(i * 100 + k)));
    entries.items().push_back(e);
  }
  Vars vars = {{"entries", entries}};
  const std::string expected = tmpl.render(vars);
  // Only the start is spelled out: "19" from k19 of the first entry, then four of the pairs opts
  // writes, five characters each, 22 in all. The rest is covered by comparing the renders with
  // each other.
  ASSERT_EQ(expected.substr(0, 22), "19 k0=0 k1=1 k2=2 k3=3");
  expect_same_on_threads(tmpl, vars, expected, 100);
}

// Wide mappings the caller built and no render has read yet: the first lookups happen on several
// threads at once and must only read (run under the thread sanitizer).
TEST(Concurrency, FirstReadsOfWideMappingsOnManyThreads) {
  auto tmpl = Template::compile(
      "{% for e in entries %}{{ e.k17 }}{{ e[7] }}{{ e.missing is defined }};{% endfor %}");
  // Returns newly built mappings at each call. Reusing one set would let the render that computes
  // expected do the first reads, and the threads would then test nothing new.
  auto make_vars = [] {
    Value entries = Value::list();
    for (int i = 0; i < 3; ++i) {
      Value e = Value::dict();
      // String and integer keys alternate, 32 entries in all, so the template's e.k17 and e[7]
      // look up both kinds of key in one mapping.
      for (int k = 0; k < 16; ++k) {
        e.as_dict().set(Value("k" + std::to_string(k)), Value(i * 100 + k));
        e.as_dict().set(Value(k), Value("n" + std::to_string(k)));
      }
      // The 33rd entry moves the entries to new storage.
      e.as_dict().set(Value("k17"), Value(i * 100 + 17));
      entries.items().push_back(e);
    }
    return Vars{{"entries", entries}};
  };
  const std::string expected = tmpl.render(make_vars());
  ASSERT_EQ(expected, "17n7False;117n7False;217n7False;");
  // One render per thread is enough, as only the first read of a mapping matters here.
  expect_same_on_threads(tmpl, make_vars(), expected, 1);
}

// Renders on one thread reuse each other's containers: nothing of one render (globals,
// remembered filter results, loop objects, scopes) may show in the next, nor in a render that
// runs within it.
TEST(Renders, NothingOfOneRenderReachesTheNext) {
  auto leaf = Template::compile(
      "{{ x|upper }}{{ y|default('none') }}{% for k in m %}{{ loop.index }}{{ k }}{% endfor %}");
  auto outer = Template::compile(
      "{% for i in items %}{{ x|upper }}{{ loop.index }}{{ i|replace('-', '') }}{% endfor %}"
      "[{{ inner() }}]{{ x|upper }}{{ y|default('none') }}");
  // Runs a whole render of leaf on the same thread while outer is still in progress. It passes y
  // alone, so an x, an m or a memoized filter result of the outer render would show between the
  // brackets.
  Value inner = Value::function("inner", [&](CallArgs&) {
    return Value(leaf.render(Vars{{"y", Value("in")}}));
  });
  auto vars = [&](const char* x) {
    return Vars{
        {"x", Value(x)}, {"items", Value::list({Value("a-b"), Value("c")})}, {"inner", inner}};
  };
  // Each pass writes P, the loop index and the item without its dash: P1ab, then P2c. The P and
  // none after [in] show that the outer render kept its x and did not pick up the inner y.
  EXPECT_EQ(outer.render(vars("p")), "P1abP2c[in]Pnone");
  EXPECT_EQ(leaf.render(Vars{{"x", Value("q")}, {"m", Value::list({Value("k")})}}), "Qnone1k");
  EXPECT_EQ(outer.render(vars("r")), "R1abR2c[in]Rnone");
  // With no variables, x is empty text, y takes its default and the loop over the undefined m runs
  // zero times.
  EXPECT_EQ(leaf.render(Vars{}), "none");
}

// A template whose function renders the template again ends with an error, not with the
// thread's stack.
TEST(Renders, ATemplateRenderingItselfThroughAFunctionHitsTheRecursionLimit) {
  auto tmpl = Template::compile("{{ again() }}");
  // Declared before the function is made so that the lambda can refer to it. It must be captured
  // by reference: a copy would be taken before the assignment and hold no function.
  Value again;
  again = Value::function("again", [&](CallArgs&) {
    return Value(tmpl.render(Vars{{"again", again}}));
  });
  try {
    tmpl.render(Vars{{"again", again}});
    FAIL() << "no error";
  } catch (const TemplateRuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("maximum recursion depth exceeded"), std::string::npos)
        << e.what();
  }
}

// Counts the instances alive, to see whether a render freed what it made.
class Tracked : public Object {
 public:
  // A plain counter is enough because the tests that use it render on a single thread.
  Tracked() { ++alive; }
  ~Tracked() override { --alive; }
  static inline int alive = 0;
};

TEST(Renders, ContainersHoldingThemselvesAreFreed) {
  // Each case puts o into a ring of containers, directly or through a dict, a tuple, a macro's
  // scope or a loop body. Members of a ring hold each other, so reference counts alone never reach
  // zero and o would stay alive with them. Every case prints 2, which shows the container really
  // took in the second item.
  const char* cases[] = {
      "{% set l = [o] %}{% set _ = l.append(l) %}{{ l|length }}",
      "{% set d = {'o': o} %}{% set _ = d.update({'self': d}) %}{{ d|length }}",
      "{% set d = {'o': o} %}{% set _ = d.setdefault('self', d) %}{{ d|length }}",
      "{% set a = [o] %}{% set b = {'a': a} %}{% set _ = a.insert(0, b) %}{{ a|length }}",
      "{% set a = [o] %}{% set _ = a.extend([(a, 1)]) %}{{ a|length }}",
      "{% set d = {'o': o} %}{% set _ = d.update([('k', [d])]) %}{{ d|length }}",
      ("{% macro m() %}{% set l = [o] %}{% set _ = l.append(l) %}{{ l|length }}{% endmacro %}"
       "{{ m() }}"),
      "{% for i in [1, 2] %}{% set l = [o, i] %}{% set _ = l.append(l) %}{% endfor %}2",
  };
  for (const char* source : cases) {
    SCOPED_TRACE(source);
    // A leak in one case would distort the counts of the next, so the test stops here instead of
    // going on.
    ASSERT_EQ(Tracked::alive, 0);
    {
      // The inner block ends the hold of vars on o, so an instance still alive after it is held by
      // something the render left behind.
      Vars vars{{"o", Value(make_ref<Tracked>())}};
      EXPECT_EQ(Template::compile(source).render(vars), "2");
    }
    EXPECT_EQ(Tracked::alive, 0);
  }
}

TEST(Renders, RingsTheCallerStillReachesAreKept) {
  Value keep = Value::list();
  {
    Vars vars{{"o", Value(make_ref<Tracked>())}, {"keep", keep}};
    EXPECT_EQ(Template::compile("{% set l = [o] %}{% set _ = l.append(l) %}"
                                "{% set _ = keep.append(l) %}{% set _ = keep.append(keep) %}"
                                "{{ keep|length }}")
                  .render(vars),
              "2");
  }
  // keep now holds l and itself, and l holds o and itself. Both must survive the render with their
  // items, since the caller reaches l through keep.
  ASSERT_EQ(keep.items().size(), 2u);
  EXPECT_EQ(keep.items()[0].items().size(), 2u);
  EXPECT_EQ(Tracked::alive, 1);
  // The inner list goes first: once keep is emptied nothing reaches l any more, and its reference
  // to itself would keep it and o alive.
  keep.items()[0].items().clear();  // the test's own rings
  keep.items().clear();
  EXPECT_EQ(Tracked::alive, 0);
}

// The output grows from nothing to far past its first capacity, through macro calls, captures
// and recursive loops that write into buffers of their own; render_to keeps what was there.
TEST(Output, GrowsThroughNestedBuffersAndKeepsThePrefix) {
  // For i = 7 one pass gives 7<7>[<7>]7: the number, the macro call, the captured block and the
  // recursive loop, which gets the list [7] first and descends into it to print the number.
  auto tmpl = Template::compile(
      "{% macro m(x) %}<{{ x }}>{% endmacro %}"
      "{% for i in range(n) %}{{ i }}{{ m(i) }}{% set c %}[{{ m(i) }}]{% endset %}{{ c }}"
      "{% for t in [[i]] recursive %}{{ t if t is number else loop(t) }}{% endfor %}"
      "{% endfor %}");
  // From no output at all to 5000 passes, so that both the empty case and repeated growth are
  // covered.
  for (int n : {0, 1, 7, 100, 5000}) {
    std::string expected;
    for (int i = 0; i < n; ++i) {
      std::string s = std::to_string(i);
      expected += s + "<" + s + ">[<" + s + ">]" + s;
    }
    Vars vars = {{"n", Value(n)}};
    EXPECT_EQ(tmpl.render(vars), expected) << n;
    std::string out = "prefix:";
    tmpl.render_to(out, vars);
    EXPECT_EQ(out, "prefix:" + expected) << n;
  }
}

// A failed render leaves only text, never the unused part of the output buffer.
TEST(Output, FailedRenderLeavesNoSpareBytes) {
  // The division fails after all 3000 numbers are written, when the buffer has already grown well
  // past its first size.
  auto tmpl = Template::compile("{% for i in range(3000) %}{{ i }}{% endfor %}{{ 1 // 0 }}");
  std::string out = "x";
  EXPECT_THROW(tmpl.render_to(out, {}), TemplateError);
  EXPECT_EQ(out.find('\0'), std::string::npos);
  // The text rendered before the error stays behind the caller's own x; a failure does not roll
  // the string back.
  EXPECT_EQ(out.substr(0, 5), "x0123");
}

TEST(Values, DictMemberOrderAndTextForms) {
  // b comes before a on purpose: the text form has to keep insertion order, not sorted order.
  Value d = Value::dict({{"b", Value(1)}, {"a", Value(2.5)}});
  EXPECT_EQ(d.str(), "{'b': 1, 'a': 2.5}");
  EXPECT_EQ(Value::tuple({Value("x")}).str(), "('x',)");
  EXPECT_EQ(Value(true).str(), "True");
  EXPECT_EQ(Value(nullptr).str(), "None");
  // Floats print with as many digits as are needed to read the same value back, and whole ones
  // keep ".0", as in Python.
  EXPECT_EQ(Value(0.1 + 0.2).str(), "0.30000000000000004");
  EXPECT_EQ(Value(1e22).str(), "1e+22");
  EXPECT_EQ(Value(-1.5e-7).str(), "-1.5e-07");
  EXPECT_EQ(Value(100.0).str(), "100.0");
}

// ---- the command-line tool ----

// The tool is built beside this test binary.
std::string bin_dir() {
  // An unset or empty variable falls back to the directory of the running binary, found through
  // Linux's /proc.
  const char* d = std::getenv("MIRT_BIN_DIR");
  if (d && *d) return d;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// Reads in binary so that line feeds compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ToolRun {
  int status;
  std::string out, err;
};

ToolRun run_tool(const std::string& tmpl, const std::string* json) {
  // A directory of its own: ctest runs the tests of this binary in parallel processes.
  std::string dir = ::testing::TempDir() + "/jinja-tool-XXXXXX";
  // mkdtemp replaces the X's in place, so the file paths have to be built after this call.
  if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
  std::string t = dir + "/tool.j2", c = dir + "/tool.json", o = dir + "/tool.out",
              e = dir + "/tool.err";
  // The temporary stream closes at the end of the statement, which puts the text on disk before
  // the tool starts.
  std::ofstream(t, std::ios::binary) << tmpl;
  std::string cmd = bin_dir() + "/jinja-render " + t;
  if (json) {
    std::ofstream(c, std::ios::binary) << *json;
    cmd += " " + c;
  }
  int rc = std::system((cmd + " >" + o + " 2>" + e).c_str());
  // A tool ended by a signal reports -1, which no exit code can equal. Both outputs are read
  // before the directory is removed.
  ToolRun run{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(o), slurp(e)};
  std::filesystem::remove_all(dir);
  return run;
}

TEST(Tool, WritesExactlyTheRenderedText) {
  std::string json = R"({"entries": [{"n": "a"}, {"n": "b"}], "x": null})";
  // The template's final line feed is dropped and the tool adds none, so the output ends in None,
  // the text form of the JSON null.
  auto r = run_tool("{% for e in entries %}{{ e.n }}\n{% endfor %}{{ x }}\n", &json);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a\nb\nNone");
  EXPECT_EQ(r.err, "");
}

TEST(Tool, WithoutContextUndefinedNamesAreEmpty) {
  auto r = run_tool("[{{ nothing }}]", nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[]");
}

TEST(Tool, TemplateErrorsGoToStderrWithExitOne) {
  auto r = run_tool("ok\n{{ missing.member }}", nullptr);
  EXPECT_EQ(r.status, 1);
  // The "ok" line came before the error, yet stdout stays empty: the tool writes no partial
  // result.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("'missing' is undefined (line 2)"), std::string::npos) << r.err;
  r = run_tool("{% if %}", nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 1"), std::string::npos) << r.err;
}

TEST(Tool, RejectsContextThatIsNotAnObject) {
  std::string json = "[1, 2]";
  // Exit status 2 sets a bad context apart from template errors, which give 1. It covers valid
  // JSON of the wrong kind as well as text that does not parse.
  EXPECT_EQ(run_tool("x", &json).status, 2);
  json = "{broken";
  EXPECT_EQ(run_tool("x", &json).status, 2);
}

}  // namespace
}  // namespace mirt::jinja
