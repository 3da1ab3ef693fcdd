// The wake-up of a local change, shared by the bridge, its watch loop and its connections:
// the application raises it after a change of what browsers show, which ends the watch loop's
// wait at once; the loop then wakes every open connection when it raised the version, so the
// "changed" notice goes out without waiting for the next tick. The 0.2 s poll and the 150 ms
// tick stay the upper bounds: a change is pushed sooner, never later.
//
//   signal.raise();                                    // Any thread, never blocks long.
//   const bool raised = signal.wait(stop, 200ms);      // The watch loop.
//   const auto id = signal.add_waker([socket] { ... }); // A connection, until it ends.
//   signal.wake_connections();                         // The watch loop, after a new version.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/src/guarded.h"
#include "browser-bridge/src/server_state.h"

namespace morvel_browser_bridge::server {

// Thread-safe: every member may be called from any thread. Wakers are called under the
// wakers' lock, so once drop_waker has returned its waker is never called again; a waker
// must only post work elsewhere (never block, never add or drop a waker).
class ChangeSignal {
 public:
  // Marks a change and ends a wait that runs now (or the next one).
  void raise();
  // Waits at most `limit` for a raise or `stop`; true when a raise ended it (and is taken).
  bool wait(std::stop_token stop, std::chrono::milliseconds limit);
  // Registers `wake` until drop_waker with the answered id.
  std::uint64_t add_waker(std::function<void()> wake);
  void drop_waker(std::uint64_t id);
  // Calls every registered waker once.
  void wake_connections();

 private:
  std::mutex mutex_;  // Guards raised_; kept with the condition variable that waits on it.
  std::condition_variable_any changed_;
  bool raised_ = false;
  struct Wakers {
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::function<void()>> by_id;
  };
  morvel_base::Guarded<Wakers> wakers_{std::string(kRestart)};
};

// Drops its waker from `signal` when it goes.
class ScopedWaker {
 public:
  ScopedWaker(ChangeSignal& signal, std::function<void()> wake)
      : signal_(signal), id_(signal.add_waker(std::move(wake))) {}
  ~ScopedWaker() { signal_.drop_waker(id_); }
  ScopedWaker(const ScopedWaker&) = delete;
  ScopedWaker& operator=(const ScopedWaker&) = delete;

 private:
  ChangeSignal& signal_;
  const std::uint64_t id_;
};

}  // namespace morvel_browser_bridge::server
