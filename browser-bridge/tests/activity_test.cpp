/*
 * Tests the pause and wake of an idle application on clocks that are mostly fixed and moved by
 * hand, so that six hours pass at once. An epoch numbers the states: 0 at the start, 1 after the
 * first pause, 2 after the wake. Work asks for a guard with the epoch it began in, and is refused
 * when that epoch is over or the application sleeps. A held guard keeps the pause callback and
 * close() waiting, which the tests show with a second thread. The last tests run the monitor
 * thread, whose loops measure their deadlines in real time.
 */
#include "browser-bridge/src/activity.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/threads.h"

namespace morvel_browser_bridge::activity {
namespace {

using namespace std::chrono_literals;
namespace clock = morvel_base::clock;

// Both clocks fixed for the test, and the calls of the callback in order.
struct Fixture {
  // Declared before activity, because members are initialised in order: the activity is created
  // with both clocks already fixed.
  clock::ScopedMonotonicClock monotonic{std::chrono::steady_clock::time_point(100'000s)};
  clock::ScopedWallClock wall{std::chrono::system_clock::time_point(1'700'000'000s)};
  std::mutex mutex;
  std::vector<bool> calls;  // Guarded by mutex.
  // The callback holds `this` and locks mutex, so both mutex and calls are declared ahead of
  // activity and outlive the fixture's own handle to it.
  std::shared_ptr<Activity> activity = Activity::create([this](bool pause) {
    const std::lock_guard lock(mutex);
    calls.push_back(pause);
  });

  // Returns a copy made under the lock, since the callback can run on another thread, as in the
  // tests with std::async or the monitor.
  std::vector<bool> seen() {
    const std::lock_guard lock(mutex);
    return calls;
  }
};

TEST(Activity, PausesWhenEitherClockShowsSixHoursOfIdleTime) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration monotonic;
    std::chrono::system_clock::duration wall;
    bool pauses;
  };
  // The limit is 21'600 s on either clock. The first case stays 0.1 s short on the monotonic clock
  // and 1 s short on the wall clock; a wall clock set back neither causes a pause nor prevents one
  // that the monotonic clock shows is due.
  const Case cases[] = {
      {"just short on both", 21'599'900ms, 21'599s, false},
      {"six hours monotonic", 21'600s, 0s, true},
      {"wall clock seven hours ahead", 10s, 7h, true},
      {"wall clock a day back", 10s, -24h, false},
      {"wall back, monotonic due", 21'600s, -24h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.monotonic.advance(c.monotonic);
    f.wall.advance(c.wall);
    EXPECT_EQ(f.activity->expire(), c.pauses);
    EXPECT_EQ(f.activity->sleeping(), c.pauses);
    EXPECT_EQ(f.activity->epoch(), c.pauses ? 1u : 0u);
    EXPECT_EQ(f.seen(), c.pauses ? std::vector<bool>{true} : std::vector<bool>{});
  }
}

TEST(Activity, TouchWakesOnlyASleepingApplicationAndPausesNeverRepeat) {
  Fixture f;
  // Awake already, so touch() reports no wake and the epoch stays 0.
  EXPECT_FALSE(f.activity->touch());
  EXPECT_EQ(f.activity->epoch(), 0u);

  f.monotonic.advance(6h);
  ASSERT_TRUE(f.activity->expire());
  f.monotonic.advance(6h);
  EXPECT_FALSE(f.activity->expire());  // Already sleeping: no second pause.
  EXPECT_EQ(f.seen(), std::vector<bool>{true});

  EXPECT_TRUE(f.activity->touch());
  EXPECT_FALSE(f.activity->sleeping());
  EXPECT_EQ(f.activity->epoch(), 2u);
  EXPECT_EQ(f.seen(), (std::vector<bool>{true, false}));

  // The touch moved the activity clocks: the next pause needs six more hours.
  f.monotonic.advance(5h);
  // Seventeen hours after the start but only five after the touch.
  EXPECT_FALSE(f.activity->expire());
}

TEST(Activity, WorkBegunBeforeAPauseIsRefusedAfterTheWake) {
  Fixture f;
  const std::uint64_t before = f.activity->epoch();
  ASSERT_TRUE(f.activity->guard(before).has_value());

  f.monotonic.advance(6h);
  ASSERT_TRUE(f.activity->expire());
  // Asks with the current epoch, 1: a matching number is not enough while the application sleeps.
  const auto paused = f.activity->guard(f.activity->epoch());
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error(), kStale);

  ASSERT_TRUE(f.activity->touch());
  // Awake again, but at epoch 2, so the 0 taken before the pause no longer matches.
  const auto stale = f.activity->guard(before);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), kStale);
  EXPECT_TRUE(f.activity->guard(f.activity->epoch()).has_value());
}

TEST(Activity, APauseDueDuringGuardedWorkWaitsForItsGuard) {
  Fixture f;
  // In an optional, so that reset() can release the guard in the middle of the test.
  std::optional<Activity::Guard> held(*f.activity->guard(0));
  f.monotonic.advance(6h);
  std::future<bool> pause = std::async(std::launch::async, [&] { return f.activity->expire(); });

  // The pause has begun (epoch raised, new guards refused) but its callback waits.
  while (f.activity->epoch() == 0) {
    std::this_thread::yield();
  }
  // The epoch has moved, so expire() is known to be under way: the timeout shows it blocked by the
  // guard, not a thread that has yet to start.
  EXPECT_EQ(pause.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(f.seen().empty());

  held.reset();
  EXPECT_TRUE(pause.get());
  EXPECT_EQ(f.seen(), std::vector<bool>{true});
  // Epoch 1 is the current one; the refusal comes from the sleep.
  EXPECT_FALSE(f.activity->guard(1).has_value());
}

TEST(Activity, CloseWaitsForGuardedWorkThenEndsPausesAndWakesForGood) {
  for (const bool sleeping : {false, true}) {
    SCOPED_TRACE(sleeping ? "closed while sleeping" : "closed while awake");
    Fixture f;
    if (sleeping) {
      f.monotonic.advance(6h);
      ASSERT_TRUE(f.activity->expire());
    }
    std::optional<Activity::Guard> held;
    // A guard can be had only while awake, so the sleeping round closes with none held.
    if (!sleeping) {
      held.emplace(*f.activity->guard(0));
    }
    std::future<void> closing = std::async(std::launch::async, [&] { f.activity->close(); });
    if (held.has_value()) {
      EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
      // Must come before closing.get(), which would otherwise wait forever for a close() that
      // waits for this guard.
      held.reset();
    }
    closing.get();

    // Neither idle time nor activity moves it any more, and no work is admitted.
    f.monotonic.advance(12h);
    EXPECT_FALSE(f.activity->expire());
    EXPECT_FALSE(f.activity->touch());
    // The epoch is read afresh, so an outdated number cannot be the reason for the refusal.
    const auto refused = f.activity->guard(f.activity->epoch());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kStale);
    // Closing calls back neither way: the pause before it was the only call.
    EXPECT_EQ(f.seen(), sleeping ? std::vector<bool>{true} : std::vector<bool>{});
  }
}

TEST(Activity, GuardsRunOneAtATime) {
  Fixture f;
  std::optional<Activity::Guard> first(*f.activity->guard(0));
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    const auto held = f.activity->guard(0);
    EXPECT_TRUE(held.has_value());
    second_in = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_in.load());
  // Released before join(), as the second thread cannot finish until it gets its guard.
  first.reset();
  second.join();
  EXPECT_TRUE(second_in.load());
}

TEST(Activity, SerializedGuardTakesTheCallersLockFirstAndRefusesAPoisonedOne) {
  Fixture f;
  Lock serial(std::string("unused"));
  {
    auto both = f.activity->serialized_guard(serial, 0);
    ASSERT_TRUE(both.has_value());
  }
  // A refused guard leaves the caller's lock free.
  const auto stale = f.activity->serialized_guard(serial, 7);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), kStale);
  EXPECT_TRUE(serial.lock().has_value());

