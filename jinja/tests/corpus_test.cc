// Differential suite: every case of corpus.json was rendered by Python's Jinja2 (make_corpus.py);
// the engine must give the same text byte for byte, or fail where Jinja2 failed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jinja/template.h"
#include "jinja/tool/json_value.h"

namespace mirt::jinja {
namespace {

// Replays recorded template renderings as one parameterised test per case. load_corpus turns the
// entries of the JSON file into Case values, the instantiation at the end feeds them to the Corpus
// suite, and the test body compiles and renders each source, then compares the text or expects an
// error. The file is looked up under MIRT_SOURCE_DIR, or under the current directory when that is
// unset.
struct Case {
  std::string name;
  std::string source;
  nlohmann::ordered_json context;
  bool fails = false;
  std::string expected;  // output, or Jinja2's error text
};

std::string source_dir() {
  const char* dir = std::getenv("MIRT_SOURCE_DIR");
  return dir ? dir : ".";
}

std::vector<Case> load_corpus() {
  std::ifstream in(source_dir() + "/jinja/tests/corpus.json");
  // A file that can't be opened gives no cases, so the parameterised suite would have nothing to
  // run; IsPresent turns that into a failure.
  if (!in) return {};
  auto all = nlohmann::ordered_json::parse(in);
  std::vector<Case> cases;
  for (const auto& c : all) {
    Case k;
    k.name = c["name"].get<std::string>();
    k.source = c["template"].get<std::string>();
    k.context = c["context"];
    k.fails = c.contains("error");
    k.expected = k.fails ? c["error"].get<std::string>() : c["output"].get<std::string>();
    cases.push_back(std::move(k));
  }
  return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Corpus : public ::testing::TestWithParam<Case> {};

TEST_P(Corpus, MatchesJinja2) {
  const Case& c = GetParam();
  Vars vars = json_to_vars(c.context);
  std::string output;
  std::string error;
  try {
    output = Template::compile(c.source).render(vars);
  } catch (const TemplateError& e) {
    // An empty error stands for a successful render in the checks below.
    error = e.what();
  }
  if (c.fails) {
    EXPECT_FALSE(error.empty()) << "Jinja2 failed with " << c.expected << " but we rendered:\n"
                                << output;
  } else {
    EXPECT_EQ(error, "") << "template:\n" << c.source;
    EXPECT_EQ(output, c.expected) << "template:\n" << c.source;
  }
}

TEST(CorpusFile, IsPresent) { EXPECT_GT(load_corpus().size(), 100u); }

INSTANTIATE_TEST_SUITE_P(Jinja2, Corpus, ::testing::ValuesIn(load_corpus()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // and underscores.
                           return param.param.name;
                         });

}  // namespace
}  // namespace mirt::jinja
