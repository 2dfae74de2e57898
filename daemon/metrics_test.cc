/*
 * Checks the histogram, the label escaping and the metrics text through what render() returns:
 * samples() splits that text into a map and sample() looks up one value in it. The MetricsTest
 * cases share the one Metrics::instance() of the process, so its counters carry over from one test
 * to the next. They therefore compare a rendering before with one after, or set a state first and
 * then read it, and do not expect counters to begin at zero.
 */
#include "daemon/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/execute.h"

namespace mirt::daemon {
namespace {

using namespace std::chrono_literals;

// Every sample of the text, by its name with labels as written.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Split at the last space, because a quoted label value may hold spaces of its own while the
    // value after it holds none.
    auto space = line.rfind(' ');
    found[line.substr(0, space)] = line.substr(space + 1);
  }
  return found;
}

// An absent sample gives -1, which no counter can reach, so a test can tell "not rendered" from a
// rendered 0.
double sample(const std::string& text, const std::string& name) {
  auto all = samples(text);
  auto it = all.find(name);
  return it == all.end() ? -1 : std::stod(it->second);
}

TEST(HistogramTest, BucketsAreCumulativeAndABoundBelongsToItsOwnBucket) {
  struct Case {
    std::chrono::nanoseconds took;
    size_t first_bucket;  // the first cumulative bucket that counts it
  };
  // The bounds are inclusive: 500us still falls into bucket 0 and 501us into bucket 1. Zero and
  // negative durations also go to bucket 0.
  const std::vector<Case> cases = {
      {0ns, 0}, {-5ns, 0}, {500us, 0}, {501us, 1}, {1ms, 1},
      {7ms, 4}, {1s, 10},  {60s, 15},  {61s, 16},  // only +Inf
  };
  for (const auto& c : cases) {
    // A fresh histogram for each case, so that a cumulative bucket can hold just 0 or 1.
    Histogram histogram;
    histogram.observe(c.took);
    auto snapshot = histogram.snapshot();
    // For 7ms the buckets 0 to 3 must read 0 and those from 4 to the last 1; for 61s the last
    // bucket alone reads 1.
    for (size_t i = 0; i < snapshot.cumulative.size(); ++i) {
      EXPECT_EQ(snapshot.cumulative[i], i >= c.first_bucket ? 1u : 0u)
          << c.took.count() << "ns, bucket " << i;
    }
  }
  // The last cumulative bucket counts both observations, and the sum is in seconds: 0.25 + 1.5 =
  // 1.75.
  Histogram histogram;
  histogram.observe(250ms);
  histogram.observe(1500ms);
  EXPECT_DOUBLE_EQ(histogram.snapshot().sum_seconds, 1.75);
  EXPECT_EQ(histogram.snapshot().cumulative.back(), 2u);
}

TEST(HistogramTest, CountsFromManyThreadsAtOnceAreAllKept) {
  Histogram histogram;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The durations run from 0 to 9999us, so the threads contend for several buckets and not for
      // a single one. 8 threads with 10000 observations make 80000; an update that is not atomic
      // would lose some.
      for (int i = 0; i < 10000; ++i) histogram.observe(std::chrono::microseconds(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(histogram.snapshot().cumulative.back(), 80000u);
}

TEST(EscapeLabelValueTest, EscapesWhatTheFormatAsksFor) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"host_getObjects", "host_getObjects"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_label_value(in), out) << in;
}

TEST(MetricsTest, CountersMoveByWhatHappened) {
  Metrics& metrics = Metrics::instance();
  // Taken before the first event, as the baseline for the differences below.
  const std::string before = metrics.render({});
  metrics.update_finished(Metrics::UpdateOutcome::kSet, 3ms);
  metrics.update_finished(Metrics::UpdateOutcome::kFailed, 2s);
  metrics.remove_finished(Metrics::RemoveOutcome::kRemoved);
  metrics.read_reported(4ms);
  metrics.report_failed();
  metrics.report_retried();
  metrics.menu_rendered(Metrics::MenuOutcome::kFailed);
  metrics.rpc_finished("host_getObjects", client::RpcObserver::Outcome::kOk, 2ms);
  metrics.rpc_finished("host_getObjects", client::RpcObserver::Outcome::kError, 2ms);
  const std::string after = metrics.render({.boot_configurations = 7});

  // The two updates took 3ms and 2s, so the 0.005 bucket grows by 1 and the 2.5 bucket by 2. The
  // entries with 0 matter too: a sample missing from the later text reads -1 and fails, so
  // outcomes that did not happen must still be rendered.
  const std::vector<std::pair<std::string, double>> moved = {
      {"mirtpxeconfd_updates_total{outcome=\"set\"}", 1},
      {"mirtpxeconfd_updates_total{outcome=\"skipped\"}", 0},
      {"mirtpxeconfd_updates_total{outcome=\"failed\"}", 1},
      {"mirtpxeconfd_update_duration_seconds_count", 2},
      {"mirtpxeconfd_update_duration_seconds_bucket{le=\"0.005\"}", 1},
      {"mirtpxeconfd_update_duration_seconds_bucket{le=\"2.5\"}", 2},
      {"mirtpxeconfd_removes_total{outcome=\"removed\"}", 1},
      {"mirtpxeconfd_removes_total{outcome=\"failed\"}", 0},
      {"mirtpxeconfd_reads_reported_total", 1},
      {"mirtpxeconfd_read_to_report_seconds_count", 1},
      {"mirtpxeconfd_reports_failed_total", 1},
      {"mirtpxeconfd_reports_retried_total", 1},
      {"mirtpxeconfd_depot_menu_renders_total{outcome=\"failed\"}", 1},
      {"mirtpxeconfd_depot_menu_renders_total{outcome=\"rendered\"}", 0},
      {"mirtpxeconfd_service_calls_total{method=\"host_getObjects\",outcome=\"ok\"}", 1},
      {"mirtpxeconfd_service_calls_total{method=\"host_getObjects\",outcome=\"error\"}", 1},
      {"mirtpxeconfd_service_call_duration_seconds_count{method=\"host_getObjects\"}", 2},
  };
  for (const auto& [name, delta] : moved) {
    // A sample absent from the earlier text reads -1 and is taken as 0, since a method may have no
    // samples until its first call.
    double was = std::max(0.0, sample(before, name));
    EXPECT_EQ(sample(after, name) - was, delta) << name;
  }
  EXPECT_EQ(sample(after, "mirtpxeconfd_boot_configurations"), 7);
}

