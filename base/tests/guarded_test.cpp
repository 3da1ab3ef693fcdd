/*
 * Checks a guard that owns its data and hands it out only under a lock, either through the object
 * that lock and try_lock return or inside a callback given to with. An exception that unwinds
 * through a held lock poisons the guard, after which the calls return an error text in place of
 * the data. The tests build their own guards, so no state passes between them, and use other
 * threads where exclusion or the release count must be seen from outside.
 */
#include "base/src/guarded.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace morvel_base::guarded {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRestart = "Herstart de diredadi-app";

TEST(Guarded, GivesEachThreadTheDataAlone) {
  Guarded<long> counter(std::string(kRestart), 0L);
  constexpr int kThreads = 4;
  constexpr int kEach = 100'000;
  {
    // The inner block joins the threads: each jthread joins in its destructor, so the total below
    // is read only after the last write, 4 * 100,000 = 400,000.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&counter] {
        for (int i = 0; i < kEach; ++i) {
          auto locked = counter.lock();
          ASSERT_TRUE(locked.has_value());
          const long seen = **locked;  // A read and a separate write: lost without the lock.
          **locked = seen + 1;
        }
      });
    }
  }
  EXPECT_EQ(*counter.with([](long& value) { return value; }), long{kThreads} * kEach);
}

TEST(Guarded, ExceptionUnderTheLockPoisonsForGood) {
  Guarded<std::vector<int>> numbers(std::string(kRestart), std::vector<int>{1, 2});
  try {
    // Declared inside the try block so that unwinding destroys it while the exception is in
    // flight, before the handler runs; that release is what poisons the guard.
    auto locked = numbers.lock();
    ASSERT_TRUE(locked.has_value());
    (*locked)->push_back(3);
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(numbers.poisoned());
  // The second round shows that a refused attempt does not clear the poison.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto again = numbers.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), kRestart);
  }
  // A text passed to lock replaces the constructor's text for that call alone: try_lock below
  // reports kRestart again.
  const auto own = numbers.lock("Herstart de uitvoer");
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error(), "Herstart de uitvoer");
  const auto tried = numbers.try_lock();
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error(), kRestart);
  bool ran = false;
  const Result<void> done = numbers.with([&ran](std::vector<int>&) { ran = true; });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), kRestart);
  EXPECT_FALSE(ran);
}

TEST(Guarded, ExceptionThroughWithPoisonsAndPassesOn) {
  Guarded<int> value(std::string(kRestart), 1);
  // The lambda names its return type because a body that only throws would deduce void.
  EXPECT_THROW(static_cast<void>(value.with([](int&) -> int { throw std::logic_error("bug"); })),
               std::logic_error);
  EXPECT_TRUE(value.poisoned());
}

// Locks and unlocks in its destructor, which runs while another exception unwinds.
struct LocksWhileUnwinding {
  Guarded<int>& guarded;
  // An exception is already in flight both when this lock is taken and when it is released, so an
  // exception merely being active must not count as a failure under the lock.
  ~LocksWhileUnwinding() {
    auto locked = guarded.lock();
    if (locked.has_value()) {
      ++**locked;
    }
  }
};

TEST(Guarded, LockTakenDuringUnwindingAndReleasedNormallyDoesNotPoison) {
  Guarded<int> value(std::string(kRestart), 0);
  try {
    // The object needs a name: a temporary would be destroyed at the end of this statement, before
    // the throw.
    const LocksWhileUnwinding cleanup{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(value.poisoned());
  // The 1 proves that the destructor did get the lock and raised the value from 0.
  EXPECT_EQ(*value.with([](int& v) { return v; }), 1);
}

TEST(Guarded, TryLockIsBusyWhileHeldElsewhere) {
  Guarded<int> value(std::string(kRestart), 7);
  auto held = value.lock();
  ASSERT_TRUE(held.has_value());
  auto attempt = [&value] {
    // Runs on a thread of its own, since the test's thread is the holder. The outer has_value is
    // false for a poisoned guard, the inner one for a busy lock.
    return std::async(std::launch::async, [&value] {
      auto tried = value.try_lock();
      return tried.has_value() && tried->has_value();
    });
  };
  EXPECT_FALSE(attempt().get());
  { const auto moved = std::move(*held); }  // The lock goes with the moved-to Locked.
  // try_lock may fail spuriously, so allow a few tries before calling it wrong.
  bool got = false;
  for (int i = 0; i < 100 && !got; ++i) {
    got = attempt().get();
  }
  EXPECT_TRUE(got);
}

// Another thread that reads the number the holder read knows the lock was not let go since;
// every way of letting go moves it, reading through a const lock too.
TEST(Guarded, ReleasesStandsStillWhileHeldAndMovesAtEveryLettingGo) {
  Guarded<int> value(std::string(kRestart), 7);
  const std::uint64_t start = value.releases();
  {
    auto held = value.lock();
    ASSERT_TRUE(held.has_value());
    const std::uint64_t seen = value.releases();
    EXPECT_EQ(seen, start);
    // The other thread reads the count while the lock is held here; if releases waited for the
    // lock, get would never return.
    EXPECT_EQ(std::async(std::launch::async, [&value] { return value.releases(); }).get(), seen);
  }
  EXPECT_EQ(value.releases(), start + 1);
  EXPECT_TRUE(value.with([](int& v) { v = 8; }).has_value());
  EXPECT_EQ(value.releases(), start + 2);
  const Guarded<int>& read_only = value;
  { const auto read = read_only.lock(); }
  EXPECT_EQ(value.releases(), start + 3);
  {
    auto tried = value.try_lock();
    ASSERT_TRUE(tried.has_value() && tried->has_value());
    auto moved = std::move(**tried);  // Moving the proof on lets go only once.
  }
  EXPECT_EQ(value.releases(), start + 4);
}

TEST(Guarded, WithFlattensResultsAndWrapsValues) {
  Guarded<int> value(std::string(kRestart), 41);
  const auto plain = value.with([](int& v) { return ++v; });
  static_assert(std::is_same_v<std::remove_const_t<decltype(plain)>, Result<int>>);
  EXPECT_EQ(*plain, 42);

  // A callback that returns a Result gives that Result itself, not one nested in another.
  const auto refused = value.with([](int&) -> Result<int> { return Error("Te groot"); });
  static_assert(std::is_same_v<std::remove_const_t<decltype(refused)>, Result<int>>);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Te groot");

  const auto nothing = value.with([](int& v) { v = 0; });
  static_assert(std::is_same_v<std::remove_const_t<decltype(nothing)>, Result<void>>);
  EXPECT_TRUE(nothing.has_value());

  // Through a const guard the callback gets a const reference; it reads the 0 stored just above.
  const Guarded<int>& reader = value;
  EXPECT_EQ(*reader.with([](const int& v) { return v; }), 0);
  EXPECT_FALSE(value.poisoned());  // Returning an error is not an exception.
}

TEST(Guarded, BuildsTheDataInPlace) {
  // The arguments after the error text go to the string's constructor: 3 and 'x' make "xxx".
  const Guarded<std::string> text(std::string(kRestart), 3u, 'x');
  const auto locked = text.lock();
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(**locked, "xxx");
}

}  // namespace
}  // namespace morvel_base::guarded
