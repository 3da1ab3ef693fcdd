/*
 * Carries a request for a diagnosis from one device to another and brings the answer back, with
 * the Store in the peer state as the meeting point. request() only registers a pending record;
 * exchange() offers it in a session with the target, where it becomes an incoming record that
 * pending() lists and answer() settles by queueing a reply for a later session. That reply updates
 * the requester's record, which status() and overview() read. Each of these entry points runs
 * prune() before it uses the records, so expiry needs no timer. Diagnoses are cleaned while the
 * state is unlocked.
 */
#include "peer/src/support.h"

#include <set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "network/src/diagnostics.h"
#include "peer/src/device_id.h"
#include "peer/src/service.h"

namespace morvel_peer::support {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
namespace text = morvel_base::text;
namespace wire = morvel_network::wire;
using morvel_base::Error;
using namespace std::chrono_literals;

// The order counts in these lists: the from_json() functions address the fields by position.
constexpr std::string_view kRequestFields[] = {"id", "kind", "requester_peer", "requester_member",
                                               "target_peer"};
constexpr std::string_view kReplyFields[] = {"id", "requester_peer", "responder_peer", "diagnosis"};
constexpr std::string_view kFrameFields[] = {"protocol", "requests", "replies"};
constexpr std::string_view kKind = "app_status";
constexpr std::string_view kRoster[] = {"Telvi", "Ravik", "Harlo", "Varnel", "Orik-Joss"};
constexpr std::string_view kApps[] = {"diredadi", "sorvane", "recorder"};

// This limit and the next are in bytes, as valid_text() compares size(): a name with accented
// letters reaches them with fewer than 80 characters.
constexpr std::size_t kMaxMember = 80;
constexpr std::size_t kMaxTarget = 160;
// Holds for frames in both directions, since checked_frame() is run on the own frame and on the
// received one.
constexpr std::size_t kMaxFrameBytes = 17'408;
// Counts requests made here and requests accepted from peers together; both add to Store::recent.
constexpr std::size_t kHourlyLimit = 10;
// A request can be answered for 5 minutes, is reused for an hour and is forgotten after 65
// minutes. The forgetting time must stay the longest, or prune() would remove records that can
// still be reused.
constexpr auto kAnswerWindow = 300s;
constexpr auto kReuseWindow = 3600s;
constexpr auto kForgetAfter = 3900s;

constexpr std::string_view kBadFrame = "Peerdiagnosebericht ongeldig of te groot";
constexpr std::string_view kNotFound = "Peerdiagnoseverzoek niet gevonden";

TimePoint now() { return morvel_base::clock::monotonic_now(); }

// The bound itself is outside: at exactly 300 s a request is no longer younger than a 300 s
// window.
bool younger(TimePoint at, TimePoint current, std::chrono::seconds window) {
  return current - at < window;
}

bool valid_text(std::string_view candidate, std::size_t max_bytes) {
  return candidate.size() <= max_bytes && text::is_utf8(candidate) &&
         !text::trim(candidate).empty() && !text::has_control(candidate);
}

bj::value optional_value(const std::optional<bj::value>& value) {
  return value.has_value() ? *value : bj::value();
}

// Looks at own and incoming records alike, so a device is busy with one open request at a time,
// whichever side asked.
bool pending_anywhere(const Store& store, TimePoint at) {
  for (const auto& [id, held] : store.records) {
    if (held.state == "pending" && younger(held.created, at, kAnswerWindow)) {
      return true;
    }
  }
  return false;
}

// The same answer as for a new request, with "reused" true and the diagnosis added when there is
// one.
bj::value reused(const Record& held) {
  bj::object out;
  out.emplace("diagnosis", optional_value(held.diagnosis));
  out.emplace("request_id", held.request.id);
  out.emplace("reused", true);
  out.emplace("state", held.state);
  return out;
}

// The caller holds the state and has pruned the store, otherwise the count in recent would include
// requests older than an hour.
Result<bj::value> register_request(Store& store, const std::string& target, const std::string& self,
                                   std::string_view member, TimePoint at) {
  // The state of the old record does not matter: a request declined half an hour ago comes back as
  // "declined" and no new one is made. Because this runs first, a repeat is not stopped by the two
  // limits below and does not count towards them. Another member asking about the same device does
  // get a request of their own.
  for (const auto& [id, held] : store.records) {
    if (!held.incoming && held.request.target_peer == target &&
        held.request.requester_member == member && younger(held.created, at, kReuseWindow)) {
      return reused(held);
    }
  }
  if (pending_anywhere(store, at)) {
    return Error("Er loopt al een peerdiagnoseverzoek op dit apparaat");
  }
  // Nine entries let the tenth request through; with ten it is refused.
  if (store.recent.size() >= kHourlyLimit) {
    return Error("Maximum van tien peerdiagnoseverzoeken per uur bereikt");
  }
  Record made;
  made.request = {morvel_base::uuid::new_v4(), std::string(kKind), self, std::string(member),
                  target};
  made.created = at;
  made.state = "pending";
  // Copied first, because the record that holds the id is moved into the map and the id is needed
  // for the answer after that.
  const std::string id = made.request.id;
  store.recent.push_back(at);
  store.records.emplace(id, std::move(made));
  bj::object out;
  out.emplace("request_id", id);
  out.emplace("reused", false);
  out.emplace("state", "pending");
  return bj::value(std::move(out));
}

// Finds the one device that `target` names: its id, else its exact name.
Result<const Peer*> find_target(const State& state, std::string_view target) {
  // Ids go before names, so a device that is named like another device's id cannot be picked in
  // its place. The returned pointer leads into state.peers and is valid only while the caller
  // holds the state.
  if (const auto found = state.peers.find(std::string(target)); found != state.peers.end()) {
    return &found->second;
  }
  const Peer* named = nullptr;
  for (const auto& [id, peer] : state.peers) {
    if (peer.name == target) {
      // Two devices with one name are an error; picking the first would depend on the order of
      // their ids.
      if (named != nullptr) {
        return Error("Apparaatnaam dubbel; kies het exacte apparaat");
      }
      named = &peer;
    }
  }
  if (named == nullptr) {
    return Error("Apparaat niet gevonden");
  }
  return named;
}

void receive_request(Store& store, const Request& incoming, const std::string& self,
                     std::string_view peer_id, TimePoint at) {
  // A request that fails here is dropped without an answer, and the sender's own record runs out
  // after its window. The requester must be the session's peer and the target this device. An id
  // already in the store is skipped too, which is the normal case: the sender offers a pending
  // request again in each session until it is settled.
  if (incoming.kind != kKind || incoming.target_peer != self ||
      incoming.requester_peer != peer_id || incoming.requester_peer == self ||
      !morvel_base::uuid::is_uuid(incoming.id) ||
      !valid_text(incoming.requester_member, kMaxMember) || store.records.contains(incoming.id) ||
      pending_anywhere(store, at) || store.recent.size() > kHourlyLimit - 1) {
    return;
  }
  // Counted only once accepted, so refused and repeated requests do not use up the hourly limit.
  store.recent.push_back(at);
  Record accepted;
  accepted.request = incoming;
  accepted.created = at;
  accepted.state = "pending";
  accepted.incoming = true;
  store.records.emplace(incoming.id, std::move(accepted));
}

// Whether `reply` answers an own request to `peer_id` that still waits for it. Only such a
// reply is read any further: its diagnosis costs the redaction of every text in it.
bool awaited(const Store& store, const Reply& reply, const std::string& self,
             std::string_view peer_id, TimePoint at) {
  // The ids must match in both directions: the reply is meant for this device and comes from the
  // peer on the other end of this session.
  if (reply.requester_peer != self || reply.responder_peer != peer_id ||
      !morvel_base::uuid::is_uuid(reply.id)) {
    return false;
  }
  const auto found = store.records.find(reply.id);
  if (found == store.records.end()) {
    return false;
  }
  const Record& held = found->second;
  // The request must also have been sent to this very peer, so a device cannot answer a request
  // put to another one, even if it knows the id.
  return !held.incoming && held.request.target_peer == peer_id && held.state == "pending" &&
         younger(held.created, at, kAnswerWindow);
}

// Takes `reply`, its diagnosis already cleaned (none: declined), when its request still
// waits for it.
void take_reply(Store& store, const Reply& reply, std::optional<bj::value> cleaned,
                const std::string& self, std::string_view peer_id, TimePoint at) {
  // Tested again although receive() did so already: the state was free during the cleaning, and
  // the request may have been settled or have expired since.
  if (!awaited(store, reply, self, peer_id, at)) {
    return;
  }
  Record& held = store.records.at(reply.id);
  if (cleaned.has_value()) {
    held.state = "answered";
    held.answered_at = at;
    held.diagnosis = std::move(cleaned);
  } else {
    // No diagnosis means that the other side declined. This settles the request as much as an
    // answer does; only the text of the state tells them apart.
    held.state = "declined";
    held.diagnosis.reset();
  }
}

// Takes in the requests of `frame`; the replies that answer a waiting request come back,
// for their diagnoses to be cleaned with the state free.
std::vector<Reply> receive(Store& store, Frame frame, const std::string& self,
                           std::string_view peer_id, TimePoint at) {
  // Expires old records first, so that a request that ran out does not block an incoming one as
  // still pending.
  prune(store, at);
  for (const Request& incoming : frame.requests) {
    receive_request(store, incoming, self, peer_id, at);
  }
  std::vector<Reply> awaited_replies;
  for (Reply& reply : frame.replies) {
    if (awaited(store, reply, self, peer_id, at)) {
      awaited_replies.push_back(std::move(reply));
    }
  }
  return awaited_replies;
}

Result<Frame> read_frame(wire::Wire& wire) {
  const wire::MessageText text = TRY(wire.read_text());
  // Tested before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxFrameBytes) {
    return Error(kBadFrame);
  }
  Result<bj::value> json = morvel_base::json::parse(text.view(), kMaxFrameBytes);
  if (!json.has_value()) {
    return Error("Netwerkgegevens niet herkend");
  }
  // Bad JSON and a bad record give the same general sentence; the detailed error is not passed on.
  Result<Frame> frame = Frame::from_json(std::move(json).value());
  if (!frame.has_value()) {
    return Error("Netwerkgegevens niet herkend");
  }
  return frame;
}

