#include "daemon/boot_config_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "common/base/quoted_list.h"
#include "common/logging/logger.h"
#include "common/objects/serialization.h"
#include "common/types/force.h"
#include "common/utils/ahead.h"
#include "common/utils/errno_text.h"
#include "common/utils/host_key.h"
#include "common/utils/work_pool.h"
#include "daemon/boot/constants.h"
#include "daemon/boot/get_template_context.h"
#include "daemon/boot/template_context.h"
#include "daemon/metrics.h"
#include "daemon/prefetched_boot_service.h"

namespace mirt::daemon {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.bootconfig");

using objects::BaseObject;
using objects::Item;

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

[[noreturn]] void throw_clash(const std::vector<std::string>& files, const std::string& host_id,
                              const std::string& other) {
  throw std::runtime_error("PXE boot configuration files " + mirt::base::quoted_list(files) +
                           " already exist. Clients '" + host_id + "' and '" + other +
                           "' using same address?");
}

Value pending_list() {
  Value list = Value::array();
  for (const auto& request : pending_action_requests()) list.push_back(request);
  return list;
}

// A null answer counts as "nothing found", so callers need to test for emptiness alone.
std::vector<BaseObject> objects_of(const Item& result) {
  if (result.is_value() && result.value().is_null()) return {};
  return result.objects();
}

// Takes the first object in the service's order and drops the rest.
std::optional<BaseObject> first_of(const Item& result) {
  auto found = objects_of(result);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// An attribute that is null or not a string gives an empty string, which the callers treat as "not
// set".
std::string text_of(const Value& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool hex_run(std::string_view text, size_t from, size_t count) {
  if (from + count > text.size()) return false;
  for (size_t i = from; i < from + count; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "<uuid>" or "<mac with dashes>", as _get_pxe_config_files names a client's files.
bool is_client_stem(std::string_view stem) {
  if (stem.size() == 36) {
    for (size_t dash : {8, 13, 18, 23}) {
      if (stem[dash] != '-') return false;
    }
    return hex_run(stem, 0, 8) && hex_run(stem, 9, 4) && hex_run(stem, 14, 4) &&
           hex_run(stem, 19, 4) && hex_run(stem, 24, 12);
  }
  if (stem.size() == 17) {
    for (size_t i = 0; i < 17; i += 3) {
      if (!hex_run(stem, i, 2) || (i + 2 < 17 && stem[i + 2] != '-')) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool is_client_boot_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".cfg";
  // The writer's temporary file: "." + name + "." + six characters of mkstemp.
  if (name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.') {
    for (char c : name.substr(name.size() - 6)) {
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return is_client_boot_file_name(name.substr(1, name.size() - 8));
  }
  return name.size() > kSuffix.size() && name.ends_with(kSuffix) &&
         is_client_stem(name.substr(0, name.size() - kSuffix.size()));
}

namespace {

// A service call: made ahead on `pool` when there is one, else when its answer is first asked for.
class ServiceCall {
 public:
  ServiceCall(WorkPool* pool, std::function<Item()> call) : call_(std::move(call)) {
    if (pool) ahead_.emplace(*pool, call_);
  }
  bool pending() const { return !taken_; }
  Item get() {
    taken_ = true;
    return ahead_ ? ahead_->get() : call_();
  }

 private:
  std::function<Item()> call_;
  std::optional<Ahead<Item>> ahead_;
  bool taken_ = false;
};

}  // namespace

const std::vector<std::string>& pending_action_requests() {
  // Built once at the first call, which is thread-safe for a function's static, so the returned
  // reference stays valid.
  static const std::vector<std::string> requests = {"setup",  "uninstall", "update",
                                                    "always", "once",      "custom"};
  return requests;
}

// --- StartupTask -------------------------------------------------------------------------------

StartupTask::StartupTask(BootConfigManager& manager) : manager_(manager) {}

// The thread uses this, so it has to end before the members go. The stop flag is looked at between
// clients, so this can wait for an update in progress.
StartupTask::~StartupTask() {
  stop();
  thread_.join();
}

void StartupTask::start() {
  thread_ = mirt::Thread("StartupTask", [this] {
    run();
    Metrics::instance().startup_finished();
    {
      mirt::MutexLock lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  });
}

bool StartupTask::wait(std::chrono::milliseconds timeout) {
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    mirt::MutexLock lock(mutex_);
    while (!done_) {
      if (!cv_.wait_until(lock, deadline) && !done_) return false;
    }
  }
  thread_.join();
  return true;
}

void StartupTask::run() {
  auto context = mirt::logging::log_context({{"instance", "StartupTask"}});
  try {
    logger.notice("Start setting initial boot configurations");
    Metrics::instance().startup_started();
    std::vector<std::string> pending = manager_.pending_clients();
    Metrics::instance().startup_found(pending.size());
    const size_t chunk = std::max<size_t>(1, manager_.startup_chunk());
    auto fetch = [&](size_t begin) {
      return manager_.fetch_chunk(std::vector<std::string>(
          pending.begin() + static_cast<long>(begin),
          pending.begin() + static_cast<long>(std::min(begin + chunk, pending.size()))));
    };
    // The service is asked for the next chunk while the files of this one are written.
    std::unique_ptr<Ahead<BootConfigManager::Chunk>> next;
    if (!pending.empty()) next = manager_.ahead([&] { return fetch(0); });
    for (size_t begin = 0; next; begin += chunk) {
      BootConfigManager::Chunk current = next->get();
      next.reset();
      if (begin + chunk < pending.size() && !stop_requested_.load()) {
        next = manager_.ahead([&fetch, from = begin + chunk] { return fetch(from); });
      }
      if (!manager_.update_chunk(current, stop_requested_)) return;
    }
    logger.notice("Finished setting initial boot configurations");
  } catch (const std::exception& e) {
    logger.error_exc("%s", e.what());
  }
}

// --- BootConfigManager -------------------------------------------------------------------------

BootConfigManager::BootConfigManager(WriterList& writers, BootServiceGetter service,
                                     Options options)
    : engine_(options.writers),
      writers_(writers),
      service_(std::move(service)),
      options_(options),
      ahead_("ahead", 8) {}

// Wraps the plain service getter: each call asks it again and puts a new ClientBootService around
// the result.
BootConfigManager::BootConfigManager(WriterList& writers, ServiceGetter service, Options options)
    : BootConfigManager(
          writers,
          [service = std::move(service)]() -> std::shared_ptr<BootService> {
            return std::make_shared<ClientBootService>(service());
          },
          options) {}

BootConfigManager::~BootConfigManager() {
  {
    mirt::MutexLock lock(task_mutex_);
    task_.reset();
  }
  // Reports still running call back into this object: they end before any member goes.
  engine_.shutdown();
}

size_t BootConfigManager::remove_leftover_files() {
  const std::string& dir = fixed_paths().PXE_CONFIG_DIR;
  size_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename();
    if (!is_client_boot_file_name(name)) continue;
    std::string path = it->path().string();
    if (!writers_.holding({path}).empty()) continue;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      logger.error("Failed to delete config file '%s': %s", path, mirt::utils::errno_text(errno));
    }
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    logger.error("Failed to list '%s': %s", dir, error.message());
  }
  // A credential in a file that nothing watches would stay readable for good.
  logger.notice("Removed %d boot configuration file(s) left from an earlier run", removed);
  return removed;
}

void BootConfigManager::start_startup_task() {
  remove_leftover_files();
  mirt::MutexLock lock(task_mutex_);
  task_ = std::make_unique<StartupTask>(*this);
  task_->start();
}

void BootConfigManager::stop_startup_task(std::chrono::seconds timeout) {
  mirt::MutexLock lock(task_mutex_);
  if (!task_) return;
  task_->stop();
  task_->wait(timeout);
}

// Works in two queries: first the clients assigned to this depot, then the netboot products on
// those clients whose action request is pending. Entries of an unexpected shape are passed over.
std::vector<std::string> BootConfigManager::pending_clients() {
  std::shared_ptr<BootService> service = service_();
  Value depot_ids = Value::array({get_depot_id()});
  Value mapping = objects::serialize(
      service->jsonrpc("configState_getClientToDepotserver", Item(Value{{"depotIds", depot_ids}})));
  Value client_ids = Value::array();
  if (mapping.is_array()) {
    for (const auto& entry : mapping) {
      if (entry.is_object() && entry.contains("clientId")) client_ids.push_back(entry["clientId"]);
    }
  }
  std::vector<std::string> pending;
  if (client_ids.empty()) return pending;
  Value filter = {{"productType", "NetbootProduct"},
                  {"clientId", client_ids},
                  {"actionRequest", pending_list()}};
  // The parameters are positional: an empty array first, then the filter.
  Value found = objects::serialize(
      service->jsonrpc("productOnClient_getObjects", Item(Value::array({Value::array(), filter}))));
  // A client with several pending products must be updated once. Entries for pc1, pc2 and pc1
  // again give pc1, pc2, in the order first seen.
  std::set<std::string> seen;
  if (found.is_array()) {
    for (const auto& entry : found) {
      std::string id = entry.is_object() ? text_of(entry.value("clientId", Value())) : "";
      if (!id.empty() && seen.insert(id).second) pending.push_back(id);
    }
  }
  return pending;
}

BootConfigManager::Chunk BootConfigManager::fetch_chunk(std::vector<std::string> hosts) {
  Chunk chunk;
  // Requests that arrive from here on are newer than what the bulk calls see.
  chunk.fetched_at = note_request("");
  chunk.hosts = std::move(hosts);
  chunk.service = service_();
  try {
    chunk.prefetched =
        std::make_shared<PrefetchedBootService>(*chunk.service, get_depot_id(), chunk.hosts);
  } catch (const std::exception& e) {
    logger.warning("Asking the service for %d clients at once failed, asking for each: %s",
                   chunk.hosts.size(), e.what());
  }
  return chunk;
}

bool BootConfigManager::update_chunk(const std::vector<std::string>& hosts,
                                     const std::atomic<bool>& stop) {
  return update_chunk(fetch_chunk(hosts), stop);
}

bool BootConfigManager::update_chunk(const Chunk& chunk, const std::atomic<bool>& stop) {
  const std::vector<std::string>& hosts = chunk.hosts;
  const uint64_t fetched_at = chunk.fetched_at;
  PrefetchedBootService* prefetched = chunk.prefetched.get();
  // The hosts of a chunk are distinct: their updates run side by side, as many as the service
  // connection serves well; the writes meet on the writers' loop. Hosts on one-time passwords
  // wait, holding their turn, until one call has stored the passwords of the whole chunk.
  auto failed = [](const std::string& client_id, const std::exception& e) {
    logger.error("%s", e.what());
    logger.log_exc(mirt::logging::DEBUG, "%s", e.what());
    logger.error("Failed to update PXE boot config for client '%s': %s", client_id, e.what());
  };
  mirt::Mutex waiting_mutex;
  std::vector<std::unique_ptr<PendingUpdate>> waiting;  // guarded by waiting_mutex
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < hosts.size();) {
      if (stop.load()) return;
      const std::string& client_id = hosts[i];
      try {
        // A host that had a request of its own meanwhile is asked for anew.
        BootService* gather = prefetched && !requested_since(client_id, fetched_at)
                                  ? static_cast<BootService*>(prefetched)
                                  : nullptr;
        std::optional<PendingUpdate> pending = prepare_update(client_id, gather);
        if (!pending) continue;
        if (pending->otp.empty()) {
          finish_update(*pending);
          Metrics::instance().startup_client_set();
        } else {
          mirt::MutexLock lock(waiting_mutex);
          waiting.push_back(std::make_unique<PendingUpdate>(std::move(*pending)));
        }
      } catch (const std::exception& e) {
        failed(client_id, e);
      }
    }
  };
  auto run_workers = [&](auto&& body) {
    mirt::WorkPool workers("startup", options_.startup_threads);
    for (size_t i = 1; i < std::min(options_.startup_threads, hosts.size()); ++i) {
      workers.post(body);
    }
    body();
  };
  run_workers(work);
  if (waiting.empty()) return !stop.load();
  std::vector<PendingUpdate*> updates;
  for (auto& pending : waiting) updates.push_back(pending.get());
  try {
    store_one_time_passwords(updates);
  } catch (const std::exception& e) {
    for (const PendingUpdate* pending : updates) failed(pending->host_id, e);
    return !stop.load();
  }
  next = 0;
  run_workers([&] {
    for (size_t i; (i = next++) < updates.size();) {
      try {
        finish_update(*updates[i]);
        Metrics::instance().startup_client_set();
      } catch (const std::exception& e) {
        failed(updates[i]->host_id, e);
      }
    }
  });
  return !stop.load();
}

uint64_t BootConfigManager::note_request(const std::string& host_id) {
  std::string id;
  try {
    if (!host_id.empty()) id = mirt::types::forceHostId(host_id);
  } catch (const std::exception&) {
    // Not a host id: the request fails on its own and names no host.
  }
  mirt::MutexLock lock(requests_mutex_);
  uint64_t now = ++request_clock_;
  if (!id.empty()) last_request_[id] = now;
  return now;
}

bool BootConfigManager::requested_since(const std::string& host_id, uint64_t since) {
  mirt::MutexLock lock(requests_mutex_);
  auto it = last_request_.find(host_id);
  return it != last_request_.end() && it->second > since;
}

std::string BootConfigManager::update_boot_configuration(const std::string& host_id) {
  note_request(host_id);
  const auto started = std::chrono::steady_clock::now();
  try {
    const bool set = run_update(host_id);
    Metrics::instance().update_finished(
        set ? Metrics::UpdateOutcome::kSet : Metrics::UpdateOutcome::kSkipped,
        std::chrono::steady_clock::now() - started);
    return "Boot configuration updated";
  } catch (...) {
    Metrics::instance().update_finished(Metrics::UpdateOutcome::kFailed,
                                        std::chrono::steady_clock::now() - started);
    throw;
  }
}

bool BootConfigManager::run_update(const std::string& host_id) {
  try {
    return update(host_id);
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    logger.log_exc(mirt::logging::DEBUG, "%s", e.what());
    throw;
  }
}

ClientBootConfig BootConfigManager::gather_client_boot_config(
    BootService& service, const std::string& host_id,
    const std::optional<std::string>& wanted_product, WorkPool* ahead) {
  using mirt::logging::format_message;
  ClientBootConfig config;
  config.host_id = host_id;
  auto skip = [&config](int level, std::string message) {
    config.skipped_level = level;
    config.skipped = std::move(message);
    return config;
  };
  Value poc_filter = {{"productType", "NetbootProduct"}, {"clientId", host_id}};
  if (wanted_product) {
    poc_filter["productId"] = *wanted_product;
  } else {
    poc_filter["actionRequest"] = pending_list();
  }
  // With a pool, the calls that need no answer of another overlap: the product on client with
  // the host, then both getValues calls with the product on depot. Their answers are taken in
  // the order of the steps below, so failures and skips are those of the calls made in turn.
  ServiceCall poc_call(ahead,
                       [&] { return service.call("productOnClient_getObjects", poc_filter); });
  auto host = first_of(service.call("host_getObjects", Value{{"id", host_id}}));
  if (!host) return skip(mirt::logging::INFO, format_message("Host %r not found", {host_id}));
  if (host->getType() != "MirtClient") {
    return skip(mirt::logging::ERROR,
                format_message("Host %r is not an MirtClient, but %s", {host_id, host->getType()}));
  }
  auto product_on_client = first_of(poc_call.get());
  if (!product_on_client && !wanted_product) {
    return skip(mirt::logging::INFO,
                format_message("No netboot products with action requests for client '%s' found.",
                               {host_id}));
  }
  std::string product_id =
      wanted_product ? *wanted_product : text_of(product_on_client->getProductId());
  const std::string context_host = host->get_text("id");
  const Value states_params = boot::config_states_params(context_host);
  const Value properties_params = boot::property_states_params(product_id, context_host);
  ServiceCall states_call(
      ahead, [&] { return service.jsonrpc("configState_getValues", Item(states_params)); });
  ServiceCall properties_call(ahead, [&] {
    return service.jsonrpc("productPropertyState_getValues", Item(properties_params));
  });
  std::string depot_id = get_depot_id();
  logger.debug("Searching for product '%s' on depot '%s'", product_id, depot_id);
  auto product_on_depot = first_of(service.call(
      "productOnDepot_getObjects",
      Value{{"productType", "NetbootProduct"}, {"productId", product_id}, {"depotId", depot_id}}));
  if (!product_on_depot) {
    return skip(mirt::logging::WARNING,
                format_message("Product %s not available on depot '%s'", {product_id, depot_id}));
  }
  auto product = first_of(service.call(
      "product_getObjects", Value{{"type", "NetbootProduct"},
                                  {"id", product_id},
                                  {"productVersion", product_on_depot->getProductVersion()},
                                  {"packageVersion", product_on_depot->getPackageVersion()}}));
  if (!product) {
    return skip(mirt::logging::ERROR, format_message("Product %s not found", {*product_on_depot}));
  }

  config.host_key = text_of(host->getMirtHostKey());
  config.context = boot::get_template_context(
      [&](std::string_view method, const Item& params) {
        // What was asked ahead is taken only for the very call it is the answer of.
        auto is = [&](std::string_view name, const Value& asked) {
          return method == name && params.is_value() && params.value() == asked;
        };
        if (is("configState_getValues", states_params) && states_call.pending()) {
          return states_call.get();
        }
        if (is("productPropertyState_getValues", properties_params) && properties_call.pending()) {
          return properties_call.get();
        }
        return service.jsonrpc(method, params);
      },
      std::move(*host), std::move(product_on_depot), std::move(product_on_client),
      std::move(product));
  const auto& states = config.context->config_states();
  std::optional<std::vector<std::string>> identifiers;
  if (states.contains(std::string_view("netboot.host_identifiers"))) {
    identifiers = states.get("netboot.host_identifiers")->str_values();
  }
  config.files = _get_pxe_config_files(config.context->host(), identifiers);
  config.use_one_time_password = states.get("netboot.use_host_onetime_password")->bool_value();
  return config;
}

bool BootConfigManager::update(const std::string& requested_id) {
  std::optional<PendingUpdate> pending = prepare_update(requested_id, nullptr);
  if (!pending) return false;
  if (!pending->otp.empty()) store_one_time_passwords({&*pending});
  finish_update(*pending);
  return true;
}

std::optional<BootConfigManager::PendingUpdate> BootConfigManager::prepare_update(
    const std::string& requested_id, BootService* gather) {
  PendingUpdate pending;
  pending.host_id = mirt::types::forceHostId(requested_id);
  const std::string& host_id = pending.host_id;
  logger.info("Updating PXE boot configuration for host '%s'", host_id);
  pending.turn = sequencer_.wait_turn(host_id);
  // The host's writers end, deleting their files, while the service is asked; they are gone
  // before new files are written and before the answer, whatever it is. A report that runs is
  // waited for first, so that the service is asked after it.
  WriterList::Removal removal = writers_.begin_host_removal(host_id);
  for (const auto& writer : removal.writers()) {
    if (writer->is_reporting()) wait_withdrawn(*writer);
  }
  std::shared_ptr<BootService> service = service_();
  pending.config = gather ? gather_client_boot_config(*gather, host_id)
                          : gather_client_boot_config(*service, host_id, std::nullopt, &ahead_);
  for (const auto& writer : removal.writers()) wait_withdrawn(*writer);
  removal.finish();
  ClientBootConfig& config = pending.config;
  if (!config.context) {
    logger.log(config.skipped_level, "%s", config.skipped);
    return std::nullopt;
  }

  // The host's own writers were withdrawn above and its requests take turns, so a writer found
  // here belongs to another host: two clients share an address. Checked again as the writer is
  // added, which settles two such hosts updated at once.
  for (const auto& writer : writers_.holding(config.files)) {
    throw_clash(config.files, host_id, writer->host_id());
  }

  auto& params = config.context->mirt_linux_bootimage().additional_cmdline_params();
  if (config.use_one_time_password) {
    logger.info("Using one time password for host %r", host_id);
    pending.otp = mirt::utils::generate_mirt_host_key();
    mirt::logging::secret_filter().add_secrets({pending.otp});
    params["otp"] = pending.otp;
  } else {
    logger.info("Using mirt host key for host %r", host_id);
    if (!config.host_key.empty()) {
      mirt::logging::secret_filter().add_secrets({config.host_key});
      params["pckey"] = config.host_key;
    } else {
      logger.error("No mirt host key set for host %r", host_id);
    }
  }
  return pending;
}

void BootConfigManager::store_one_time_passwords(const std::vector<PendingUpdate*>& updates) {
  std::vector<BaseObject> hosts;
  for (const PendingUpdate* update : updates) {
    hosts.push_back(BaseObject::create(
        "MirtClient", Value{{"id", update->host_id}, {"oneTimePassword", update->otp}}));
  }
  service_()->jsonrpc("host_updateObjects", Item(Item::List{objects::make_list(hosts)}));
}

void BootConfigManager::finish_update(PendingUpdate& pending) {
  start_writer(pending.config.context, pending.host_id, pending.config.files);
  pending.turn.release();
}

std::shared_ptr<PXEConfigWriter> BootConfigManager::start_writer(
    std::shared_ptr<boot::TemplateContext> context, const std::string& host_id,
    const std::vector<std::string>& files) {
  std::shared_ptr<PXEConfigWriter> writer;
  try {
    logger.info("Creating thread for pxeconfig (total threads: %d)", writers_.size() + 1);
    std::string product_id = text_of(context->product()->product().getId());
    writer = std::make_shared<PXEConfigWriter>(
        engine_, host_id, product_id, files, [context] { return boot::render_grub_cfg(*context); },
        [this](PXEConfigWriter& done) { pxe_config_writer_callback(done); });
    if (auto holder = writers_.add_unless_held(writer)) {
      writer = nullptr;  // never listed
      throw_clash(files, host_id, holder->host_id());
    }
    writer->start();
    writer->wait_ready(options_.ready_timeout);
    if (auto error = writer->error()) std::rethrow_exception(error);
    logger.notice("PXE boot configuration for host %r is now set at %s", host_id,
                  join(files, ", "));
    return writer;
  } catch (const std::exception& e) {
    logger.error("Failed to create pxe config for host %r: %s", host_id, e.what());
    if (writer) writers_.remove(writer.get());
    throw;
  }
}

std::string BootConfigManager::remove_boot_configuration(const std::string& host_id) {
  note_request(host_id);
  try {
    HostSequencer::Turn turn = sequencer_.wait_turn(host_id);
    if (!_remove_current_config_writers(host_id)) remove_unwatched_files(host_id);
  } catch (const std::exception& e) {
    Metrics::instance().remove_finished(Metrics::RemoveOutcome::kFailed);
    logger.error_exc("%s", e.what());
    throw;
  }
  Metrics::instance().remove_finished(Metrics::RemoveOutcome::kRemoved);
  return "Boot configuration removed";
}

void BootConfigManager::remove_unwatched_files(const std::string& host_id) {
  std::vector<std::string> files;
  try {
    auto host = first_of(service_()->call("host_getObjects", Value{{"id", host_id}}));
    if (!host) return;
    files = _get_pxe_config_files(*host, std::vector<std::string>{"system_uuid", "mac_address"});
  } catch (const std::exception& e) {
    // Only what no writer watched is at stake; the remove itself has been done.
    logger.warning("Cannot look for files of host '%s' that no writer holds: %s", host_id,
                   e.what());
    return;
  }
  for (const auto& file : files) {
    // Another host's writer holding the name (two clients, one address) keeps it.
    if (!writers_.holding({file}).empty()) continue;
    if (::unlink(file.c_str()) == 0) {
      logger.info("Deleting config file '%s'", file);
    } else if (errno != ENOENT) {
      logger.error("Failed to delete config file '%s': %s", file, mirt::utils::errno_text(errno));
    }
  }
}

void BootConfigManager::wait_withdrawn(BootConfigWriter& writer) {
  // A report ends within the service client's own time-outs; a new one-time password or a new
  // file before it would take the place of what the client has just booted with.
  while (!writer.wait_stopped(options_.stop_timeout) && writer.is_reporting()) {
  }
}

bool BootConfigManager::_remove_current_config_writers(const std::string& host_id) {
  WriterList::Removal removal = writers_.begin_host_removal(host_id);
  for (const auto& writer : removal.writers()) wait_withdrawn(*writer);
  const bool any = !removal.writers().empty();
  removal.finish();
  return any;
}

// Gives the paths under which the boot loader's configuration is offered, the UUID file before the
// address file. A missing or empty identifier list means both. The address 00:11:22:aa:bb:cc
// becomes 00-11-22-aa-bb-cc.cfg in the PXE directory.
std::vector<std::string> BootConfigManager::_get_pxe_config_files(
    const BaseObject& host, const std::optional<std::vector<std::string>>& requested) {
  std::vector<std::string> identifiers = requested.value_or(std::vector<std::string>{});
  if (identifiers.empty()) identifiers = {"system_uuid", "mac_address"};
  auto wanted = [&](const char* identifier) {
    return std::find(identifiers.begin(), identifiers.end(), identifier) != identifiers.end();
  };
  std::string host_id = text_of(host.getId());
  const std::string& dir = fixed_paths().PXE_CONFIG_DIR;
  std::vector<std::string> files;
  // The names become paths: only a well-formed UUID or address may give one.
  std::string uuid = text_of(host.getSystemUUID());
  if (!uuid.empty()) {
    // Throws on a malformed value, so text such as "../x" never becomes part of a path. This
    // happens even if the UUID is not among the wanted identifiers.
    uuid = mirt::types::forceUUIDString(uuid);
    logger.debug("Got system UUID '%s' for host '%s'", uuid, host_id);
    std::string file = dir + "/" + uuid + ".cfg";
    if (wanted("system_uuid")) {
      files.push_back(file);
    } else {
      logger.debug(
          "Not adding config file '%s' for host '%s' because system_uuid is not set in "
          "host_identifiers",
          file, host_id);
    }
  }
  std::string mac = text_of(host.getHardwareAddress());
  if (!mac.empty()) {
    mac = mirt::types::forceHardwareAddress(mac);
    logger.debug("Got hardware address '%s' for host '%s'", mac, host_id);
    std::string name = mac;
    std::replace(name.begin(), name.end(), ':', '-');
    std::string file = dir + "/" + name + ".cfg";
    if (wanted("mac_address")) {
      files.push_back(file);
    } else {
      logger.debug(
          "Not adding config file '%s' for host '%s' because mac_address is not set in "
          "host_identifiers",
          file, host_id);
    }
  }
  // With both identifiers wanted, one known value is enough; the error comes when both are
  // missing. That case is tested first because the single tests below would match it as well.
  if (files.empty()) {
    if (wanted("mac_address") && wanted("system_uuid")) {
      throw std::runtime_error("Neither system UUID nor hardware address known for host '" +
                               host_id + "'");
    }
    if (wanted("system_uuid")) {
      throw std::runtime_error("System UUID not known for host '" + host_id + "'");
    }
    if (wanted("mac_address")) {
      throw std::runtime_error("Hardware address not known for host '" + host_id + "'");
    }
  }
  return files;
}

void BootConfigManager::pxe_config_writer_callback(PXEConfigWriter& writer) {
  double seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now() - writer.start_time()).count();
  logger.info("PXEConfigWriter %s (for %s) finished (running for %0.3f seconds)", writer.name(),
              writer.host_id(), seconds);
  std::shared_ptr<BootService> service = service_();
  auto found = objects_of(
      service->call("productOnClient_getObjects", Value{{"productType", "NetbootProduct"},
                                                        {"clientId", writer.host_id()},
                                                        {"productId", writer.product_id()}}));
  // Out of the list once the service has taken the report; a failed one keeps it listed.
  auto leave_list = [&] {
    try {
      writers_.remove(&writer);
      logger.debug("PXE config writer removed");
    } catch (const std::exception& e) {
      logger.error("Failed to remove PXE config writer: %s", e.what());
    }
  };
  if (found.empty()) {
    logger.warning("No ProductOnClient found for host '%s' and product '%s': %s", writer.host_id(),
                   writer.product_id(), "[]");
    leave_list();
    return;
  }
  // Newest first; an absent time is older than any, equal times keep the service's order.
  std::stable_sort(found.begin(), found.end(), [](const BaseObject& a, const BaseObject& b) {
    return text_of(a.getModificationTime()) > text_of(b.getModificationTime());
  });
  BaseObject& product_on_client = found.front();
  product_on_client.setActionProgress("pxe boot configuration read");
  if (text_of(product_on_client.getActionRequest()) != "always") {
    product_on_client.setActionRequest("none");
  }
  service->jsonrpc("productOnClient_updateObjects",
                   Item(Item::List{objects::make_list({product_on_client})}));
  leave_list();
}

}  // namespace mirt::daemon
