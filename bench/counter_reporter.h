#pragma once
// The console reporter, keeping besides one counter of every run by a key of that run, so that a
// bench can print ratios of paired runs once all have run.

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mirt::bench {

class CounterReporter : public benchmark::ConsoleReporter {
 public:
  using Key = std::function<std::string(const Run&)>;
  CounterReporter(std::string counter, Key key)
      : counter_(std::move(counter)), key_(std::move(key)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find(counter_);
      if (it != run.counters.end()) values_[key_(run)] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& values() const { return values_; }

 private:
  std::string counter_;
  Key key_;
  std::map<std::string, double> values_;
};

}  // namespace mirt::bench
