/*
 * Keeps the status the local app posted last, trades it with a peer in one session step and builds
 * the answer that shows both sides. update() checks the posted input, stamps it into
 * State::soundcheck and returns view(); exchange() sends that record as a RemoteFrame and stores
 * an accepted peer frame on its Peer entry, where the next view() finds it. The shared peer state
 * is locked only around these reads and writes, never while the wire is in use. Age is judged on
 * reading: an old record stays stored but is no longer sent or shown.
 */
#include "peer/src/soundcheck.h"

#include <utility>

#include <boost/json/array.hpp>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "peer/src/device_id.h"
#include "peer/src/service.h"

namespace morvel_peer::soundcheck {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
namespace text = morvel_base::text;
using morvel_base::Error;

// The order counts in these three lists: the readers below address a field by its position, so 0
// is "run" and 1 is "rev" here.
constexpr std::string_view kAckFields[] = {"run", "rev"};
constexpr std::string_view kInputFields[] = {"protocol", "status", "ack"};
constexpr std::string_view kFrameFields[] = {"protocol", "coordinator_peerid", "member", "status",
                                             "ack"};
// A closed list: validate_status() refuses a status with any other key instead of dropping the
// key. Five of them (v, run, rev, active, live_writes) must be present and are checked by
// checked_keys(); the rest may be missing and their values are not looked at.
constexpr std::string_view kStatusKeys[] = {"v",
                                            "run",
                                            "rev",
                                            "mode",
                                            "phase",
                                            "active",
                                            "fence",
                                            "step",
                                            "current",
                                            "next",
                                            "remaining_ms",
                                            "phase_ms",
                                            "order",
                                            "advice_allowed",
                                            "results",
                                            "message",
                                            "live_writes",
                                            "iem_db",
                                            "signal",
                                            "model_name",
                                            "foh",
                                            "foh_notice",
                                            "can_next",
                                            "stagebox_preamps",
                                            "reference_model_name",
                                            "progress",
                                            "release_gate"};
static_assert(std::size(kStatusKeys) == 27);

// Measured on the canonical text of the status, not on the text it arrived in.
constexpr std::size_t kMaxStatusBytes = 4096;
constexpr std::size_t kMaxMemberCharacters = 64;
// A frame carries one status of at most kMaxStatusBytes; anything far larger is no frame.
constexpr std::size_t kMaxFrameBytes = 4 * kMaxStatusBytes;
constexpr std::string_view kBadStatus = "Soundcheckstatus ongeldig";
constexpr std::string_view kBadAck = "Soundcheckbevestiging ongeldig";

using Clock = std::chrono::steady_clock;

Clock::time_point now() { return morvel_base::clock::monotonic_now(); }

// The cast drops the fraction of a second: with a window of 6 s an age of 5,999 ms counts as 5 and
// is fresh, 6,000 ms counts as 6 and is not.
bool fresh(Clock::time_point at, Clock::time_point current, std::chrono::seconds window) {
  return std::chrono::duration_cast<std::chrono::seconds>(current - at) < window;
}

std::int64_t millis_since(Clock::time_point at, Clock::time_point current) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(current - at).count();
}

bool known_status_key(std::string_view key) {
  return std::find(std::begin(kStatusKeys), std::end(kStatusKeys), key) != std::end(kStatusKeys);
}

// "v" must be the integer 1 and "run" a UUID text. "live_writes" has to be there and be false: a
// status that leaves it out or says true is refused.
bool checked_keys(const bj::object& status) {
  const bj::value* v = status.if_contains("v");
  const bj::value* run = status.if_contains("run");
  const bj::value* rev = status.if_contains("rev");
  const bj::value* active = status.if_contains("active");
  const bj::value* live = status.if_contains("live_writes");
  return v != nullptr &&
         record::fitting_integer<std::int64_t>(*v) == std::optional<std::int64_t>(1) &&
         run != nullptr && run->is_string() && morvel_base::uuid::is_uuid(run->get_string()) &&
         rev != nullptr && record::fitting_integer<std::uint64_t>(*rev).has_value() &&
         active != nullptr && active->is_bool() && live != nullptr && live->is_bool() &&
         !live->get_bool();
}

