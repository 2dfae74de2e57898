/*
 * Checks the parsers on fixed text and get_network_info on the machine that runs the tests.
 * Interface entries are driven by a table of reported addresses with the values expected from
 * each, while the route and resolver tests pass sample file contents as strings. Only the last
 * test reads the system, so it can assert little beyond loopback and link-local filtering.
 */
#include "common/system/network.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "common/system/test_support.h"

namespace mirt::system {
namespace {

// netmask is the input as the system reports it, and mask is the text expected back. When present
// is false the fields after it are not compared, because the test returns first.
struct EntryCase {
  const char* name;
  const char* address;
  std::optional<std::string> netmask;
  bool include_link_local;
  bool present;
  int family;
  const char* canonical;
  std::optional<std::string> mask, broadcast;
  std::optional<int> prefix;
  bool loopback, link_local;
};

class InterfaceEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(InterfaceEntryTest, FromReportedAddress) {
  const auto& c = GetParam();
  auto e =
      make_interface_entry("eth0", c.address, c.netmask, "aa:bb:cc:dd:ee:ff", c.include_link_local);
  // A fatal check, so the dereferences below run only on an entry that exists; the return then
  // ends the cases that expect none.
  ASSERT_EQ(e.has_value(), c.present);
  if (!e) return;
  EXPECT_EQ(e->family, c.family);
  EXPECT_EQ(e->address, c.canonical);
  EXPECT_EQ(e->netmask, c.mask);
  EXPECT_EQ(e->broadcast, c.broadcast);
  EXPECT_EQ(e->prefixlen, c.prefix);
  EXPECT_EQ(e->is_loopback, c.loopback);
  EXPECT_EQ(e->is_link_local, c.link_local);
  EXPECT_EQ(e->mac_address, "aa:bb:cc:dd:ee:ff");
}

// With prefix 32 the first four bytes of 2001:db8::5 are kept and the other twelve become ff in
// the broadcast, while prefix 128 leaves no free bits and the broadcast of ::1 is ::1. The mask
// with holes still gives an entry, only without the three values derived from a mask. The names
// become test names, which GoogleTest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Addresses, InterfaceEntryTest,
    ::testing::Values(
        EntryCase{"ipv4", "192.168.1.10", "255.255.255.0", true, true, AF_INET, "192.168.1.10",
                  "255.255.255.0", "192.168.1.255", 24, false, false},
        EntryCase{"ipv4_no_mask", "10.0.0.1", std::nullopt, true, true, AF_INET, "10.0.0.1",
                  std::nullopt, std::nullopt, std::nullopt, false, false},
        EntryCase{"loopback", "127.0.0.1", "255.0.0.0", true, true, AF_INET, "127.0.0.1",
                  "255.0.0.0", "127.255.255.255", 8, true, false},
        EntryCase{"zone_removed_link_local", "fe80::1%eth0", "ffff:ffff:ffff:ffff::", true, true,
                  AF_INET6, "fe80::1", "ffff:ffff:ffff:ffff::", "fe80::ffff:ffff:ffff:ffff", 64,
                  false, true},
        EntryCase{"link_local_left_out",
                  "fe80::1%eth0",
                  std::nullopt,
                  false,
                  false,
                  0,
                  "",
                  {},
                  {},
                  {},
                  false,
                  false},
        EntryCase{"ipv4_link_local_left_out",
                  "169.254.3.4",
                  std::nullopt,
                  false,
                  false,
                  0,
                  "",
                  {},
                  {},
                  {},
                  false,
                  false},
        EntryCase{"mask_with_prefix", "2001:DB8::5", "ffff:ffff::/32", true, true, AF_INET6,
                  "2001:db8::5", "ffff:ffff::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 32, false,
                  false},
        EntryCase{"ipv6_loopback", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true, true,
                  AF_INET6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::1", 128, true,
                  false},
        EntryCase{
            "invalid", "not-an-ip", std::nullopt, true, false, 0, "", {}, {}, {}, false, false},
        EntryCase{"mask_with_holes", "10.1.2.3", "255.0.255.0", true, true, AF_INET, "10.1.2.3",
                  std::nullopt, std::nullopt, std::nullopt, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DefaultRoutes, FromKernelTables) {
  // The first row after the header is not a default route, the second gives the gateway, and the
  // third would qualify too but comes after the search has stopped.
  const std::string v4 =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
  // The first route has a nonzero destination and no next hop, so only the second counts.
  const std::string v6 =
      "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001 eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n";
  auto routes = parse_default_routes(v4, v6);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].family, AF_INET);
  EXPECT_EQ(routes[0].gateway, "192.168.2.1");
  EXPECT_EQ(routes[0].interface_name, "eth0");
  EXPECT_TRUE(routes[0].is_default);
  EXPECT_EQ(routes[1].family, AF_INET6);
  EXPECT_EQ(routes[1].gateway, "fe80::1");
  // A line with too few columns is skipped, and a table without even a header gives no routes;
  // neither throws.
  EXPECT_TRUE(parse_default_routes("", "garbage\n").empty());
}

TEST(ResolvConf, NameserversAndSearchDomains) {
  NetworkInfo info;
  // Only two of the three name servers are addresses. The second example.test is a duplicate once
  // the dots are gone from the first, and x is cut off with the comment after ';'.
  parse_resolv_conf(
      "# comment\nnameserver 10.0.0.53\nnameserver fe80::1%eth0\nnameserver bogus\n"
      "search .example.test. example.test corp.example.test ;x\ndomain other.test\n",
      info);
  ASSERT_EQ(info.dns_nameservers.size(), 2u);
  EXPECT_EQ(info.dns_nameservers[0].address, "10.0.0.53");
  EXPECT_EQ(info.dns_nameservers[1].family, AF_INET6);
  EXPECT_EQ(info.search_domains,
            (std::vector<std::string>{"example.test", "corp.example.test", "other.test"}));
}

TEST(NetworkInfo, RealInterfacesWithPrivateRoot) {
  testing::TempRoot root;  // no resolver configuration, no route tables
  auto info = get_network_info();
  EXPECT_TRUE(info.dns_nameservers.empty());
  bool loopback = false;
  for (const auto& i : info.interfaces) loopback = loopback || i.address == "127.0.0.1";
  EXPECT_TRUE(loopback);
  for (const auto& i : get_network_info(false).interfaces) EXPECT_FALSE(i.is_link_local);
}

}  // namespace
}  // namespace mirt::system