// Accepts a null pointer, so the result of if_contains() can go in directly. The match is exact,
// upper and lower case included.
bool roster_name(const bj::value* value) {
  return value != nullptr && value->is_string() &&
         std::find(std::begin(kRoster), std::end(kRoster), value->get_string()) !=
             std::end(kRoster);
}

bool app_word(const bj::value* value) {
  return value != nullptr && value->is_string() &&
         std::find(std::begin(kApps), std::end(kApps), value->get_string()) != std::end(kApps);
}

std::optional<std::uint64_t> decimal(std::string_view part) {
  // "0" is a number but "01" is not, so a version has one way of being written.
  if (part.empty() || (part.size() > 1 && part[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because the unsigned product would wrap around unnoticed. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes; for a 6
    // the bound drops to 1844674407370955160 and the number is refused.
    if (number > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace

bj::value Request::to_json() const {
  bj::object out;
  out.emplace("id", id);
  out.emplace("kind", kind);
  out.emplace("requester_peer", requester_peer);
  out.emplace("requester_member", requester_member);
  out.emplace("target_peer", target_peer);
  return out;
}

// Checks the shape only; kind, ids and member are judged by receive_request().
Result<Request> Request::from_json(bj::value json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kRequestFields, {}));
  Request out;
  out.id = TRY(fields.text(0));
  out.kind = TRY(fields.text(1));
  out.requester_peer = TRY(fields.text(2));
  out.requester_member = TRY(fields.text(3));
  out.target_peer = TRY(fields.text(4));
  return out;
}

bj::value Reply::to_json() const {
  bj::object out;
  out.emplace("id", id);
  out.emplace("requester_peer", requester_peer);
  out.emplace("responder_peer", responder_peer);
  out.emplace("diagnosis", optional_value(diagnosis));
  return out;
}

Result<Reply> Reply::from_json(bj::value json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kReplyFields, {}));
  Reply out;
  out.id = TRY(fields.text(0));
  out.requester_peer = TRY(fields.text(1));
  out.responder_peer = TRY(fields.text(2));
  // A missing or null diagnosis is valid and stands for a declined request; anything else but an
  // object makes the reply unreadable.
  if (!fields.absent(3)) {
    if (!fields.find(3)->is_object()) {
      return record::invalid_field("diagnosis");
    }
    out.diagnosis = *fields.find(3);
  }
  return out;
}

bj::value Frame::to_json() const {
  bj::array request_list;
  for (const Request& each : requests) {
    request_list.push_back(each.to_json());
  }
  bj::array reply_list;
  for (const Reply& each : replies) {
    reply_list.push_back(each.to_json());
  }
  bj::object out;
  out.emplace("protocol", protocol);
  out.emplace("requests", std::move(request_list));
  out.emplace("replies", std::move(reply_list));
  return out;
}

// One unreadable request or reply refuses the whole frame. How many there may be is not tested
// here but in checked_frame(), which exchange() calls on the result.
Result<Frame> Frame::from_json(bj::value json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kFrameFields, {}));
  Frame out;
  out.protocol = TRY(fields.integer<std::uint8_t>(0));
  const bj::array* request_list = TRY(fields.array(1));
  for (const bj::value& each : *request_list) {
    Request read = TRY(Request::from_json(each));
    out.requests.push_back(std::move(read));
  }
  const bj::array* reply_list = TRY(fields.array(2));
  for (const bj::value& each : *reply_list) {
    Reply read = TRY(Reply::from_json(each));
    out.replies.push_back(std::move(read));
  }
  return out;
}

