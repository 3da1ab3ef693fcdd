// The band's sample-source choice across its devices: which choice holds for this device now
// (its own when it leads or plays alone, else the stored band-wide one while it belongs to
// its band and leadership), the sample-source step of every session, and the check of a
// received choice before the store takes it. Owns nothing; the store is the state's.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/json/value.hpp>

#include "network/src/sample_source.h"
#include "network/src/wire.h"
#include "peer/src/service.h"

namespace morvel_peer::sample_source {

using morvel_network::sample_source::Choice;

// The message each side sends once per session.
struct Extension {
  std::uint8_t sample_source = 1;
  std::optional<Choice> choice;

  // Both keys; "choice" null without one.
  boost::json::value to_json() const;
  // "sample_source" required; "choice" null or absent for none; no other key.
  static Result<Extension> from_json(const boost::json::value& json);
};

// The effective choice of this device; `state` is locked by the caller, who must not hold the
// controller's lock. Leading or alone, the choice is made from the show core's sample route
// and the device name and saved when something visible changed (the store's sentences);
// otherwise the stored choice while its scope and stamp match the band and leadership.
Result<std::optional<Choice>> current(Inner& inner, State& state);

// The session step, after the leadership: the responder sends first. A failed read, and the
// responder's failed send, end the step quietly; the initiator's failed send is the wire's
// sentence. "Onbekend samplekeuzeprotocol" and the sentences of current() and accept().
Result<void> exchange(Inner& inner, morvel_network::wire::Wire& wire, std::uint64_t generation,
                      morvel_network::wire::Role role);

// Offers a received choice to the store: false unless it belongs to this device's band and
// current leadership, and never a choice made in this publishing device's own name.
// "Ongeldige samplekeuze van de leider", the gate's and the store's sentences.
Result<bool> accept(Inner& inner, std::uint64_t generation, Choice choice);

}  // namespace morvel_peer::sample_source
