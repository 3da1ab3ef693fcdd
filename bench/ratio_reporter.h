// The console reporter of the benchmarks that state their goal as a ratio of two runs of the
// same program: it keeps each run's time per iteration and prints the ratio with its goal
// after the runs. A benchmark run in repetitions counts with the median of its repetitions,
// which a moment of other work on the machine moves least.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace morvel_bench {

// Keeps the time per iteration of each run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        seconds_[run.benchmark_name()].push_back(run.real_accumulated_time /
                                                 static_cast<double>(run.iterations));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char* name, const char* measured, const char* bare, double goal) const {
    const std::optional<double> a = median(measured);
    const std::optional<double> b = median(bare);
    if (!a.has_value() || !b.has_value()) {
      std::printf("%s: not measured\n", name);
      return;
    }
    const double ratio = *a / *b;
    std::printf("%s: %.2f times (goal: at most %.1f) %s\n", name, ratio, goal,
                ratio <= goal ? "met" : "MISSED");
  }

 private:
  // The median time per iteration of the runs of `benchmark` (of the middle two, their mean).
  std::optional<double> median(const std::string& benchmark) const {
    const auto found = seconds_.find(benchmark);
    if (found == seconds_.end() || found->second.empty()) {
      return std::nullopt;
    }
    std::vector<double> times = found->second;
    std::sort(times.begin(), times.end());
    const std::size_t middle = times.size() / 2;
    return times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
  }

  std::map<std::string, std::vector<double>> seconds_;
};

}  // namespace morvel_bench
