// The orderly end of the application when the system asks for it (SIGTERM, or SIGINT from a
// terminal): the services stop in a fixed order on a thread of their own, "morvel-quit",
// while the window shell's loop keeps running (a stopping service may still wait for it),
// and the process then ends with status 0. A watch bounds the whole end: when it has not come
// within the patience, or a second request comes meanwhile, the process ends at once with
// kForcedExit and one line on standard error. Owns those two threads.
//
//   quit::Quit quit;  // Declared before what it must outlast: its watch covers their end.
//   quit.request([&] { quit::stop_services(*app); /* then let the loop end */ });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/src/app_runtime.h"

namespace morvel_setlist_app_lib::quit {

// How long the services get to stop, and the process to end after them.
inline constexpr std::chrono::seconds kPatience{5};
// The exit status of an end that could not wait for the services.
inline constexpr int kForcedExit = 1;

// Ends the services of `app` for good, in this order: the companion server (a launch from
// now on waits for this instance to end instead of being answered by it); the idle pause (no
// pause or wake from now on, guarded work finished); the services suspended in the idle
// pause's order (the gateway, output, peer, cloud, the bridge, onboarding); then each stopped,
// in the reverse order of their start: the browser bridge (its threads joined, a request in
// flight aborted), output (its worker drops every AppleMIDI session, which says "BY" on both
// ports), cloud, peer, the gateway. Every service wrote its files atomically as they changed,
// so nothing is left half-written or unsaved; the show controller has no thread to stop.
// Absent services are skipped. Blocks until each has stopped. Thread-safe; meant to run once,
// on a thread of no service and not on the shell's.
void stop_services(const AppRuntime& app);

class Quit {
 public:
  explicit Quit(std::chrono::seconds patience = kPatience);
  // Waits for the work of request() to end, then releases the watch; still bounded by it.
  ~Quit();
  Quit(const Quit&) = delete;
  Quit& operator=(const Quit&) = delete;

  // The first call starts `work` on "morvel-quit" and the watch; the caller arranges in `work`
  // that the process ends normally once it is done. A later call ends the process at once.
  // Returns at once. Only on the thread that owns this object (the shell's).
  void request(std::function<void()> work);

 private:
  void watch();  // Body of the watch: ends the process once the patience has passed.

  const std::chrono::seconds patience_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool requested_ = false;  // Guarded by mutex_.
  bool ended_ = false;      // Guarded by mutex_: the destructor released the watch.
  // Last members: joined before the members above go.
  std::jthread work_;
  std::jthread watch_;
};

}  // namespace morvel_setlist_app_lib::quit
