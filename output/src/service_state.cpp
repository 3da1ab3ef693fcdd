/*
 * Keeps the journal, the arm flags and the worker's wake-up in step. Journal changes through
 * persist() and note_in_flight() are refused while the start problem stands. disarm_parts() turns
 * output off in the atomics first, then clears what the state lock guards. A worker that reads
 * rings() before it searches the journal and passes that number to wait() misses no ring.
 */
#include "output/src/service_state.h"

#include <thread>

#include <boost/json/object.hpp>

namespace morvel_output {

namespace bj = boost::json;

bj::value native_connection_off() {
  return bj::object{{"enabled", false}, {"phase", "off"}, {"error", nullptr}};
}

bj::value local_song_starting() {
  return bj::object{{"enabled", true}, {"connected", false}, {"state", "starting"}};
}

void JobBell::ring() {
  {
    // Counting under the mutex keeps a waiter from testing the old count and then falling asleep
    // after the notification has gone out.
    const std::lock_guard lock(mutex_);
    ++rings_;
  }
  rung_.notify_all();
  // The system often wakes the worker on this thread's processor, where it would wait for
  // this thread's time slice (3 to 5 ms on the development machine while the hand-off builds
  // its answer): stepping aside lets the cue start now.
  std::this_thread::yield();
}

std::uint64_t JobBell::rings() const {
  const std::lock_guard lock(mutex_);
  return rings_;
}

void JobBell::wait(const std::stop_token& stop, std::chrono::milliseconds duration,
                   std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  // A ring before this call counts too: with `seen` 4 and rings_ already 5 it returns without
  // sleeping.
  rung_.wait_for(lock, stop, duration, [this, seen] { return rings_ != seen; });
}

std::filesystem::path Inner::journal_path() const {
  std::filesystem::path beside = path;
  beside.replace_filename("output-journal.json");
  return beside;
}

morvel_base::Result<void> persist(Inner& state, const journal::Change& change) {
  if (state.start_problem) {
    return morvel_base::Error(state.error);
  }
  return journal::write_ahead(state.journal, state.journal_path(), change);
}

morvel_base::Result<void> note_in_flight(Inner& state, const journal::Change& change) {
  if (state.start_problem) {
    return morvel_base::Error(state.error);
  }
  return journal::note_in_flight(state.journal, state.journal_path(), change);
}

morvel_base::Result<void> disarm_parts(morvel_base::Guarded<Inner>& shared, ArmState& arm) {
  // Comes before the lock, so allows() already fails for earlier jobs while this waits, or when a
  // poisoned lock ends the function early.
  arm.switch_off();
  std::shared_ptr<native_midi::Sender> sender;
  morvel_base::Result<void> result;
  {
    const auto state = TRY(shared.lock(kRestartApp));
    state->prepared_token.reset();
    state->pending_decisions.clear();
    state->browser.reset();
    state->native_connection = native_connection_off();
    if (state->start_problem) {
      result = morvel_base::Error(state->error);
    } else {
      result = journal::write_ahead(state->journal, state->journal_path(),
                                    [](journal::Journal& copy) -> morvel_base::Result<void> {
                                      copy.end_open_jobs(kDisarmedJobs);
                                      return {};
                                    });
      if (!result.has_value()) {
        state->error = result.error();
      }
    }
    // The copy keeps the sender alive after the lock is released; it is taken even when the
    // journal change was refused.
    sender = state->native_sender;
  }
  if (sender != nullptr) {
    sender->disconnect();
  }
  return result;
}

}  // namespace morvel_output
