/*
 * Works out which cue-ownership chain holds for this device and swaps it with a peer during a
 * session. effective_ownership() combines the settings' chain with the library's binding;
 * exchange() sends that result, reads the peer's chain, merges or adopts it, releases the MIDI
 * output and saves last. The state lock is free during the network swap and the release callback,
 * so gate() is passed again afterwards with the same generation, and a settings change in between
 * ends the step.
 */
#include "peer/src/ownership.h"

#include <utility>

#include <boost/json/object.hpp>

#include "base/src/record.h"

namespace morvel_peer {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_show_core::cue_ownership::Binding;
using morvel_show_core::cue_ownership::Ownership;

// Takes the controller's lock itself, so a caller must not hold it already. Without a binding the
// settings' chain stands alone; with both, the two are merged; with a binding alone, its chain
// holds.
Result<std::optional<Ownership>> effective_ownership(Inner& inner, const config::Config& settings) {
  std::optional<Binding> binding;
  {
    auto controller = TRY(inner.controller->lock(kRestart));
    binding = controller->cue_binding();
  }
  if (!binding.has_value()) {
    return settings.cue_owner;
  }
  // A binding belongs to one band, and merging it under another band's key would mix two chains.
  // Without a key there is no group to compare, so the binding's chain still counts.
  if (settings.key.has_value() && settings.group() != binding->group) {
    return Error("Herstel eerst de bewaarde bandkoppeling of ontkoppel bewust");
  }
  if (settings.cue_owner.has_value()) {
    return std::optional<Ownership>(binding->ownership.merge(*settings.cue_owner));
  }
  return std::optional<Ownership>(std::move(binding->ownership));
}

namespace ownership {
namespace {

// The order matters: from_json() reads index 0 as the protocol number and index 1 as the chain.
constexpr std::string_view kFields[] = {"cue_ownership", "ownership"};

// The chain to adopt when this device holds none: only one it has a reason to trust.
bool trusted_first_chain(const Ownership& chain, std::string_view peer_id,
                         const config::Config& settings, std::string_view own_id) {
  // From peer B, a chain rooted in B is accepted, one rooted in C only when the settings follow C,
  // and one rooted in this device only when it holds at least one transfer.
  return chain.root == peer_id || (settings.follow.has_value() && chain.root == *settings.follow) ||
         (chain.root == own_id && !chain.transfers.empty());
}

Result<std::string> own_id(Inner& inner) {
  auto controller = TRY(inner.controller->lock(kRestart));
  return std::string(controller->device_identity().as_object().at("id").as_string());
}

}  // namespace

bj::value Extension::to_json() const {
  bj::object out;
  out.emplace("cue_ownership", cue_ownership);
  out.emplace("ownership", ownership.has_value() ? ownership->to_json() : bj::value(nullptr));
  return out;
}

Result<Extension> Extension::from_json(bj::value json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const morvel_base::record::Fields fields =
      TRY(morvel_base::record::Fields::read(json, kFields, {}));
  Extension out;
  // Another protocol number still parses here; exchange() refuses it with its own sentence.
  out.cue_ownership = TRY(fields.integer<std::uint8_t>(0));
  if (!fields.absent(1)) {
    Ownership chain = TRY(Ownership::from_json(*fields.find(1)));
    out.ownership = std::move(chain);
  }
  return out;
}

Result<bool> release_installed(Inner& inner) {
  auto hook = TRY(inner.cue_release_hook.lock(kRestart));
  return static_cast<bool>(*hook);
}

Result<void> release(Inner& inner) {
  morvel_output::BandLink::CueRelease callback;
  {
    auto hook = TRY(inner.cue_release_hook.lock(kRestart));
    // Copied so that the hook's lock is free during the call. exchange() still holds the action
    // lock at that point, so the callback must not take that one.
    callback = *hook;
  }
  if (!callback) {
    return Error("MIDI-uitvoer is nog niet gereed");
  }
  return callback();
}

Result<void> exchange(Inner& inner, morvel_network::wire::Wire& wire, std::string_view peer_id,
                      std::uint64_t generation, morvel_network::wire::Role role) {
  Extension own;
  {
    const StateLock state = TRY(gate(inner, generation));
    own.ownership = TRY(effective_ownership(inner, state->config));
  }
  Extension theirs;
  // The two roles run in opposite order; if both sides read first, each would wait for the other.
  if (role == morvel_network::wire::Role::Initiator) {
    theirs = TRY(wire.read<Extension>());
    TRY(wire.send(own));
  } else {
    TRY(wire.send(own));
    theirs = TRY(wire.read<Extension>());
  }
  if (theirs.cue_ownership != 1) {
    return Error("Onbekend MIDI-koppelprotocol");
  }
  // Taken before the state lock, as the lock order asks, and held until the save, so no other
  // action comes between the decision and its result.
  auto action = TRY(inner.action_lock.lock(kRestart));
  config::Config adopted;
  {
    StateLock state = TRY(gate(inner, generation));
    if (const auto peer = state->peers.find(std::string(peer_id)); peer != state->peers.end()) {
      peer->second.cue_capable = true;
    }
    if (!theirs.ownership.has_value()) {
      return {};
    }
    TRY(theirs.ownership->validate());
    // Computed afresh, because the locks were free during the swap and the library's binding may
    // have changed.
    const std::optional<Ownership> local = TRY(effective_ownership(inner, state->config));
    Ownership candidate;
    if (local.has_value()) {
      candidate = local->merge(*theirs.ownership);
    } else {
      const std::string self = TRY(own_id(inner));
      if (!trusted_first_chain(*theirs.ownership, peer_id, state->config, self)) {
        return {};
      }
      candidate = *theirs.ownership;
    }
    // With nothing new learned, the output is not released and no save raises the generation,
    // which would end the running sessions.
    if (state->config.cue_owner == candidate) {
      return {};
    }
    adopted = state->config;
    adopted.cue_owner = std::move(candidate);
  }
  const bool installed = TRY(release_installed(inner));
  // Without a hook there is no output to release and the step goes on; a failing release returns
  // before the save, so the old chain stays in the settings.
  if (installed) {
    TRY(release(inner));
  }
  // The adopted settings are a copy from before the release; passing the gate with the same
  // generation keeps them from overwriting a newer save.
  StateLock state = TRY(gate(inner, generation));
  TRY(save_config(inner, *state, std::move(adopted)));
  inner.raise_sync();
  return {};
}

}  // namespace ownership
}  // namespace morvel_peer