  // An exception leaving with() poisons the lock. The next call passes the right epoch, 0, so only
  // the poison can refuse it.
  EXPECT_THROW((void)serial.with([](std::monostate&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  const auto poisoned = f.activity->serialized_guard(serial, 0);
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error(), kSerialPoisoned);
}

TEST(Activity, APoisonedTransitionLockRefusesEveryGuard) {
  std::shared_ptr<Activity> activity;
  clock::ScopedMonotonicClock monotonic(std::chrono::steady_clock::time_point(100'000s));
  // Not the Fixture, whose callback does not throw: here the exception passes out of expire() and
  // leaves the transition lock poisoned.
  activity = Activity::create([](bool) { throw std::runtime_error("callback failed"); });
  monotonic.advance(6h);
  EXPECT_THROW((void)activity->expire(), std::runtime_error);
  const auto refused = activity->guard(activity->epoch());
  ASSERT_FALSE(refused.has_value());
  // The application sleeps as well, yet the error names the poisoned lock and not kStale.
  EXPECT_EQ(refused.error(), kTransitionPoisoned);
  EXPECT_TRUE(activity->sleeping());  // The state lock is poisoned too.
  EXPECT_FALSE(activity->touch());
}

// The threads of this process named as the monitor is.
TEST(Activity, TouchSoonWakesASleepingApplicationFromTheMonitorThread) {
  Fixture f;
  f.monotonic.advance(6h);
  ASSERT_TRUE(f.activity->expire());
  const Monitor monitor = Activity::monitor(f.activity).value();
  // Only asks for the wake, which the monitor thread carries out, hence the polling below.
  f.activity->touch_soon();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (f.activity->sleeping() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(f.activity->sleeping());
  EXPECT_EQ(f.activity->epoch(), 2u);
  EXPECT_EQ(f.seen(), (std::vector<bool>{true, false}));
}

// In a child of its own, so that a starter ending the program ends only the child.
TEST(ActivityDeathTest, AMonitorThatCannotStartIsAFailureWithItsSentence) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells the outcome: 2 if the monitor started despite the refusal, 3 if it still
  // failed once the refusal's scope had ended, 0 if it was refused and then started. The error
  // goes to stderr, where EXPECT_EXIT looks for its sentence.
  const auto refused_then_served = []() -> int {
    Fixture f;
    {
      const morvel_base::threads::ScopedThreadRefusal no_thread("morvel-activity");
      const morvel_base::Result<Monitor> refused = Activity::monitor(f.activity);
      if (refused.has_value()) {
        return 2;
      }
      std::fprintf(stderr, "%s\n", refused.error().c_str());
    }
    return Activity::monitor(f.activity).has_value() ? 0 : 3;
  };
  EXPECT_EXIT(std::exit(refused_then_served()), ::testing::ExitedWithCode(0),
              "Activiteitsbewaking kon niet starten");
}

// Counts by the name Linux keeps for each thread, which holds at most 15 characters;
// "morvel-activity" is exactly that long, so it is not cut. A thread that ends before its file is
// read gives an empty name and is not counted.
int monitor_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "morvel-activity" ? 1 : 0;
  }
  return count;
}

TEST(Activity, MonitorEndsOnceTheLastHandleIsGone) {
  std::atomic<int> calls{0};
  // Later counts are compared with this one, so monitor threads already there do not matter.
  const int before = monitor_threads();
  std::optional<Monitor> monitor;  // Outlives the handle: the thread must end by itself.
  {
    // The only owning handle in the test, gone at the end of this block. The thread can end only
    // if the monitor does not keep the activity alive itself.
    auto activity = Activity::create([&](bool) { ++calls; });
    monitor.emplace(Activity::monitor(activity).value());
    std::this_thread::sleep_for(1500ms);  // At least one check while the handle lives.
    EXPECT_EQ(monitor_threads(), before + 1);
  }
  // The thread may notice the lost handle only at its next check, so it gets up to three seconds.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (monitor_threads() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(monitor_threads(), before);
  EXPECT_EQ(calls.load(), 0);  // Awake all along: no pause, and none after the end.
}

}  // namespace
}  // namespace morvel_browser_bridge::activity
