/*
 * Decides which sample choice holds for this device and trades it with a peer. current() builds
 * the choice from the controller when this device leads or is alone, and otherwise hands out the
 * stored one if it still fits. exchange() sends that result with the state lock free during the
 * swap, then passes the peer's choice to accept(), which tests it against the settings in force by
 * then before the store sees it. recorder_sample_source() gives the same effective choice to the
 * output engine.
 */
#include "peer/src/sample_source.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/json/object.hpp>

#include "base/src/clock.h"
#include "base/src/record.h"
#include "base/src/text.h"
#include "peer/src/swap.h"

namespace morvel_peer {
namespace sample_source {
namespace {

namespace bj = boost::json;
namespace wire = morvel_network::wire;
using morvel_base::Error;
using morvel_network::sample_source::Leader;

// from_json() reads these by position: 0 is the protocol number, 1 the choice.
constexpr std::string_view kFields[] = {"sample_source", "choice"};
constexpr std::string_view kInvalid = "Ongeldige samplekeuze van de leider";
constexpr std::size_t kMaxName = 40;

// The name a choice shows: the first 40 characters of the given text, "Dit toestel" for a
// blank one.
std::string shown_name(std::string_view name) {
  // Trimming serves this test alone; a name that is not blank keeps its outer spaces.
  if (morvel_base::text::trim(name).empty()) {
    return "Dit toestel";
  }
  // Cutting decoded characters instead of bytes keeps a multi-byte character whole: forty times
  // "é" takes 80 bytes in UTF-8 and still fits.
  const std::u32string scalars = morvel_base::text::decode(name);
  return morvel_base::text::encode(std::u32string_view(scalars).substr(0, kMaxName));
}

// Revisions rise even when the clock was set back: stored 5000 with the clock at 4000 gives 5001,
// with the clock at 9000 it gives 9000. At the largest value it stays there instead of wrapping to
// 0.
std::uint64_t next_revision(const std::optional<Choice>& stored) {
  const std::uint64_t clock = std::max<std::uint64_t>(morvel_base::clock::wall_millis(), 1);
  std::uint64_t following = 1;
  if (stored.has_value()) {
    following = stored->revision == std::numeric_limits<std::uint64_t>::max()
                    ? stored->revision
                    : stored->revision + 1;
  }
  return std::max(clock, following);
}

}  // namespace

bj::value Extension::to_json() const {
  bj::object out;
  out.emplace("sample_source", sample_source);
  out.emplace("choice", choice.has_value() ? choice->to_json() : bj::value(nullptr));
  return out;
}

Result<Extension> Extension::from_json(const bj::value& json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const morvel_base::record::Fields fields =
      TRY(morvel_base::record::Fields::read(json, kFields, {}));
  Extension out;
  out.sample_source = TRY(fields.integer<std::uint8_t>(0));
  if (!fields.absent(1)) {
    Choice read = TRY(Choice::from_json(*fields.find(1)));
    out.choice = std::move(read);
  }
  return out;
}

Result<std::optional<Choice>> current(Inner& inner, State& state) {
  const auto controller = TRY(inner.controller->lock(kRestart));
  const bj::value identity = controller->device_identity();
  const std::string own_id(identity.as_object().at("id").as_string());
  const config::Config& settings = state.config;
  // The store must be set by now; with_options() fills it before the shared record is built.
  const std::optional<Choice> stored = state.sample_source->choice();

  Leader stamp;
  // Leading takes both the publish setting and a leadership record that names this device.
  if (settings.leadership.has_value() && settings.publish &&
      settings.leadership->leader == own_id) {
    stamp = *settings.leadership;
  } else if (!settings.leadership.has_value() && !settings.key.has_value()) {
    // Alone means neither a leadership record nor a band key. The stamp is built from constants
    // and the own id, so it is equal on each call and does not by itself cause a new revision.
    stamp = Leader{1, own_id, 1, 0, own_id};
  } else {
    const std::optional<std::string> group = settings.group();
    // A device in a band that does not lead makes no choice of its own. A stored choice from
    // another band or an earlier leadership is withheld, and so is one held without a leadership
    // record.
    if (stored.has_value() && group.has_value() && *group == stored->scope &&
        settings.leadership.has_value() && *settings.leadership == stored->leader) {
      return stored;
    }
    return std::optional<Choice>();
  }

  Choice built;
  // Without a band the scope names the device: id "abc" gives "local:abc".
  built.scope = settings.group().value_or("local:" + own_id);
  const bj::value samples = controller->sample_state();
  const bj::value* route = samples.is_object() ? samples.as_object().if_contains("route") : nullptr;
  // A missing or non-text route falls back to "usb".
  built.route = route != nullptr && route->is_string() ? std::string(route->get_string()) : "usb";
  const std::string_view identity_name = identity.as_object().at("name").as_string();
  built.name = shown_name(identity_name.empty() ? std::string_view(settings.name) : identity_name);
  built.leader = std::move(stamp);
  // Compares what is visible and leaves out the revision. On a match the stored choice returns
  // with its old revision, so repeated calls neither write nor count up.
  if (stored.has_value() && stored->scope == built.scope && stored->leader == built.leader &&
      stored->route == built.route && stored->name == built.name) {
    return stored;
  }
  built.revision = next_revision(stored);
  TRY(state.sample_source->update(built));
  return std::optional<Choice>(std::move(built));
}

Result<void> exchange(Inner& inner, wire::Wire& channel, std::uint64_t generation,
                      wire::Role role) {
  Extension own;
  {
    // The lock ends with this block, so a slow peer does not hold up other users of the state.
    StateLock state = TRY(gate(inner, generation));
    own.choice = TRY(current(inner, *state));
  }
  std::optional<Extension> theirs = TRY(swap_responder_first(channel, own, role));
  if (!theirs.has_value()) {
    return {};
  }
  if (theirs->sample_source != 1) {
    return Error("Onbekend samplekeuzeprotocol");
  }
  if (!theirs->choice.has_value()) {
    return {};
  }
  // A choice that accept() answers with false is passed over and the session goes on; its errors
  // do end the step.
  TRY(accept(inner, generation, std::move(*theirs->choice)));
  return {};
}

Result<bool> accept(Inner& inner, std::uint64_t generation, Choice choice) {
  // Checked before any lock is taken; the precise reason gives way to one fixed sentence.
  if (!choice.validate().has_value()) {
    return Error(kInvalid);
  }
  StateLock locked = TRY(gate(inner, generation));
  State& state = *locked;
  const config::Config& settings = state.config;
  const std::optional<std::string> group = settings.group();
  // Both the band and the leadership must match what holds now, since either may have changed
  // while the choice was on its way.
  if (!group.has_value() || *group != choice.scope || !settings.leadership.has_value() ||
      !(*settings.leadership == choice.leader)) {
    return false;
  }
  // A publishing device makes its own choice in current(), so a copy of it coming back through a
  // peer must not replace it.
  if (settings.publish) {
    const auto controller = TRY(inner.controller->lock(kRestart));
    if (controller->device_identity().as_object().at("id").as_string() == choice.leader.leader) {
      return false;
    }
  }
  return state.sample_source->update(std::move(choice));
}

}  // namespace sample_source

Result<std::optional<boost::json::value>> Service::recorder_sample_source() {
  std::optional<sample_source::Choice> choice;
  {
    // Locks the state directly instead of through gate(), so the answer also comes while the link
    // is suspended or disabled. The call can write, because current() saves a changed choice.
    auto state = TRY(inner_->state.lock(kRestart));
    choice = TRY(sample_source::current(*inner_, *state));
  }
  if (!choice.has_value()) {
    return std::optional<boost::json::value>();
  }
  return std::optional<boost::json::value>(choice->to_json());
}

}  // namespace morvel_peer
