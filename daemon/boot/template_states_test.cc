// States and their mappings as templates read them: text forms, truth, missing ids, prefixes,
// command lines from states, and every expression form of the template vocabulary.
#include "daemon/boot/template_states.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/boot/test_support.h"
#include "jinja/template.h"

namespace mirt::boot {
namespace {

using testing::J;

// Compiles the text on every call, so syntax errors and render errors both surface here.
std::string render(const std::string& text, const jinja::Vars& vars) {
  return jinja::Template::compile(text).render(vars);
}

// One row per list of values. The columns marked JSON are parsed before comparing, so null, false
// and the text "False" stay distinct.
struct StateCase {
  const char* values;
  const char* value;  // JSON
  const char* text;
  bool truth;
  const char* str_value;
  bool bool_value;
  const char* str_values;  // JSON
};

// Only a leading boolean decides alone: [true, "x"] reads as True, while ["a", true] joins to
// "a,True".
TEST(TemplateContextState, TextFormsAndTruthFollowTheFirstValue) {
  const StateCase cases[] = {
      {"[]", "null", "", false, "", false, "[]"},
      {"[false]", "false", "False", false, "", false, R"(["False"])"},
      {"[true]", "true", "True", true, "True", true, R"(["True"])"},
      {R"([""])", R"("")", "", false, "", false, R"([""])"},
      {R"(["a", "b"])", R"("a,b")", "a,b", true, "a,b", true, R"(["a", "b"])"},
      {R"(["a", true])", R"("a,True")", "a,True", true, "a,True", true, R"(["a", "True"])"},
      {R"([true, "x"])", "true", "True", true, "True", true, R"(["True", "x"])"},
      {R"(["791"])", R"("791")", "791", true, "791", true, R"(["791"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    TemplateContextConfigState state("netboot.x", J(c.values));
    EXPECT_EQ(state.value(), J(c.value));
    EXPECT_EQ(state.text(), c.text);
    EXPECT_EQ(state.truth(), c.truth);
    EXPECT_EQ(state.str_value(), c.str_value);
    EXPECT_EQ(state.bool_value(), c.bool_value);
    // The vector is turned into a JSON array so that it can be compared with the parsed column.
    EXPECT_EQ(Value(state.str_values()), J(c.str_values));
    // Holds for the empty list too: existence does not depend on having values.
    EXPECT_TRUE(state.exists());

    // The same through a template: text form, truth and each member.
    jinja::Vars vars{
        {"s", jinja::Value(jinja::make_ref<TemplateContextConfigState>("netboot.x", J(c.values)))}};
    // For ["a", "b"] the line is "a,b|T|a,b|True|True|netboot.x|2|a,b". The state is printed twice
    // because direct output and joining with ~ are separate ways to its text form, and the length
    // counts values, not characters.
    EXPECT_EQ(render("{{ s }}|{{ 'T' if s else 'F' }}|{{ s.str_value }}|{{ s.bool_value }}|"
                     "{{ s.exists }}|{{ s.id }}|{{ s.values|length }}|{{ s ~ '' }}",
                     vars),
              std::string(c.text) + "|" + (c.truth ? "T" : "F") + "|" + c.str_value + "|" +
                  (c.bool_value ? "True" : "False") + "|True|netboot.x|" +
                  std::to_string(J(c.values).size()) + "|" + c.text);
  }
}

TEST(TemplateContextState, ValueInTemplatesIsNoneBooleanOrText) {
  jinja::Vars vars{
      {"empty", jinja::Value(jinja::make_ref<TemplateContextConfigState>("a", J("[]")))},
      {"off", jinja::Value(jinja::make_ref<TemplateContextConfigState>("b", J("[false]")))},
      {"two", jinja::Value(jinja::make_ref<TemplateContextConfigState>("c", J(R"(["x","y"])")))}};
  // An empty state prints as nothing, but its value member prints None. The sameas test shows that
  // false arrives as a real boolean, not as None or a text.
  EXPECT_EQ(render("{{ empty.value }} {{ empty.value is none }} {{ off.value is sameas false }} "
                   "{{ two.value }} {{ two.str_values }} {{ two.values[1] }}",
                   vars),
            "None True True x,y ['x', 'y'] y");
}

// Five states in a fixed order that the expected texts below depend on. They cover a true and a
// false boolean, a single text and a list of two, and one id outside "netboot.". Each test gets
// its own fixture, so states added in one do not show up in another.
class StatesTest : public ::testing::Test {
 protected:
  StatesTest() : states_(jinja::make_ref<TemplateContextConfigStates>()) {
    states_->add("clientconfig.configserver.url", J(R"(["https://cfg:4447/"])"));
    states_->add("netboot.x.quiet", J("[true]"));
    states_->add("netboot.x.vga", J(R"(["791"])"));
    states_->add("netboot.x.off", J("[false]"));
    states_->add("netboot.y.lang", J(R"(["de", "en"])"));
  }
  // Hands templates the very mapping the test holds, so states added earlier in the test are
  // visible and a change made by rendering would show up.
  std::string render_states(const std::string& text) {
    return render(text, {{"config_states", jinja::Value(states_)}});
  }
  jinja::Ref<TemplateContextConfigStates> states_;
};

TEST_F(StatesTest, MissingIdGivesANonExistingStateWithoutAddingIt) {
  auto missing = states_->get("netboot.nonexistent");
  EXPECT_FALSE(missing->exists());
  EXPECT_TRUE(missing->values().empty());
  EXPECT_EQ(missing->text(), "");
  EXPECT_FALSE(missing->truth());
  EXPECT_EQ(missing->type_name(), "TemplateContextConfigState");
  // The subscripts must leave no trace: "in" still says False, the prefix selects the four netboot
  // states and the total stays at five.
  EXPECT_EQ(render_states("[{{ config_states['netboot.nonexistent'] }}]"
                          "{{ config_states['netboot.nonexistent'].exists }} "
                          "{{ 'netboot.nonexistent' in config_states }} "
                          "{{ config_states.get_by_prefix('netboot.')|list|length }} "
                          "{{ config_states|length }}"),
            "[]False False 4 5");
  EXPECT_EQ(states_->size(), 5u);

  // The made-up state follows the kind of its mapping, not a common default.
  auto properties = jinja::make_ref<TemplateContextProductPropertyStates>();
  EXPECT_EQ(properties->get("x")->type_name(), "TemplateContextProductPropertyState");
}

// Text and truth are the same as for a missing id; only exists tells the two apart.
TEST_F(StatesTest, AStateWithoutValuesExistsButIsFalse) {
  states_->add("netboot.empty", J("[]"));
  EXPECT_EQ(render_states("{{ config_states['netboot.empty'].exists }} "
                          "{{ 'T' if config_states['netboot.empty'] else 'F' }} "
                          "[{{ config_states['netboot.empty'] }}]"),
            "True F []");
}

TEST_F(StatesTest, GetByPrefixKeepsOrderAndKind) {
  auto selected = states_->get_by_prefix("netboot.x.");
  ASSERT_EQ(selected->size(), 3u);
  EXPECT_EQ(selected->states()[0]->id(), "netboot.x.quiet");
  EXPECT_EQ(selected->states()[2]->id(), "netboot.x.off");
  // A lookup in the selection shows that it is a config mapping itself, since it makes up config
  // states. An empty prefix, checked last, selects everything.
  EXPECT_EQ(selected->get("nothing")->type_name(), "TemplateContextConfigState");
  EXPECT_EQ(states_->get_by_prefix("nothing")->size(), 0u);
  EXPECT_EQ(states_->get_by_prefix("")->size(), 5u);
}

// Several rows set similar forms side by side: get() gives None for a missing id where a subscript
// gives a state, "in" wants the whole id and so rejects "netboot.x", and cmdline() leaves out
// netboot.x.off because false yields no parameter. The split at the first dot turns
// "netboot.x.quiet" into "x.quiet".
TEST_F(StatesTest, EveryExpressionFormOfTheVocabulary) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{% for id in config_states %}{{ id }};{% endfor %}",
       "clientconfig.configserver.url;netboot.x.quiet;netboot.x.vga;netboot.x.off;netboot.y.lang;"},
      {"{% for id, s in config_states.items() %}{{ id.split('.', 1)[1] }}={{ s }};{% endfor %}",
       "configserver.url=https://cfg:4447/;x.quiet=True;x.vga=791;x.off=False;y.lang=de,en;"},
      {"{{ config_states.keys()|list|length }} {{ config_states.values()|map(attribute='id')|first "
       "}}",
       "5 clientconfig.configserver.url"},
      {"{% for k, v in config_states|items %}{{ v.exists }}{% endfor %}", "TrueTrueTrueTrueTrue"},
      {"{{ config_states['netboot.x.vga'].value }} {{ config_states['netboot.x.vga'] }}",
       "791 791"},
      {"{{ 'netboot.x.vga' in config_states }} {{ 'netboot.x' in config_states }}", "True False"},
      {"{{ config_states|length }} {{ config_states.get_by_prefix('netboot.x.')|length }}", "5 3"},
      {"{{ config_states.get_by_prefix(prefix='netboot.y')|list }}", "['netboot.y.lang']"},
      {"{{ config_states.get('netboot.missing') }} {{ config_states.get('netboot.x.vga') }}",
       "None 791"},
      {"{{ config_states.cmdline('netboot.x.*', 'netboot.x.') }}", "quiet vga=791"},
      {"{{ config_states.cmdline(remove_prefix=['netboot.', 'x.'], pattern=['netboot.x.?ga']) }}",
       "vga=791"},
      {"{{ config_states.cmdline() }}",
       "clientconfig.configserver.url=https://cfg:4447/ netboot.x.quiet netboot.x.vga=791 "
       "netboot.y.lang=de,en"},
      {"{{ config_states['netboot.x.quiet'].bool_value and not config_states['netboot.x.off'] }}",
       "True"},
      {"{{ 'yes' if config_states['netboot.x.off'].exists }}", "yes"},
      {"{{ config_states['netboot.x.vga'].str_values|join('+') }}", "791"},
      {"{{ config_states.netboot }}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render_states(c.text), c.expected);
  }
}

// In order: a required argument left out, one argument too many, an unknown keyword, the same
// parameter given by position and by keyword, and a member read from something undefined. The
// fourth uses a missing state, whose hash would be None, so the failure has to come from binding
// the arguments.
TEST_F(StatesTest, CallsWithBadArgumentsFailTheRender) {
  for (const char* text :
       {"{{ config_states.get_by_prefix() }}", "{{ config_states.cmdline('a', 'b', 'c') }}",
        "{{ config_states.cmdline(patterns='a') }}",
        "{{ config_states['a'].password_hash('md5', method='md5') }}",
        "{{ config_states.missing.member.deeper }}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(render_states(text), jinja::TemplateError);
  }
}

TEST_F(StatesTest, CmdlineRemovesPrefixesInTurn) {
  // The id repeats its own prefix, so the rows can show that each list entry cuts at most once and
  // that order matters. With "linux." first nothing matches at the start, then "netboot." is cut,
  // leaving "linux.netboot.linux.acpi".
  states_->add("netboot.linux.netboot.linux.acpi", J(R"(["off"])"));
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> prefixes;
    const char* expected;
  } cases[] = {
      {{"netboot.x.*"}, {"netboot.x."}, "quiet vga=791"},
      {{"netboot.linux.*"}, {"netboot.", "linux."}, "netboot.linux.acpi=off"},
      {{"netboot.linux.*"}, {"netboot.linux.", "netboot.linux."}, "acpi=off"},
      {{"netboot.linux.*"}, {"linux.", "netboot."}, "linux.netboot.linux.acpi=off"},
      {{"netboot.[xy].*"}, {"netboot."}, "x.quiet x.vga=791 y.lang=de,en"},
      {{"netboot.[!x].*"}, {}, "netboot.y.lang=de,en"},
      {{"NETBOOT.*"}, {}, ""},
      {{"*.vga", "*.lang"}, {}, "netboot.x.vga=791 netboot.y.lang=de,en"},
  };
  // The pattern rows also fix the matching rules: "*" runs across dots, a bracket stands for
  // exactly one character, so "[!x]" does not take "linux", and upper case does not match lower
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(states_->cmdline(c.patterns, c.prefixes), c.expected);
  }
}

// A value already hashed with the requested method comes back unchanged, and a boolean has no
// hash.
TEST(TemplateContextState, PasswordHashThroughTemplates) {
  jinja::Vars vars{
      {"hashed",
       jinja::Value(jinja::make_ref<TemplateContextConfigState>("p", J(R"(["$6$abc$def"])")))},
      {"plain", jinja::Value(jinja::make_ref<TemplateContextConfigState>("p", J(R"(["pw"])")))},
      {"flag", jinja::Value(jinja::make_ref<TemplateContextConfigState>("p", J("[true]")))}};
  EXPECT_EQ(render("{{ hashed.password_hash() }} {{ hashed.password_hash('sha512', 'shadow') }} "
                   "{{ flag.password_hash() }}",
                   vars),
            "$6$abc$def $6$abc$def None");
  // Only the leading part is compared, because what follows depends on the salt. The 25 characters
  // of the second slice end just after the iteration count and its dot.
  EXPECT_EQ(render("{{ plain.password_hash(method='md5')[:3] }} "
                   "{{ plain.password_hash(format='grub', method='pbkdf2-sha512')[:25] }}",
                   vars),
            "$1$ grub.pbkdf2.sha512.10000.");
  // Written as try and catch because the message matters here: the existing hash is method 6, and
  // a hash cannot be converted to another method.
  try {
    render("{{ hashed.password_hash('md5') }}", vars);
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Password is already hashed with method 6, but md5 is requested");
  }
}

}  // namespace
}  // namespace mirt::boot