void prune(Store& store, TimePoint at) {
  // Entries are added at the back as time goes on, so the oldest is in front and the loop can stop
  // at the first one that is still inside the hour.
  while (!store.recent.empty() && !younger(store.recent.front(), at, kReuseWindow)) {
    store.recent.pop_front();
  }
  for (auto& [id, held] : store.records) {
    // The record is kept as "expired": status() can still report it, and a repeated request within
    // the hour finds it.
    if (held.state == "pending" && !younger(held.created, at, kAnswerWindow)) {
      held.state = "expired";
    }
  }
  std::erase_if(store.records,
                [&](const auto& item) { return !younger(item.second.created, at, kForgetAfter); });
  // A queued reply has its own five minutes, counted from the answer and not from the request. If
  // the requester does not connect in that time, the reply is dropped.
  std::erase_if(store.queued_replies, [&](const auto& item) {
    return !younger(item.second.queued_at, at, kAnswerWindow);
  });
}

Result<bj::value> clean_diagnosis(const bj::value& diagnosis) {
  // Works on the rebuilt report from here on: the protocol and the size are tested on what will be
  // stored or sent, not on what came in.
  bj::value rebuilt = TRY(morvel_network::diagnostics::validate(diagnosis));
  const bj::value* protocol = rebuilt.as_object().if_contains("protocol");
  if (protocol == nullptr || !protocol->is_string() ||
      protocol->get_string() != morvel_network::diagnostics::kProtocol ||
      morvel_base::json::canonical_text(rebuilt).size() >
          morvel_network::diagnostics::kMaxReportBytes) {
    return Error("Diagnosebericht ongeldig of te groot");
  }
  return rebuilt;
}

