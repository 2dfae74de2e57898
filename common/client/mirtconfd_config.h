#pragma once
// The TLS settings of the configuration service on this host, as its own command line tool
// prints them (`mirtconfd get-config`, found through PATH, run without a shell).
//
// Thread contract: every function may be called from any thread; the process-wide cache of
// get_mirtconfd_config() is filled once under a lock, concurrent first callers wait for it.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/types/value.h"

namespace mirt::client {

// Runs `mirtconfd get-config` and returns what it printed as a JSON object. Every setting whose
// name `is_secret` accepts has its value registered with the secret filter before this returns,
// so nothing can log it first. std::runtime_error when the command cannot run, exits non-zero or
// prints anything but a JSON object.
Value run_mirtconfd_get_config(const std::function<bool(std::string_view name)>& is_secret);

// Whether a setting of the configuration service holds a secret: its name contains
// "passphrase", "password" or "private_key".
bool is_secret_setting(std::string_view name);

// The wanted settings (`defaults`: names with their default values; none: every setting) with
// the values of the local configuration service. The command runs once per process; a failure
// is tried again at the next call. With `ignore_error` a failure is logged at debug level and
// the defaults come back; without it the failure is thrown.
Value get_mirtconfd_config(const std::optional<Value>& defaults = std::nullopt,
                           bool ignore_error = true);

// Forgets the cached settings (tests that change the `mirtconfd` on PATH).
void reset_mirtconfd_config_cache();

}  // namespace mirt::client
