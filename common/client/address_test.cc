#include "common/client/address.h"

#include <gtest/gtest.h>

#include "common/exceptions/value_error.h"

namespace mirt::client {
namespace {

TEST(NormalizeServiceAddress, Table) {
  struct Case {
    const char* address;
    const char* base_url;
    const char* path;
  };
  const Case cases[] = {
      {"10.0.0.1", "https://10.0.0.1:4447", ""},
      {"config.example.test", "https://config.example.test:4447", ""},
      {"config.example.test:4448", "https://config.example.test:4448", ""},
      {"https://user:pa:ss@config.example.test:4448/some/path/",
       "https://user:pa:ss@config.example.test:4448", "/some/path"},
      {"https://config.example.test/rpc", "https://config.example.test:4447", "/rpc"},
      {"https://config.example.test/rpc/", "https://config.example.test:4447", "/rpc"},
      {"https://config.example.test//", "https://config.example.test:4447", "/"},
      {"::1", "https://[0000:0000:0000:0000:0000:0000:0000:0001]:4447", ""},
      {"[::1]", "https://[0000:0000:0000:0000:0000:0000:0000:0001]:4447", ""},
      {"[::1]:4447", "https://[0000:0000:0000:0000:0000:0000:0000:0001]:4447", ""},
      {"https://[::1]/rpc", "https://[0000:0000:0000:0000:0000:0000:0000:0001]:4447", "/rpc"},
      {"https://[FE80::A:1]:4441", "https://[fe80:0000:0000:0000:0000:0000:000a:0001]:4441", ""},
      // Without a scheme there is no path: the slash stays part of the host.
      {"host.example.test/rpc", "https://host.example.test/rpc:4447", ""},
  };
  for (const auto& c : cases) {
    auto normalized = normalize_service_address(c.address);
    EXPECT_EQ(normalized.base_url, c.base_url) << c.address;
    EXPECT_EQ(normalized.path, c.path) << c.address;
  }
}

TEST(NormalizeServiceAddress, Errors) {
  try {
    normalize_service_address("http://config.example.test");
    FAIL() << "no error";
  } catch (const ValueError& err) {
    EXPECT_STREQ(err.what(), "Protocol http not supported");
  }
  EXPECT_THROW(normalize_service_address("config.example.test:port"), ValueError);
  EXPECT_THROW(normalize_service_address("[::1]:x"), ValueError);
}

TEST(SplitBaseUrl, CredentialsHostAndPort) {
  auto parts = split_base_url("https://user:secret@config.example.test:4448");
  EXPECT_TRUE(parts.has_username);
  EXPECT_EQ(parts.username, "user");
  EXPECT_EQ(parts.password, "secret");
  EXPECT_EQ(parts.host, "config.example.test");
  EXPECT_EQ(parts.port, 4448);
  parts = split_base_url("https://[0000:0000:0000:0000:0000:0000:0000:0001]:4441");
  EXPECT_FALSE(parts.has_username);
  EXPECT_EQ(parts.host, "0000:0000:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(parts.port, 4441);
}

TEST(IsLocalAddress, LoopbackNamesAndAddresses) {
  for (const char* address : {"localhost", "127.0.0.1", "::1", "https://[::1]:4441",
                              "https://LOCALHOST:4447/rpc", "ip6-loopback"}) {
    EXPECT_TRUE(is_local_address(address)) << address;
  }
  for (const char* address : {"192.0.2.17", "config.example.invalid"}) {
    EXPECT_FALSE(is_local_address(address)) << address;
  }
}

}  // namespace
}  // namespace mirt::client