// Returns the text to send. exchange() also runs it on a received frame, where only the checks
// matter and the text is thrown away.
Result<std::string> checked_frame(const Frame& frame) {
  const bj::value json = frame.to_json();
  // Has to come before the text is made, so that a value the wire cannot write is reported as an
  // error.
  if (!wire::detail::writable(json)) {
    return Error("Diagnosebericht ongeldig");
  }
  std::string text = morvel_base::json::record_text(json);
  if (frame.protocol != 1 || frame.requests.size() > 1 || frame.replies.size() > 1 ||
      text.size() > kMaxFrameBytes) {
    return Error(kBadFrame);
  }
  return text;
}

Result<bj::value> request(Inner& inner, std::string_view target, std::string_view member,
                          bool management) {
  if (!management) {
    return Error("Alleen Beheer kan peerdiagnose aanvragen");
  }
  if (!valid_text(member, kMaxMember)) {
    return Error("Bandlid ongeldig");
  }
  if (!valid_text(target, kMaxTarget)) {
    return Error("Kies een verbonden apparaat");
  }
  // The id is copied inside the block, as the pointer from find_target() may not be used once the
  // state is released.
  std::string target_id;
  {
    const auto state = TRY(inner.state.lock(kRestart));
    if (inner.suspended.load() || !state->config.enabled || inner.standalone()) {
      return Error("Bandverbinding is gepauzeerd");
    }
    const Peer* peer = TRY(find_target(*state, target));
    if (!recently_seen(peer->seen, now())) {
      return Error("Apparaat is niet verbonden");
    }
    target_id = peer->id;
  }
  // Asked for with the state free, which is why the state is locked twice in this function.
  const std::string self = TRY(device_id(inner));
  if (self == target_id) {
    return Error("Kies een ander verbonden apparaat");
  }
  auto state = TRY(inner.state.lock(kRestart));
  const TimePoint at = now();
  // Must come before register_request(), which relies on expired entries being gone. Nothing is
  // sent here: the request leaves with the next exchange() with the target.
  prune(state->support, at);
  return register_request(state->support, target_id, self, member, at);
}

