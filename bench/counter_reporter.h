#pragma once
// The console reporter, keeping besides some counters of every run by a key of that run, so that
// a bench can print ratios of paired runs once all have run.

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
  CounterReporter(std::vector<std::string> counters, Key key)
      : counters_(std::move(counters)), key_(std::move(key)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      for (const auto& counter : counters_) {
        auto it = run.counters.find(counter);
        if (it != run.counters.end()) values_[counter][key_(run)] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The first counter's values, or the named one's.
  const std::map<std::string, double>& values() { return values_[counters_.front()]; }
  const std::map<std::string, double>& values(const std::string& counter) {
    return values_[counter];
  }

 private:
  std::vector<std::string> counters_;
  Key key_;
  std::map<std::string, std::map<std::string, double>> values_;
};

}  // namespace mirt::bench
