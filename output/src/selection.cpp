// A song chosen on this device, and the automatic cue it may set off: the selection runs in the
// show controller first and always stands; whatever keeps its cue from being queued only adds
// a warning to the answer.
#include "output/src/selection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/uuid.h"
#include "core/src/controller.h"
#include "core/src/trigger.h"
#include "output/src/journal.h"
#include "output/src/resolve.h"
#include "output/src/service.h"
#include "output/src/service_state.h"

namespace morvel_output {
namespace {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_base::Result;
using morvel_show_core::Controller;

constexpr std::string_view kNotLocalAction = "Ongeldige lokale nummeractie";
constexpr std::string_view kBadEvent = "Selectiegebeurtenis ongeldig";
constexpr std::string_view kSelectionMoved =
    "Nummerkeuze is intussen veranderd; oude cue niet verstuurd";
constexpr std::string_view kPaused =
    "Nummer gekozen; automatische cues gepauzeerd omdat uitvoer UIT staat";
constexpr std::string_view kNoCurrentSong = "Kies eerst een nummer";
constexpr std::string_view kBadPlan = "Triggerplan ongeldig";
constexpr std::string_view kOutputStoppedMeanwhile = "Uitvoer is gestopt";
constexpr std::string_view kUntitled = "Nummer";

// `answer` with `warning` added after any warning it already carries.
void add_warning(bj::value& answer, std::string_view warning) {
  bj::object* object = answer.if_object();
  if (object == nullptr) {
    return;  // The controller answers these actions with an object; nothing to attach to.
  }
  std::string joined;
  if (const bj::value* existing = object->if_contains("warning");
      existing != nullptr && existing->is_string() && !existing->get_string().empty()) {
    joined = std::string(existing->get_string());
    joined += " \u00b7 ";
  }
  joined += warning;
  (*object)["warning"] = std::move(joined);
}

// The selection's job, made from `plan` under the state lock and written ahead: true when it
// has packets. See Service::queue_selection.
Result<bool> write_job(Inner& state, ArmState& arm, Controller& controller,
                       std::string_view event_id, const std::string& song_id,
                       const morvel_show_core::trigger::Plan& plan,
                       std::optional<std::uint64_t> vouch) {
  if (!state.error.empty()) {
    return Error(state.error);
  }
  if (state.journal.last_selection_event() == event_id) {
    return false;  // Handled already: each selection makes its cue at most once.
  }
  Browser* browser = state.browser.has_value() ? &*state.browser : nullptr;
  std::vector<journal::Packet> packets =
      TRY(resolve(state.routes, browser, state.native_sender.get(), plan));
  if (!arm.armed.load()) {
    return Error(kOutputStoppedMeanwhile);
  }
  // From here every prepared job is out of date, whatever happens next.
  const std::uint64_t generation = arm.generation.fetch_add(1) + 1;
  // The step this cue sends, decided on the plan read above: the plan is not built again.
  std::optional<morvel_show_core::preset_navigation::Decision> decision =
      TRY(controller.preset_decision(bj::value({{"id", song_id}}), generation));

  journal::Job job;
  job.id = morvel_base::uuid::new_v4();
  job.song_id = song_id;
  job.title = controller.local_title_link().second.value_or(std::string(kUntitled));
  job.digest = stamp(controller);
  job.generation = generation;
  job.automatic_event = std::string(event_id);
  job.phase = std::string(journal::kQueued);
  job.packets = std::move(packets);
  const bool has_packets = !job.packets.empty();
  const std::string job_id = job.id;

  const Result<void> written = persist(state, [&job, event_id](journal::Journal& copy) {
    return copy.queue_automatic(job, event_id);
  });
  if (!written.has_value()) {
    arm.switch_off();
    state.error = written.error();
    return Error(written.error());
  }
  state.prepared_token.reset();
  state.pending_decisions.clear();
  if (has_packets && decision.has_value()) {
    state.pending_decisions.emplace(job_id, std::move(*decision));
  }
  state.vouch.reset();
  if (has_packets && vouch.has_value()) {
    state.vouch = Inner::Vouch{job_id, *vouch};
  }
  return has_packets;
}

}  // namespace

Result<void> selection::refuse_while_following(BandLink& band) {
  if (TRY(band.is_following_live())) {
    return Error(kFollowing);
  }
  return {};
}

Result<bj::value> Service::select_local(std::string_view action, const bj::value& body) {
  if (action != "song/select" && action != "song/step") {
    return Error(kNotLocalAction);
  }
  SharedController shared;
  std::shared_ptr<BandLink> peer;
  {
    const auto state = TRY(state_->lock());
    shared = state->controller;
    peer = state->peer;
  }
  // The peer link takes the controller's lock inside its own: asked before that lock is ours.
  TRY(selection::refuse_while_following(*peer));
  const bool restricted = TRY(peer->output_restricted());
  const bool may_send = !restricted && peer->cue_permission().has_value();
  const std::uint64_t judged = shared->releases();

  auto controller = TRY(shared->lock(kRestartApp));
  // When no one let go of the lock since the role was judged, it was judged on this state,
  // and the lock stays ours until the answer is built: the job is vouched for until then.
  const std::optional<std::uint64_t> vouch = may_send && shared->releases() == judged
                                                 ? std::optional<std::uint64_t>(judged)
                                                 : std::nullopt;
  const std::optional<std::string> before = controller->last_selection_event();
  const std::optional<std::string> warning = TRY(controller->choose_song(action, body));
  const std::optional<std::string> after = controller->last_selection_event();
  // The cue is queued before the answer's snapshot is built, which takes longer than the
  // cue's way to the equipment.
  std::optional<std::string> refused;
  if (after.has_value() && after != before && !restricted) {
    Result<bool> queued = queue_selection(*controller, *after, vouch);
    if (!queued.has_value()) {
      refused = std::move(queued).error();
    }
  }
  bj::value answer = controller->answer_with_state(warning);
  if (refused.has_value()) {
    add_warning(answer, *refused);
  }
  return answer;
}

Result<bool> Service::queue_selection(Controller& controller, std::string_view event_id,
                                      std::optional<std::uint64_t> vouch) {
  if (!morvel_base::uuid::is_uuid(event_id)) {
    return Error(kBadEvent);
  }
  if (!controller.data().trigger_settings.selection_action) {
    return false;
  }
  if (controller.last_selection_event() != event_id) {
    return Error(kSelectionMoved);
  }
  if (!arm_->armed.load()) {
    return Error(kPaused);
  }
  // The snapshot's "current" and its song's title, read without building the whole snapshot
  // of a large library while the band waits for the cue.
  const std::optional<std::string>& current = controller.data().current;
  if (!current.has_value()) {
    return Error(kNoCurrentSong);
  }
  const std::string song_id = *current;
  // The controller's preview of the song's plan, read once: the job is made from it as read.
  const bj::value preview =
      TRY(controller.api("midi/trigger_preview", bj::value({{"id", song_id}})));
  const bj::object* preview_object = preview.if_object();
  const bj::value* plan_json =
      preview_object == nullptr ? nullptr : preview_object->if_contains("plan");
  if (plan_json == nullptr) {
    return Error(kBadPlan);
  }
  Result<morvel_show_core::trigger::Plan> read_plan =
      morvel_show_core::trigger::Plan::from_json(*plan_json);
  if (!read_plan.has_value()) {
    return Error(kBadPlan);
  }
  const morvel_show_core::trigger::Plan& plan = *read_plan;

  bool has_packets = false;
  {
    auto state = TRY(state_->lock());
    has_packets = TRY(write_job(*state, *arm_, controller, event_id, song_id, plan, vouch));
  }
  if (has_packets) {
    // With the state lock free, which the worker takes first.
    arm_->queued.ring();
  }
  return has_packets;
}

}  // namespace morvel_output
