// The dispatch of one admitted browser request, one function per browser path, and the event
// mapping of a relay turn.
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/json.hpp>

#include "base/src/clock.h"
#include "base/src/text.h"
#include "duvo/src/lib.h"
#include "duvo/src/turn.h"
#include "duvo/src/web.h"

namespace morvel_duvo::web {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using Outcome = std::variant<std::monostate, bj::object>;

constexpr std::string_view kRoleMismatch = "Duvo-rol klopt niet; gestopt.";
constexpr std::string_view kNotSupported =
    "De Duvo-server ondersteunt deze webkoppeling nog niet. Laat Harlo de server bijwerken.";
constexpr std::string_view kInterrupted =
    "Antwoord van Duvo onderbroken. Druk op OPNIEUW; er wordt niets dubbel verstuurd.";
// Text is sent once it is longer than this, so from 4,096 bytes.
constexpr std::size_t kFlushBytes = 4'095;
// There is no timer: the time is looked at only when a "text" event arrives.
constexpr std::chrono::milliseconds kFlushAfter{150};
// Tools a web link may not use, whatever the service offers.
constexpr std::string_view kForbiddenTools[] = {
    "read_log",    "set_config_value",   "recorder_control",
    "iem_listen",  "propose_mix_change", "read_admin_overview",
    "switch_user", "scene_action",       "export_config"};

const bj::value* member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// A null pointer simply does not match, so the result of member() can be passed in unchecked.
bool text_is(const bj::value* value, std::string_view wanted) {
  return value != nullptr && value->is_string() && value->as_string() == wanted;
}

// Keeps the key in the result with a JSON null when the service left the member out.
bj::value or_null(const bj::value* value) { return value != nullptr ? *value : bj::value(nullptr); }

// A "start" or "done" of a web member: role "member" and no tool a web link may not use.
bool member_event(const bj::value& data) {
  // A missing role is refused, whereas missing "tool_calls" below are accepted as no calls.
  if (!text_is(member(data, "role"), "member")) {
    return false;
  }
  const bj::value* calls = member(data, "tool_calls");
  if (calls == nullptr || !calls->is_array()) {
    return true;
  }
  for (const bj::value& call : calls->as_array()) {
    const bj::value* name = member(call, "name");
    for (const std::string_view tool : kForbiddenTools) {
      if (text_is(name, tool)) {
        return false;
      }
    }
    const bj::value* input = member(call, "input");
    // "reconnect" is refused by its input, not by its name: with any target other than "mixer" it
    // passes.
    if (text_is(name, "reconnect") && input != nullptr &&
        text_is(member(*input, "target"), "mixer")) {
      return false;
    }
  }
  return true;
}

// What the relay's event mapping leaves for the dispatch after a turn.
struct TurnState {
  Sink* sink = nullptr;
  // Set when a "start" or "done" fails member_event(); turn() then stops the turn at the service
  // and forgets the conversation.
  bool role_mismatch = false;
  // Set by "done", "result" or "error". If it is still false after turn_web() succeeded, turn()
  // reports an interrupted answer.
  bool finished = false;
  // Set when an "error" event says the conversation has expired; turn() then forgets the link's
  // record.
  bool expired = false;
  std::string text;
  // The time of the last flush, or the start of the turn before the first one.
  Clock::time_point flushed;

  // Sends the gathered text as one "text" event. Having nothing to send counts as success, so
  // callers may flush at any time.
  bool flush() {
    if (text.empty()) {
      return true;
    }
    const bool sent = sink->event("text", bj::object{{"delta", std::move(text)}});
    // A moved-from string has no promised content; clear() makes sure the next delta starts from
    // empty.
    text.clear();
    flushed = morvel_base::clock::monotonic_now();
    return sent;
  }

