// Band support requests: a member with the band's management role asks another band device
// for its diagnosis report; the request and its reply ride as the last extension of the
// ordinary peer sessions between the two devices. Everything lives in the peer state, in
// memory only: a restart forgets every request. Also the management role's overview of the
// app versions that the collected reports name.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "network/src/wire.h"

namespace morvel_peer {
struct Inner;
}

namespace morvel_peer::support {

using morvel_base::Result;
using TimePoint = std::chrono::steady_clock::time_point;

struct Request {
  std::string id;
  std::string kind;  // "app_status"
  std::string requester_peer;
  std::string requester_member;
  std::string target_peer;

  boost::json::value to_json() const;
  static Result<Request> from_json(boost::json::value json);
};

struct Reply {
  std::string id;
  std::string requester_peer;
  std::string responder_peer;
  std::optional<boost::json::value> diagnosis;  // None: declined.

  boost::json::value to_json() const;
  static Result<Reply> from_json(boost::json::value json);
};

// The message of the support step: at most one request and one reply.
struct Frame {
  std::uint8_t protocol = 1;
  std::vector<Request> requests;
  std::vector<Reply> replies;

  boost::json::value to_json() const;
  static Result<Frame> from_json(boost::json::value json);
};

struct Record {
  Request request;
  TimePoint created{};
  std::optional<TimePoint> answered_at;
  std::optional<boost::json::value> diagnosis;
  std::string state;  // "pending", "answered", "declined" or "expired"
  bool incoming = false;
};

struct QueuedReply {
  Reply reply;
  TimePoint queued_at{};
};

struct Store {
  std::deque<TimePoint> recent;  // Accepted requests of the last hour, oldest first.
  std::map<std::string, Record> records;
  std::map<std::string, QueuedReply> queued_replies;
};

// Each operation below is thread-safe and locks the peer state (and, one at a time, the
// controller) on the caller's thread. The management flag is the caller's decision.

// Asks the connected device `target` (its peer id, or its exact name) for its app status on
// behalf of `member`. {"request_id", "state": "pending", "reused": false} for a new request;
// an earlier request of the same member to the same device within an hour comes back with
// "reused": true, its state and its diagnosis.
Result<boost::json::value> request(Inner& inner, std::string_view target, std::string_view member,
                                   bool management);
// The state of one of `member`'s own requests: {"request_id", "state", "diagnosis"}.
Result<boost::json::value> status(Inner& inner, std::string_view member, bool management,
                                  std::string_view request_id);
// The incoming requests waiting for this device's answer: {"requests": [...]}.
Result<boost::json::value> pending(Inner& inner);
// Answers an incoming request with this device's diagnosis (checked and rebuilt first), or
// declines it without one: {"request_id", "state"}.
Result<boost::json::value> answer(Inner& inner, std::string_view request_id,
                                  std::optional<boost::json::value> diagnosis);
// The management role's overview: {"outdated": [...], "unknown_count"}.
Result<boost::json::value> overview(Inner& inner, bool management);

// The support step of a session with the device `peer_id`: the initiator writes first. Every
// failure, on the wire too, ends the session with its sentence.
Result<void> exchange(Inner& inner, morvel_network::wire::Wire& wire, std::string_view peer_id,
                      std::uint64_t generation, morvel_network::wire::Role role);

// Steps shared with the overview and the tests.
void prune(Store& store, TimePoint now);
// The diagnosis checked and rebuilt by the diagnostics report's rules.
Result<boost::json::value> clean_diagnosis(const boost::json::value& diagnosis);
// The frame as compact JSON when it keeps the frame's limits.
Result<std::string> checked_frame(const Frame& frame);

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};
// Exactly three dot-separated decimal numbers without leading zeros; none otherwise.
std::optional<Version> semver(const boost::json::value& value);

}  // namespace morvel_peer::support
