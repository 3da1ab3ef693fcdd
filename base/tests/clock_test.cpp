/*
 * Checks the wall and monotonic clocks that a test can replace: while a scoped override lives,
 * wall_now(), wall_millis() and monotonic_now() answer from it, and when it is destroyed the one
 * before it, or the real clock, answers again. Overrides nest, so the innermost one counts, and
 * moving an outer one shows only after the inner one has ended. Apart from the check of the real
 * clocks, the expected times are exact, because nothing but set() and advance() moves an override.
 */
#include "base/src/clock.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace morvel_base::clock {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// 2024-05-01T00:00:00Z.
constexpr system_clock::time_point kMay = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};
// The same moment as kMay: 19,844 days of 86,400 seconds, times 1000. It is written out so that
// wall_millis() is compared with a number that was not computed from kMay.
constexpr std::uint64_t kMayMillis = 1'714'521'600'000;

TEST(Clock, WallOverrideFixesTimeOnEveryThreadAndMoves) {
  ScopedWallClock fixed(kMay);
  EXPECT_EQ(wall_now(), kMay);
  EXPECT_EQ(wall_millis(), kMayMillis);

  system_clock::time_point seen_elsewhere;
  // The join ends the write to seen_elsewhere before the next line reads it.
  std::jthread([&seen_elsewhere] { seen_elsewhere = wall_now(); }).join();
  EXPECT_EQ(seen_elsewhere, kMay);

  fixed.advance(1500ms);
  EXPECT_EQ(wall_millis(), kMayMillis + 1500);
  // Steps add up: 1500 ms forward and 2000 ms back leave 500 ms before kMay.
  fixed.advance(-2s);
  EXPECT_EQ(wall_millis(), kMayMillis - 500);
  fixed.set(kMay + 24h);
  EXPECT_EQ(wall_now(), kMay + 24h);
}

TEST(Clock, WallOverridesNestAndRestoreThePrevious) {
  ScopedWallClock outer(kMay);
  {
    ScopedWallClock inner(kMay + 1h);
    EXPECT_EQ(wall_now(), kMay + 1h);
    outer.advance(1min);  // Not visible while the inner one lives...
    EXPECT_EQ(wall_now(), kMay + 1h);
  }
  EXPECT_EQ(wall_now(), kMay + 1min);  // ...but kept.
}

TEST(Clock, RealClocksAnswerOnceTheOverridesAreGone) {
  {
    // Both stand at their clock's zero, so an override left behind would answer far before the
    // real readings below.
    const ScopedWallClock fixed(system_clock::time_point{});
    const ScopedMonotonicClock still(steady_clock::time_point{});
  }
  const system_clock::time_point before = system_clock::now();
  const system_clock::time_point now = wall_now();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 1min);
  const steady_clock::time_point steady_before = steady_clock::now();
  EXPECT_GE(monotonic_now(), steady_before);
}

TEST(Clock, WallMillisCutsSubMillisecondsAndFloorsAtTheEpoch) {
  struct Case {
    std::string_view name;
    // The nanosecond values below convert to this type without a cast only where the system clock
    // counts in nanoseconds or finer, as libstdc++'s does.
    system_clock::duration since_epoch;
    std::uint64_t millis;
  };
  const Case cases[] = {
      {"epoch", system_clock::duration::zero(), 0},
      {"just under a millisecond", 999'999ns, 0},
      {"one millisecond", 1'000'000ns, 1},
      {"seconds and a cut part", 3s + 1'999'999ns, 3001},
      {"one nanosecond before", -1ns, 0},
      {"a day before", -24h, 0},
      {"May 2024", kMay.time_since_epoch() + 999ms, kMayMillis + 999},
  };
  ScopedWallClock fixed(kMay);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One override is moved from case to case. 3 s + 1,999,999 ns is 3001.999999 ms and must give
    // 3001, while times before the epoch give 0 and must not wrap round in the unsigned result.
    fixed.set(system_clock::time_point(c.since_epoch));
    EXPECT_EQ(wall_millis(), c.millis);
  }
}

TEST(Clock, MonotonicOverrideNestsAndMoves) {
  const steady_clock::time_point start = steady_clock::time_point{} + 100s;
  ScopedMonotonicClock outer(start);
  EXPECT_EQ(monotonic_now(), start);
  {
    ScopedMonotonicClock inner(start + 1h);
    inner.advance(250ms);
    EXPECT_EQ(monotonic_now(), start + 1h + 250ms);
  }
  EXPECT_EQ(monotonic_now(), start);
  outer.set(start + 5s);
  EXPECT_EQ(monotonic_now(), start + 5s);
}

}  // namespace
}  // namespace morvel_base::clock