Result<bj::value> status(Inner& inner, std::string_view member, bool management,
                         std::string_view request_id) {
  if (!management) {
    return Error("Alleen Beheer kan peerdiagnose bekijken");
  }
  if (!valid_text(member, kMaxMember)) {
    return Error("Bandlid ongeldig");
  }
  auto state = TRY(inner.state.lock(kRestart));
  // Turns an overdue request into "expired" before it is read, so the caller does not see it as
  // pending any more.
  prune(state->support, now());
  const auto found = state->support.records.find(std::string(request_id));
  // An unknown id, an incoming request and a request of another member all give the same sentence,
  // so the answer does not reveal that such a record exists.
  if (found == state->support.records.end() || found->second.incoming ||
      found->second.request.requester_member != member) {
    return Error(kNotFound);
  }
  bj::object out;
  out.emplace("diagnosis", optional_value(found->second.diagnosis));
  out.emplace("request_id", found->first);
  out.emplace("state", found->second.state);
  return bj::value(std::move(out));
}

Result<bj::value> pending(Inner& inner) {
  auto state = TRY(inner.state.lock(kRestart));
  const TimePoint at = now();
  prune(state->support, at);
  bj::array requests;
  for (const auto& [id, held] : state->support.records) {
    if (held.incoming && held.state == "pending" && younger(held.created, at, kAnswerWindow)) {
      bj::object item;
      // Whole seconds, rounded down: a request of 59.9 s is shown as 59.
      item.emplace(
          "age_seconds",
          static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(at - held.created).count()));
      item.emplace("member", held.request.requester_member);
      item.emplace("request_id", id);
      requests.emplace_back(std::move(item));
    }
  }
  return bj::value({{"requests", std::move(requests)}});
}

Result<bj::value> answer(Inner& inner, std::string_view request_id,
                         std::optional<bj::value> diagnosis) {
  std::optional<bj::value> cleaned;
  if (diagnosis.has_value()) {
    // Cleaned before the state is locked and before anything changes: a diagnosis that is refused
    // leaves the request pending, and it can be answered again.
    bj::value checked = TRY(clean_diagnosis(*diagnosis));
    cleaned = std::move(checked);
  }
  auto state = TRY(inner.state.lock(kRestart));
  const TimePoint at = now();
  Store& store = state->support;
  prune(store, at);
  const auto found = store.records.find(std::string(request_id));
  // Settling moves the record out of "pending", so a second answer to the same request fails here.
  if (found == store.records.end() || !found->second.incoming || found->second.state != "pending" ||
      !younger(found->second.created, at, kAnswerWindow)) {
    return Error("Diagnoseverzoek verlopen of al beantwoord");
  }
  Record& held = found->second;
  held.state = cleaned.has_value() ? "answered" : "declined";
  // Comes after the line that picks the state, because the diagnosis is moved away here. The
  // target of an incoming request is this device, as receive_request() saw to, so it serves as the
  // responder.
  Reply reply{held.request.id, held.request.requester_peer, held.request.target_peer,
              std::move(cleaned)};
  store.queued_replies.insert_or_assign(held.request.id, QueuedReply{std::move(reply), at});
  bj::object out;
  out.emplace("request_id", held.request.id);
  out.emplace("state", held.state);
  return bj::value(std::move(out));
}

