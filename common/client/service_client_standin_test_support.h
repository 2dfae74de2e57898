#pragma once
// Tests only: a stand-in service started from the demo fixture and the options of a client of
// it, for the service client's tests against it.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/client/service_client.h"
#include "tools/standin/standin_process.h"

namespace mirt::client::testing {

using standin::StandinOptions;
using standin::StandinProcess;

inline constexpr const char* kFixture = "tools/standin/fixtures/demo.json";
inline constexpr const char* kDepot = "depot.demo.test";
inline constexpr const char* kDepotKey = "00112233445566778899aabbccddeeff";

inline standin::StandinProcess start(standin::StandinOptions options = {}) {
  return standin::StandinProcess::start_file(kFixture, std::move(options));
}

inline ServiceClientOptions options_for(const standin::StandinProcess& standin) {
  ServiceClientOptions options;
  options.address = {standin.url()};
  options.username = kDepot;
  options.password = kDepotKey;
  options.ca_cert_file = standin.ca_file();
  options.proxy_url = std::nullopt;
  options.connect_timeout = 5;
  return options;
}

template <class E>
E expect_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& err) {
    return err;
  } catch (const std::exception& err) {
    ADD_FAILURE() << "other error: " << err.what();
    throw;
  }
  ADD_FAILURE() << "no error";
  throw std::runtime_error("no error");
}

}  // namespace mirt::client::testing
