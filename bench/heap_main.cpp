// The main of the benchmarks that measure as the application runs: freed blocks stay in the
// heap for the next large buffer, as the application sets it first thing at start-up.
#include <benchmark/benchmark.h>

#include "base/src/heap.h"

int main(int argc, char** argv) {
  (void)morvel_base::heap::keep_freed_blocks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