// The ack of a local input or a frame, with its run checked.
Result<std::optional<Ack>> read_ack(const bj::value& json) {
  // Null is a success that holds no ack, which the caller can tell apart from the error below.
  if (json.is_null()) {
    return std::optional<Ack>();
  }
  // Ack::from_json() checks the shape only, so the UUID test is added here. Either failure gives
  // the same sentence.
  Result<Ack> ack = Ack::from_json(json);
  if (!ack.has_value() || !morvel_base::uuid::is_uuid(ack->run)) {
    return Error(kBadAck);
  }
  return std::optional<Ack>(std::move(ack).value());
}

// Both members empty is a valid input: it comes from two nulls, and update() also uses it when no
// input was posted at all.
struct Input {
  std::optional<bj::object> status;
  std::optional<Ack> ack;
};

Result<Input> read_input(const bj::value& json) {
  constexpr std::string_view kUnreadable = "Soundcheckuitwisseling ongeldig";
  if (!json.is_object()) {
    return Error(kUnreadable);
  }
  const Result<record::Fields> fields = record::Fields::read(json, kInputFields, {});
  // "status" and "ack" may be null but not missing: find() has to return something for both, or
  // the whole input is unreadable.
  if (!fields.has_value() || fields->find(1) == nullptr || fields->find(2) == nullptr) {
    return Error(kUnreadable);
  }
  const Result<std::uint8_t> protocol = fields->integer<std::uint8_t>(0);
  if (!protocol.has_value()) {
    return Error(kUnreadable);
  }
  // A readable protocol number other than 1 gets its own sentence, so that an app speaking 2, for
  // example, is told apart from one that sent nonsense.
  if (*protocol != 1) {
    return Error("Soundcheckprotocol onbekend");
  }
  Input input;
  input.status = TRY(validate_status(*fields->find(1)));
  input.ack = TRY(read_ack(*fields->find(2)));
  return input;
}

bj::value ack_json(const std::optional<Ack>& ack) {
  return ack.has_value() ? ack->to_json() : bj::value(nullptr);
}

// "online" is fixed at true because view() builds this entry only from a local record that is
// still fresh.
bj::value local_entry(const LocalState& local, const std::string& self, Clock::time_point at) {
  bj::object out;
  out.emplace("ack", ack_json(local.ack));
  out.emplace("coordinator_peerid", self);
  out.emplace("member", local.member);
  out.emplace("online", true);
  out.emplace("seen_ms", millis_since(local.at, at));
  out.emplace("soundcheck", local.status.has_value() ? bj::value(*local.status) : bj::value());
  return out;
}

// Dereferences soundcheck_at without a test, so the caller must have checked that it is set, as
// view() does.
bj::value peer_entry(const Peer& peer, const RemoteFrame& frame, Clock::time_point at) {
  bj::object out;
  out.emplace("ack", ack_json(frame.ack));
  out.emplace("coordinator_peerid", frame.coordinator_peerid);
  out.emplace("member", frame.member.has_value() ? bj::value(*frame.member) : bj::value());
  out.emplace("online", frame.member.has_value());
  out.emplace("peerid", peer.id);
  out.emplace("seen_ms", millis_since(*peer.soundcheck_at, at));
  out.emplace("soundcheck", frame.status.has_value() ? *frame.status : bj::value());
  return out;
}

// The caller holds the peer state. One reading of the clock serves all entries, so their ages can
// be compared with each other.
bj::value view(const State& state, const std::string& self) {
  const Clock::time_point at = now();
  bj::array peers;
  for (const auto& [id, peer] : state.peers) {
    // Two separate conditions: the frame itself must be fresh, and the device must have been seen
    // recently as well.
    if (peer.soundcheck.has_value() && peer.soundcheck_at.has_value() &&
        fresh(*peer.soundcheck_at, at, kFresh) && recently_seen(peer.seen, at)) {
      peers.emplace_back(peer_entry(peer, *peer.soundcheck, at));
    }
  }
  bj::object out;
  out.emplace("coordinator_peerid", self);
  if (state.soundcheck.has_value() && fresh(state.soundcheck->at, at, kFresh)) {
    out.emplace("local", local_entry(*state.soundcheck, self, at));
  } else {
    out.emplace("local", nullptr);
  }
  out.emplace("peers", std::move(peers));
  out.emplace("protocol", 1);
  return out;
}