  // Receives the events of turn_web() one by one and gives false when the turn should not go on:
  // cancelled, not the member's, or not sent by the sink.
  bool on_event(std::string_view name, bj::value data) {
    if (sink->cancelled()) {
      return false;
    }
    // Tested before the flush below, so text still gathered when the mismatch shows is not sent to
    // the browser.
    if ((name == "start" || name == "done") && !member_event(data)) {
      role_mismatch = true;
      return false;
    }
    if (name == "text") {
      if (const bj::value* delta = member(data, "delta"); delta != nullptr && delta->is_string()) {
        text += delta->as_string();
      }
      // Small deltas are joined to send fewer messages. If the last flush was 200 ms ago, a new
      // delta goes out at once; one that follows 50 ms later waits for the next event.
      if (text.size() > kFlushBytes ||
          morvel_base::clock::monotonic_now() - flushed >= kFlushAfter) {
        return flush();
      }
      return true;
    }
    // Whatever the next event is, the gathered text goes first; otherwise "done" could reach the
    // browser ahead of the words before it.
    if (!flush()) {
      return false;
    }
    if (name == "done" || name == "result") {
      finished = true;
      return sink->event(name, std::move(data));
    }
    if (name == "error") {
      finished = true;
      // Once true it stays true, even if a later error lacks the mark. The web:: prefix is needed
      // because the field hides the function of the same name.
      expired = expired || web::expired(data);
      return sink->event("error", safe_error(data));
    }
    if (name == "start" || name == "status" || name == "notice") {
      return sink->event(name, std::move(data));
    }
    // The service's "ping" reaches the browser as an empty "wait" event; its data is dropped.
    if (name == "ping") {
      return sink->event("wait", bj::object());
    }
    // An event with any other name is left out without ending the turn.
    return true;
  }
};

// The action path of a browser path, for the conversation's own requests.
std::string_view action_of(std::string_view path) {
  if (path == "duvo/evening") {
    return "evening";
  }
  if (path == "duvo/help-prepare") {
    return "help/prepare";
  }
  if (path == "duvo/help-execute") {
    return "help/execute";
  }
  if (path == "duvo/agenda-prepare") {
    return "agenda/prepare";
  }
  if (path == "duvo/agenda-execute") {
    return "agenda/execute";
  }
  // Empty means the path has no action of its own; run() then goes on to "duvo/view" and
  // "duvo/turn".
  return {};
}

// One admitted request of a link on its relay thread, one function per browser path. Every
// call to the service goes through call(); its failure is the request's error value.
class RelayRequest {
 public:
  RelayRequest(Relay& relay, const std::string& key, const Target& to, const Request& request,
               Sink& sink)
      : relay_(relay), key_(key), to_(to), request_(request), sink_(sink) {}

  Outcome run() {
    // Comes before check_protocol() because status() makes that check itself, always with a new
    // call to the service.
    if (request_.path == "duvo/status") {
      return status();
    }
    // Only tries the lock: the guard goes at the end of this condition, so it is not held during
    // the calls to the service. An unusable state is thus reported before anything is sent.
    if (!relay_.state().lock().has_value()) {
      return error(kBusy);
    }
    if (std::optional<bj::object> refused = check_protocol(); refused.has_value()) {
      return std::move(*refused);
    }
    // The status check may have taken a while on the network, so a request given up meanwhile ends
    // here without changing anything.
    if (sink_.cancelled()) {
      return kDone;
    }
    // This path and "duvo/open" come before the lookup because both must also work for a link that
    // has no stored conversation.
    if (request_.path == "duvo/forget") {
      return forget_link();
    }
    if (request_.path == "duvo/open") {
      return open();
    }
    auto stored = relay_.conversation(key_);
    const std::string* id = std::get_if<std::string>(&stored);
    if (id == nullptr) {
      return std::get<bj::object>(std::move(stored));
    }
    // Done before the call to the service: make_room() evicts the least recently used record, so a
    // conversation in use should count as recent from the start.
    if (const Result<void> touched = relay_.touch(key_); !touched.has_value()) {
      return error(touched.error());
    }
    if (const std::string_view action = action_of(request_.path); !action.empty()) {
      return act(*id, action);
    }
    if (request_.path == "duvo/view") {
      return view(*id);
    }
    // validate() refused unknown paths at admission, so only this one is left. A path added there
    // needs its own branch above, or it would be run as a turn.
    return turn(*id);  // "duvo/turn".
  }

 private:
  static constexpr std::monostate kDone{};

