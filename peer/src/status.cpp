// The peer status and state, and the output engine's questions about this device's show mode
// and MIDI cue role.
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/clock.h"
#include "base/src/record.h"
#include "peer/src/ownership.h"
#include "peer/src/service.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_show_core::cue_ownership::Ownership;

Clock::time_point now() { return morvel_base::clock::monotonic_now(); }

// The link counts as active only when it is enabled in the settings, not suspended and not
// standalone. The last two live outside State, on Inner.
bool active(const Inner& inner, const State& state) {
  return state.config.enabled && !inner.suspended.load() && !inner.standalone();
}

bj::array seed_texts(const std::vector<config::SocketAddress>& seeds) {
  bj::array out;
  for (const config::SocketAddress& seed : seeds) {
    out.emplace_back(seed.text());
  }
  return out;
}

bj::value ownership_json(const std::optional<Ownership>& chain) {
  return chain.has_value() ? chain->to_json() : bj::value(nullptr);
}

// The cue owner the status shows: the effective chain, or when that cannot be worked out the
// library's binding marked as in conflict.
bj::value shown_owner(Inner& inner, const State& state) {
  // Called with the state held, and takes the controller inside it. The outer result tells whether
  // the chain could be worked out; when it could but there is no chain, the answer is null and the
  // fallback below is not used.
  if (const auto effective = effective_ownership(inner, state.config); effective.has_value()) {
    return ownership_json(*effective);
  }
  // A controller that cannot be locked gives a null owner here, so this field alone does not make
  // the status fail.
  auto controller = inner.controller->lock(kRestart);
  if (!controller.has_value()) {
    return nullptr;
  }
  std::optional<morvel_show_core::cue_ownership::Binding> binding = (*controller)->cue_binding();
  if (!binding.has_value()) {
    return nullptr;
  }
  // Set on the local copy of the binding: the mark exists in the answer and not in the library.
  binding->ownership.conflict = true;
  return binding->ownership.to_json();
}

// The link's own problem; without one the load sentence of a side file still found damaged.
std::string shown_error(const State& state) {
  // One sentence is shown at a time, in this order: the link, then the sample source, then the
  // member profiles. An empty text means that none of them has a problem.
  if (!state.error.empty()) {
    return state.error;
  }
  if (state.sample_source.has_value() && state.sample_source->problem().has_value()) {
    return *state.sample_source->problem();
  }
  return state.member_profiles.problem().value_or(std::string());
}

// The status without what comes from the controller afterwards ("id", "digest", "position").
bj::object status_of(Inner& inner, const State& state) {
  const bool is_active = active(inner, state);
  // One clock reading for all peers, so that "online" and "following_live" are judged at the same
  // moment.
  const Clock::time_point at = now();
  const config::Config& settings = state.config;
  bj::array peers;
  for (const auto& [id, peer] : state.peers) {
    bj::object entry;
    entry.emplace("address", peer.address.text());
    entry.emplace("cue_capable", peer.cue_capable);
    entry.emplace("error", peer.error);
    entry.emplace("id", peer.id);
    entry.emplace("name", peer.name);
    // A peer seen a second ago still shows as offline once the link is inactive; without is_active
    // it would stay online until its last sighting aged out.
    entry.emplace("online", is_active && recently_seen(peer.seen, at));
    entry.emplace("publish", peer.publish);
    peers.emplace_back(std::move(entry));
  }
  bool following_live = false;
  // Choosing someone to follow is not enough: that device must be known, must be publishing and
  // must have been seen recently. The same test stands in is_following_live() and has to change
  // along with it.
  if (is_active && settings.follow.has_value()) {
    const auto followed = state.peers.find(*settings.follow);
    following_live = followed != state.peers.end() && followed->second.publish &&
                     recently_seen(followed->second.seen, at);
  }
  bj::object out;
  out.emplace("auto_follow", settings.auto_follow);
  out.emplace("configured", settings.key.has_value());
  out.emplace("cue_owner", shown_owner(inner, state));
  // "digest", "id" and "position" hold placeholders here. complete() overwrites them once the
  // controller is locked, so a status must not go out before that call.
  out.emplace("digest", "");
  out.emplace("enabled", settings.enabled);
  out.emplace("error", shown_error(state));
  out.emplace("follow", morvel_base::record::optional_json(settings.follow));
  out.emplace("following_live", following_live);
  out.emplace("group", morvel_base::record::optional_json(settings.group()));
  out.emplace("id", "");
  out.emplace("leadership", settings.leadership.has_value() ? settings.leadership->to_json()
                                                            : bj::value(nullptr));
  if (is_active && state.listening.has_value()) {
    out.emplace("listening", *state.listening);
  } else {
    out.emplace("listening", nullptr);
  }
  out.emplace("name", settings.name);
  out.emplace("peers", std::move(peers));
  out.emplace("position", nullptr);
  // True for a paired device that does neither: it does not publish, has nobody chosen to follow
  // and does not follow automatically. Without a key it is false whatever the other settings are.
  out.emplace("private_browse", settings.key.has_value() && !settings.publish &&
                                    !settings.follow.has_value() && !settings.auto_follow);
  out.emplace("publish", settings.publish);
  out.emplace("seeds", seed_texts(settings.seeds));
  out.emplace("unproved_connections", state.unproved);
  return out;
}