Result<bj::value> overview(Inner& inner, bool management) {
  if (!management) {
    return Error("Alleen Beheer kan het diagnoseoverzicht bekijken");
  }
  // One reading for both questions, whether a device is connected and whether its answer is still
  // recent.
  const TimePoint at = now();
  std::set<std::string> connected;
  // The answered diagnoses by device, copied: they are checked again with the state free.
  std::vector<std::pair<std::string, bj::value>> answers;
  {
    auto state = TRY(inner.state.lock(kRestart));
    for (const auto& [id, peer] : state->peers) {
      if (recently_seen(peer.seen, at)) {
        connected.insert(peer.id);
      }
    }
    prune(state->support, at);
    for (const auto& [id, held] : state->support.records) {
      // Counts own requests only, answered less than five minutes ago by a device that is still
      // connected. Older answers stay in the store but say too little about the present.
      if (!held.incoming && held.state == "answered" && held.answered_at.has_value() &&
          younger(*held.answered_at, at, kAnswerWindow) &&
          connected.contains(held.request.target_peer) && held.diagnosis.has_value()) {
        answers.emplace_back(held.request.target_peer, *held.diagnosis);
      }
    }
  }
  std::set<std::string> known;
  // Keyed by member and app, which also sorts the list. When two devices report the same pair, the
  // one handled later replaces the other.
  std::map<std::pair<std::string, std::string>, std::string> outdated;
  for (const auto& [target, diagnosis] : answers) {
    const Result<bj::value> report = clean_diagnosis(diagnosis);
    if (!report.has_value()) {
      continue;
    }
    // The device counts as known as soon as its report is clean, even if the member or the apps
    // below turn out unusable; it then simply adds nothing to the list.
    known.insert(target);
    const bj::object& fields = report->as_object();
    const bj::value* member = fields.if_contains("member");
    const bj::value* apps = fields.if_contains("apps");
    if (!roster_name(member) || apps == nullptr || !apps->is_array()) {
      continue;
    }
    for (const bj::value& entry : apps->get_array()) {
      const bj::object* app = entry.if_object();
      if (app == nullptr || !app_word(app->if_contains("app"))) {
        continue;
      }
      const bj::value* installed_text = app->if_contains("version");
      const bj::value* latest_text = app->if_contains("latest_version");
      const std::optional<Version> installed =
          installed_text != nullptr ? semver(*installed_text) : std::nullopt;
      const std::optional<Version> latest =
          latest_text != nullptr ? semver(*latest_text) : std::nullopt;
      // Compares the versions as read by semver(), not their texts: as text, "1.10.0" would sort
      // before "1.9.0". If either cannot be read, the app is left out and not called outdated.
      if (installed.has_value() && latest.has_value() && *latest > *installed) {
        outdated[{std::string(member->get_string()), std::string(app->at("app").get_string())}] =
            std::string(installed_text->get_string());
      }
    }
  }
  bj::array list;
  for (const auto& [key, installed] : outdated) {
    list.emplace_back(
        bj::object{{"app", key.second}, {"member", key.first}, {"version", installed}});
  }
  std::uint64_t unknown = 0;
  for (const std::string& id : connected) {
    // Connected devices without a clean recent report: with three connected and one known the
    // count is 2.
    unknown += known.contains(id) ? 0 : 1;
  }
  bj::object out;
  out.emplace("outdated", std::move(list));
  out.emplace("unknown_count", unknown);
  return bj::value(std::move(out));
}

// Takes exactly three plain numbers: "1.2.3" is read, while "1.2", "01.2.3" and "1.2.3-beta" give
// none.
std::optional<Version> semver(const bj::value& value) {
  const bj::string* found = value.if_string();
  if (found == nullptr) {
    return std::nullopt;
  }
  const std::vector<std::string_view> parts = text::split(*found, '.');
  if (parts.size() != 3) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> major = decimal(parts[0]);
  const std::optional<std::uint64_t> minor = decimal(parts[1]);
  const std::optional<std::uint64_t> patch = decimal(parts[2]);
  if (!major.has_value() || !minor.has_value() || !patch.has_value()) {
    return std::nullopt;
  }
  return Version{*major, *minor, *patch};
}

