/*
 * Asks a local command for the host's settings, hides the secret ones from the logs and overlays
 * the result on a caller's defaults. A parsed answer is kept in one process-wide slot guarded by a
 * mutex, so later merges start from that copy until it is reset. Secret values reach the log
 * filter while the output is being read, before the settings are cached or returned.
 */
#include "common/client/mirtconfd_config.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/logging/logger.h"
#include "common/sync/mutex.h"
#include "common/utils/execute.h"

namespace mirt::client {
namespace {

auto& logger = mirt::logging::get_logger("mirt.client.factory");

mirt::Mutex cache_mutex;
std::optional<Value> cached_settings GUARDED_BY(cache_mutex);

}  // namespace

bool is_secret_setting(std::string_view name) {
  return name.find("passphrase") != std::string_view::npos ||
         name.find("password") != std::string_view::npos ||
         name.find("private_key") != std::string_view::npos;
}

Value run_mirtconfd_get_config(const std::function<bool(std::string_view name)>& is_secret) {
  // Not the logging execute(): its lines would carry the secrets before they are registered.
  auto done = mirt::utils::run_process({"mirtconfd", "get-config"});
  if (done.returncode != 0) {
    throw std::runtime_error("Command failed: " + std::to_string(done.returncode));
  }
  Value printed = Value::parse(done.stdout_text);
  if (!printed.is_object()) throw std::runtime_error("mirtconfd printed no JSON object");
  std::vector<std::string> secrets;
  for (const auto& [name, value] : printed.items()) {
    if (!is_secret(name) || value.is_null() || value.is_structured()) continue;
    // The filter works on text, so a number or boolean is registered as its JSON form: 1234
    // becomes "1234", while a string is taken without its quotes.
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (!text.empty()) secrets.push_back(std::move(text));
  }
  if (!secrets.empty()) mirt::logging::secret_filter().add_secrets(secrets);
  return printed;
}

Value get_mirtconfd_config(const std::optional<Value>& defaults, bool ignore_error) {
  Value config = defaults && defaults->is_object() ? *defaults : Value::object();
  try {
    Value settings;
    {
      mirt::MutexLock lock(cache_mutex);
      // If the command throws, the assignment never happens and the slot stays empty, which is
      // what makes the next call try again.
      if (!cached_settings) cached_settings = run_mirtconfd_get_config(is_secret_setting);
      settings = *cached_settings;
    }
    for (const auto& [name, value] : settings.items()) {
      // With defaults {"a": 1} and settings {"a": 2, "b": 3} the result is {"a": 2}; without
      // defaults both names come back. Defaults that are not an object match no name, so the
      // result is empty.
      if (!defaults || config.contains(name)) config[name] = value;
    }
  } catch (const std::exception& e) {
    if (!ignore_error) throw;
    logger.debug("Failed to get mirtconfd config %s", e.what());
  }
  return config;
}

void reset_mirtconfd_config_cache() {
  mirt::MutexLock lock(cache_mutex);
  cached_settings.reset();
}

}  // namespace mirt::client