// "id", "name", "digest" and "position" from the controller, which the caller holds.
void complete(bj::object& status, const morvel_show_core::Controller& controller) {
  const bj::value identity = controller.device_identity();
  const bj::object& self = identity.as_object();
  status["id"] = self.at("id");
  // An empty name in the controller leaves the name from the settings, which status_of() filled in
  // before.
  if (!self.at("name").as_string().empty()) {
    status["name"] = self.at("name");
  }
  status["digest"] = controller.revision_digest();
  status["position"] = controller.show_position().to_json();
}

Result<bj::object> status_object(Inner& inner) {
  bj::object status;
  {
    // The state is released before the controller is locked below. Where this code holds both, as
    // in shown_owner(), it takes the state first; taking them the other way round could deadlock.
    const auto state = TRY(inner.state.lock(kRestart));
    status = status_of(inner, *state);
  }
  const auto controller = TRY(inner.controller->lock(kRestart));
  complete(status, *controller);
  return status;
}

// The caller holds the state. There are three cases: damaged settings restrict; an unpaired device
// is restricted only while its library still carries a cue binding; a paired one is restricted
// unless it is both enabled and publishing.
Result<bool> restricted(Inner& inner, const State& state) {
  if (state.settings_damaged) {
    return true;
  }
  if (!state.config.key.has_value()) {
    const auto controller = TRY(inner.controller->lock(kRestart));
    return controller->cue_binding().has_value();
  }
  return !state.config.enabled || !state.config.publish;
}

}  // namespace

Result<bj::value> Service::status() {
  bj::object status = TRY(status_object(*inner_));
  return bj::value(std::move(status));
}

Result<bj::value> Service::state() {
  bj::object status = TRY(status_object(*inner_));
  auto controller = TRY(inner_->controller->lock(kRestart));
  bj::value snapshot = controller->state();
  // status_object() let go of the controller, so id, name, digest and position may have moved on
  // since. Filling them in again under the lock that gave the snapshot makes both parts of the
  // answer agree.
  complete(status, *controller);
  snapshot.as_object()["network"] = std::move(status);
  return snapshot;
}

Result<bool> Service::output_restricted() {
  const auto state = TRY(inner_->state.lock(kRestart));
  return restricted(*inner_, *state);
}

