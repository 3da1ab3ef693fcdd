// Service::api: the output actions the page and the browser bridge drive the engine with.
// Output is switched on only by "output/arm", and a cue made by hand goes out in two calls:
// prepare makes a job for the current song, and execute hands it to the output worker once
// the user confirmed it within a minute.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/clock.h"
#include "base/src/uuid.h"
#include "core/src/body.h"
#include "core/src/preset_navigation.h"
#include "output/src/browser.h"
#include "output/src/journal.h"
#include "output/src/resolve.h"
#include "output/src/route.h"
#include "output/src/service.h"

namespace morvel_output {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_base::Result;
using morvel_show_core::Controller;
using morvel_show_core::body::member;
using State = morvel_base::Guarded<Inner>;

namespace {

constexpr std::string_view kStatusAction = "output/status";
constexpr std::string_view kArmAction = "output/arm";
constexpr std::string_view kPrepareAction = "output/prepare";
constexpr std::string_view kExecuteAction = "output/execute";

constexpr std::string_view kAsleep = "App slaapt na6uur zonder bediening; open de app opnieuw";
constexpr std::string_view kUnknownAction = "Onbekende uitvoeractie";
constexpr std::string_view kNotArmed = "Zet uitvoer eerst bewust aan";
constexpr std::string_view kNoCurrentSong = "Kies eerst een nummer";
constexpr std::string_view kNoRoutes = "Stel eerst een uitvoerroute in";
constexpr std::string_view kSongMissing = "Nummer ontbreekt";
constexpr std::string_view kNotCurrentSong = "Kies dit nummer eerst";
constexpr std::string_view kStoppedMeanwhile = "Uitvoer is gestopt";
constexpr std::string_view kNoMessages = "Dit nummer heeft geen uitvoerberichten";
constexpr std::string_view kPreparationMissing = "Voorbereiding ontbreekt";
constexpr std::string_view kPreparationExpired =
    "Voorbereiding vervallen; bereid de cue opnieuw voor";
constexpr std::string_view kCueBusy = "Wacht tot de huidige cue klaar is";
constexpr std::string_view kNativeOnAndroid =
    "Bluetooth/USB-MIDI werkt op de Android-app die deze route uitvoert";
constexpr std::string_view kUntitled = "Nummer";

// How long a prepared cue waits for the user's confirmation, in whole seconds.
constexpr std::chrono::seconds kConfirmWithin{60};

// What an action takes from the state and uses after releasing the state lock.
struct Handles {
  SharedController controller;
  std::shared_ptr<BandLink> peer;
};

Result<Handles> take_handles(State& shared) {
  const auto state = TRY(shared.lock(kRestartApp));
  return Handles{state->controller, state->peer};
}

// The current song as a cue made by hand sees it, read under the controller's lock.
struct CurrentSong {
  std::string id;
  std::string title;  // "Nummer" when the song has no title text.
  std::string stamp;  // The job stamp of the show state now.
};

Result<CurrentSong> current_song(const Controller& controller) {
  const bj::value snapshot = controller.state();
  const bj::value& current = member(snapshot, "current");
  if (!current.is_string()) {
    return Error(kNoCurrentSong);
  }
  CurrentSong song;
  song.id = std::string(current.get_string());
  song.title = std::string(kUntitled);
  if (const bj::array* songs = member(snapshot, "songs").if_array()) {
    const auto found = std::find_if(songs->begin(), songs->end(), [&](const bj::value& entry) {
      const bj::value& id = member(entry, "id");
      return id.is_string() && id.get_string() == song.id;
    });
    if (found != songs->end() && member(*found, "title").is_string()) {
      song.title = std::string(member(*found, "title").get_string());
    }
  }
  song.stamp = stamp(controller);
  return song;
}

// Starts the session browser unless one runs already.
Result<void> start_browser(Inner& state) {
  if (state.browser.has_value()) {
    return {};
  }
  Browser browser = TRY(Browser::create());
  state.browser.emplace(std::move(browser));
  return {};
}

Result<void> cancel(State& shared, const bj::value& body) {
  const auto state = TRY(shared.lock(kRestartApp));
  const bj::value& id = member(body, "job_id");
  if (!id.is_string()) {
    return Error(kPreparationMissing);
  }
  const std::string job_id(id.get_string());
  return persist(*state, [&](journal::Journal& copy) { return copy.cancel_prepared(job_id); });
}

// Output goes off before the file is written, so that a failed write leaves it off with the
// old routes in force.
Result<void> replace_routes(State& shared, ArmState& arm, const bj::value& body) {
  std::vector<Route> routes = TRY(read_routes(member(body, "routes")));
  TRY(validate(routes));
  TRY(disarm_parts(shared, arm));
  const auto state = TRY(shared.lock(kRestartApp));
  if (!state->error.empty()) {
    return Error(state->error);  // A damaged `output.json` is kept as it was found.
  }
  TRY(save_routes(state->path, routes));
  state->routes = std::move(routes);
  return {};
}

Result<void> discover(State& shared) {
  const auto state = TRY(shared.lock(kRestartApp));
  return start_browser(*state);
}

Result<bj::value> native_status(State& shared) {
  std::shared_ptr<native_midi::Sender> sender;
  {
    const auto state = TRY(shared.lock(kRestartApp));
    sender = state->native_sender;
  }
  if (sender == nullptr) {
    return bj::object{{"available", false}, {"devices", bj::array()}, {"error", kNativeOnAndroid}};
  }
  return sender->status();  // The sender may block; the state lock is not held.
}

// The journal must be writable before output goes on, or the first cue could not be
// recorded. The generation stays, so a job prepared before the last disarm stays unusable.
Result<void> switch_on(State& shared, ArmState& arm) {
  const auto state = TRY(shared.lock(kRestartApp));
  if (!state->error.empty()) {
    return Error(state->error);
  }
  if (state->routes.empty()) {
    return Error(kNoRoutes);
  }
  const journal::Change unchanged = [](journal::Journal&) -> Result<void> { return {}; };
  TRY(persist(*state, unchanged));
  const bool names_session =
      std::any_of(state->routes.begin(), state->routes.end(),
                  [](const Route& route) { return route.service.has_value(); });
  if (names_session) {
    TRY(start_browser(*state));
  }
  arm.armed.store(true);
  return {};
}

// The controller's half of a prepare: the show core's one-preset plan for the current song.
Result<morvel_show_core::preset_navigation::Prepared> prepare_preset(Controller& controller,
                                                                     const CurrentSong& song,
                                                                     const bj::value& body,
                                                                     std::uint64_t generation) {
  const bj::value& id = member(body, "id");
  if (!id.is_string()) {
    return Error(kSongMissing);
  }
  if (id.get_string() != song.id) {
    return Error(kNotCurrentSong);
  }
  return controller.prepare_preset(body, generation);
}

// The distinct route names of `packets` in ascending byte order.
bj::array route_names(const std::vector<journal::Packet>& packets) {
  std::set<std::string> names;
  for (const journal::Packet& packet : packets) {
    names.insert(packet.route);
  }
  bj::array list;
  list.reserve(names.size());
  for (const std::string& name : names) {
    list.emplace_back(name);
  }
  return list;
}

// The service's half of a prepare, under the state lock: the job in the journal, its preset
// decision kept for when it was sent, and the token that execute must present in time.
Result<bj::value> keep_prepared(State& shared, const ArmState& arm, const CurrentSong& song,
                                morvel_show_core::preset_navigation::Prepared prepared) {
  const auto state = TRY(shared.lock(kRestartApp));
  if (!arm.armed.load()) {
    return Error(kStoppedMeanwhile);
  }
  Browser* browser = state->browser.has_value() ? &*state->browser : nullptr;
  std::vector<journal::Packet> packets =
      TRY(resolve(state->routes, browser, state->native_sender.get(), prepared.plan));
  if (packets.empty()) {
    return Error(kNoMessages);
  }
  journal::Job job;
  job.id = morvel_base::uuid::new_v4();
  job.song_id = song.id;
  job.title = song.title;
  job.digest = song.stamp;
  job.generation = arm.generation.load();
  job.phase = std::string(journal::kPrepared);
  job.packets = std::move(packets);
  const std::size_t total = job.packets.size();
  bj::array routes = route_names(job.packets);
  TRY(persist(*state, [&](journal::Journal& copy) { return copy.add_prepared(job); }));

  std::erase_if(state->pending_decisions,
                [&](const auto& entry) { return state->journal.find(entry.first) == nullptr; });
  if (prepared.decision.has_value()) {
    state->pending_decisions.insert_or_assign(job.id, std::move(*prepared.decision));
  }
  state->prepared_token.emplace(job.id, morvel_base::clock::monotonic_now());
  return bj::object{{"job_id", job.id},
                    {"routes", std::move(routes)},
                    {"selected", std::move(prepared.summary)},
                    {"total", total}};
}

// `job_id` names the cue prepared last, and it was prepared less than a minute ago.
bool confirmed_in_time(const Inner& state, std::string_view job_id) {
  if (!state.prepared_token.has_value() || state.prepared_token->first != job_id) {
    return false;
  }
  const auto age = morvel_base::clock::monotonic_now() - state.prepared_token->second;
  return std::chrono::duration_cast<std::chrono::seconds>(age) < kConfirmWithin;
}

bool cue_in_flight(const Inner& state) {
  if (state.running_job.has_value()) {
    return true;
  }
  const journal::Journal::Jobs jobs = state.journal.jobs();
  return std::any_of(jobs.begin(), jobs.end(), [](const journal::Job& job) {
    return job.phase == journal::kQueued || job.phase == journal::kRunning;
  });
}

// Hands the prepared job to the output worker. The caller holds the controller's lock, so
// the show state the stamp was taken from cannot move meanwhile.
Result<void> queue_confirmed(State& shared, ArmState& arm, const CurrentSong& song,
                             const bj::value& body) {
  const bj::value& id = member(body, "job_id");
  if (!id.is_string()) {
    return Error(kPreparationMissing);
  }
  const std::string job_id(id.get_string());
  {
    const auto state = TRY(shared.lock(kRestartApp));
    const std::uint64_t generation = arm.generation.load();
    if (!confirmed_in_time(*state, job_id)) {
      return Error(kPreparationExpired);
    }
    if (!state->error.empty()) {
      return Error(state->error);
    }
    if (cue_in_flight(*state)) {
      return Error(kCueBusy);
    }
    TRY(persist(*state, [&](journal::Journal& copy) {
      return copy.queue_prepared(job_id, generation, song.stamp, song.id);
    }));
    state->prepared_token.reset();
  }
  arm.queued.ring();  // With the state lock free, which the worker takes first.
  return {};
}

// The actions that need this device's cue role: arm, prepare and execute, and every name not
// known (answered as unknown only once the role, output and a current song are there). An
// answer to pass on as it is, or none when the status answers.
Result<std::optional<bj::value>> cue_action(State& shared, ArmState& arm, std::string_view action,
                                            const bj::value& body) {
  const Handles handles = TRY(take_handles(shared));
  TRY(role(*handles.peer));
  if (action == kArmAction) {
    TRY(switch_on(shared, arm));
    return std::optional<bj::value>();
  }
  if (!arm.armed.load()) {
    return Error(kNotArmed);
  }
  auto controller = TRY(handles.controller->lock(kRestartApp));
  const CurrentSong song = TRY(current_song(*controller));
  if (action == kPrepareAction) {
    morvel_show_core::preset_navigation::Prepared prepared =
        TRY(prepare_preset(*controller, song, body, arm.generation.load()));
    {
      const auto released = std::move(controller);  // Unlocks before the state lock is taken.
    }
    bj::value answer = TRY(keep_prepared(shared, arm, song, std::move(prepared)));
    return std::optional<bj::value>(std::move(answer));
  }
  if (action == kExecuteAction) {
    TRY(queue_confirmed(shared, arm, song, body));
    return std::optional<bj::value>();
  }
  return Error(kUnknownAction);
}

}  // namespace

Result<bj::value> Service::api(std::string_view action, const bj::value& body) {
  if (arm_->sleep.load()) {
    if (action == kStatusAction) {
      return status();
    }
    return Error(kAsleep);
  }
  if (action == kStatusAction) {
    return status();
  }
  if (action.starts_with("output/samples_")) {
    return samples_api(action, body);
  }
  if (action == "output/disarm") {
    TRY(disarm_parts(*state_, *arm_));
    return status();
  }
  if (action == "output/cancel") {
    TRY(cancel(*state_, body));
    return status();
  }
  if (action == "output/routes") {
    TRY(replace_routes(*state_, *arm_, body));
    return status();
  }
  if (action == "output/discover") {
    TRY(discover(*state_));
    return status();
  }
  if (action == "output/native_status") {
    return native_status(*state_);
  }
  // Every lock of the cue action is released here, so the status can take them in turn.
  std::optional<bj::value> answer = TRY(cue_action(*state_, *arm_, action, body));
  if (answer.has_value()) {
    return std::move(*answer);
  }
  return status();
}

}  // namespace morvel_output
