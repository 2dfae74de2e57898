/*
 * Counts what the daemon does and renders the counts in the Prometheus text format. Working
 * threads report each finished step through the Metrics methods, which add to atomics; render()
 * later reads these one by one and builds the text with the local Text class. Values read during
 * work may therefore be slightly apart from one another. Only the map from method names to their
 * counters needs a lock, and nothing here erases an entry, so a reference to one outlives the
 * lock. The start-up times use 0 for "not yet", so startup_started() has to come before
 * startup_finished().
 */
#include "daemon/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace mirt::daemon {
namespace {

// Enough for the counters, which are only added up: each addition is atomic, and no other data is
// published through them.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The position is the link to the counters: they are indexed by the outcome's enum value, and the
// label at the same index is printed beside them. A change in the order of an enum needs the same
// change in its list here.
constexpr std::array<const char*, 3> kUpdateOutcomes = {"set", "skipped", "failed"};
constexpr std::array<const char*, 2> kRemoveOutcomes = {"removed", "failed"};
constexpr std::array<const char*, 2> kMenuOutcomes = {"rendered", "failed"};
constexpr std::array<const char*, 3> kRpcOutcomes = {"ok", "error", "failed"};

// Shortest text that reads back as the same double; integers without a fraction.
std::string number(double value) {
  // NaN must be caught before the loop below, where it would never compare equal to itself. The
  // names are spelled as the text format wants them, which printf does not do.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // 0.25 is exact at the first try, while 1234567 gives 1.23457e+06 with 6 digits, which reads
  // back differently, and "1234567" with 7. With 17 digits any finite double reads back the same,
  // so the last try is enough.
  for (int precision = 6; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof(buffer), "%.*g", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

// Counts stay integers all the way; through a double they would lose precision above 2^53.
std::string number(uint64_t value) { return std::to_string(value); }

// Gathers the output in one string. The caller writes a family's header first and then all of its
// samples, since the format wants them together.
class Text {
 public:
  void family(const char* name, const char* type, const char* help) {
    // The help text goes in unescaped, so it must not contain a newline.
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // `labels`: "" or `key="value",...` without braces.
  void sample(std::string_view name, std::string_view labels, const std::string& value) {
    // Nothing is escaped here, so a label value from outside has to go through
    // escape_label_value() first.
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  void histogram(const std::string& name, const std::string& labels, const Histogram& histogram) {
    // One snapshot serves all lines, so the "+Inf" bucket and the count below agree even while
    // other threads go on observing.
    Histogram::Snapshot snapshot = histogram.snapshot();
    // The bound follows the given labels, as in method="x",le="0.5"; without labels there must be
    // no leading comma.
    const std::string prefix = labels.empty() ? "" : labels + ",";
    for (size_t i = 0; i < Histogram::kBounds.size(); ++i) {
      sample(name + "_bucket", prefix + "le=\"" + number(Histogram::kBounds[i]) + "\"",
             number(snapshot.cumulative[i]));
    }
    // The last element includes the observations above the highest bound, so it is also the total.
    sample(name + "_bucket", prefix + "le=\"+Inf\"", number(snapshot.cumulative.back()));
    sample(name + "_sum", labels, number(snapshot.sum_seconds));
    sample(name + "_count", labels, number(snapshot.cumulative.back()));
  }
  // Both arrays share N, so a list of labels that does not match the number of counters fails to
  // compile.
  template <size_t N>
  void by_outcome(const char* name, const std::array<std::atomic<uint64_t>, N>& counts,
                  const std::array<const char*, N>& outcomes) {
    for (size_t i = 0; i < N; ++i) {
      sample(name, std::string("outcome=\"") + outcomes[i] + "\"",
             number(counts[i].load(kRelaxed)));
    }
  }
  // Moves the text out, so this has to be the last call.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

// Escapes the three characters that would end or break a quoted label value: a"b becomes a\"b. A
// single pass over the input keeps the added backslashes from being escaped again.
std::string escape_label_value(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void Histogram::observe(std::chrono::nanoseconds took) noexcept {
  // A negative duration counts as 0; cast to unsigned, it would add a huge number to the sum.
  const int64_t ns = std::max<int64_t>(0, took.count());
  const double seconds = static_cast<double>(ns) / 1e9;
  // Bounds are inclusive, as "le" demands: a time equal to a bound falls into that bound's bucket.
  // A time above all bounds ends at index kBounds.size(), so buckets_ needs one element more than
  // there are bounds.
  size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, kRelaxed);
  // Whole nanoseconds let one atomic addition do. It is separate from the bucket's, so a snapshot
  // taken between the two has the count without its time.
  sum_ns_.fetch_add(static_cast<uint64_t>(ns), kRelaxed);
}

// Each bucket holds only its own observations, and the running total makes them cumulative: 2, 0
// and 3 become 2, 2 and 5. Summing from one pass keeps the row from ever decreasing while others
// add.
Histogram::Snapshot Histogram::snapshot() const noexcept {
  Snapshot snapshot;
  uint64_t total = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    total += buckets_[i].load(kRelaxed);
    snapshot.cumulative[i] = total;
  }
  snapshot.sum_seconds = static_cast<double>(sum_ns_.load(kRelaxed)) / 1e9;
  return snapshot;
}

// The function-local static is initialised once, even when several threads make the first call
// together.
Metrics& Metrics::instance() {
  // Never destroyed: report threads may still count while the process ends.
  static Metrics* metrics = new Metrics();
  return *metrics;
}

// Wall clock time, because it is reported as seconds since the epoch. Durations use the steady
// clock of now_ns() instead, which setting the system time does not move.
Metrics::Metrics()
    : start_time_seconds_(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count()) {}

int64_t Metrics::now_ns() noexcept {
  // Never 0, which stands for "not yet".
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
}

void Metrics::update_finished(UpdateOutcome outcome, std::chrono::nanoseconds took) noexcept {
  updates_[static_cast<size_t>(outcome)].fetch_add(1, kRelaxed);
  update_duration_.observe(took);
}

void Metrics::remove_finished(RemoveOutcome outcome) noexcept {
  removes_[static_cast<size_t>(outcome)].fetch_add(1, kRelaxed);
}

void Metrics::read_reported(std::chrono::nanoseconds since_read) noexcept {
  reads_reported_.fetch_add(1, kRelaxed);
  read_to_report_.observe(since_read);
}

void Metrics::messagebus_established() noexcept {
  // Counts the first connection too; render() takes it off again to show reconnects.
  messagebus_connects_.fetch_add(1, kRelaxed);
  messagebus_connected_.store(true);
}

void Metrics::menu_rendered(MenuOutcome outcome) noexcept {
  menu_renders_[static_cast<size_t>(outcome)].fetch_add(1, kRelaxed);
}

void Metrics::startup_started() noexcept {
  // The old end goes first: left beside a new beginning, it would give a negative duration. The
  // beginning is stored last, so on a first start render() shows the task as not running until the
  // counts are reset.
  startup_ended_ns_.store(0);
  startup_set_.store(0);
  startup_pending_.store(0);
  startup_began_ns_.store(now_ns());
}

void Metrics::startup_finished() noexcept {
  // An end without a beginning is ignored, so the times stay at "not yet".
  if (startup_began_ns_.load() != 0) startup_ended_ns_.store(now_ns());
}

void Metrics::rpc_finished(std::string_view method, Outcome outcome,
                           std::chrono::nanoseconds took) noexcept {
  // The method is noexcept, so an exception leaving it would end the process.
  try {
    MethodStats& stats = method_stats(method);
    stats.calls[static_cast<size_t>(outcome)].fetch_add(1, kRelaxed);
    stats.duration.observe(took);
  } catch (...) {
    // Out of memory for a new method's counters: the call goes uncounted.
  }
}

// Finds the counters of a method, adding them at its first call. Known methods need only the
// shared lock, so concurrent calls do not hold each other up.
Metrics::MethodStats& Metrics::method_stats(std::string_view method) {
  {
    mirt::ReaderLock lock(methods_mutex_);
    if (auto it = methods_.find(method); it != methods_.end()) return *it->second;
  }
  mirt::WriterLock lock(methods_mutex_);
  // Looked up again because another thread may have added the method between the release of the
  // shared lock and this one.
  if (auto it = methods_.find(method); it != methods_.end()) return *it->second;
  // Bounds the number of entries, and so the length of the output. Once the map is full, methods
  // already in it keep their own counters and new names share one.
  if (methods_.size() >= kMaxMethods) return other_method_;
  // The map holds pointers, so the counters stay where they are while it grows and the returned
  // reference remains valid.
  return *methods_.emplace(std::string(method), std::make_unique<MethodStats>()).first->second;
}

// Builds the whole answer from the stored counters, plus the value in `live`, which the caller
// supplies because it is not counted here.
std::string Metrics::render(const Live& live) const {
  Text text;
  text.family("mirtpxeconfd_process_start_time_seconds", "gauge",
              "When the daemon started, in seconds since the Unix epoch.");
  text.sample("mirtpxeconfd_process_start_time_seconds", "", number(start_time_seconds_));

  text.family("mirtpxeconfd_boot_configurations", "gauge",
              "Boot configurations set: written and watched, or a read being reported.");
  text.sample("mirtpxeconfd_boot_configurations", "",
              number(static_cast<uint64_t>(live.boot_configurations)));

  text.family("mirtpxeconfd_updates_total", "counter",
              "Update requests by outcome: a boot configuration set, nothing to set, failed.");
  text.by_outcome("mirtpxeconfd_updates_total", updates_, kUpdateOutcomes);
  text.family("mirtpxeconfd_update_duration_seconds", "histogram",
              "How long an update request took, from its start to its answer.");
  text.histogram("mirtpxeconfd_update_duration_seconds", "", update_duration_);

  text.family("mirtpxeconfd_removes_total", "counter", "Remove requests by outcome.");
  text.by_outcome("mirtpxeconfd_removes_total", removes_, kRemoveOutcomes);

  text.family("mirtpxeconfd_reads_reported_total", "counter",
              "Reads of boot configurations that the service took the report of.");
  text.sample("mirtpxeconfd_reads_reported_total", "", number(reads_reported_.load(kRelaxed)));
  text.family("mirtpxeconfd_read_to_report_seconds", "histogram",
              "From the boot loader's read to the service taking its report, retries included.");
  text.histogram("mirtpxeconfd_read_to_report_seconds", "", read_to_report_);
  text.family("mirtpxeconfd_reports_failed_total", "counter",
              "Reports of a read that failed (each is made again later).");
  text.sample("mirtpxeconfd_reports_failed_total", "", number(reports_failed_.load(kRelaxed)));
  text.family("mirtpxeconfd_reports_retried_total", "counter",
              "Reports of a read made again after a failure.");
  text.sample("mirtpxeconfd_reports_retried_total", "", number(reports_retried_.load(kRelaxed)));

  {
    // Methods in a fixed order, so that two scrapes list them alike.
    std::vector<std::pair<std::string, const MethodStats*>> methods;
    {
      // The lock covers just the copying of names and pointers. Formatting goes on without it, so
      // a new method's first call need not wait for it.
      mirt::ReaderLock lock(methods_mutex_);
      for (const auto& [name, stats] : methods_) methods.emplace_back(name, stats.get());
    }
    // Names are unique in the map, so the order comes from them alone and never from the pointers.
    std::sort(methods.begin(), methods.end());
    // The shared counters appear once a call has landed in them, after the sorted names. The last
    // cumulative value is the number of calls.
    if (other_method_.duration.snapshot().cumulative.back() > 0) {
      methods.emplace_back("other", &other_method_);
    }
    text.family("mirtpxeconfd_service_calls_total", "counter",
                "JSON-RPC calls to the configuration service by method and outcome (error: the "
                "service answered with an error; failed: no usable answer).");
    for (const auto& [name, stats] : methods) {
      const std::string method = "method=\"" + escape_label_value(name) + "\"";
      for (size_t i = 0; i < kRpcOutcomes.size(); ++i) {
        text.sample("mirtpxeconfd_service_calls_total",
                    method + ",outcome=\"" + kRpcOutcomes[i] + "\"",
                    number(stats->calls[i].load(kRelaxed)));
      }
    }
    text.family("mirtpxeconfd_service_call_duration_seconds", "histogram",
                "How long JSON-RPC calls to the configuration service took, by method.");
    // A second pass over the same list, since the samples of one family must not be mixed with
    // those of another.
    for (const auto& [name, stats] : methods) {
      text.histogram("mirtpxeconfd_service_call_duration_seconds",
                     "method=\"" + escape_label_value(name) + "\"", stats->duration);
    }
  }

  text.family("mirtpxeconfd_messagebus_connected", "gauge",
              "Whether the messagebus connection to the service is established (1) or not (0).");
  text.sample("mirtpxeconfd_messagebus_connected", "", messagebus_connected_.load() ? "1" : "0");
  text.family("mirtpxeconfd_messagebus_reconnects_total", "counter",
              "Times the messagebus connection was established again after the first.");
  // Read once, so that the test and the subtraction see the same value. The counter is unsigned: 3
  // connections give 2 reconnects, but 0 - 1 would wrap to a huge number.
  uint64_t connects = messagebus_connects_.load(kRelaxed);
  text.sample("mirtpxeconfd_messagebus_reconnects_total", "",
              number(connects > 0 ? connects - 1 : 0));

  text.family("mirtpxeconfd_depot_menu_renders_total", "counter",
              "Renderings of the depot's GRUB menu by outcome.");
  text.by_outcome("mirtpxeconfd_depot_menu_renders_total", menu_renders_, kMenuOutcomes);

  const int64_t began = startup_began_ns_.load();
  const int64_t ended = startup_ended_ns_.load();
  // A running task is measured up to now, a finished one up to its end.
  const int64_t until = ended != 0 ? ended : now_ns();
  text.family("mirtpxeconfd_startup_running", "gauge",
              "Whether the start-up task that sets every pending client's boot configuration "
              "runs (1) or not (0).");
  // Running means begun and not ended; before the first start and after the end this is 0.
  text.sample("mirtpxeconfd_startup_running", "", began != 0 && ended == 0 ? "1" : "0");
  text.family("mirtpxeconfd_startup_duration_seconds", "gauge",
              "How long the start-up task has run, or took once it ended.");
  // Without the check for 0, a task that never began would show the steady clock's whole reading.
  // Begun at 5e9 ns and ended at 8e9 ns, it shows 3.
  text.sample("mirtpxeconfd_startup_duration_seconds", "",
              number(began == 0 ? 0.0 : static_cast<double>(until - began) / 1e9));
  text.family("mirtpxeconfd_startup_clients_pending", "gauge",
              "Clients with a pending netboot action that the start-up task found.");
  text.sample("mirtpxeconfd_startup_clients_pending", "", number(startup_pending_.load()));
  text.family("mirtpxeconfd_startup_clients_set", "gauge",
              "Boot configurations the start-up task has set.");
  text.sample("mirtpxeconfd_startup_clients_set", "", number(startup_set_.load()));
  return text.take();
}

}  // namespace mirt::daemon
