// The soundcheck relay: this device passes the soundcheck status of its own band-mixer app
// to the other band devices in every peer session, and answers that app with the statuses
// of the other members it can see. Keeps everything in the peer state, in memory only, for
// a few seconds; checks a status only against a fixed set of rules and passes it on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "network/src/wire.h"

namespace morvel_peer {
struct Inner;
}

namespace morvel_peer::soundcheck {

using morvel_base::Result;

// A local record or a peer's frame is used only while younger than this (whole seconds).
inline constexpr std::chrono::seconds kFresh{6};

// An acknowledgement of one soundcheck run at one revision; passed through unchanged.
struct Ack {
  std::string run;  // A UUID text where an ack comes in.
  std::uint64_t rev = 0;

  boost::json::value to_json() const;
  static Result<Ack> from_json(boost::json::value json);
};

// What the local band-mixer app posted last, and when.
struct LocalState {
  std::string member;
  std::optional<boost::json::object> status;
  std::optional<Ack> ack;
  std::chrono::steady_clock::time_point at{};
};

// The message of the soundcheck step. All five keys are always written, absent ones null.
struct RemoteFrame {
  std::uint8_t protocol = 1;
  std::string coordinator_peerid;
  std::optional<std::string> member;
  std::optional<boost::json::value> status;
  std::optional<Ack> ack;

  boost::json::value to_json() const;
  // "protocol" and "coordinator_peerid" required, the others missing or null for none; no
  // other key.
  static Result<RemoteFrame> from_json(boost::json::value json);
};

// Not blank, at most 64 characters, no control character.
bool valid_member(std::string_view member);
// None for JSON null, else a copy of the status object (members in ascending key order), or
// "Soundcheckstatus te groot" (over 4,096 bytes as compact JSON, tested first) or
// "Soundcheckstatus ongeldig".
Result<std::optional<boost::json::object>> validate_status(const boost::json::value& status);

// Records the local input of the band-mixer app for `member` (`input` none: a record without
// status and ack) and answers the relay view {"protocol", "coordinator_peerid", "local",
// "peers"}. Every check runs before any lock, so a refused input changes nothing. The caller
// (the tool link) has checked `member` against this computer's member profile. Thread-safe;
// takes the peer state, then the controller, then the peer state again, one at a time.
Result<boost::json::value> update(Inner& inner, const std::optional<boost::json::value>& input,
                                  std::string_view member);

// The soundcheck step of a session with the device `peer_id` (the id of its Hello): the
// responder writes first. A peer frame that fails a check, or a wire failure, changes nothing
// and is no failure; only the pairing gate's sentence (or a poisoned lock) ends the session.
Result<void> exchange(Inner& inner, morvel_network::wire::Wire& wire, std::string_view peer_id,
                      std::uint64_t generation, morvel_network::wire::Role role);

}  // namespace morvel_peer::soundcheck