// Step 5 of the exchange: whether a received frame may be taken in from `peer_id`.
bool acceptable(const RemoteFrame& frame, std::string_view peer_id) {
  // The id inside the frame must be the id of the session's peer, so a device can report for
  // itself but not pass on a frame in the name of another.
  if (frame.protocol != 1 || frame.coordinator_peerid != peer_id ||
      !morvel_base::uuid::is_uuid(frame.coordinator_peerid)) {
    return false;
  }
  if (frame.member.has_value() && !valid_member(*frame.member)) {
    return false;
  }
  if (frame.status.has_value() && !validate_status(*frame.status).has_value()) {
    return false;
  }
  // A status or an ack needs a member to belong to. With all three null the frame is accepted and
  // means that the peer has nothing to report; a null member with a status or an ack is refused.
  if (frame.ack.has_value()) {
    return frame.member.has_value() && morvel_base::uuid::is_uuid(frame.ack->run);
  }
  return !frame.status.has_value() || frame.member.has_value();
}

Result<RemoteFrame> read_frame(morvel_network::wire::Wire& wire) {
  const morvel_network::wire::MessageText text = TRY(wire.read_text());
  // Tested before parsing, so a text over 16,384 bytes (4 * 4,096) costs no parse.
  if (text.size() > kMaxFrameBytes) {
    return Error("Soundcheckbericht te groot");
  }
  bj::value json = TRY(morvel_base::json::parse(text.view(), kMaxFrameBytes));
  return RemoteFrame::from_json(std::move(json));
}

}  // namespace

bj::value Ack::to_json() const {
  bj::object out;
  out.emplace("run", run);
  out.emplace("rev", rev);
  return out;
}

// Accepts any text as "run"; read_ack() and acceptable() test that it is a UUID.
Result<Ack> Ack::from_json(bj::value json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kAckFields, {}));
  Ack ack;
  ack.run = TRY(fields.text(0));
  ack.rev = TRY(fields.integer<std::uint64_t>(1));
  return ack;
}

bj::value RemoteFrame::to_json() const {
  bj::object out;
  out.emplace("protocol", protocol);
  out.emplace("coordinator_peerid", coordinator_peerid);
  out.emplace("member", member.has_value() ? bj::value(*member) : bj::value());
  out.emplace("status", status.has_value() ? *status : bj::value());
  out.emplace("ack", ack_json(ack));
  return out;
}

// Checks the shape only. The status is copied as whatever JSON it is, and acceptable() has to pass
// the frame before it may be stored.
Result<RemoteFrame> RemoteFrame::from_json(bj::value json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kFrameFields, {}));
  RemoteFrame frame;
  frame.protocol = TRY(fields.integer<std::uint8_t>(0));
  frame.coordinator_peerid = TRY(fields.text(1));
  frame.member = TRY(fields.optional_text(2));
  if (!fields.absent(3)) {
    frame.status = *fields.find(3);
  }
  if (!fields.absent(4)) {
    Ack ack = TRY(Ack::from_json(*fields.find(4)));
    frame.ack = std::move(ack);
  }
  return frame;
}

// Counts characters, not bytes, and counts them before trimming: spaces around the name use up
// part of the 64. The UTF-8 test comes first, so the tests after it work on well-formed text.
bool valid_member(std::string_view member) {
  return text::is_utf8(member) && !text::trim(member).empty() &&
         text::scalar_count(member) <= kMaxMemberCharacters && !text::has_control(member);
}

