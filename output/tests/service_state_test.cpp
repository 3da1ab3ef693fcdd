/*
 * Checks how a bell's wait ends: the caller passes the ring count it looked at, and a ring beyond
 * that count or a stop request cuts the pause short, while an older ring does not.
 */
#include "output/src/service_state.h"

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace morvel_output {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(JobBell, ARingAfterTheLookEndsTheWaitAtOnce) {
  JobBell bell;
  const std::stop_source stop;
  // Read before the ringer thread exists, so its ring cannot already be counted in seen.
  const std::uint64_t seen = bell.rings();
  std::jthread ringer([&bell] {
    std::this_thread::sleep_for(20ms);
    bell.ring();
  });
  const Clock::time_point start = Clock::now();
  bell.wait(stop.get_token(), 60s, seen);
  // Half of the 60 s pause leaves room for a slow machine.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(bell.rings(), seen + 1);
}

TEST(JobBell, ARingBeforeTheLookKeepsTheWholePause) {
  JobBell bell;
  const std::stop_source stop;
  bell.ring();
  const std::uint64_t seen = bell.rings();
  const Clock::time_point start = Clock::now();
  bell.wait(stop.get_token(), 50ms, seen);
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(JobBell, AStopRequestEndsTheWait) {
  JobBell bell;
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const Clock::time_point start = Clock::now();
  bell.wait(stop.get_token(), 60s, bell.rings());
  EXPECT_LT(Clock::now() - start, 30s);
}

}  // namespace
}  // namespace morvel_output