  CallResult call(std::string_view method, const std::string& sub_path,
                  const std::optional<bj::value>& body) const {
    return call_web(to_.origin, to_.bearer, key_, method, sub_path, body);
  }

  // Forgets the link's conversation; the error value `sentence`, or the failure to forget.
  bj::object forget_because(std::string_view sentence) {
    // When forgetting fails, that failure replaces `sentence`, so the browser is not told of a
    // clean break while the record is still there.
    const Result<void> forgotten = relay_.forget(key_);
    return error(forgotten.has_value() ? std::string(sentence) : forgotten.error());
  }

  // "duvo/status": the service's status as a member link sees it.
  Outcome status() {
    CallResult status = call("GET", "", std::nullopt);
    if (bj::object* failed = std::get_if<bj::object>(&status)) {
      return std::move(*failed);
    }
    const bj::value& answer = std::get<bj::value>(status);
    // The answer also renews or clears the stored check, so a status request spares the next
    // request its own check, or forces one.
    const bool ok = relay_.remember_protocol(to_.origin, to_.bearer, answer);
    const bj::value* ready = member(answer, "ready");
    // Ready takes both a supported protocol and the boolean true; "ready": 1 or a missing member
    // gives false.
    const bool is_ready = ok && ready != nullptr && ready->is_bool() && ready->as_bool();
    sink_.event("result",
                bj::object{{"ready", is_ready},
                           {"role", "member"},
                           {"knowledge_version", or_null(member(answer, "knowledge_version"))},
                           {"max_rounds", or_null(member(answer, "max_rounds"))},
                           {"via", to_.device}});
    return kDone;
  }

  // The status check every other path needs, made again when the last one is not fresh; the
  // error value when it fails or the service does not support the relay.
  std::optional<bj::object> check_protocol() {
    // A recent positive check of the same origin and bearer saves a round trip; another bearer
    // does not benefit from it.
    if (relay_.protocol_fresh(to_.origin, to_.bearer)) {
      return std::nullopt;
    }
    CallResult status = call("GET", "", std::nullopt);
    if (bj::object* failed = std::get_if<bj::object>(&status)) {
      return std::move(*failed);
    }
    // Here the service did answer, but not positively. The call also clears the stored check, so
    // the next request asks again.
    if (!relay_.remember_protocol(to_.origin, to_.bearer, std::get<bj::value>(status))) {
      return error(kNotSupported);
    }
    return std::nullopt;
  }

  // "duvo/forget".
  Outcome forget_link() {
    if (const Result<void> forgotten = relay_.forget(key_); !forgotten.has_value()) {
      return error(forgotten.error());
    }
    // forget() has only queued the conversation; this pass starts deleting at once instead of
    // waiting for the maintenance thread. A pass takes at most two, so with a longer queue this
    // one may come later. The result below does not depend on it.
    relay_.cleanup(to_.origin, to_.bearer);
    sink_.event("result", bj::object{{"forgotten", true}});
    return kDone;
  }

  // "duvo/open": the link's conversation while it is still open, else a new one.
  Outcome open() {
    auto stored = relay_.conversation(key_);
    if (const std::string* id = std::get_if<std::string>(&stored)) {
      // A value here ends the request, be it a result or an error. None means the old conversation
      // is of no more use, and its record is forgotten before a new one is made.
      if (std::optional<Outcome> kept = reopen(*id); kept.has_value()) {
        return std::move(*kept);
      }
      if (const Result<void> forgotten = relay_.forget(key_); !forgotten.has_value()) {
        return error(forgotten.error());
      }
    }
    return create();
  }

