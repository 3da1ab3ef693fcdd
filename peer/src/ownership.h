// The MIDI cue role across the band's devices: the cue-ownership step of every session, in
// which both sides swap their effective chains and each adopts what the other knows more, and
// the release through which this device's output engine gives up its MIDI output first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/src/cue_ownership.h"
#include "network/src/wire.h"
#include "peer/src/service.h"

namespace morvel_peer::ownership {

// The message each side sends once per session.
struct Extension {
  std::uint8_t cue_ownership = 1;
  std::optional<morvel_show_core::cue_ownership::Ownership> ownership;

  // {"cue_ownership", "ownership"}; "ownership" null without a chain.
  boost::json::value to_json() const;
  // "cue_ownership" required, "ownership" null or absent for none; no other key.
  static Result<Extension> from_json(boost::json::value json);
};

// The session step: the responder sends first. Adopts the peer's chain (or the merge of
// both) into the settings, after releasing this device's output. Every wire failure is the
// step's failure; "Onbekend MIDI-koppelprotocol" for another protocol number.
Result<void> exchange(Inner& inner, morvel_network::wire::Wire& wire, std::string_view peer_id,
                      std::uint64_t generation, morvel_network::wire::Role role);

// Runs the installed release callback with no lock held and answers what it answers;
// "MIDI-uitvoer is nog niet gereed" while none is installed.
Result<void> release(Inner& inner);

// Whether a release callback is installed.
Result<bool> release_installed(Inner& inner);

}  // namespace morvel_peer::ownership
