// The show leadership across the band's devices: the leadership step of every session, in
// which both sides swap their leadership records with the leading device's address, the
// adoption of a received record that is not older than the stored one, and the rule that
// makes the show-mode fields of the settings agree with their record. Owns no thread or file
// of its own; adoption writes peer.json through the service's settings writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/src/leadership.h"
#include "network/src/wire.h"
#include "peer/src/config.h"
#include "peer/src/service.h"

namespace morvel_peer::leadership {

using morvel_show_core::leadership::Leadership;

// Where the leading device can be reached.
struct Endpoint {
  std::string id;  // The leader's device id.
  std::string name;
  config::SocketAddress address;

  // {"id", "name", "address"}, the address as "a.b.c.d:port".
  boost::json::value to_json() const;
  // All three keys, no other; an "address" that is no IPv4 socket address text is refused.
  static Result<Endpoint> from_json(const boost::json::value& json);
};

// The message each side sends once per session.
struct Extension {
  std::uint8_t show_leadership = 1;
  std::optional<Leadership> leadership;
  std::optional<Endpoint> endpoint;

  // All three keys in this order; null for what is absent.
  boost::json::value to_json() const;
  // "show_leadership" required; "leadership" and "endpoint" null or absent; no other key.
  static Result<Extension> from_json(const boost::json::value& json);
};

// The session step, after the cue ownership: the responder sends first. A read that fails,
// and the responder's failed send, end the step quietly; the initiator's failed send is the
// wire's sentence. "Onbekend leiderkeuzeprotocol", "Leideradres zonder leiderkeuze" and the
// sentences of adopt_endpoint(). The endpoint this device announces for itself carries the
// local address of the session's connection and the listener's port.
Result<void> exchange(Inner& inner, morvel_network::wire::Wire& wire, std::uint64_t generation,
                      morvel_network::wire::Role role);

// Checks `record` ("Leidende nummerkeuze ongeldig") and `endpoint` ("Leideradres ongeldig":
// another id than the record's leader, an address outside the local ranges or below port
// 1024, a blank, long or control-character name), then under the action lock: false when the
// stored record is newer (nothing changes); enters the leader into the peers, seen 9 s ago,
// unless it is this device, was seen less than 8 s ago or the table is full; false when the
// record equals the
// stored one; otherwise stores it, reconciled, through the settings writer: true. The
// settings writer's and validation's sentences; "Netwerkkoppeling is gewijzigd" from the gate.
Result<bool> adopt_endpoint(Inner& inner, std::uint64_t generation, Leadership record,
                            std::optional<Endpoint> endpoint);

// Makes publish, follow and auto_follow agree with the settings' leadership record: a device
// that follows or leads while another device's record is stored follows that device; one
// whose own record is stored and that publishes follows no one. A device in "self" mode, or
// without a record, is left as it is.
void reconcile(config::Config& settings, std::string_view own_id);

}  // namespace morvel_peer::leadership
