/*
 * Tests the order of the name sources with fixed lambdas, and the time limits of ReverseResolver
 * with a lookup that hangs on demand. The FQDN and domain tests need no network, because
 * FqdnSources replaces every real source. The loopback and hostname tests do use the system's
 * resolver, and therefore check little about the names it returns.
 */
#include "common/system/hostname.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace mirt::system {
namespace {

std::function<std::string()> gives(std::string value) {
  return [value] { return value; };
}
std::function<std::string()> fails() {
  return []() -> std::string { throw std::runtime_error("no"); };
}

struct FqdnCase {
  const char* name;
  std::function<std::string()> resolver, command;
  std::set<std::string> hostnames;
  const char* expected;  // nullptr: failure
};

class FqdnTest : public ::testing::TestWithParam<FqdnCase> {};

TEST_P(FqdnTest, FallBackOrder) {
  const auto& c = GetParam();
  FqdnSources sources{c.resolver, c.command, [&] { return c.hostnames; }};
  if (c.expected) {
    EXPECT_EQ(get_fqdn(sources), c.expected);
  } else {
    try {
      get_fqdn(sources);
      ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& err) {
      EXPECT_STREQ(err.what(), "Failed to get FQDN");
    }
  }
}

// An FQDN needs at least three labels here. "a.b" has the dot that get_fqdn looks for but is still
// refused, as is "example.test", so that case fails altogether. In the first case the capitals and
// the final dot are removed, and the command's valid name is not used.
INSTANTIATE_TEST_SUITE_P(
    Sources, FqdnTest,
    ::testing::Values(
        FqdnCase{"resolver", gives("Host.Example.Test."), gives("x.y.z"), {}, "host.example.test"},
        FqdnCase{"short_resolver_then_command",
                 gives("host"),
                 gives("host.corp.example.test"),
                 {},
                 "host.corp.example.test"},
        FqdnCase{"reverse_lookup_last",
                 gives("host"),
                 fails(),
                 {"localhost", "ip6-localhost", "host.rev.example.test"},
                 "host.rev.example.test"},
        FqdnCase{"two_labels_are_not_enough",
                 gives("example.test"),
                 gives("host"),
                 {"localhost", "a.b"},
                 nullptr},
        FqdnCase{"nothing", fails(), fails(), {"localhost"}, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Domain, WithoutFirstLabel) {
  FqdnSources four{gives("pc1.sub.example.test"), fails(), [] { return std::set<std::string>{}; }};
  EXPECT_EQ(get_domain(four), "sub.example.test");
}

TEST(ReverseLookup, LoopbackAndBadAddress) {
  auto names = reverse_lookup("127.0.0.1", 5.0);
  ASSERT_FALSE(names.empty());
  // The address is refused on the worker thread, so this also shows an error crossing back to the
  // caller.
  EXPECT_THROW(reverse_lookup("not an address", 1.0), std::runtime_error);
}

TEST(ReverseResolverTest, CallersWaitAtMostTheirLimitWhileALookupHangs) {
  // These locals are used by the lookup on the worker thread. Declared before the resolver, they
  // are destroyed after its destructor has joined that thread.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> lookups{0};
  ReverseResolver resolver([&](const std::string& address) {
    ++lookups;
    // Only this address blocks, which keeps the single worker busy until the promise is set.
    if (address == "192.0.2.1") released.wait();
    return std::vector<std::string>{"host-" + address};
  });
  auto timed_out = [&](const std::string& address) -> std::string {
    try {
      resolver.resolve(address, 0.05);
    } catch (const std::runtime_error& err) {
      return err.what();
    }
    return "answered";
  };
  EXPECT_EQ(timed_out("192.0.2.1"), "DNS lookup for 192.0.2.1 timed out after 0.05 seconds");
  // Lookups run one at a time: one queued behind the hanging one times out too, and is dropped.
  EXPECT_EQ(timed_out("192.0.2.2"), "DNS lookup for 192.0.2.2 timed out after 0.05 seconds");
  // Needed before the resolver goes as well: its destructor waits for the running lookup, which
  // would otherwise never end.
  release.set_value();
  EXPECT_EQ(resolver.resolve("192.0.2.3", 5.0), std::vector<std::string>{"host-192.0.2.3"});
  EXPECT_EQ(lookups, 2);
}

TEST(ReverseResolverTest, FailureOfTheLookupReachesTheCaller) {
  ReverseResolver resolver(
      [](const std::string&) -> std::vector<std::string> { throw std::runtime_error("no name"); });
  try {
    resolver.resolve("192.0.2.1", 5.0);
    FAIL() << "no failure";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "no name");
  }
}

TEST(Hostnames, AlwaysHoldLoopbackNames) {
  auto names = get_hostnames();
  for (const char* n : {"localhost", "ip6-loopback", "ip6-localhost"}) EXPECT_TRUE(names.count(n));
}

}  // namespace
}  // namespace mirt::system
