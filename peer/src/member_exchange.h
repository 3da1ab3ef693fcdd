// How entries move in and out of the member profile journal: the local update that a client
// on this device hands in for one member, and the member-profile step of every peer session,
// in which two devices swap the digests of their journals and, only when those differ, the
// journals themselves, each merging the other's. Runs on the caller's thread; holds the peer
// state only around reading and changing the journal, never during wire traffic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "network/src/wire.h"
#include "peer/src/member_profiles.h"

namespace morvel_peer {
struct Inner;
}

namespace morvel_peer::member_profiles {

// A whole journal as one peer message; written by frame_bytes, never by a generic writer.
struct Frame {
  std::uint8_t protocol = 1;
  std::vector<Entry> entries;  // In the journal's key order.

  static Result<Frame> from_json(boost::json::value json);
};

// The announcement that opens the step.
struct DigestFrame {
  std::uint8_t protocol = 1;
  std::string peer_id;  // The sender's device id, as in its Hello.
  std::string sha256;   // digest(frame_bytes(the sender's frame)).

  boost::json::value to_json() const;
  static Result<DigestFrame> from_json(boost::json::value json);
};

// The frame's canonical bytes; "Profieljournalpeerbericht te groot" past 2,097,152 bytes.
Result<std::string> frame_bytes(const Frame& frame);
// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string digest(std::string_view bytes);

// The journal's entry for (`namespace_`, `member`) as a JSON value, after merging `entry`
// into the journal (and saving it) when one is given; a fresh, unstored entry when the
// journal holds none. Trusts what it is given: its callers (the bridge handler, the tool
// link, the router) bind the identity to the authenticated member before they call.
// Raises the sync request whenever an entry was merged, changed or not. Thread-safe.
Result<boost::json::value> update(Inner& inner, std::string_view namespace_,
                                  std::string_view member,
                                  const std::optional<boost::json::value>& entry);

// The member-profile step of a session with the device `peer_id` (the id of its Hello): the
// initiator writes first. A wire failure ends the step without a merge and is no failure;
// the sentences are those of the checks, the merge, the save and the pairing gate.
Result<void> exchange(Inner& inner, morvel_network::wire::Wire& wire, std::string_view peer_id,
                      std::uint64_t generation, morvel_network::wire::Role role);

}  // namespace morvel_peer::member_profiles