  // The stored conversation `id` when it is open: its result, or the request's error value.
  // None when it is closed or gone at the service, so that a new one is made.
  std::optional<Outcome> reopen(const std::string& id) {
    CallResult got = call("GET", "/conversations/" + id, std::nullopt);
    if (bj::object* failed = std::get_if<bj::object>(&got)) {
      // Only an expired conversation makes way for a new one. After any other failure, such as an
      // unreachable service, the record stays and the browser can try again.
      if (expired(*failed)) {
        return std::nullopt;
      }
      return std::move(*failed);
    }
    const bj::value* held = member(std::get<bj::value>(got), "conversation");
    // A named value, so that `record` can refer to it without copying. An answer without
    // "conversation" then has no role either and ends as a role mismatch below.
    const bj::value empty;
    const bj::value& record = held != nullptr ? *held : empty;
    // Tested before the role: a closed conversation is replaced whatever its role.
    if (text_is(member(record, "state"), "closed")) {
      return std::nullopt;
    }
    if (!text_is(member(record, "role"), "member")) {
      return forget_because(kRoleMismatch);
    }
    sink_.event("result", bj::object{{"id", id},
                                     {"role", "member"},
                                     {"expires_at", or_null(member(record, "expires_at"))},
                                     {"created", false}});
    return kDone;
  }

  // A new conversation for the link, stored under its key.
  Outcome create() {
    // Before the POST, because it writes the store: if that fails, no conversation is made at the
    // service that could not be recorded here.
    if (const Result<void> room = relay_.make_room(); !room.has_value()) {
      return error(room.error());
    }
    // make_room() puts an evicted conversation at the front of the queue, so this pass reaches it
    // before the new one is made.
    relay_.cleanup(to_.origin, to_.bearer);
    // The last moment to stop without leaving a new conversation behind at the service.
    if (sink_.cancelled()) {
      return kDone;
    }
    bj::object body{{"channel", "web"},
                    {"app", relay_.service() == "setlist" ? "diredadi" : "sorvane"},
                    {"web_name", first_characters(request_.name, 40)}};
    // Admission has already tied this to the service: a "setlist" link has no member and a "mix"
    // link has one from the roster.
    if (request_.claims.member.has_value()) {
      body["member"] = *request_.claims.member;
    }
    CallResult made = call("POST", "/conversations", bj::value(std::move(body)));
    if (bj::object* failed = std::get_if<bj::object>(&made)) {
      return std::move(*failed);
    }
    const bj::value& answer = std::get<bj::value>(made);
    const bj::value* id = member(answer, "id");
    // The id becomes part of the request paths built later, so nothing but a UUID is accepted.
    if (id == nullptr || !id->is_string() || !uuid(id->as_string())) {
      return error("Ongeldig Duvo-gesprek");
    }
    const std::string made_id(id->as_string());
    // This conversation was never stored, so no later pass would find it: it is deleted here
    // directly. The outcome is ignored because the request fails either way.
    if (!text_is(member(answer, "role"), "member")) {
      (void)call("DELETE", "/conversations/" + made_id, std::nullopt);
      return error(kRoleMismatch);
    }
    if (const Result<void> stored = relay_.store_conversation(key_, made_id, request_.claims.issuer,
                                                              request_.claims.expires);
        !stored.has_value()) {
      return error(stored.error());
    }
    sink_.event("result", bj::object{{"id", made_id},
                                     {"role", "member"},
                                     {"expires_at", or_null(member(answer, "expires_at"))},
                                     {"created", true}});
    return kDone;
  }

  // "duvo/evening", "duvo/help-…", "duvo/agenda-…": the conversation's own request.
  Outcome act(const std::string& id, std::string_view action) {
    // The body goes on unchanged; validate() limited it to an empty object, a "tool_use_id" or a
    // "ticket", depending on the path.
    CallResult answer =
        call("POST", "/conversations/" + id + "/" + std::string(action), request_.body);
    if (bj::object* failed = std::get_if<bj::object>(&answer)) {
      return std::move(*failed);
    }
    sink_.event("result", std::get<bj::value>(std::move(answer)));
    return kDone;
  }

  // "duvo/view": the conversation while it is the member's.
  Outcome view(const std::string& id) {
    CallResult answer = call("GET", "/conversations/" + id, std::nullopt);
    if (bj::object* failed = std::get_if<bj::object>(&answer)) {
      // Forgetting the record lets the next "duvo/open" make a new conversation. The browser gets
      // the service's own error, even when forgetting fails.
      if (expired(*failed)) {
        (void)relay_.forget(key_);
      }
      return std::move(*failed);
    }
    const bj::value* record = member(std::get<bj::value>(answer), "conversation");
    // `record` points into `answer`, so the role must be read before the answer is moved into the
    // result.
    if (record != nullptr && text_is(member(*record, "role"), "member")) {
      sink_.event("result", std::get<bj::value>(std::move(answer)));
      return kDone;
    }
    return forget_because(kRoleMismatch);
  }

