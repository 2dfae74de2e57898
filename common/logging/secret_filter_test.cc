/*
 * Checks secret masking at two levels: fixed cases go through the shared secret_filter(), while
 * randomized and bulk tests drive a SecretMatcher directly. In those, each change is applied both
 * to the matcher and to ReferenceSecrets, a slow model that simply searches for each secret in
 * turn, and then the order of texts and the masked lines must agree. The last test masks through
 * the shared filter from several threads during registration. Because that filter outlives a test,
 * its fixture resets it on both sides of each one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/logger.h"
#include "common/logging/secret_matcher.h"

namespace mirt::logging {
namespace {

using detail::SecretMatcher;

// The straightforward filter: every secret searched in turn, longest first, ties in the order
// of registration, each replaced left to right in what the earlier ones left.
class ReferenceSecrets {
 public:
  void add(const std::string& text) {
    // An empty text must stay out: find() would match it at each position and mask() would never
    // finish. A duplicate returns early, so it keeps its first place.
    if (text.empty() || std::find(secrets_.begin(), secrets_.end(), text) != secrets_.end()) return;
    secrets_.push_back(text);
    // The list is already sorted and the new text is at its end, so a stable sort puts it behind
    // those of equal length.
    std::stable_sort(
        secrets_.begin(), secrets_.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  void remove(const std::string& text) { std::erase(secrets_, text); }
  void clear() { secrets_.clear(); }
  const std::vector<std::string>& texts() const { return secrets_; }
  std::string mask(std::string text) const {
    const std::string replacement = SECRET_REPLACEMENT_STRING;
    for (const std::string& secret : secrets_) {
      size_t pos = 0;
      while ((pos = text.find(secret, pos)) != std::string::npos) {
        text.replace(pos, secret.size(), replacement);
        // Skipping the inserted text is what ends the loop for a secret such as "secret", which
        // the replacement itself contains.
        pos += replacement.size();
      }
    }
    return text;
  }

 private:
  // Unique, non-empty texts, longest first and then by registration; mask() relies on this order.
  std::vector<std::string> secrets_;
};

class SecretFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    secret_filter().clear_secrets();
    // The shortest secrets the fixture's tests register, such as "t***x", have exactly five
    // characters.
    secret_filter().set_min_length(5);
  }
};

struct OrderCase {
  const char* what;
  std::vector<std::string> secrets;  // registered in this order
  std::string line;
  std::string expected;
};

TEST_F(SecretFilterTest, OverlappingSecretsKeepTheirOrder) {
  // Expected values follow from replacing one secret completely before the next. With "password1",
  // "d1xyz" and "***xy", the line "password1xyz" first becomes "***secret***xyz". That destroys
  // "d1xyz", but "***xy" now matches across the seam and leaves "***secret***secret***z".
  const std::vector<OrderCase> cases = {
      {"inside a longer one", {"cdefg", "abcdefgh"}, "abcdefgh cdefg", "***secret*** ***secret***"},
      {"longer one starting later", {"abcde", "cdefgh"}, "abcdefgh", "ab***secret***"},
      {"same length: first registered", {"abcdef", "defghi"}, "abcdefghi", "***secret***ghi"},
      {"same length, other order", {"defghi", "abcdef"}, "abcdefghi", "abc***secret***"},
      {"overlapping occurrences, left to right",
       {"aaaaa"},
       "aaaaaaaaaaa",
       "***secret******secret***a"},
      {"adjacent occurrences", {"xyzxy"}, "xyzxyxyzxy", "***secret******secret***"},
      {"inside the replacement",
       {"hunter22", "secret"},
       "hunter22 secret",
       "******secret****** ***secret***"},
      {"across the replacement and the line",
       {"password1", "t***x"},
       "password1x",
       "***secre***secret***"},
      {"shorter one across a replacement",
       {"password1", "d1xyz", "***xy"},
       "password1xyz",
       "***secret***secret***z"},
      {"the line already masked", {"***secret***"}, "a ***secret*** b", "a ***secret*** b"},
      {"encoded form beside the plain one",
       {"pass word"},
       "pass word|pass%20word",
       "***secret***|***secret***"},
  };
  for (const auto& c : cases) {
    for (const auto& s : c.secrets) secret_filter().add_secrets({s});
    EXPECT_EQ(secret_filter().mask(c.line), c.expected) << c.what;
    // Two cases register the same pair in opposite orders; without clearing, the second would
    // inherit the first one's order.
    secret_filter().clear_secrets();
  }
}

TEST_F(SecretFilterTest, RemovedAndReaddedSecretGoesLastAmongItsLength) {
  SecretFilter& f = secret_filter();
  f.add_secrets({"abcdef", "defghi"});
  f.remove_secrets({"abcdef"});
  f.add_secrets({"abcdef"});
  EXPECT_EQ(f.secrets(), (std::vector<std::string>{"defghi", "abcdef"}));
  // "defghi" now goes first and takes the shared "def". In the original order the result would
  // have been "***secret***ghi".
  EXPECT_EQ(f.mask("abcdefghi"), "abc***secret***");
  f.remove_secrets({"defghi", "abcdef"});
  EXPECT_EQ(f.mask("abcdefghi"), "abcdefghi");
  EXPECT_TRUE(f.secrets().empty());
}

// Random registrations, removals and lines over an alphabet that makes secrets overlap each
// other and the replacement, checked against the reference after every step.
TEST(SecretMatcherTest, AgreesWithTheReference) {
  // Bytes are drawn singly, so the two bytes of the UTF-8 character at the end also turn up apart
  // or reversed.
  const std::string alphabet = "ab*secrt%2\xC3\xBC";
  const std::vector<std::string> pieces = {SECRET_REPLACEMENT_STRING, "***", "secret", "t***",
                                           "***s"};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    // Uniform over 0 to n - 1. n must not be 0, since n - 1 would wrap around; hence the checks
    // for an empty list before picking from it.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    auto random_text = [&](size_t max_length) {
      std::string out;
      for (size_t n = pick(max_length) + 1; out.size() < n;) out += alphabet[pick(alphabet.size())];
      return out;
    };
    SecretMatcher matcher(SECRET_REPLACEMENT_STRING);
    ReferenceSecrets reference;
    // Keeps texts even after they are removed or cleared, so later steps also remove absent
    // secrets and build lines from unregistered ones.
    std::vector<std::string> added;
    for (int step = 0; step < 300; ++step) {
      const size_t op = pick(100);
      if (op < 60) {
        // Every fourth seed stays at 1 to 3 bytes, which favours the 1- and 2-byte anchors and
        // repeated texts; the others reach the 8-byte anchors.
        std::string text = random_text(seed % 4 == 0 ? 3 : 14);
        // The offset is at most 2 and the shortest piece has 3 characters, so substr() stays in
        // range and leaves at least one.
        if (pick(4) == 0) text = pieces[pick(pieces.size())].substr(pick(3)) + text;
        matcher.add(text);
        reference.add(text);
        added.push_back(text);
      } else if (op < 85 && !added.empty()) {
        const std::string text = added[pick(added.size())];
        matcher.remove(text);
        reference.remove(text);
      } else if (op < 87) {
        matcher.clear();
        reference.clear();
      }
      ASSERT_EQ(matcher.texts(), reference.texts()) << "seed " << seed << " step " << step;
      for (int l = 0; l < 4; ++l) {
        std::string line;
        // Zero to five parts, so empty lines are tried as well.
        for (size_t parts = pick(6); parts > 0; --parts) {
          const size_t kind = pick(3);
          if (kind == 0 && !added.empty())
            line += added[pick(added.size())];
          else if (kind == 1)
            line += pieces[pick(pieces.size())];
          else
            line += random_text(6);
        }
        ASSERT_EQ(matcher.mask(line), reference.mask(line))
            << "seed " << seed << " step " << step << " line '" << line << "'";
      }
    }
  }
}

// Enough secrets to grow and shrink the index several times; removals shift table entries.
TEST(SecretMatcherTest, ManySecretsAgreeWithTheReference) {
  std::mt19937_64 rng(7);
  auto hex = [&](size_t length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    while (out.size() < length) out += kHex[rng() & 0xF];
    return out;
  };
  SecretMatcher matcher(SECRET_REPLACEMENT_STRING);
  ReferenceSecrets reference;
  std::vector<std::string> secrets;
  // Shared prefixes put many entries under one anchor.
  for (int i = 0; i < 3000; ++i) secrets.push_back(i % 10 == 0 ? "deadbeef" + hex(8) : hex(32));
  // One text of each length from 1 to 9 puts entries in all four anchor tiers.
  for (size_t length = 1; length <= 9; ++length) secrets.push_back(hex(length));
  secrets.push_back("pass*word");
  for (const auto& s : secrets) {
    matcher.add(s);
    reference.add(s);
  }
  auto check = [&](const char* stage) {
    ASSERT_EQ(matcher.texts(), reference.texts()) << stage;
    for (size_t i = 0; i < secrets.size(); i += 7) {
      // The line ends with the first half of a secret. For a 32-digit one, the 8-byte anchor
      // matches there but only 16 bytes remain, so the candidate has to be rejected by its length.
      const std::string line = "x" + secrets[i] + " pass*word " +
                               secrets[(i * 31) % secrets.size()] + hex(i % 40) +
                               secrets[i].substr(0, secrets[i].size() / 2);
      ASSERT_EQ(matcher.mask(line), reference.mask(line)) << stage << ": " << line;
    }
  };
  check("all added");
  // Even indexes include all the "deadbeef" texts, so this erases repeatedly from one long probe
  // run. "pass*word", at index 3009, stays.
  for (size_t i = 0; i < secrets.size(); i += 2) {
    matcher.remove(secrets[i]);
    reference.remove(secrets[i]);
  }
  check("half removed");
  // Half of the removed texts return, and must now sort behind the survivors of their length.
  for (size_t i = 0; i < secrets.size(); i += 4) {
    matcher.add(secrets[i]);
    reference.add(secrets[i]);
  }
  check("some added again");
  EXPECT_FALSE(matcher.remove("never added"));
  // Index 1 is odd, so this text was never removed and counts as a duplicate.
  EXPECT_FALSE(matcher.add(secrets[1]));
  EXPECT_FALSE(matcher.add(""));
}

// Meant for ThreadSanitizer too: lines are masked while other threads register and remove.
TEST_F(SecretFilterTest, MaskWhileRegistering) {
  SecretFilter& f = secret_filter();
  f.add_secrets({"0fabf4db4fc9e28984e52b5d08b5f9df"});
  const std::string line = "otp=0fabf4db4fc9e28984e52b5d08b5f9df host pc1";
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // The pause leaves the writer gaps: the shared lock prefers readers.
      while (!stop.load()) {
        // None of the writer's secrets occurs in this line, so the result must be the same at
        // every moment.
        if (f.mask(line) != "otp=***secret*** host pc1") wrong.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < 4000; ++i) {
      const std::string secret = "client-" + std::to_string(i) + "-one-time-password";
      f.add_secrets({secret});
      if (i % 3 == 0) f.remove_secrets({secret});
    }
  });
  // The writer finishes before stop is set, keeping the readers running throughout its changes.
  writer.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // 3998 is not divisible by 3, so its secret stayed registered; 3999 is, so its secret was
  // removed.
  EXPECT_EQ(f.mask("client-3998-one-time-password"), "***secret***");
  EXPECT_EQ(f.mask("client-3999-one-time-password"), "client-3999-one-time-password");
}

}  // namespace
}  // namespace mirt::logging
