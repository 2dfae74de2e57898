#pragma once
// The boot configuration manager of the daemon: for a client with a pending netboot action it
// gathers the data from the configuration service, chooses the file names and the credential
// and starts a PXEConfigWriter; when the boot loader has read the file it reports to the service.
// At start its StartupTask does this for every pending client of the depot.
//
// Thread contract: update_boot_configuration and remove_boot_configuration run on control
// connection threads and the start-up task at once, also for the same host: the requests of one
// host take turns in the order they arrived (HostSequencer), so at most one writer per host
// exists at any moment and the last request wins; those of different hosts run side by side.
// pxe_config_writer_callback runs on the writer engine's report threads. start_startup_task and
// stop_startup_task come from the main daemon thread and the thread that stops the daemon. The
// destructor runs once nothing calls in any more; it stops the start-up task, then the writer
// engine, which deletes the files of every writer still set.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/client/service_client.h"
#include "common/objects/object.h"
#include "common/sync/mutex.h"
#include "common/utils/ahead.h"
#include "common/utils/thread.h"
#include "daemon/boot_configuration.h"
#include "daemon/boot_service.h"
#include "daemon/host_sequencer.h"
#include "daemon/prefetched_boot_service.h"
#include "daemon/pxe_config_writer.h"
#include "daemon/writer_engine.h"
#include "daemon/writer_list.h"

namespace mirt::boot {
class TemplateContext;
}

namespace mirt::daemon {

// The action requests that make a netboot product pending, in this order.
const std::vector<std::string>& pending_action_requests();

// Whether `name` is one the writers give a client's file in PXE_CONFIG_DIR: "<uuid>.cfg",
// "<mac with dashes>.cfg", or the temporary file of either.
bool is_client_boot_file_name(std::string_view name);

class BootConfigManager;

// One client's boot configuration as the service describes it now, before anything is written,
// stored or started: what an update hands to its writer and what the preview renders.
struct ClientBootConfig {
  std::string host_id;
  // Null when the host gets no boot configuration; `skipped` then says why.
  std::shared_ptr<boot::TemplateContext> context;
  std::vector<std::string> files;  // the UUID file first
  // netboot.use_host_onetime_password: a fresh one-time password instead of the host key.
  bool use_one_time_password = false;
  std::string host_key;  // "" when the host has none
  // Without a context: the reason (host not found, no pending product...) and the level at
  // which the update logs it.
  std::string skipped;
  int skipped_level = 0;
};

// Runs the update of every client of the depot with a pending netboot action, once, on its own
// thread. stop() sets the flag that the task tests before each client.
class StartupTask {
 public:
  explicit StartupTask(BootConfigManager& manager);
  // Asks the task to stop and joins it.
  ~StartupTask();
  StartupTask(const StartupTask&) = delete;
  StartupTask& operator=(const StartupTask&) = delete;

  void start();
  void stop() { stop_requested_.store(true); }
  // Waits at most `timeout` for the task to end; true when it has ended (and is joined).
  bool wait(std::chrono::milliseconds timeout);

 private:
  void run();

  BootConfigManager& manager_;
  std::atomic<bool> stop_requested_{false};
  mirt::Mutex mutex_;
  mirt::CondVar cv_;
  bool done_ GUARDED_BY(mutex_) = false;
  mirt::Thread thread_;
};

class BootConfigManager final : public BootConfigurationManager {
 public:
  using ServiceGetter = std::function<std::shared_ptr<client::ServiceClient>()>;
  using BootServiceGetter = std::function<std::shared_ptr<BootService>()>;
  struct Options {
    // How long an update waits for its writer to have written and watched its files.
    std::chrono::milliseconds ready_timeout = std::chrono::seconds(15);
    // How long removing a writer waits for it to end.
    std::chrono::milliseconds stop_timeout = std::chrono::seconds(5);
    // Reports to the service that run at once, and how a failed one is made again.
    WriterEngine::Options writers = {};
    // The start-up task asks the service for this many clients at once, and updates that many
    // of them side by side.
    size_t startup_chunk = 1000;
    size_t startup_threads = 4;
  };

  // `service` is asked for the connection at each use (it connects on the first).
  BootConfigManager(WriterList& writers, BootServiceGetter service, Options options);
  BootConfigManager(WriterList& writers, ServiceGetter service, Options options);
  BootConfigManager(WriterList& writers, ServiceGetter service)
      : BootConfigManager(writers, std::move(service), Options{}) {}
  ~BootConfigManager() override;
  BootConfigManager(const BootConfigManager&) = delete;
  BootConfigManager& operator=(const BootConfigManager&) = delete;

  std::string update_boot_configuration(const std::string& host_id) override;
  std::string remove_boot_configuration(const std::string& host_id) override;
  // Removes what an earlier run left (remove_leftover_files), then starts the task.
  void start_startup_task() override;
  // Deletes every client file in PXE_CONFIG_DIR that no writer holds (a run killed before it
  // could clean up leaves credentials readable); logs and returns how many.
  size_t remove_leftover_files();
  void stop_startup_task(std::chrono::seconds timeout) override;

