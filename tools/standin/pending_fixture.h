#pragma once
// Large fixtures for benchmarks and load tests: a base fixture (the demo's, say) with its
// clients replaced by N generated ones, each pending for a netboot product, with config and
// property states, so that the stand-in holds what a depot of that size holds.
//
// Pure functions of their arguments; any thread.

#include <nlohmann/json.hpp>
#include <string>

#include "common/types/value.h"

namespace mirt::standin {

struct PendingFixtureOptions {
  int clients = 2000;
  // Of the base's first NetbootProduct; "none" makes clients that are not pending.
  std::string action_request = "setup";
  // Per client: states of the first `config_states` netboot.* configs of the base, and of the
  // first `property_states` properties of the product, each with the definition's defaults.
  int config_states = 2;
  int property_states = 2;
};

// The id of generated client `index`: "pcNNNNN.<domain of the base's first depot>".
std::string pending_client_id(const Value& base, int index);

// `base` without its clients and what belongs to them (product on client, config and property
// states, group memberships of clients), plus the generated clients. Each client has a distinct
// host key, MAC address and system UUID. std::invalid_argument when the base has no depot or no
// netboot product.
Value pending_fixture(const Value& base, const PendingFixtureOptions& options = {});

}  // namespace mirt::standin
