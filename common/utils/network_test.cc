/*
 * Tables of address and network pairs for ip_address_in_network. One parameterized suite compares
 * the returned answer, a second expects a ValueError, and a plain test pins the wording of one
 * message. A new case needs just a new table row.
 */
#include "common/utils/network.h"

#include <gtest/gtest.h>

#include "common/exceptions/value_error.h"

namespace mirt::utils {
namespace {

struct InNetworkCase {
  const char* address;
  const char* network;
  bool expected;
};

// Empty fixture that only carries the row, so each row runs and is reported as its own test.
class InNetworkTest : public ::testing::TestWithParam<InNetworkCase> {};

TEST_P(InNetworkTest, Contains) {
  const auto& c = GetParam();
  // The pair is added to the failure text because the generated test names hold only an index.
  EXPECT_EQ(ip_address_in_network(c.address, c.network), c.expected)
      << c.address << " in " << c.network;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InNetworkTest,
    ::testing::Values(InNetworkCase{"10.1.2.3", "10.0.0.0/8", true},
                      InNetworkCase{"11.1.2.3", "10.0.0.0/8", false},
                      InNetworkCase{"::ffff:10.1.2.3", "10.0.0.0/8", true},
                      InNetworkCase{"::ffff:a01:203", "10.0.0.0/8", true},
                      InNetworkCase{"::ffff:11.1.2.3", "10.0.0.0/8", false},
                      InNetworkCase{"192.168.1.255", "192.168.1.0/24", true},
                      InNetworkCase{"192.168.2.0", "192.168.1.0/24", false},
                      InNetworkCase{"192.168.1.7", "192.168.1.7", true},
                      InNetworkCase{"192.168.1.8", "192.168.1.7/32", false},
                      InNetworkCase{"1.2.3.4", "0.0.0.0/0", true},
                      InNetworkCase{"10.1.2.3", "10.0.0.0/255.0.0.0", true},
                      InNetworkCase{"10.1.2.3", "10.0.0.0/0.255.255.255", true},
                      InNetworkCase{"11.1.2.3", "10.0.0.0/255.0.0.0", false},
                      InNetworkCase{"2001:db8::1", "2001:db8::/32", true},
                      InNetworkCase{"2001:db9::1", "2001:db8::/32", false},
                      InNetworkCase{"fe80::1%eth0", "fe80::/10", true},
                      InNetworkCase{"::1", "::1/128", true},
                      // versions never mix, also not through a mapped network
                      InNetworkCase{"10.1.2.3", "::/0", false},
                      InNetworkCase{"::1", "0.0.0.0/0", false},
                      InNetworkCase{"::ffff:10.1.2.3", "::ffff:0:0/96", false}));

class InNetworkErrorTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(InNetworkErrorTest, IsAValueError) {
  EXPECT_THROW(ip_address_in_network(GetParam().first, GetParam().second), ValueError);
}

INSTANTIATE_TEST_SUITE_P(Cases, InNetworkErrorTest,
                         ::testing::Values(std::pair{"10.1.2.3", "10.1.0.0/8"},  // host bits set
                                           std::pair{"10.1.2.3", "10.0.0.1/31"},
                                           std::pair{"2001:db8::1", "2001:db8::1/32"},
                                           std::pair{"10.1.2.3", "10.0.0.0/33"},
                                           std::pair{"10.1.2.3", "10.0.0.0/"},
                                           std::pair{"10.1.2.3", "10.0.0.0/x"},
                                           std::pair{"10.1.2.3", "10.0.0.0/255.0.255.0"},
                                           std::pair{"10.1.2.3", "pc1.example.test/8"},
                                           std::pair{"10.1.2", "10.0.0.0/8"},
                                           std::pair{"010.1.2.3", "10.0.0.0/8"},
                                           std::pair{"", "10.0.0.0/8"}));

TEST(InNetworkErrorTest, HostBitsMessage) {
  try {
    ip_address_in_network("10.1.2.3", "10.1.0.0/8");
    // Reached only when nothing was thrown, which would otherwise let the test pass unnoticed.
    FAIL();
  } catch (const ValueError& err) {
    EXPECT_STREQ(err.what(), "10.1.0.0/8 has host bits set");
  }
}

}  // namespace
}  // namespace mirt::utils
