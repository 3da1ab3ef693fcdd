// The application-wide idle pause: after six hours without user activity the band-facing
// services are paused through the creator's callback, and the next sign of activity wakes
// them. Band-facing work holds the guard while it runs, so a pause or wake never falls in the
// middle of it, and the epoch tells work begun before a pause or a wake that it is stale.
// Its monitor thread belongs to the Monitor that starts it; it also ends once the last shared
// handle is gone.
//
//   auto activity = Activity::create([&](bool pause) { suspend_services(app, pause); });
//   const Monitor monitor = TRY(Activity::monitor(activity));
//   const std::uint64_t epoch = activity->epoch();   // When the work begins.
//   auto held = TRY(activity->guard(epoch));          // When it reaches the band.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "base/src/guarded.h"
#include "base/src/result.h"

namespace morvel_browser_bridge::activity {

// Idle time after which the application pauses.
inline constexpr std::chrono::seconds kIdleLimit{21'600};

inline constexpr std::string_view kTransitionPoisoned = "Open de app opnieuw";
inline constexpr std::string_view kSerialPoisoned = "Bandtoegang bezet";
inline constexpr std::string_view kStale =
    "De opdracht is vervallen doordat de app pauzeerde of opnieuw werd geopend. Voer de "
    "handeling opnieuw uit.";

// The wall clock in whole seconds since the Unix epoch; 0 when it reads earlier than that.
std::uint64_t wall();

// A mutex holding no data, with the poisoned state of base's Guarded.
using Lock = morvel_base::guarded::Guarded<std::monostate>;

// The monitor thread of one Activity: stopped and joined when this goes (from the thread
// itself, it is left to run out).
class Monitor {
 public:
  explicit Monitor(std::jthread thread);
  Monitor(Monitor&&) noexcept = default;
  Monitor& operator=(Monitor&&) = delete;
  ~Monitor();

 private:
  std::jthread thread_;
};

// Thread-safe: any thread may call any member. Lock order: the state lock, then the
// transition lock; a caller's serial lock comes before the transition lock. Guarded work must
// not call touch(), sleeping() or expire() while it holds its guard: a pause that has begun
// holds the state lock while it waits for the guard.
class Activity {
 public:
  // Called with true when the application pauses and with false when it wakes, holding both
  // of this object's locks. It must not call back into this object.
  using Callback = std::function<void(bool pause)>;

  // Proof that band-facing work may run: holds the transition lock until it goes.
  using Guard = Lock::Locked;
  // The caller's serial lock, then the transition lock; released in the other order.
  struct SerializedGuard {
    Lock::Locked serial;
    Guard transition;
  };

  // Awake, epoch 0, with the activity clocks at now. Share the result and start its monitor.
  static std::shared_ptr<Activity> create(Callback callback);

  // Starts the monitor thread: once a second it runs expire(), and touch() whenever
  // touch_soon() asks, for as long as `activity` has a strong handle left and the answer
  // lives. Fails with "Activiteitsbewaking kon niet starten" when the thread cannot start.
  static morvel_base::Result<Monitor> monitor(const std::shared_ptr<Activity>& activity);
  // Asks the monitor thread to run touch() soon, for a caller that must not wait for a wake
  // (the window's thread). Never blocks for long.
  void touch_soon();

  // The current epoch: raised by one at every pause and every wake. No lock.
  std::uint64_t epoch() const { return epoch_.load(); }
  // True while the application sleeps in the pause, and when the state lock is poisoned.
  bool sleeping() const;
  // Records activity now; wakes a sleeping application (the epoch moves and the callback runs
  // with false on this thread). True only when this call ended a pause. Does nothing and
  // answers false when the state lock is poisoned.
  bool touch();
  // One idle check: pauses the application when either clock shows at least kIdleLimit of
  // idle time. True only when this call started a pause. Meant for the monitor thread.
  bool expire();
  // The application ends: no pause or wake happens from now on (touch() and expire() change
  // nothing and answer false) and every guard is refused with the stale sentence. Waits for
  // guarded work still running; the callback is not called, so the caller suspends the
  // services itself. A later call does nothing more.
  void close();
  // Admits work that began at `epoch`. "Open de app opnieuw" when the transition lock is
  // poisoned; the stale sentence while paused or when the epoch has moved.
  morvel_base::Result<Guard> guard(std::uint64_t epoch);
  // guard() behind `serial` first, so the callers that share `serial` run one at a time.
  // "Bandtoegang bezet" when `serial` is poisoned; a refusal holds neither lock.
  morvel_base::Result<SerializedGuard> serialized_guard(Lock& serial, std::uint64_t epoch);

 private:
  struct State {
    std::chrono::steady_clock::time_point last_instant;
    std::uint64_t last_wall = 0;  // Whole seconds since the Unix epoch; 0 before it.
    bool sleeping = false;
    bool closed = false;  // For good: see close().
  };

  explicit Activity(Callback callback);
  // Waits up to a second, or until a stop is asked; true when touch_soon() asked meanwhile.
  bool wait_for_touch(const std::stop_token& stop);

  const Callback callback_;
  morvel_base::guarded::Guarded<State> state_;
  Lock transition_;
  std::atomic<std::uint64_t> epoch_{0};
  // Set when a pause begins and cleared only once the wake's callback has returned, so a
  // guard taken during a wake is still refused.
  std::atomic<bool> paused_{false};
  std::mutex touch_lock_;
  std::condition_variable_any touch_asked_;
  bool touch_pending_ = false;  // Guarded by touch_lock_.
};

}  // namespace morvel_browser_bridge::activity