  // "duvo/turn": the turn streamed to the sink through TurnState; a turn that is not the
  // member's is stopped at the service and the link's conversation forgotten.
  Outcome turn(const std::string& id) {
    // A copy, because the request is const and a message gets an addition below. Tool results,
    // "stop" and "retry" go on as they came.
    bj::value body = request_.body;
    if (bj::object* object = body.if_object(); object != nullptr && object->contains("message")) {
      // operator[] adds a null "context" when there is none, and the next test turns it into an
      // object. On "setlist", {"message": "Hoi"} becomes {"message": "Hoi", "context": {"app":
      // "Diredadi-web"}}.
      bj::value& context = (*object)["context"];
      if (!context.is_object()) {
        context = bj::object();
      }
      context.as_object()["app"] = relay_.service() == "setlist" ? "Diredadi-web" : "Sorvane-web";
    }
    // The values follow the order of the fields in TurnState. The flush time starts now, so text
    // within the first 150 ms is gathered too.
    TurnState turn{&sink_, false, false, false, {}, morvel_base::clock::monotonic_now()};
    const Result<void> done = turn_web(to_.origin, to_.bearer, key_, id, body,
                                       [&turn](std::string_view name, bj::value data) {
                                         return turn.on_event(name, std::move(data));
                                       });
    // Looked at before `done`, so the browser gets the role sentence whatever turn_web() made of
    // the broken-off stream. The stop request is a turn of its own whose events are ignored.
    if (turn.role_mismatch) {
      (void)turn_web(to_.origin, to_.bearer, key_, id, bj::object{{"stop", true}},
                     [](std::string_view, bj::value) { return true; });
      const Result<void> forgotten = relay_.forget(key_);
      if (!forgotten.has_value()) {
        return error(forgotten.error());
      }
      sink_.event("failed", error(kRoleMismatch));
      // No error value here: start() would send it as an "error" event on top of the "failed" one.
      return kDone;
    }
    // Stands before the cancellation test, so a record that is of no more use goes even when the
    // browser has left.
    if (turn.expired) {
      (void)relay_.forget(key_);
    }
    if (sink_.cancelled()) {
      return kDone;
    }
    // "failed" marks a turn that broke off on the way, while an error the service itself reported
    // has already gone out as "error". A stream that ends well but without a closing event counts
    // as interrupted.
    if (!done.has_value()) {
      sink_.event("failed", error(done.error()));
    } else if (!turn.finished) {
      sink_.event("failed", error(kInterrupted));
    }
    return kDone;
  }

  // All references: the object must not outlive the arguments of Relay::run(), which makes it and
  // uses it within one expression.
  Relay& relay_;
  const std::string& key_;
  const Target& to_;
  const Request& request_;
  Sink& sink_;
};

}  // namespace

bj::object error(std::string_view text) { return bj::object{{"error", text}}; }

bj::object safe_error(const bj::value& value) {
  // Also takes a value that is not an object; that gives the fallback sentence and no further
  // members.
  const bj::value* text = member(value, "error");
  bj::object out{{"error", text != nullptr && text->is_string()
                               ? first_characters(text->as_string(), kMaxErrorCharacters)
                               : std::string("Duvo niet bereikbaar")}};
  for (const std::string_view key :
       {"reason", "retry", "outdated", "expired", "not_configured", "status"}) {
    // Copied with whatever type it has. A member not in this list stays out of the browser's copy.
    if (const bj::value* kept = member(value, key); kept != nullptr) {
      out[key] = *kept;
    }
  }
  return out;
}

Outcome Relay::run(const std::string& key, const Target& to, const Request& request, Sink& sink) {
  return RelayRequest(*this, key, to, request, sink).run();
}

}  // namespace morvel_duvo::web
