/*
 * Checks the error classes through throwing and catching. One table compares the text and debug
 * forms that caught() collects, another records which handler types receive which classes, and the
 * rest cover CanceledException and the extra fields. The expected strings are exact, so a change
 * to a description, class name or punctuation shows up here.
 */
#include "common/exceptions/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirt {
namespace {

// One row: raise must throw, text is the expected what() and repr the expected debug form.
struct TextCase {
  std::string name;
  std::function<void()> raise;
  std::string text;
  std::string repr;
};

// Runs raise and returns what() and repr() of the E it throws. An exception of another type passes
// through to the test framework.
template <class E>
std::pair<std::string, std::string> caught(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const E& e) {
    std::string repr;
    // The check lets this template also compile for exception types that have no repr(); their
    // second text stays empty.
    if constexpr (requires { e.repr(); }) repr = e.repr();
    return {e.what(), repr};
  }
  // A marker that matches no expected text, so a row that throws nothing fails its comparison.
  return {"<not raised>", ""};
}

// Rows cover each way a message can be given (none, text, integer, double), a description shared
// with the parent, both element types of the requirement list, and an alias, which reports the
// name of the real class.
TEST(ErrorsTest, TextAndDebugForms) {
  const std::vector<TextCase> cases = {
      {"plain without message", [] { throw MirtError(); }, "Mirt error", "<MirtError>"},
      {"plain with message", [] { throw MirtError("boom"); }, "Mirt error: boom",
       "<MirtError(\"boom\")>"},
      {"authentication", [] { throw MirtServiceAuthenticationError("Unauthorized", 401); },
       "Mirt service authentication error: Unauthorized",
       "<MirtServiceAuthenticationError(\"Unauthorized\")>"},
      {"unable to connect keeps parent description", [] { throw BackendUnableToConnectError("x"); },
       "Backend I/O error: x", "<BackendUnableToConnectError(\"x\")>"},
      {"ordering with list",
       [] {
         throw MirtProductOrderingError("loop", {std::int64_t{1}, std::int64_t{2}});
       },
       "A condition for ordering cannot be fulfilled: loop ([1, 2])",
       "<MirtProductOrderingError(\"loop\", [1, 2])>"},
      {"ordering with texts",
       [] {
         throw MirtProductOrderingError("loop", {"a", "b"});
       },
       "A condition for ordering cannot be fulfilled: loop (['a', 'b'])",
       "<MirtProductOrderingError(\"loop\", ['a', 'b'])>"},
      {"ordering without list", [] { throw MirtProductOrderingError("loop"); },
       "A condition for ordering cannot be fulfilled: loop",
       "<MirtProductOrderingError(\"loop\")>"},
      {"number message", [] { throw BackendBadValueError(42); }, "Backend bad value error: 42",
       "<BackendBadValueError(\"42\")>"},
      {"float message", [] { throw RepositoryError(1.5); }, "Repository error: 1.5",
       "<RepositoryError(\"1.5\")>"},
      {"unavailable", [] { throw MirtServiceUnavailableError("later", 503, "busy", 12.5); },
       "Mirt service unavailable error: later", "<MirtServiceUnavailableError(\"later\")>"},
      {"alias", [] { throw BackendPermissionDeniedError("no"); },
       "Mirt service permission error: no", "<MirtServicePermissionError(\"no\")>"},
  };
  for (const auto& c : cases) {
    // Catching by the root type also proves that repr() dispatches to the thrown class.
    auto [text, repr] = caught<MirtError>(c.raise);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(repr, c.repr) << c.name;
  }
}

// The message stands alone in what(), while repr() still names the class.
TEST(ErrorsTest, CanceledIsNotMirtErrorAndShowsMessageAlone) {
  auto raise = [] { throw CanceledException("stopped"); };
  EXPECT_EQ(caught<CanceledException>(raise).first, "stopped");
  EXPECT_EQ(caught<CanceledException>(raise).second, "<CanceledException(\"stopped\")>");
  bool as_mirt = false;
  // The inner handler must be passed over; the outer one then stops the exception so that the test
  // can go on to its check.
  try {
    try {
      raise();
    } catch (const MirtError&) {
      as_mirt = true;
    }
  } catch (const CanceledException&) {
  }
  EXPECT_FALSE(as_mirt);
}

// Which handlers catch which class.
template <class Thrown, class Handler>
bool catches() {
  // The inner try answers the question and the outer one swallows a Thrown that Handler did not
  // match, so the function returns false instead of letting it escape.
  try {
    try {
      throw Thrown("m");
    } catch (const Handler&) {
      return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// Pins the tree in both directions: rows with true guard a parent relation, rows with false guard
// against a class being moved under a broader one. The calls run while the table is built; the
// loop only compares.
TEST(ErrorsTest, HandlersCatchByParent) {
  struct Case {
    const char* name;
    bool result;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"client cert by authentication",
       catches<MirtServiceClientCertificateError, MirtServiceAuthenticationError>(), true},
      {"client cert by service", catches<MirtServiceClientCertificateError, MirtServiceError>(),
       true},
      {"client cert by alias",
       catches<MirtServiceClientCertificateError, BackendAuthenticationError>(), true},
      {"timeout by connection", catches<MirtServiceTimeoutError, MirtServiceConnectionError>(),
       true},
      {"timeout by service", catches<MirtServiceTimeoutError, MirtServiceError>(), true},
      {"timeout by mirt", catches<MirtServiceTimeoutError, MirtError>(), true},
      {"unavailable by connection",
       catches<MirtServiceUnavailableError, MirtServiceConnectionError>(), true},
      {"timeout not by authentication",
       catches<MirtServiceTimeoutError, MirtServiceAuthenticationError>(), false},
      {"bad value not by backend", catches<BackendBadValueError, BackendError>(), false},
      {"unable to connect by io", catches<BackendUnableToConnectError, BackendIOError>(), true},
      {"unable to connect not by backend", catches<BackendUnableToConnectError, BackendError>(),
       false},
      {"backup not found by backup file", catches<MirtBackupFileNotFound, MirtBackupFileError>(),
       true},
      {"rpc not by service", catches<MirtRpcError, MirtServiceError>(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

// Fields given at construction must come back unchanged, and fields left out must read as absent
// instead of as zero or an empty text.
TEST(ErrorsTest, ExtraFields) {
  MirtServiceUnavailableError unavailable("later", 503, "busy", 12.5);
  EXPECT_EQ(unavailable.status_code(), 503);
  EXPECT_EQ(unavailable.content(), "busy");
  EXPECT_EQ(unavailable.until(), 12.5);
  EXPECT_EQ(unavailable.short_description(), "Mirt service unavailable error");
  EXPECT_EQ(unavailable.class_name(), "MirtServiceUnavailableError");

  MirtServiceError plain;
  EXPECT_FALSE(plain.status_code().has_value());
  EXPECT_FALSE(plain.content().has_value());

  MirtRpcError without("x");
  EXPECT_EQ(without.response(), nullptr);
  // The nested braces make an object with the one key "error", not an array.
  MirtRpcError with("x", nlohmann::ordered_json{{"error", "e"}});
  // Stops the test on a null pointer, since the next line dereferences it.
  ASSERT_NE(with.response(), nullptr);
  EXPECT_EQ((*with.response())["error"], "e");

  // With neither message nor list the text is the bare description, without a colon or brackets.
  MirtProductOrderingError ordering;
  EXPECT_TRUE(ordering.problematicRequirements().empty());
  EXPECT_EQ(std::string(ordering.what()), "A condition for ordering cannot be fulfilled");
}

}  // namespace
}  // namespace mirt
