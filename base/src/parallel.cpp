#include "base/src/parallel.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/src/threads.h"

namespace morvel_base::parallel {
namespace {

// The runs of one pass: contiguous, in order, as many as there are cores (at most eight:
// the passes are short and more threads only add start-up time).
std::size_t run_count(std::size_t count) {
  if (count < kSerialBelow) {
    return 1;
  }
  const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  return std::min(cores, count / (kSerialBelow / 2));
}

// Runs `run(r, begin, end)` for each run r, the last one on the calling thread.
void over_runs(std::size_t count,
               const std::function<void(std::size_t, std::size_t, std::size_t)>& run) {
  const std::size_t runs = run_count(count);
  std::vector<std::jthread> helpers;
  helpers.reserve(runs - 1);
  for (std::size_t r = 0; r < runs; ++r) {
    const std::size_t begin = count * r / runs;
    const std::size_t end = count * (r + 1) / runs;
    if (r + 1 == runs) {
      run(r, begin, end);
    } else {
      helpers.push_back(threads::start_thread("morvel-parallel", [&run, r, begin, end] {
        run(r, begin, end);
      }));
    }
  }
}  // Leaving joins every helper.

}  // namespace

void for_each(std::size_t count, const std::function<void(std::size_t)>& part) {
  over_runs(count, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      part(i);
    }
  });
}

Result<void> first_error(std::size_t count,
                         const std::function<Result<void>(std::size_t)>& check) {
  std::vector<std::optional<std::string>> failed(run_count(count));
  // The lowest index known to fail: a run past it can stop, its answer would not be taken.
  std::atomic<std::size_t> lowest{count};
  over_runs(count, [&](std::size_t r, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && i < lowest.load(std::memory_order_relaxed); ++i) {
      Result<void> checked = check(i);
      if (!checked.has_value()) {
        failed[r] = std::move(checked).error();
        std::size_t known = lowest.load(std::memory_order_relaxed);
        while (i < known && !lowest.compare_exchange_weak(known, i, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  });
  for (std::optional<std::string>& sentence : failed) {
    if (sentence.has_value()) {
      return Error(std::move(*sentence));
    }
  }
  return {};
}

}  // namespace morvel_base::parallel
