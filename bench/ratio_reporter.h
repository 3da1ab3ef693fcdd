// The console reporter of the benchmarks that state their goal as a ratio of two runs of the
// same program: it keeps each run's time per iteration and prints the ratio with its goal
// after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace morvel_bench {

// Keeps the time per iteration of each run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.iterations > 0) {
        seconds_[run.benchmark_name()] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char* name, const char* measured, const char* bare, double goal) const {
    const auto a = seconds_.find(measured);
    const auto b = seconds_.find(bare);
    if (a == seconds_.end() || b == seconds_.end()) {
      std::printf("%s: not measured\n", name);
      return;
    }
    const double ratio = a->second / b->second;
    std::printf("%s: %.2f times (goal: at most %.1f) %s\n", name, ratio, goal,
                ratio <= goal ? "met" : "MISSED");
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace morvel_bench