TEST(MetricsTest, MessagebusConnectedFollowsItsEventsAndOnlyLaterConnectsAreReconnects) {
  Metrics& metrics = Metrics::instance();
  auto reconnects = [&] {
    return sample(metrics.render({}), "mirtpxeconfd_messagebus_reconnects_total");
  };
  // The expected value depends on earlier connects in this process. From 0 the first connect below
  // does not count and the second gives 1; if the test is repeated in the same process it begins
  // at 1, both connects count and it ends at 3.
  const double first = reconnects();
  metrics.messagebus_established();
  EXPECT_EQ(sample(metrics.render({}), "mirtpxeconfd_messagebus_connected"), 1);
  metrics.messagebus_closed();
  EXPECT_EQ(sample(metrics.render({}), "mirtpxeconfd_messagebus_connected"), 0);
  metrics.messagebus_established();
  EXPECT_EQ(sample(metrics.render({}), "mirtpxeconfd_messagebus_connected"), 1);
  // The first connect of the process is none; every later one is.
  EXPECT_EQ(reconnects(), first == 0 ? 1 : first + 2);
}

TEST(MetricsTest, StartupReportsRunningThenItsDuration) {
  Metrics& metrics = Metrics::instance();
  metrics.startup_started();
  metrics.startup_found(3);
  metrics.startup_client_set();
  std::string running = metrics.render({});
  EXPECT_EQ(sample(running, "mirtpxeconfd_startup_running"), 1);
  // Setting a client does not lower the pending number: with 3 found and 1 set, the samples read 3
  // and 1.
  EXPECT_EQ(sample(running, "mirtpxeconfd_startup_clients_pending"), 3);
  EXPECT_EQ(sample(running, "mirtpxeconfd_startup_clients_set"), 1);
  std::this_thread::sleep_for(5ms);
  metrics.startup_finished();
  std::string ended = metrics.render({});
  EXPECT_EQ(sample(ended, "mirtpxeconfd_startup_running"), 0);
  // Kept for the comparison after the second sleep; a duration still running would have grown by
  // about 5ms by then.
  double took = sample(ended, "mirtpxeconfd_startup_duration_seconds");
  EXPECT_GT(took, 0.004);
  std::this_thread::sleep_for(5ms);
  // Fixed once it has ended.
  EXPECT_EQ(sample(metrics.render({}), "mirtpxeconfd_startup_duration_seconds"), took);
}

TEST(MetricsTest, MethodsBeyondTheLimitCountAsOther) {
  Metrics& metrics = Metrics::instance();
  // Run alone, the first kMaxMethods names get a label of their own and the last 5 go to "other".
  // A method recorded by an earlier test already takes a place, which pushes one more name into
  // "other"; hence "at least 5" below.
  for (size_t i = 0; i < Metrics::kMaxMethods + 5; ++i) {
    metrics.rpc_finished("many_method" + std::to_string(i), client::RpcObserver::Outcome::kOk, 1ms);
  }
  const std::string text = metrics.render({});
  // Matching the outcome right behind the method counts a method once, whatever other outcomes or
  // duration samples it has.
  std::regex method_label("method=\"([^\"]*)\",outcome=\"ok\"");
  size_t methods = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), method_label), end; it != end; ++it) {
    ++methods;
  }
  EXPECT_EQ(methods, Metrics::kMaxMethods + 1);  // "other" beside them
  EXPECT_GE(sample(text, "mirtpxeconfd_service_calls_total{method=\"other\",outcome=\"ok\"}"), 5);
}

// The format's own checker on a text with every family, odd method names included.
TEST(MetricsTest, PromtoolAcceptsTheText) {
  if (!mirt::utils::find_executable("promtool")) GTEST_SKIP() << "promtool not installed";
  Metrics& metrics = Metrics::instance();
  metrics.rpc_finished("odd\"name\\with\nbreaks", client::RpcObserver::Outcome::kFailed, 1ms);
  metrics.read_reported(20ms);
  // promtool reads the text from its standard input and exits with a non-zero code when it
  // objects; its output then explains the failure.
  auto check = mirt::utils::run_process({"promtool", "check", "metrics"},
                                        {.input = metrics.render({.boot_configurations = 2})});
  EXPECT_EQ(check.returncode, 0) << check.output();
}

}  // namespace
}  // namespace mirt::daemon
