/*
 * Checks that for_each runs each index exactly once and that first_error answers with the failure
 * at the lowest index, whichever thread finds one first. The callbacks capture locals by reference
 * and the tests read the outcome right after the call, so both functions must have finished all
 * their work when they return.
 */
#include "base/src/parallel.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morvel_base::parallel {
namespace {

TEST(ParallelForEach, RunsEveryPartOnce) {
  for (const std::size_t count :
       {std::size_t{0}, std::size_t{1}, kSerialBelow - 1, kSerialBelow, std::size_t{10007}}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    // The counters are atomic because parts may run on several threads. A skipped part leaves 0
    // and a repeated one gives 2; with a count of 0 the test only shows that the call returns.
    for_each(count, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (const std::atomic<int>& run : runs) {
      ASSERT_EQ(run.load(), 1);
    }
  }
}

TEST(ParallelFirstError, AnswersTheLowestFailureAsALoopWould) {
  struct Case {
    std::string name;
    std::size_t count;
    std::vector<std::size_t> failing;
    std::string answer;  // Empty: success.
  };
  const Case cases[] = {
      {"none", 10000, {}, ""},
      {"one at the end", 10000, {9999}, "fout 9999"},
      {"the last run's before the first run's", 10000, {9000, 17}, "fout 17"},
      {"two in one run", 10000, {501, 500}, "fout 500"},
      {"on the calling thread only", 100, {99, 3}, "fout 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> checked = first_error(c.count, [&](std::size_t i) -> Result<void> {
      for (const std::size_t failing : c.failing) {
        if (i == failing) {
          return Error("fout " + std::to_string(i));
        }
      }
      return {};
    });
    if (c.answer.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.answer);
    }
  }
}

// Threads claim short runs as they come free: a slow failing check early on still gives the
// answer, though checks far past it fail quickly on other threads meanwhile.
TEST(ParallelFirstError, ASlowEarlyFailureWinsOverQuickLaterOnes) {
  const Result<void> checked = first_error(20000, [](std::size_t i) -> Result<void> {
    if (i == 40) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return Error("fout 40");
    }
    // Ten indexes, 10000 up to 19000 in steps of 1000, fail without delay. Keeping whichever
    // failure came first in time would answer one of these instead of 40.
    if (i >= 10000 && i % 1000 == 0) {
      return Error("fout " + std::to_string(i));
    }
    return {};
  });
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "fout 40");
}

}  // namespace
}  // namespace morvel_base::parallel
