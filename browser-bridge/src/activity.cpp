/*
 * Pauses the services after long idleness and wakes them on the next activity. touch() and
 * expire() change the state under the state lock, then run the callback under the transition lock
 * as well. guard() takes only the transition lock, then checks the pause flag and the epoch to
 * refuse stale work. The monitor thread calls expire() about once a second, or touch() as soon as
 * touch_soon() has set its flag.
 */
#include "browser-bridge/src/activity.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/src/clock.h"
#include "base/src/threads.h"

namespace morvel_browser_bridge::activity {

using morvel_base::Error;
using morvel_base::Result;
namespace clock = morvel_base::clock;

namespace {

// The sentence of the state lock is never shown: its callers answer false or true instead.
constexpr std::string_view kStatePoisoned = "Open de app opnieuw";

// The wall clock in whole seconds, or nothing when it reads before the Unix epoch.
std::optional<std::uint64_t> wall_seconds() {
  const auto since = clock::wall_now().time_since_epoch();
  // A negative count cast to unsigned would become an enormous time, which expire() would read as
  // idleness.
  if (since < std::chrono::system_clock::duration::zero()) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::uint64_t wall() { return wall_seconds().value_or(0); }

Activity::Activity(Callback callback)
    : callback_(std::move(callback)),
      state_(std::string(kStatePoisoned), State{clock::monotonic_now(), wall(), false}),
      transition_(std::string(kTransitionPoisoned)) {}

std::shared_ptr<Activity> Activity::create(Callback callback) {
  return std::shared_ptr<Activity>(new Activity(std::move(callback)));
}

Monitor::Monitor(std::jthread thread) : thread_(std::move(thread)) {}

Monitor::~Monitor() { morvel_base::threads::end_thread(thread_); }

Result<Monitor> Activity::monitor(const std::shared_ptr<Activity>& activity) {
  std::weak_ptr<Activity> weak = activity;
  Result<std::jthread> thread =
      morvel_base::threads::try_start_thread("morvel-activity", [weak](std::stop_token stop) {
        while (!stop.stop_requested()) {
          const bool asked = [&] {
            const std::shared_ptr<Activity> strong = weak.lock();
            return strong != nullptr && strong->wait_for_touch(stop);
          }();
          // The handle held during the wait is gone by now: if it was the last one, the Activity
          // no longer exists and the loop ends here.
          const std::shared_ptr<Activity> strong = weak.lock();
          if (strong == nullptr) {
            return;
          }
          if (asked) {
            (void)strong->touch();
          } else {
            (void)strong->expire();
          }
        }
      });
  if (!thread.has_value()) {
    return Error("Activiteitsbewaking kon niet starten");
  }
  return Monitor(std::move(thread).value());
}

bool Activity::wait_for_touch(const std::stop_token& stop) {
  std::unique_lock lock(touch_lock_);
  touch_asked_.wait_for(lock, stop, std::chrono::seconds(1), [&] { return touch_pending_; });
  // Clearing the flag under its lock folds several touch_soon() calls into one touch().
  return std::exchange(touch_pending_, false);
}

void Activity::touch_soon() {
  {
    const std::lock_guard lock(touch_lock_);
    touch_pending_ = true;
  }
  touch_asked_.notify_all();
}

bool Activity::sleeping() const {
  const auto state = state_.lock();
  return !state.has_value() || (*state)->sleeping;
}

bool Activity::touch() {
  auto state = state_.lock();
  if (!state.has_value() || (*state)->closed) {
    return false;
  }
  const bool was_sleeping = (*state)->sleeping;
  (*state)->last_instant = clock::monotonic_now();
  (*state)->last_wall = wall();
  (*state)->sleeping = false;
  if (was_sleeping) {
    // Work begun during the pause turns stale too: a pause moves the epoch from 0 to 1, the wake
    // to 2, and guard(1) is refused.
    epoch_.fetch_add(1);
    // Waits for guarded work still running. A poisoned transition lock still wakes: the
    // services must run again, and every guard is refused from then on anyway.
    auto transition = transition_.lock();
    callback_(false);
    paused_.exchange(false);
  }
  return was_sleeping;
}

bool Activity::expire() {
  const auto now = clock::monotonic_now();
  const std::optional<std::uint64_t> wall_now = wall_seconds();
  auto state = state_.lock();
  if (!state.has_value() || (*state)->sleeping || (*state)->closed) {
    return false;
  }
  // The clocks were read before the state lock was taken, so a touch() in between can leave
  // last_instant later than now; that counts as no idle time.
  const auto monotonic_idle = now > (*state)->last_instant ? now - (*state)->last_instant
                                                           : std::chrono::steady_clock::duration{};
  const std::uint64_t wall_idle =
      wall_now.has_value() && *wall_now > (*state)->last_wall ? *wall_now - (*state)->last_wall : 0;
  // The longer idle time decides: 60 s on the monotonic clock and 25,200 s on the wall clock give
  // 25,200, past the limit of 21,600. The cap keeps the signed cast from going negative.
  const auto idle = std::max(std::chrono::duration_cast<std::chrono::seconds>(monotonic_idle),
                             std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                 wall_idle, std::numeric_limits<std::int64_t>::max()))));
  if (idle < kIdleLimit) {
    return false;
  }
  (*state)->sleeping = true;
  // Set before waiting for the transition lock, so work that gets that lock first is refused and
  // cannot delay the pause.
  paused_.exchange(true);
  epoch_.fetch_add(1);
  auto transition = transition_.lock();
  callback_(true);
  return true;
}

void Activity::close() {
  {
    // A touch() under way holds this lock until it has cleared paused_, so the flag set below
    // stays set.
    auto state = state_.lock();
    if (state.has_value()) {
      (*state)->closed = true;
    }
  }
  paused_.exchange(true);
  epoch_.fetch_add(1);
  // Taking the transition lock once waits for the guarded work that began before.
  (void)transition_.lock();
}

Result<Activity::Guard> Activity::guard(std::uint64_t epoch) {
  // The checks come after the lock because a pause or wake may pass during the wait for it.
  Guard held = TRY(transition_.lock());
  if (paused_.load() || epoch_.load() != epoch) {
    return Error(std::string(kStale));
  }
  return held;
}

Result<Activity::SerializedGuard> Activity::serialized_guard(Lock& serial, std::uint64_t epoch) {
  // Waiting for serial comes before the epoch check, so a caller that queued through a pause is
  // refused.
  Lock::Locked first = TRY(serial.lock(kSerialPoisoned));
  Guard second = TRY(guard(epoch));
  return SerializedGuard{std::move(first), std::move(second)};
}

}  // namespace morvel_browser_bridge::activity
