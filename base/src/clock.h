// The wall clock (for timestamps people read and records store) and the monotonic clock
// (for time-outs and intervals). Tests fix either for the whole process with
// ScopedWallClock / ScopedMonotonicClock; those overrides are the only state kept here.
#pragma once

#include <chrono>
#include <cstdint>

namespace morvel_base::clock {

// The current wall-clock time, or that of the innermost live ScopedWallClock. Thread-safe.
std::chrono::system_clock::time_point wall_now();

// wall_now() as milliseconds since 1970-01-01T00:00:00Z: whole seconds * 1000 plus the
// sub-second part cut (not rounded) to milliseconds. A time before the epoch gives 0.
// Thread-safe.
std::uint64_t wall_millis();

// The current monotonic time, or that of the innermost live ScopedMonotonicClock.
// Thread-safe.
std::chrono::steady_clock::time_point monotonic_now();

// Test seam: while it lives, wall_now() answers this override's time on every thread.
// Overrides nest: the one made last wins, and destroying it hands over to the previous live
// one (or the real clock). Construct and destroy on one thread; set() and advance() are
// thread-safe and take effect at once.
//
//   clock::ScopedWallClock fixed(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1});
//   fixed.advance(std::chrono::minutes(5));
class ScopedWallClock {
 public:
  explicit ScopedWallClock(std::chrono::system_clock::time_point now);
  ~ScopedWallClock();
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;

  void set(std::chrono::system_clock::time_point now);
  // Moves this override's time by `by`, which may be negative (a clock put back).
  void advance(std::chrono::system_clock::duration by);

 private:
  std::chrono::system_clock::time_point now_;  // Guarded by the module's registry lock.
};

// Test seam: the same as ScopedWallClock, for monotonic_now(). Code under test expects
// this clock never to go back, so tests should only advance() it by a non-negative amount
// or set() it later.
class ScopedMonotonicClock {
 public:
  explicit ScopedMonotonicClock(std::chrono::steady_clock::time_point now);
  ~ScopedMonotonicClock();
  ScopedMonotonicClock(const ScopedMonotonicClock&) = delete;
  ScopedMonotonicClock& operator=(const ScopedMonotonicClock&) = delete;

  void set(std::chrono::steady_clock::time_point now);
  void advance(std::chrono::steady_clock::duration by);

 private:
  std::chrono::steady_clock::time_point now_;  // Guarded by the module's registry lock.
};

}  // namespace morvel_base::clock