// Success means that this device may send the cues; each refusal is a sentence for the user. The
// state stays locked to the end, as the name lookup at the bottom still reads the peers.
Result<void> Service::cue_permission() {
  const auto state = TRY(inner_->state.lock(kRestart));
  if (state->settings_damaged) {
    return Error("Herstel eerst de lokale bandkoppeling");
  }
  // Unpaired with a stored binding is refused, since the role kept in the library may belong to
  // another device. Unpaired without a binding has nobody to share the role with and may send.
  if (!state->config.key.has_value()) {
    const auto controller = TRY(inner_->controller->lock(kRestart));
    if (controller->cue_binding().has_value()) {
      return Error("Herstel eerst de ontbrekende bandkoppeling; MIDI-rol is bewaard");
    }
    return {};
  }
  const std::optional<Ownership> chain = TRY(effective_ownership(*inner_, state->config));
  if (!chain.has_value()) {
    return Error("Haal de MIDI-rol op via de online koppeling of het oorspronkelijke bandapparaat");
  }
  if (chain->conflict) {
    return Error("Tegenstrijdige MIDI-overdracht; uitvoer geblokkeerd");
  }
  std::string self;
  {
    const auto controller = TRY(inner_->controller->lock(kRestart));
    // Copied into a string within this statement, because the JSON it is read from is a temporary.
    self = std::string(controller->device_identity().as_object().at("id").as_string());
  }
  const std::string owner(chain->owner());
  if (owner == self) {
    return {};
  }
  // The owner need not be among the known peers; then a general description takes the place of its
  // name.
  const auto known = state->peers.find(owner);
  const std::string name =
      known != state->peers.end() ? known->second.name : "het gekozen bandapparaat";
  return Error("MIDI wordt verstuurd door " + name);
}

Result<bool> Service::is_following_live() {
  const auto state = TRY(inner_->state.lock(kRestart));
  if (!active(*inner_, *state) || !state->config.follow.has_value()) {
    return false;
  }
  const auto followed = state->peers.find(*state->config.follow);
  return followed != state->peers.end() && followed->second.publish &&
         recently_seen(followed->second.seen, now());
}

Result<void> Service::on_cue_release(CueRelease callback) {
  // The hook has a lock of its own, and a new callback replaces the one set before.
  auto hook = TRY(inner_->cue_release_hook.lock(kRestart));
  *hook = std::move(callback);
  return {};
}

Result<bj::value> Service::with_sample_permission(const SampleStep& step) {
  // Held until step() has returned, so nothing else that takes action_lock can come between the
  // permission test and the step. The state is locked only for the test, which leaves it free
  // while the step runs.
  const auto action = TRY(inner_->action_lock.lock(kRestart));
  bool is_restricted = false;
  {
    const auto state = TRY(inner_->state.lock(kRestart));
    is_restricted = TRY(restricted(*inner_, *state));
  }
  if (is_restricted) {
    return Error(
        "Volgen en Zelf bedienen kunnen geen samples starten. Alleen de leider kan dat; gebruik "
        "Mij volgen uitsluitend als je bewust de leiding overneemt.");
  }
  return step();
}

Result<bj::value> Service::broadcast_song() {
  std::optional<morvel_show_core::following::StampedPosition> position;
  {
    const auto state = TRY(inner_->state.lock(kRestart));
    const config::Config& settings = state->config;
    // An unpaired or publishing device answers "managed" false. From here on the answer is
    // "managed" true, with a null song when there is no live source or no song is found.
    if (!settings.key.has_value() || settings.publish) {
      return bj::value({{"managed", false}});
    }
    // An explicitly followed device goes before the leader named in the settings.
    std::optional<std::string> source = settings.follow;
    if (!source.has_value() && settings.leadership.has_value()) {
      source = settings.leadership->leader;
    }
    if (active(*inner_, *state) && source.has_value()) {
      const auto peer = state->peers.find(*source);
      if (peer != state->peers.end() && peer->second.publish &&
          recently_seen(peer->second.seen, now()) && peer->second.position.has_value()) {
        // Copied out, so that the controller can be asked below with the state released.
        position = peer->second.position;
      }
    }
  }
  bj::value song = nullptr;
  if (position.has_value()) {
    // A failed lock leaves the song null and does not turn into an error for the caller.
    if (const auto controller = inner_->controller->lock(kRestart); controller.has_value()) {
      if (std::optional<bj::value> found = (*controller)->transport_song(*position)) {
        song = std::move(*found);
      }
    }
  }
  bj::object out;
  out.emplace("managed", true);
  out.emplace("song", std::move(song));
  return bj::value(std::move(out));
}

}  // namespace morvel_peer
