/*
 * Runs the loops of the two service threads, each pass starting with the stop flags, then the
 * sleeping or standalone check, then a lock of the weak handle it works on. The output loop takes
 * one job from the shared journal per pass and does its upkeep of sessions and native connections
 * only when no job is queued. The title loop gathers the local song and the band's answers, lets
 * choose_title() pick between them and hands the result to the links. The output loop's sessions
 * and keeper are locals of its thread, while the journal, the controller and the song status are
 * reached under their locks.
 */
#include "output/src/worker_threads.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include <boost/json/object.hpp>

#include "output/src/connection_keeper.h"
#include "output/src/executor.h"
#include "output/src/native_keeping.h"

namespace morvel_output {

namespace bj = boost::json;

namespace {

// The first queued job in journal order, copied, after the browser took in what it found.
// None when there is none; an error when the state lock is poisoned.
morvel_base::Result<std::optional<journal::Job>> next_job(morvel_base::Guarded<Inner>& shared) {
  // Held until the return, so the browser poll and the journal scan happen under one lock. The job
  // is copied out because the caller runs it after this lock is released.
  const auto state = TRY(shared.lock(kRestartApp));
  if (state->browser.has_value()) {
    state->browser->poll();
  }
  for (const journal::Job& job : state->journal.jobs()) {
    if (job.phase == journal::kQueued) {
      return std::optional<journal::Job>(job);
    }
  }
  return std::optional<journal::Job>();
}

// Polls every session and drops the ones that failed; dropping one says goodbye.
void keep_sessions(Sessions& sessions) {
  for (auto entry = sessions.begin(); entry != sessions.end();) {
    // erase() answers the entry after the removed one, so the walk goes on without touching an
    // invalid iterator.
    entry = entry->second.poll().has_value() ? std::next(entry) : sessions.erase(entry);
  }
}

// Does nothing when the state is already gone or its lock is poisoned, so the worker can call it
// on its way out in either case.
void stop_sender(const std::weak_ptr<morvel_base::Guarded<Inner>>& weak) {
  const std::shared_ptr<morvel_base::Guarded<Inner>> shared = weak.lock();
  if (shared == nullptr) {
    return;
  }
  const auto state = shared->lock();
  if (state.has_value() && (*state)->native_sender != nullptr) {
    (*state)->native_sender->disconnect();
  }
}

// The caller holds the controller's lock across all three reads, so title, display and recorder
// payload belong to the same moment.
LocalSong read_local_song(const morvel_show_core::Controller& controller) {
  LocalSong song;
  auto [link_on, title] = controller.local_title_link();
  song.link_on = link_on;
  song.title = std::move(title);
  song.display = controller.local_song_display();
  song.recorder = controller.recorder_song();
  return song;
}

// A missing or failing peer counts as a managed band without a song. choose_title() then sends no
// title, display or recorder payload, rather than falling back on the local song.
bj::value band_song(BandLink* peer) {
  if (peer != nullptr) {
    morvel_base::Result<bj::value> answer = peer->broadcast_song();
    if (answer.has_value()) {
      return std::move(*answer);
    }
  }
  return bj::object{{"managed", true}};
}

// No peer, a failed question and a peer without a choice all come out as nullopt.
std::optional<bj::value> sample_source(BandLink* peer) {
  if (peer == nullptr) {
    return std::nullopt;
  }
  morvel_base::Result<std::optional<bj::value>> source = peer->recorder_sample_source();
  if (!source.has_value()) {
    return std::nullopt;
  }
  return std::move(*source);
}

}  // namespace

void pause_for(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is always false, so a spurious wake-up does not shorten the pause; only the time
  // running out or a stop request ends it.
  wake.wait_for(lock, stop, duration, [] { return false; });
}

void output_worker(const std::stop_token& stop, std::shared_ptr<ArmState> arm,
                   std::weak_ptr<morvel_base::Guarded<Inner>> weak,
                   std::shared_ptr<Gateway> gateway) {
  Sessions sessions;
  native_midi::ConnectionKeeper keeper;
  std::uint64_t last_generation = 0;
  for (;;) {
    if (arm->stop.load() || stop.stop_requested()) {
      stop_sender(weak);
      return;
    }
    if (arm->sleep.load() || gateway->standalone()) {
      sessions.clear();
      pause_for(stop, kIdleTick);
      continue;
    }
    // This strong handle lasts until the end of the pass, pause included, so the state cannot be
    // destroyed while a job runs on it.
    const std::shared_ptr<morvel_base::Guarded<Inner>> state = weak.lock();
    if (state == nullptr) {
      return;
    }
    const std::uint64_t generation = arm->generation.load();
    // A generation raised later in this pass is noticed in the next one. Starting from 0, a first
    // value of 0 changes nothing.
    if (generation != last_generation) {
      sessions.clear();
      keeper.retry_now();
      last_generation = generation;
    }
    // Only a job queued after this look ends the pause below early; jobs that wait already
    // keep their tick apart.
    const std::uint64_t rings = arm->queued.rings();
    const morvel_base::Result<std::optional<journal::Job>> job = next_job(*state);
    if (!job.has_value()) {
      return;  // A poisoned state lock stays poisoned.
    }
    if (job->has_value()) {
      run(*state, *arm, sessions, **job);
    } else {
      keep_sessions(sessions);
      keep_native_connection(*state, *arm, *gateway, keeper);
    }
    // `rings` was read before the journal, so a job queued between that look and this wait still
    // counts as new.
    arm->queued.wait(stop, kOutputTick, rings);
  }
}

TitleChoice choose_title(const LocalSong& local, const bj::value& broadcast) {
  TitleChoice choice;
  choice.link_on = local.link_on;
  const bj::object* answer = broadcast.if_object();
  const bj::value* managed = answer != nullptr ? answer->if_contains("managed") : nullptr;
  // Only a boolean true hands over to the band: an answer that is no object, lacks "managed" or
  // holds the string "true" there selects the local song.
  if (managed == nullptr || !managed->is_bool() || !managed->get_bool()) {
    choice.title = local.title;
    choice.display = local.display;
    choice.recorder = local.recorder;
    return choice;
  }
  const bj::value* song = answer->if_contains("song");
  const bj::object* leader = song != nullptr ? song->if_object() : nullptr;
  // Managed but without a song object: only the switch is set, and the local song is not used.
  if (leader == nullptr) {
    return choice;
  }
  if (const bj::value* title = leader->if_contains("title");
      title != nullptr && title->is_string()) {
    choice.title = std::string(title->get_string());
  }
  // Taken whatever its type. Parts the leader leaves out stay empty instead of being filled from
  // `local`: {"managed": true, "song": {"title": 5}} gives no title, a null display and no
  // recorder payload.
  if (const bj::value* display = leader->if_contains("display"); display != nullptr) {
    choice.display = *display;
  }
  if (const bj::value* recorder = leader->if_contains("recorder");
      recorder != nullptr && recorder->is_object()) {
    choice.recorder = *recorder;
  }
  return choice;
}

void local_title(const std::stop_token& stop, std::shared_ptr<ArmState> arm,
                 std::weak_ptr<morvel_base::Guarded<morvel_show_core::Controller>> weak_controller,
                 std::weak_ptr<BandLink> weak_peer, std::shared_ptr<Gateway> gateway,
                 std::shared_ptr<LocalSongStatus> status, std::unique_ptr<TitleLinks> links) {
  while (!arm->stop.load() && !stop.stop_requested()) {
    if (arm->sleep.load() || gateway->standalone()) {
      if (links != nullptr) {
        links->idle();
      }
      pause_for(stop, kIdleTick);
      continue;
    }
    const auto controller = weak_controller.lock();
    if (controller == nullptr) {
      return;
    }
    LocalSong local;
    {
      // The inner scope ends this lock before the peer is asked, so no peer call runs with the
      // controller locked.
      const auto locked = controller->lock();
      if (!locked.has_value()) {
        return;
      }
      local = read_local_song(**locked);
    }
    // Unlike a missing controller, a missing peer does not end the thread; both helpers accept
    // null.
    const std::shared_ptr<BandLink> peer = weak_peer.lock();
    TitleChoice choice = choose_title(local, band_song(peer.get()));
    choice.sample_source = sample_source(peer.get());
    if (links != nullptr) {
      bj::value report = links->tick(choice);
      // Locked only after the links have ticked, so readers of the status do not wait for the
      // sends. With a poisoned lock the report is dropped and the loop goes on.
      const auto cell = status->lock();
      if (cell.has_value()) {
        **cell = std::move(report);
      }
    }
    pause_for(stop, kTitleTick);
  }
}

}  // namespace morvel_output
