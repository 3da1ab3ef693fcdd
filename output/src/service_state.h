// The output service's state as its threads, its cue-release callback and its operations share
// it: the arm state (atomic flags read without any lock), `Inner` behind the state lock, the
// written-ahead journal change of a cue job, and the stop of output, disarm_parts. Plain data
// and functions; the Service (service.h) owns the one instance of each.
//
//   const std::shared_ptr<ArmState> arm = std::make_shared<ArmState>();
//   auto state = TRY(shared->lock());
//   TRY(persist(*state, [&](journal::Journal& copy) { return copy.mark_sent(id); }));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/guarded.h"
#include "base/src/result.h"
#include "core/src/preset_navigation.h"
#include "output/src/band_link.h"
#include "output/src/browser.h"
#include "output/src/journal.h"
#include "output/src/native_midi.h"
#include "output/src/route.h"

namespace morvel_output {

// The answer to a poisoned state lock, and to a poisoned controller lock where the output
// engine takes it.
inline constexpr std::string_view kRestartApp = "Herstart de app";
// The end of open jobs when output is switched off.
inline constexpr std::string_view kDisarmedJobs = "Uitvoer gestopt; niet automatisch herhaald";

// Rung whenever a job is queued in the journal, so that the output worker, which otherwise
// looks for queued jobs once per tick, starts a cue at once. Thread-safe; takes no other lock.
class JobBell {
 public:
  // Called once the job is in the journal, holding neither the state lock nor any lock the
  // worker takes on its way to the job; steps aside for the woken worker.
  void ring();
  // How often it rang so far; the worker notes it before it looks through the journal.
  std::uint64_t rings() const;
  // Returns once `duration` has passed, `stop` is requested, or it has rung since `seen`.
  void wait(const std::stop_token& stop, std::chrono::milliseconds duration, std::uint64_t seen);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any rung_;
  std::uint64_t rings_ = 0;  // Guarded by mutex_.
};

// Whether output is switched on, and whether the service is stopping or sleeping. Shared by
// the service, both of its threads and the cue-release callback; every flag is changed with
// atomic operations and read without the state lock, and the bell has a lock of its own.
struct ArmState {
  // Raised by one by every disarm, every automatic selection that builds a job and every
  // failure that switches output off; every job records the generation it was made under.
  std::atomic<std::uint64_t> generation{1};
  std::atomic<bool> armed{false};  // Set only by the arm action.
  std::atomic<bool> stop{false};   // The service is being shut down.
  std::atomic<bool> sleep{false};  // Suspended by the application's idle pause.
  JobBell queued;                  // Rung by whoever queues a job.

  // Output off: `armed` cleared, then the generation raised, so that a job in flight fails
  // its next check.
  void switch_off() {
    armed.exchange(false);
    generation.fetch_add(1);
  }
  // Whether a job made under `job_generation` may still send: not stopping, armed, and the
  // generation unchanged.
  bool allows(std::uint64_t job_generation) const {
    return !stop.load() && armed.load() && generation.load() == job_generation;
  }
};

// The local-title thread's report, behind its own lock (taken after the state lock).
using LocalSongStatus = morvel_base::Guarded<boost::json::value>;

// {"enabled": false, "phase": "off", "error": null}: no native MIDI connection wanted.
boost::json::value native_connection_off();
// {"enabled": true, "connected": false, "state": "starting"}.
boost::json::value local_song_starting();

// Everything the output service remembers that is not atomic, behind the state lock. Lock
// order: the show controller's lock before the state lock, the state lock before the local
// song status's lock.
struct Inner {
  SharedController controller;     // Never null.
  std::shared_ptr<BandLink> peer;  // Never null.
  std::filesystem::path path;      // `output.json`; the journal lives beside it.
  std::vector<Route> routes;
  journal::Journal journal;
  std::string error;  // The service's current problem sentence; empty when none.
  std::optional<Browser> browser;
  std::optional<std::string> running_job;  // The id of the job the executor is sending.
  // The id of the last prepared job and when it was prepared.
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> prepared_token;
  // What the show controller commits once the job of that id was sent.
  std::map<std::string, morvel_show_core::preset_navigation::Decision, std::less<>>
      pending_decisions;
  // The job a hand-off queued while holding the controller's lock, having found just before
  // that this device may send cues, and that lock's releases() while it was held: until the
  // lock is let go, no one can have changed the show state the job was made from, so the
  // executor's check needs neither the controller's lock nor the peer link's role.
  struct Vouch {
    std::string job_id;
    std::uint64_t releases = 0;
  };
  std::optional<Vouch> vouch;
  std::shared_ptr<LocalSongStatus> local_song;         // Never null.
  std::shared_ptr<native_midi::Sender> native_sender;  // None on the desktop.
  boost::json::value native_connection = native_connection_off();
  // Set at creation when `output.json` was damaged or the journal did not load; then every
  // journal change is refused with `error`. Never changes afterwards.
  bool start_problem = false;

  // `path` with its file name replaced by "output-journal.json".
  std::filesystem::path journal_path() const;
};

using SharedState = std::shared_ptr<morvel_base::Guarded<Inner>>;

// Applies `change` to a copy of the journal, saves the copy and only then puts it in place.
// While the start-problem mark is set it refuses with the error text and touches nothing;
// otherwise the change's or the save's refusal, with journal and file as they were. The
// caller holds the state lock.
morvel_base::Result<void> persist(Inner& state, const journal::Change& change);
// persist() through journal::note_in_flight(): a mark of a job in flight may stay in memory
// until the next persist(). The same refusals.
morvel_base::Result<void> note_in_flight(Inner& state, const journal::Change& change);

// Switches output off: clears `armed` and raises the generation before it takes the state
// lock ("Herstart de app" when poisoned); drops the prepared token, the pending decisions and
// the session browser; resets the native MIDI connection status; ends every open job ("Uitvoer
// gestopt; niet automatisch herhaald") and saves the journal, whose refusal becomes the error
// text and the answer; with the start-problem mark set it answers the error text and leaves
// the journal alone. Tells an installed native MIDI sender to stop after the lock is released.
// Thread-safe; takes the state lock itself.
morvel_base::Result<void> disarm_parts(morvel_base::Guarded<Inner>& state, ArmState& arm);

}  // namespace morvel_output
