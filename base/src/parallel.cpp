#include "base/src/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/src/threads.h"

namespace morvel_base::parallel {
namespace {

// The threads of one pass, the calling one included: as many as there are cores (at most
// eight: the passes are short and more threads only add start-up time).
std::size_t thread_count(std::size_t count) {
  if (count < kSerialBelow) {
    return 1;
  }
  const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  return std::min(cores, count / (kSerialBelow / 2));
}

// Runs `run(begin, end)` over [0, count) in short contiguous chunks that the calling thread
// and its helpers claim in ascending order as they come free. On a busy machine a helper
// that the scheduler starts late finds less left to do, instead of holding up the pass with a
// fixed share of it.
void over_chunks(std::size_t count, const std::function<void(std::size_t, std::size_t)>& run) {
  const std::size_t threads = thread_count(count);
  if (threads == 1) {
    run(0, count);
    return;
  }
  const std::size_t chunk = std::max<std::size_t>(16, count / (threads * 16));
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (;;) {
      const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= count) {
        return;
      }
      run(begin, std::min(count, begin + chunk));
    }
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    Result<std::jthread> helper = threads::try_start_thread("morvel-parallel", work);
    if (!helper.has_value()) {
      break;  // The calling thread takes what no helper could.
    }
    helpers.push_back(std::move(helper).value());
  }
  work();
}  // Leaving joins every helper.

}  // namespace

void for_each(std::size_t count, const std::function<void(std::size_t)>& part) {
  over_chunks(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      part(i);
    }
  });
}

Result<void> first_error(std::size_t count, const std::function<Result<void>(std::size_t)>& check) {
  // The lowest index known to fail: a chunk past it can stop, its answer would not be taken.
  // Chunks are claimed in ascending order, so every index below the lowest failure runs.
  std::atomic<std::size_t> lowest{count};
  std::mutex failure_lock;
  std::string failure;  // Guarded by failure_lock: the sentence of `lowest`.
  over_chunks(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && i < lowest.load(std::memory_order_relaxed); ++i) {
      Result<void> checked = check(i);
      if (!checked.has_value()) {
        const std::lock_guard lock(failure_lock);
        if (i < lowest.load(std::memory_order_relaxed)) {
          failure = std::move(checked).error();
          lowest.store(i, std::memory_order_relaxed);
        }
        return;
      }
    }
  });
  if (lowest.load(std::memory_order_relaxed) < count) {
    return Error(std::move(failure));
  }
  return {};
}

}  // namespace morvel_base::parallel
