/*
 * Checks the request grammar and the command table without a socket or a running daemon. Splitting
 * and quoting are tried on their own first, then the UTF-8 helpers that process_request relies on.
 * The command cases send raw bytes through process_request into a RecordingTarget and compare both
 * the answer and the list of calls, so a refused request must also leave the target untouched. A
 * last test captures the log and looks for escaped control characters.
 */
#include "daemon/request.h"

#include <gtest/gtest.h>

#include "common/exceptions/value_error.h"
#include "common/types/force.h"
#include "common/types/text.h"
#include "common/utils/log_capture_test_support.h"

namespace mirt::daemon {
namespace {

using namespace std::string_literals;
using mirt::types::decode_utf8_lossy;
using mirt::types::is_valid_utf8;

// No words and no result differ: an empty text splits into an empty list, an unclosed quote gives
// nullopt.
struct SplitCase {
  std::string text;
  std::optional<std::vector<std::string>> words;
};

// gtest finds this through the argument's namespace; it prints the text quoted and with control
// characters escaped, which keeps a failing case of blanks readable.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class ShellSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ShellSplitTest, SplitsLikeAPosixShell) {
  EXPECT_EQ(shell_split(GetParam().text), GetParam().words) << GetParam().text;
}

using Words = std::vector<std::string>;
// Pieces that touch form one word: a'b'"c" gives abc. Blanks at either end or in runs add no empty
// words, while '' adds one.
INSTANTIATE_TEST_SUITE_P(
    Request, ShellSplitTest,
    ::testing::Values(SplitCase{"a b", Words{"a", "b"}},
                      SplitCase{" \t a  \n b \r", Words{"a", "b"}}, SplitCase{"", Words{}},
                      SplitCase{"'a b' c", Words{"a b", "c"}},
                      SplitCase{"\"a \\\" b\"", Words{"a \" b"}},
                      SplitCase{"\"a\\nb\"", Words{"a\\nb"}},  // kept inside double quotes
                      SplitCase{"'a\\b'", Words{"a\\b"}}, SplitCase{"a\\ b", Words{"a b"}},
                      SplitCase{"a'b'\"c\"", Words{"abc"}}, SplitCase{"'' x", Words{"", "x"}},
                      SplitCase{"'unclosed", std::nullopt}, SplitCase{"a \"unclosed", std::nullopt},
                      SplitCase{"trailing\\", std::nullopt}));

TEST(ShellQuoteTest, QuotedWordsSplitBackUnchanged) {
  for (std::string word : {"", "plain.word-1", "with space", "it's", "\"dq\"", "back\\slash",
                           "tab\there", "ümlaut", "$HOME", "*"}) {
    // The second word shows that the quoting ends where the word does, and makes a lost empty word
    // visible: the list would then be {"next"} alone.
    auto words = shell_split(shell_quote(word) + " next");
    ASSERT_TRUE(words) << word;
    EXPECT_EQ(*words, (Words{word, "next"})) << shell_quote(word);
  }
  // The round trip would also pass with quotes around every word; this pins that a word of plain
  // characters stays bare.
  EXPECT_EQ(shell_quote("--conffile=/etc/mirt/x.conf"), "--conffile=/etc/mirt/x.conf");
}

TEST(Utf8Test, RejectsEveryInvalidForm) {
  for (std::string ok : {"", "ascii", "\xC3\xBC", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  }
  for (std::string bad :
       {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "a\x80", "\xC3\x28"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(bad);
    // The lossy text must itself be valid, because process_request puts it into its answer.
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(bad)));
  }
  // The literals are split because a hex escape takes in every hex digit that follows: \xFFb would
  // be one number, not a byte and the letter b. The one bad byte becomes one U+FFFD and its
  // neighbours stay.
  EXPECT_EQ(decode_utf8_lossy("a\xFF"
                              "b"),
            "a\xEF\xBF\xBD"
            "b");
}

// Records what the commands reached.
class RecordingTarget : public CommandTarget {
 public:
  void stop() override { calls.push_back("stop"); }
  std::string status() override {
    calls.push_back("status");
    return "STATUS";
  }
  std::string status_json() override {
    calls.push_back("status_json");
    return "{}";
  }
  std::string metrics() override {
    calls.push_back("metrics");
    return "METRICS";
  }
  std::string update_boot_configuration(const std::string& host_id) override {
    calls.push_back("update " + host_id);
    return "Boot configuration updated";
  }
  std::string remove_boot_configuration(const std::string& host_id) override {
    calls.push_back("remove " + host_id);
    // Thrown after the call is recorded, so the case can show both that the target was reached and
    // that a plain standard exception turns into an error answer.
    if (host_id == "fails.example.test") throw std::runtime_error("writer stuck");
    return "Boot configuration removed";
  }
  std::vector<std::string> calls;
};

// Asks forceHostId itself for the wording, so the bad host case checks that the message is passed
// on, not how it reads. Were the value accepted, "no error" would make that case fail.
std::string host_id_error(const std::string& value) {
  try {
    mirt::types::forceHostId(value);
  } catch (const mirt::ValueError& e) {
    return e.message();
  }
  return "no error";
}

struct ProcessCase {
  const char* name;
  std::string raw;
  std::string answer;              // exact, unless empty
  std::string answer_prefix;       // checked when answer is empty
  std::vector<std::string> calls;  // what reached the target
};

void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class ProcessRequestTest : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(ProcessRequestTest, AnswersAndReachesTheTarget) {
  const auto& c = GetParam();
  RecordingTarget target;
  std::string answer = process_request(c.raw, target);
  // The empty and the blank request give only a prefix, which leaves the wording after the error
  // marker open.
  if (!c.answer.empty()) {
    EXPECT_EQ(answer, c.answer);
  } else {
    EXPECT_EQ(answer.substr(0, c.answer_prefix.size()), c.answer_prefix) << answer;
  }
  EXPECT_TRUE(is_valid_utf8(answer));
  EXPECT_EQ(target.calls, c.calls);
}

const std::string kNeedsUpdate = "(ERROR): bad arguments for command 'update', needs <hostId>";
// In the quoted update the outer blanks are trimmed, shell_split drops the quotes, forceHostId
// turns PC1.Example.Test into lower case and the option after it is ignored. Texts with a NUL byte
// need the s suffix, since a string built from a plain literal would end at that byte. The case
// names become part of the gtest names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Request, ProcessRequestTest,
    ::testing::Values(
        ProcessCase{"stop", "stop", "mirtpxeconfd is going down", "", {"stop"}},
        ProcessCase{"status", "status", "STATUS", "", {"status"}},
        ProcessCase{"status_with_options",
                    "status --log-level-stderr=4 --log-level-file=4 --logLevel=5\n",
                    "STATUS",
                    "",
                    {"status"}},
        ProcessCase{"status_json", "status --json", "{}", "", {"status_json"}},
        ProcessCase{"status_json_among_options",
                    "status --log-level-stderr=4 --json --logLevel=5",
                    "{}",
                    "",
                    {"status_json"}},
        ProcessCase{"metrics", "metrics --logLevel=5", "METRICS", "", {"metrics"}},
        ProcessCase{
            "metrics_capitals", "METRICS", "(ERROR): Command 'METRICS' not supported", "", {}},
        ProcessCase{"update",
                    "update pc1.example.test",
                    "Boot configuration updated",
                    "",
                    {"update pc1.example.test"}},
        ProcessCase{"update_normalised_quoted",
                    "  update \"PC1.Example.Test\" --logLevel=5 ",
                    "Boot configuration updated",
                    "",
                    {"update pc1.example.test"}},
        ProcessCase{"remove",
                    "remove pc1.example.test",
                    "Boot configuration removed",
                    "",
                    {"remove pc1.example.test"}},
        ProcessCase{"remove_failure",
                    "remove fails.example.test",
                    "(ERROR): writer stuck",
                    "",
                    {"remove fails.example.test"}},
        ProcessCase{"update_alone", "update", kNeedsUpdate, "", {}},
        ProcessCase{"update_unclosed_quote", "update 'unclosed", kNeedsUpdate, "", {}},
        ProcessCase{"remove_alone",
                    "remove",
                    "(ERROR): bad arguments for command 'remove', needs <hostId>",
                    "",
                    {}},
        ProcessCase{"update_bad_host",
                    "update not_a_host",
                    "(ERROR): " + host_id_error("not_a_host"),
                    "",
                    {}},
        ProcessCase{"capital_command",
                    "UPDATE pc1.example.test",
                    "(ERROR): Command 'UPDATE pc1.example.test' not supported",
                    "",
                    {}},
        ProcessCase{
            "unknown_command", "foo bar", "(ERROR): Command 'foo bar' not supported", "", {}},
        ProcessCase{"empty", "", "", "(ERROR): ", {}},
        ProcessCase{"blanks", " \t\n ", "", "(ERROR): ", {}},
        ProcessCase{"invalid_utf8",
                    "status\xFF",
                    "(ERROR): Command 'status\xEF\xBF\xBD' not supported",
                    "",
                    {}},
        // A NUL byte is part of the request like any other: the answer names all of it.
        ProcessCase{"nul_in_command",
                    "status\0junk"s,
                    "(ERROR): Command 'status\0junk' not supported"s,
                    "",
                    {}},
        ProcessCase{"nul_in_host_id",
                    "update pc1.example.test\0"s,
                    "(ERROR): Bad fqdn: 'pc1.example.test\0'"s,
                    "",
                    {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ProcessRequestLogTest, ControlCharactersOfTheRequestAreEscapedInTheLog) {
  mirt::utils::testing::LogCapture capture("mirt.daemon.request");
  RecordingTarget target;
  process_request("foo\0\x1b[31m\nbar\x7f"s, target);
  const std::string line = capture.all();
  // The request stands in the line twice, once as the command and once inside the failure message.
  // Each is escaped by its own call, so both are checked.
  EXPECT_NE(line.find("Processing command 'foo\\x00\\x1b[31m\\nbar\\x7f' failed: Command "
                      "'foo\\x00\\x1b[31m\\nbar\\x7f' not supported"),
            std::string::npos)
      << line;
  for (const std::string& message : capture.messages()) {
    // The cast matters where char is signed: a byte from 0x80 up would be negative and count as
    // below 0x20. The plus prints the byte as a number.
    for (char c : message) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << +c;
  }
}

}  // namespace
}  // namespace mirt::daemon