Result<void> exchange(Inner& inner, wire::Wire& wire, std::string_view peer_id,
                      std::uint64_t generation, wire::Role role) {
  // Taken before the state is locked; it is needed later to recognise which requests and replies
  // are meant for this device.
  const std::string self = TRY(device_id(inner));
  Frame own;
  std::vector<std::string> offered;
  {
    StateLock state = TRY(gate(inner, generation));
    Store& store = state->support;
    const TimePoint at = now();
    prune(store, at);
    for (const auto& [id, held] : store.records) {
      if (!held.incoming && held.state == "pending" && held.request.target_peer == peer_id &&
          younger(held.created, at, kAnswerWindow)) {
        // At most one request and one reply go out per session, the number that checked_frame()
        // allows. The request stays pending in the store and is offered again in the next session,
        // until a reply arrives or its time is up.
        own.requests.push_back(held.request);
        break;
      }
    }
    for (const auto& [id, queued] : store.queued_replies) {
      if (queued.reply.requester_peer == peer_id && younger(queued.queued_at, at, kAnswerWindow)) {
        own.replies.push_back(queued.reply);
        // Only noted here. The reply stays queued until the traffic has succeeded, so a broken
        // connection does not lose it.
        offered.push_back(id);
        break;
      }
    }
  }
  const std::string text = TRY(checked_frame(own));
  Frame theirs;
  // The initiator sends first and the responder reads first, so the two ends do not wait for each
  // other. Both must keep to this order. Any failure ends the step with an error.
  if (role == wire::Role::Initiator) {
    TRY(wire.send_text(text));
    theirs = TRY(read_frame(wire));
  } else {
    theirs = TRY(read_frame(wire));
    TRY(wire.send_text(text));
  }
  // The same limits as for the own frame; it must pass before any reply is removed or anything is
  // taken in.
  TRY(checked_frame(theirs));
  {
    StateLock state = TRY(gate(inner, generation));
    // Looked up again by id, since the state was free in between and the reply may have been
    // pruned by another call.
    for (const std::string& id : offered) {
      const auto queued = state->support.queued_replies.find(id);
      if (queued != state->support.queued_replies.end() &&
          queued->second.reply.requester_peer == peer_id) {
        state->support.queued_replies.erase(queued);
      }
    }
  }
  std::vector<Reply> replies;
  {
    StateLock state = TRY(gate(inner, generation));
    // Stores the accepted requests at once, but only hands back the replies, as cleaning them has
    // to wait until the lock is released.
    replies = receive(state->support, std::move(theirs), self, peer_id, now());
  }
  // The redaction of a diagnosis takes a while on a long one; the output engine asks the
  // state every few milliseconds while a cue waits, so it runs with the state free.
  std::vector<std::pair<Reply, std::optional<bj::value>>> taken;
  for (Reply& reply : replies) {
    std::optional<bj::value> cleaned;
    if (reply.diagnosis.has_value()) {
      Result<bj::value> checked = clean_diagnosis(*reply.diagnosis);
      if (!checked.has_value()) {
        continue;  // Ignored: its request goes on waiting.
      }
      cleaned = std::move(checked).value();
    }
    // An empty second part means declined. A diagnosis that failed the cleaning has already been
    // skipped above, so it cannot be mistaken for a refusal.
    taken.emplace_back(std::move(reply), std::move(cleaned));
  }
  if (taken.empty()) {
    return {};
  }
  // Passes the gate again after the cleaning, and take_reply() repeats its own test, so a reply
  // that came too late changes nothing.
  StateLock state = TRY(gate(inner, generation));
  const TimePoint at = now();
  for (auto& [reply, cleaned] : taken) {
    take_reply(state->support, reply, std::move(cleaned), self, peer_id, at);
  }
  return {};
}

}  // namespace morvel_peer::support