Result<std::optional<bj::object>> validate_status(const bj::value& status) {
  if (status.is_null()) {
    return std::optional<bj::object>();
  }
  // The size is tested before the type: an array that is too long is reported as too large, not as
  // invalid.
  const std::string written = morvel_base::json::canonical_text(status);
  if (written.size() > kMaxStatusBytes) {
    return Error("Soundcheckstatus te groot");
  }
  const bj::object* object = status.if_object();
  if (object == nullptr) {
    return Error(kBadStatus);
  }
  for (const auto& member : *object) {
    if (!known_status_key(member.key())) {
      return Error(kBadStatus);
    }
  }
  if (!checked_keys(*object)) {
    return Error(kBadStatus);
  }
  // The canonical text reads back with its members in ascending key order.
  bj::value sorted = TRY(morvel_base::json::parse(written, kMaxStatusBytes));
  // The text was written from a value that proved to be an object, so what is read back is an
  // object too.
  return std::optional<bj::object>(std::move(sorted.as_object()));
}

Result<bj::value> update(Inner& inner, const std::optional<bj::value>& input,
                         std::string_view member) {
  if (!valid_member(member)) {
    return Error("Sorvane-gebruiker ongeldig");
  }
  // Without input both parts stay empty, and the record stored below still replaces the previous
  // one: such a call withdraws an earlier status and ack.
  Input checked;
  if (input.has_value()) {
    checked = TRY(read_input(*input));
  }
  {
    // The braces free the state before device_id() is called, which takes a lock of its own. The
    // record is stored by then and stays so if a later step fails.
    auto state = TRY(inner.state.lock(kRestart));
    state->soundcheck =
        LocalState{std::string(member), std::move(checked.status), std::move(checked.ack), now()};
  }
  const std::string self = TRY(device_id(inner));
  // The state was free for a moment, so the view can already show a newer local record than the
  // one stored by this call.
  const auto state = TRY(inner.state.lock(kRestart));
  return view(*state, self);
}

Result<void> exchange(Inner& inner, morvel_network::wire::Wire& wire, std::string_view peer_id,
                      std::uint64_t generation, morvel_network::wire::Role role) {
  RemoteFrame own;
  {
    // gate() ties the step to the session's generation and hands over the locked state. The braces
    // release it before the wire is used, so a slow peer does not hold up others who need the
    // state.
    const StateLock state = TRY(gate(inner, generation));
    own.coordinator_peerid = TRY(device_id(inner));
    // Without a fresh local record the frame carries nothing but this device's id; the receiver
    // takes that as the signal to drop what it had stored.
    if (state->soundcheck.has_value() && fresh(state->soundcheck->at, now(), kFresh)) {
      own.member = state->soundcheck->member;
      if (state->soundcheck->status.has_value()) {
        own.status = bj::value(*state->soundcheck->status);
      }
      own.ack = state->soundcheck->ack;
    }
  }
  // Only a starting value: both branches below assign the result before it is read.
  Result<RemoteFrame> theirs = Error("");
  // The two roles work in opposite order, initiator reading first and responder writing first, so
  // the two ends do not both sit waiting to read. A wire failure returns success, which leaves the
  // session to its caller.
  if (role == morvel_network::wire::Role::Initiator) {
    theirs = read_frame(wire);
    if (!theirs.has_value() || !wire.send(own).has_value()) {
      return {};
    }
  } else {
    if (!wire.send(own).has_value()) {
      return {};
    }
    theirs = read_frame(wire);
    if (!theirs.has_value()) {
      return {};
    }
  }
  if (!acceptable(*theirs, peer_id)) {
    return {};
  }
  // The state was free during the traffic, so the gate is passed again and the peer is looked up
  // afresh; it may be gone by now.
  StateLock state = TRY(gate(inner, generation));
  const auto peer = state->peers.find(std::string(peer_id));
  if (peer == state->peers.end()) {
    return {};
  }
  // No member means the peer's app went quiet. Both fields are cleared together, because view()
  // needs both to show an entry.
  if (!theirs->member.has_value()) {
    peer->second.soundcheck.reset();
    peer->second.soundcheck_at.reset();
  } else {
    peer->second.soundcheck = std::move(theirs).value();
    // Stamped with this device's own clock on arrival, so the clocks of two devices need not
    // agree.
    peer->second.soundcheck_at = now();
  }
  return {};
}

}  // namespace morvel_peer::soundcheck