  // Reports the read of a writer's file to the service; runs on a report thread. A failure of
  // the report is thrown: it becomes the writer's error, the writer keeps its files, stays in
  // the writer list and reports again later. Once the report succeeds the writer leaves the list.
  void pxe_config_writer_callback(PXEConfigWriter& writer);
  // Takes the host's writers out of the writer list, stops each and waits for it (a report that
  // runs to its end, so that what follows starts from no file and the service's state after
  // it); true when the host had a writer. The caller holds the host's turn.
  bool _remove_current_config_writers(const std::string& host_id);
  // The boot configuration files of the host in PXE_CONFIG_DIR, the UUID file first.
  // ValueError for a UUID or hardware address that is malformed; std::runtime_error when the
  // identifiers ask for a name the host has no value for.
  static std::vector<std::string> _get_pxe_config_files(
      const objects::BaseObject& host, const std::optional<std::vector<std::string>>& identifiers);

  // The steps of an update from fetching the host to the file names, for a normalised host id:
  // its pending netboot product, or with `product_id` that product whatever its action request.
  // Service failures and those of _get_pxe_config_files are thrown.
  // With `ahead`, calls that need no answer of another run side by side on that pool.
  static ClientBootConfig gather_client_boot_config(
      BootService& service, const std::string& host_id,
      const std::optional<std::string>& product_id = std::nullopt, WorkPool* ahead = nullptr);

  // The clients of the depot with a pending netboot action, each once (the start-up task).
  std::vector<std::string> pending_clients();
  // The start-up task's update of `hosts`: the service is asked for all of them with a few
  // calls (PrefetchedBootService), then each is updated as update_boot_configuration does,
  // with the same log lines, several at once; a failed bulk call falls back to the calls of
  // each host, and one host's failure is logged and fails that host alone. False when `stop`
  // ended it early.
  bool update_chunk(const std::vector<std::string>& hosts, const std::atomic<bool>& stop);
  size_t startup_chunk() const { return options_.startup_chunk; }

  // A chunk of the start-up task with the service's answers for it.
  struct Chunk {
    std::vector<std::string> hosts;
    // The request count when the bulk calls began: a host requested after it is asked anew.
    uint64_t fetched_at = 0;
    std::shared_ptr<BootService> service;               // what `prefetched` passes through to
    std::shared_ptr<PrefetchedBootService> prefetched;  // null when the bulk calls failed
  };
  // update_chunk in two steps, so that the next chunk may be asked for while one is updated.
  Chunk fetch_chunk(std::vector<std::string> hosts);
  bool update_chunk(const Chunk& chunk, const std::atomic<bool>& stop);
  // `work` started ahead on the manager's pool (mirt::Ahead).
  template <class Work>
  auto ahead(Work work) {
    using T = decltype(work());
    return std::make_unique<Ahead<T>>(ahead_, std::move(work));
  }

  WriterEngine& engine() { return engine_; }

 private:
  // An update between asking the service and starting its writer; it holds the host's turn.
  struct PendingUpdate {
    std::string host_id;
    HostSequencer::Turn turn;
    ClientBootConfig config;
    std::string otp;  // to be stored before the writer starts; "" with the host key
  };
  // The update of one host asked for by a request; true when a writer was started, false when
  // the host gets no boot configuration. run_update logs what update throws.
  bool run_update(const std::string& host_id);
  bool update(const std::string& host_id);
  // The steps up to the credential: nullopt when the host gets no boot configuration (said in
  // the log). Service and file-name failures are thrown.
  std::optional<PendingUpdate> prepare_update(const std::string& requested_id, BootService* gather);
  // Stores the one-time passwords of these updates with one call.
  void store_one_time_passwords(const std::vector<PendingUpdate*>& updates);
  // Starts the writer and hands the host to its next request.
  void finish_update(PendingUpdate& pending);
  // Counts a request for `host_id` ("" for none) and returns the count.
  uint64_t note_request(const std::string& host_id) EXCLUDES(requests_mutex_);
  // Whether `host_id` had a request after the count `since`.
  bool requested_since(const std::string& host_id, uint64_t since) EXCLUDES(requests_mutex_);
  std::shared_ptr<PXEConfigWriter> start_writer(std::shared_ptr<boot::TemplateContext> context,
                                                const std::string& host_id,
                                                const std::vector<std::string>& files);
  // Waits until a writer asked to stop has ended: 5 s at most, and for as long as its report
  // runs.
  void wait_withdrawn(BootConfigWriter& writer);
  // Deletes the host's files (by the service's UUID and address) that no writer holds: left
  // from a run that was killed. Never fails: a service failure is logged.
  void remove_unwatched_files(const std::string& host_id);

  // Shut down by the destructor first: its reports use the members below.
  WriterEngine engine_;
  HostSequencer sequencer_;
  WriterList& writers_;
  const BootServiceGetter service_;
  const Options options_;
  // Work started ahead: an update's service calls, the start-up task's next chunk.
  WorkPool ahead_;

  mirt::Mutex requests_mutex_;
  uint64_t request_clock_ GUARDED_BY(requests_mutex_) = 0;
  // The count of each host's last update or remove request.
  std::unordered_map<std::string, uint64_t> last_request_ GUARDED_BY(requests_mutex_);

  mirt::Mutex task_mutex_;
  std::unique_ptr<StartupTask> task_ GUARDED_BY(task_mutex_);
};

}  // namespace mirt::daemon
