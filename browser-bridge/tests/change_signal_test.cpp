// The change signal between the application, the watch loop and the connections.
#include "browser-bridge/src/change_signal.h"

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morvel_browser_bridge::server {
namespace {

using namespace std::chrono_literals;

// Long enough that a wait which should end on a raise but does not shows as a failure, not
// as a slow pass.
constexpr auto kNever = std::chrono::milliseconds(60'000);

TEST(ChangeSignal, ARaiseEndsTheWaitOnceWhetherItCameBeforeOrDuringIt) {
  ChangeSignal signal;
  const std::stop_source running;
  signal.raise();
  EXPECT_TRUE(signal.wait(running.get_token(), kNever));
  // Taken: the next wait runs to its limit.
  EXPECT_FALSE(signal.wait(running.get_token(), 5ms));

  std::jthread raiser([&] { signal.raise(); });
  EXPECT_TRUE(signal.wait(running.get_token(), kNever));
  raiser.join();
  // Several raises before one wait come as one.
  signal.raise();
  signal.raise();
  EXPECT_TRUE(signal.wait(running.get_token(), kNever));
  EXPECT_FALSE(signal.wait(running.get_token(), 5ms));
}

TEST(ChangeSignal, AStopEndsTheWaitWithoutARaise) {
  ChangeSignal signal;
  std::stop_source stopping;
  std::jthread stopper([&] { stopping.request_stop(); });
  EXPECT_FALSE(signal.wait(stopping.get_token(), kNever));
}

TEST(ChangeSignal, EveryRegisteredWakerIsCalledUntilItIsDropped) {
  ChangeSignal signal;
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  const std::uint64_t kept = signal.add_waker([&] { first.fetch_add(1); });
  {
    const ScopedWaker scoped(signal, [&] { second.fetch_add(1); });
    signal.wake_connections();
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 1);
  }
  signal.wake_connections();
  EXPECT_EQ(first.load(), 2);
  EXPECT_EQ(second.load(), 1);
  signal.drop_waker(kept);
  signal.wake_connections();
  EXPECT_EQ(first.load(), 2);
}

// Wakers come and go while the watch loop wakes them: none is called after its drop returned.
TEST(ChangeSignal, NoWakerIsCalledAfterItsDropReturned) {
  ChangeSignal signal;
  std::atomic<bool> done{false};
  std::jthread waking([&] {
    while (!done.load()) {
      signal.wake_connections();
    }
  });
  for (int round = 0; round < 2000; ++round) {
    std::atomic<bool> dropped{false};
    std::atomic<bool> late{false};
    {
      const ScopedWaker waker(signal, [&] {
        if (dropped.load()) {
          late.store(true);
        }
      });
    }
    dropped.store(true);
    signal.wake_connections();
    ASSERT_FALSE(late.load()) << "round " << round;
  }
  done.store(true);
}

}  // namespace
}  // namespace morvel_browser_bridge::server
