/*
 * Answers the time from the real clocks unless an override is live. Each override registers the
 * address of its own time in one shared registry when built and takes it out when destroyed; a
 * reader returns what the newest address points to. One mutex covers both the lists and the times
 * behind them, so a time set on one thread is never read half-written on another.
 */
#include "base/src/clock.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

namespace morvel_base::clock {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// The live overrides of both clocks, oldest first; the last one of each answers. The only
// mutable state of this module, and the test seam it exists for.
struct Registry {
  std::mutex mutex;
  std::vector<system_clock::time_point*> wall;       // Guarded by `mutex`.
  std::vector<steady_clock::time_point*> monotonic;  // Guarded by `mutex`.
};

// Built on first use, which the language makes thread-safe, so it doesn't depend on the order of
// static initialisation.
Registry& registry() {
  static Registry instance;
  return instance;
}

template <typename TimePoint>
void remove(std::vector<TimePoint*>& live, TimePoint* entry) {
  // Normally the last entry; searching keeps the rest intact if a test ends them out of order.
  const auto found = std::find(live.rbegin(), live.rend(), entry);
  if (found != live.rend()) {
    // base() of a reverse iterator lies one place past its element, so it is stepped on first:
    // with two entries and `found` at the last, found.base() is end(), while
    // std::next(found).base() is index 1.
    live.erase(std::next(found).base());
  }
}

}  // namespace

system_clock::time_point wall_now() {
  {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (!r.wall.empty()) {
      return *r.wall.back();
    }
  }
  return system_clock::now();
}

std::uint64_t wall_millis() {
  const system_clock::duration since_epoch = wall_now().time_since_epoch();
  // The casts to unsigned below would turn a negative count into a huge number.
  if (since_epoch < system_clock::duration::zero()) {
    return 0;
  }
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  // For 1.9996 s this is 1 * 1000 + 999'600'000 / 1'000'000 = 1999.
  return static_cast<std::uint64_t>(seconds.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

steady_clock::time_point monotonic_now() {
  {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (!r.monotonic.empty()) {
      return *r.monotonic.back();
    }
  }
  return steady_clock::now();
}

ScopedWallClock::ScopedWallClock(system_clock::time_point now) : now_(now) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.wall.push_back(&now_);
}

// Readers dereference the pointer under this same lock, so once it is removed none can still be
// reading now_ when the member goes.
ScopedWallClock::~ScopedWallClock() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  remove(r.wall, &now_);
}

void ScopedWallClock::set(system_clock::time_point now) {
  const std::lock_guard lock(registry().mutex);
  now_ = now;
}

void ScopedWallClock::advance(system_clock::duration by) {
  const std::lock_guard lock(registry().mutex);
  now_ += by;
}

ScopedMonotonicClock::ScopedMonotonicClock(steady_clock::time_point now) : now_(now) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.monotonic.push_back(&now_);
}

ScopedMonotonicClock::~ScopedMonotonicClock() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  remove(r.monotonic, &now_);
}

void ScopedMonotonicClock::set(steady_clock::time_point now) {
  const std::lock_guard lock(registry().mutex);
  now_ = now;
}

void ScopedMonotonicClock::advance(steady_clock::duration by) {
  const std::lock_guard lock(registry().mutex);
  now_ += by;
}

}  // namespace morvel_base::clock
