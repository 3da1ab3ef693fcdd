// Browser show control and the song choice of a leader: what a paired browser or the
// assistant may do through this device while it leads. Lock order: action_lock, then state,
// then the controller's mutex.
#include "peer/src/show_mode.h"

#include <utility>

#include <boost/json/object.hpp>

#include "base/src/clock.h"

namespace morvel_peer {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_show_core::following::ShowPosition;
using morvel_show_core::following::StampedPosition;
using morvel_show_core::leadership::Leadership;

namespace show_mode {

Result<void> check_web_owner(const State& state, std::string_view own_id, std::string_view browser,
                             const std::optional<Leadership>& expected) {
  const config::Config& settings = state.config;
  const std::optional<Leadership>& stored = settings.leadership;
  // The order matters: `stored` and `expected` are tested for a value before they are
  // dereferenced. A missing `expected` is refused like a differing one, so a browser that knows of
  // no lead cannot act on one.
  if (state.settings_damaged || !settings.enabled || !settings.publish || !stored.has_value() ||
      stored->leader != own_id || stored->choice != browser || !expected.has_value() ||
      *expected != *stored) {
    return Error(kLeadTaken);
  }
  return {};
}

}  // namespace show_mode

namespace {

// The entry of `id` when it publishes, was seen less than 8 s ago and holds a position.
const Peer* fresh_leader(const State& state, const std::string& id) {
  // The result points into state.peers: use it only while `state` stays locked and the entry stays
  // in the map. A non-null result has a position, so callers dereference that without a test.
  const auto found = state.peers.find(id);
  if (found == state.peers.end() || !found->second.publish || !found->second.position.has_value() ||
      !recently_seen(found->second.seen, morvel_base::clock::monotonic_now())) {
    return nullptr;
  }
  return &found->second;
}

}  // namespace

Result<bj::value> Service::web_show_mode(const std::string& browser, std::string_view mode,
                                         const std::optional<Leadership>& expected) {
  // Checks nothing here; `browser` and `expected` go on unchanged, for choose_show_mode to judge.
  return choose_show_mode(bj::value({{"mode", mode}}), browser, expected);
}

Result<bj::value> Service::web_show_position(const std::string& browser, const Leadership& expected,
                                             const ShowPosition& position) {
  // Needs no lock, so a malformed record is refused before waiting for one.
  TRY(expected.validate());
  const auto action = TRY(inner_->action_lock.lock(kRestart));
  bj::object answer;
  {
    // State and controller stay locked from the ownership check to the answer: the lead cannot
    // change between the check and the move, and a refusal leaves the position untouched. Both are
    // released at the end of the block, before raise_sync(), while the action lock is still held.
    const auto state = TRY(inner_->state.lock(kRestart));
    auto controller = TRY(inner_->controller->lock(kRestart));
    const std::string self(controller->device_identity().as_object().at("id").as_string());
    TRY(show_mode::check_web_owner(*state, self, browser, expected));
    TRY(controller->follow_position(position));
    const std::optional<Leadership>& stored = state->config.leadership;
    answer.emplace("leadership", stored.has_value() ? stored->to_json() : bj::value(nullptr));
    // Read back under the same controller lock, so the answer carries the position as this call
    // left it.
    answer.emplace("position", controller->stamped_position().to_json());
  }
  inner_->raise_sync();  // Followers get the new position soon.
  return bj::value(std::move(answer));
}

Result<void> Service::web_output_permission(const std::string& browser,
                                            const std::optional<Leadership>& expected) {
  // The lock ends with the call, so a pass tells only that the browser held the lead at that
  // moment.
  const auto state = TRY(inner_->state.lock(kRestart));
  const std::string self = TRY(device_id(*inner_));
  return show_mode::check_web_owner(*state, self, browser, expected);
}

// Picks whose position a browser sees, first match wins. While enabled: the followed device, else
// this device when it publishes, else the leader on record. With `follow` set to A and `publish`
// on, A is asked, and if A is not fresh the answer is empty; it does not fall back to this
// device's own position.
Result<std::optional<std::pair<std::string, StampedPosition>>> Service::browser_position() {
  using Answer = std::optional<std::pair<std::string, StampedPosition>>;
  const auto state = TRY(inner_->state.lock(kRestart));
  const config::Config& settings = state->config;
  // Locks the controller while `state` is held, which keeps the lock order, and only in the
  // branches that need it.
  const auto own = [&]() -> Result<Answer> {
    auto controller = TRY(inner_->controller->lock(kRestart));
    const std::string self(controller->device_identity().as_object().at("id").as_string());
    return Answer(std::pair(self, controller->stamped_position()));
  };
  // Copies the position out of the peer entry, so the answer outlives the state lock.
  const auto leader = [&](const std::string& id) -> Answer {
    const Peer* peer = fresh_leader(*state, id);
    return peer == nullptr ? Answer() : Answer(std::pair(id, *peer->position));
  };
  if (settings.enabled) {
    if (settings.follow.has_value()) {
      return leader(*settings.follow);
    }
    if (settings.publish) {
      return own();
    }
    if (settings.leadership.has_value()) {
      return leader(settings.leadership->leader);
    }
  }
  // Reached when disabled, or enabled with no follow, publish or leadership. With a key the answer
  // is empty; without one the device shows its own position.
  if (settings.key.has_value()) {
    return Answer();
  }
  return own();
}

Result<bj::value> Service::browser_leadership() {
  const auto state = TRY(inner_->state.lock(kRestart));
  const std::optional<Leadership>& stored = state->config.leadership;
  // JSON null stands for no record. The record is given as stored, whether or not its leader was
  // seen lately.
  return stored.has_value() ? stored->to_json() : bj::value(nullptr);
}

Result<bj::value> Service::with_song_leader(const Leadership& seen,
                                            const std::function<Result<bj::value>()>& select) {
  // Held until `select` returns, so no other action that takes this lock runs between the check
  // and the choice.
  const auto action = TRY(inner_->action_lock.lock(kRestart));
  bool leads = false;
  {
    const auto state = TRY(inner_->state.lock(kRestart));
    const std::string self = TRY(device_id(*inner_));
    const config::Config& settings = state->config;
    // `seen` must equal the whole stored record and name this device, so a choice based on an
    // earlier lead is refused. Following, or being set to follow automatically, rules out leading
    // here.
    leads = !state->settings_damaged && !inner_->suspended.load() && settings.key.has_value() &&
            settings.enabled && settings.publish && !settings.follow.has_value() &&
            !settings.auto_follow && settings.leadership.has_value() &&
            *settings.leadership == seen && seen.leader == self;
  }
  if (!leads) {
    return Error("Dit toestel leidt niet meer; nummerkeuze niet uitgevoerd");
  }
  // Runs after the block released `state`, so `select` can lock it in the usual order.
  return select();
}

}  // namespace morvel_peer
