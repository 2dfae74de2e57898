#pragma once
// The daemon's figures for a monitoring system, and their text in the Prometheus exposition
// format (version 0.0.4).
//
// Thread contract: one process-wide instance (Metrics::instance(), never destroyed). Every member
// may be called from any thread at any time. Counting is lock-free (relaxed atomics), so the
// writer engine's loop and the report threads count without waiting on anyone; only the first
// call of a service method takes a lock, to give it its counters. render() reads the atomics
// one by one: a scrape during an update may see a counter before its histogram catches up.
//
// Nothing that names a host, and no credential, is a label or a value: labels are outcomes and
// service method names (a bounded set, kMaxMethods).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/client/rpc_observer.h"
#include "common/sync/mutex.h"

namespace mirt::daemon {

// Cumulative buckets of durations with fixed bounds.
class Histogram {
 public:
  // Upper bounds in seconds: 0.5 ms to 60 s, for a local call as for a service that is away.
  static constexpr std::array<double, 16> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  void observe(std::chrono::nanoseconds took) noexcept;

  struct Snapshot {
    std::array<uint64_t, kBounds.size() + 1> cumulative{};  // the last one is +Inf: the count
    double sum_seconds = 0;
  };
  Snapshot snapshot() const noexcept;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // per bucket, not cumulative
  std::atomic<uint64_t> sum_ns_{0};
};

class Metrics : public client::RpcObserver {
 public:
  enum class UpdateOutcome { kSet, kSkipped, kFailed };
  enum class RemoveOutcome { kRemoved, kFailed };
  enum class MenuOutcome { kRendered, kFailed };

  // Service methods with counters of their own; calls of any further one count as "other".
  static constexpr size_t kMaxMethods = 64;

  static Metrics& instance();

  // What is read from the daemon's state as the text is made.
  struct Live {
    size_t boot_configurations = 0;
  };
  // The exposition text; every family is there from the start, at zero.
  std::string render(const Live& live) const;

  // An `update` request has ended.
  void update_finished(UpdateOutcome outcome, std::chrono::nanoseconds took) noexcept;
  void remove_finished(RemoveOutcome outcome) noexcept;
  // The service took the report of a read, `since_read` after the boot loader's read.
  void read_reported(std::chrono::nanoseconds since_read) noexcept;
  void report_failed() noexcept { reports_failed_.fetch_add(1, std::memory_order_relaxed); }
  void report_retried() noexcept { reports_retried_.fetch_add(1, std::memory_order_relaxed); }

  void messagebus_established() noexcept;
  void messagebus_closed() noexcept { messagebus_connected_.store(false); }

  void menu_rendered(MenuOutcome outcome) noexcept;

  void startup_started() noexcept;
  void startup_found(size_t pending) noexcept { startup_pending_.store(pending); }
  void startup_client_set() noexcept { startup_set_.fetch_add(1, std::memory_order_relaxed); }
  void startup_finished() noexcept;

  void rpc_finished(std::string_view method, Outcome outcome,
                    std::chrono::nanoseconds took) noexcept override;

  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

 private:
  Metrics();
  ~Metrics() override = default;

  struct MethodStats {
    std::array<std::atomic<uint64_t>, 3> calls{};  // by Outcome
    Histogram duration;
  };
  MethodStats& method_stats(std::string_view method);

  static int64_t now_ns() noexcept;

  const double start_time_seconds_;

  std::array<std::atomic<uint64_t>, 3> updates_{};  // by UpdateOutcome
  Histogram update_duration_;
  std::array<std::atomic<uint64_t>, 2> removes_{};  // by RemoveOutcome
  std::atomic<uint64_t> reads_reported_{0};
  Histogram read_to_report_;
  std::atomic<uint64_t> reports_failed_{0};
  std::atomic<uint64_t> reports_retried_{0};

  std::atomic<bool> messagebus_connected_{false};
  std::atomic<uint64_t> messagebus_connects_{0};

  std::array<std::atomic<uint64_t>, 2> menu_renders_{};  // by MenuOutcome

  // Steady-clock nanoseconds; 0: not started, not ended.
  std::atomic<int64_t> startup_began_ns_{0};
  std::atomic<int64_t> startup_ended_ns_{0};
  std::atomic<uint64_t> startup_pending_{0};
  std::atomic<uint64_t> startup_set_{0};

  // Looks a method up by its std::string_view, without making a std::string of it.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  mutable mirt::SharedMutex methods_mutex_;
  // Never shrinks: a MethodStats stays where it is for the process's life.
  std::unordered_map<std::string, std::unique_ptr<MethodStats>, NameHash, std::equal_to<>> methods_
      GUARDED_BY(methods_mutex_);
  MethodStats other_method_;
};

// `value` as a label value of the exposition format (backslash, quote and line feed escaped).
std::string escape_label_value(std::string_view value);

}  // namespace mirt::daemon
