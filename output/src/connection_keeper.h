// Keeps a native MIDI sender connected to the Bluetooth and USB MIDI devices that the routes
// want, between cues: connects at once when the wanted list changes, confirms every second,
// backs off after failures and publishes a small status object for the output status. Owned
// and polled by the output worker alone; owns no thread and holds no lock.
//
//   native_midi::ConnectionKeeper keeper;  // In the worker, for its whole life.
//   keeper.poll(sender, wanted_targets, clock::monotonic_now(), {.may_connect = allowed});
//   native_status = keeper.status();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/json/object.hpp>

#include "output/src/native_midi.h"

namespace morvel_output::native_midi {

// What the keeper asks, afresh, before each connect and once after each round of connects.
struct ConnectRecheck {
  // Whether this device may connect now: not stopped, not paused, not cut off from the band
  // network, the arm generation still the one the caller saw when it gathered the targets,
  // output not blocked by a start problem, and this device the band's native MIDI leader.
  // Filled by the output service; an empty function counts as "no".
  std::function<bool()> may_connect;
};

class ConnectionKeeper {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // No targets, no attempt due, no failures, status {"enabled": false, "error": null,
  // "phase": "off"}.
  ConnectionKeeper();

  // One step. Takes `wanted` over as the list to keep connected. `now` is the monotonic time
  // the caller read just before the call; the elapsed time of the connects themselves is read
  // from base/src/clock.h. An unchanged, non-empty list before the next attempt is due does
  // nothing. A changed list first disconnects what was connected and resets the back-off; an
  // empty one then reports "off" without calling the sender again. An attempt walks the list in
  // order and stops at the first refused connect or when `recheck` says no; afterwards, when
  // `recheck` says no, it disconnects and reports "waiting" (next attempt in 200 ms); with
  // every target connected it reports "ready" (confirmed again in 1 s); after a refused connect
  // "retrying" with the sender's sentence and a back-off of 2, 4, 8, 16 and then 30 s. Never
  // fails. Only on the output worker.
  void poll(Sender& sender, std::vector<Target> wanted, Instant now, const ConnectRecheck& recheck);

  // Makes the next poll attempt at once, as after a disarm or a new selection.
  void retry_now() { next_attempt_.reset(); }

  // The last report: "enabled", "error" (the sender's sentence or null), "phase" ("off",
  // "waiting", "ready" or "retrying") and, while retrying, "retry_seconds".
  const boost::json::object& status() const { return status_; }
  const std::vector<Target>& targets() const { return targets_; }
  // When the next attempt is due; none means at the next poll.
  std::optional<Instant> next_attempt() const { return next_attempt_; }
  // Connect refusals in a row, saturating.
  std::uint32_t failures() const { return failures_; }

 private:
  void attempt(Sender& sender, Instant now, const ConnectRecheck& recheck);

  std::vector<Target> targets_;
  std::optional<Instant> next_attempt_;
  boost::json::object status_;
  std::uint32_t failures_ = 0;
};

}  // namespace morvel_output::native_midi
