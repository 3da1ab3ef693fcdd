// The dispatch of one admitted browser request and the event mapping of a relay turn.
#include <boost/json.hpp>
#include <chrono>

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
constexpr std::size_t kFlushBytes = 4'095;
constexpr std::chrono::milliseconds kFlushAfter{150};
// Tools a web link may not use, whatever the service offers.
constexpr std::string_view kForbiddenTools[] = {
    "read_log",          "set_config_value",    "recorder_control",
    "iem_listen",        "propose_mix_change",  "read_admin_overview",
    "switch_user",       "scene_action",        "export_config"};

const bj::value* member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

bool text_is(const bj::value* value, std::string_view wanted) {
  return value != nullptr && value->is_string() && value->as_string() == wanted;
}

bj::value or_null(const bj::value* value) { return value != nullptr ? *value : bj::value(nullptr); }

// A "start" or "done" of a web member: role "member" and no tool a web link may not use.
bool member_event(const bj::value& data) {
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
    if (text_is(name, "reconnect") && input != nullptr && text_is(member(*input, "target"), "mixer")) {
      return false;
    }
  }
  return true;
}

// What the relay's event mapping leaves for the dispatch after a turn.
struct TurnState {
  Sink* sink = nullptr;
  bool role_mismatch = false;
  bool finished = false;
  bool expired = false;
  std::string text;
  Clock::time_point flushed;

  bool flush() {
    if (text.empty()) {
      return true;
    }
    const bool sent = sink->event("text", bj::object{{"delta", std::move(text)}});
    text.clear();
    flushed = morvel_base::clock::monotonic_now();
    return sent;
  }

  bool on_event(std::string_view name, bj::value data) {
    if (sink->cancelled()) {
      return false;
    }
    if ((name == "start" || name == "done") && !member_event(data)) {
      role_mismatch = true;
      return false;
    }
    if (name == "text") {
      if (const bj::value* delta = member(data, "delta"); delta != nullptr && delta->is_string()) {
        text += delta->as_string();
      }
      if (text.size() > kFlushBytes || morvel_base::clock::monotonic_now() - flushed >= kFlushAfter) {
        return flush();
      }
      return true;
    }
    if (!flush()) {
      return false;
    }
    if (name == "done" || name == "result") {
      finished = true;
      return sink->event(name, std::move(data));
    }
    if (name == "error") {
      finished = true;
      expired = expired || web::expired(data);
      return sink->event("error", safe_error(data));
    }
    if (name == "start" || name == "status" || name == "notice") {
      return sink->event(name, std::move(data));
    }
    if (name == "ping") {
      return sink->event("wait", bj::object());
    }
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
  return {};
}

}  // namespace

bj::object error(std::string_view text) { return bj::object{{"error", text}}; }

bj::object safe_error(const bj::value& value) {
  const bj::value* text = member(value, "error");
  bj::object out{{"error", text != nullptr && text->is_string()
                               ? first_characters(text->as_string(), kMaxErrorCharacters)
                               : std::string("Duvo niet bereikbaar")}};
  for (const std::string_view key :
       {"reason", "retry", "outdated", "expired", "not_configured", "status"}) {
    if (const bj::value* kept = member(value, key); kept != nullptr) {
      out[key] = *kept;
    }
  }
  return out;
}

Outcome Relay::run(const std::string& key, const Target& to, const Request& request, Sink& sink) {
  const auto web_call = [&](std::string_view method, const std::string& sub_path,
                            const std::optional<bj::value>& body) {
    return call_web(to.origin, to.bearer, key, method, sub_path, body);
  };
  if (request.path == "duvo/status") {
    CallResult status = web_call("GET", "", std::nullopt);
    if (status.index() == 1) {
      return std::get<1>(std::move(status));
    }
    const bj::value& answer = std::get<0>(status);
    const bool ok = remember_protocol(to.origin, to.bearer, answer);
    const bj::value* ready = member(answer, "ready");
    sink.event("result", bj::object{{"ready", ok && ready != nullptr && ready->is_bool() &&
                                                  ready->as_bool()},
                                    {"role", "member"},
                                    {"knowledge_version", or_null(member(answer, "knowledge_version"))},
                                    {"max_rounds", or_null(member(answer, "max_rounds"))},
                                    {"via", to.device}});
    return std::monostate();
  }
  if (!state_.lock().has_value()) {
    return error(kBusy);
  }
  if (!protocol_fresh(to.origin, to.bearer)) {
    CallResult status = web_call("GET", "", std::nullopt);
    if (status.index() == 1) {
      return std::get<1>(std::move(status));
    }
    if (!remember_protocol(to.origin, to.bearer, std::get<0>(status))) {
      return error(kNotSupported);
    }
  }
  if (sink.cancelled()) {
    return std::monostate();
  }
  if (request.path == "duvo/forget") {
    if (const Result<void> forgotten = forget(key); !forgotten.has_value()) {
      return error(forgotten.error());
    }
    cleanup(to.origin, to.bearer);
    sink.event("result", bj::object{{"forgotten", true}});
    return std::monostate();
  }
  if (request.path == "duvo/open") {
    if (auto stored = conversation(key); stored.index() == 0) {
      const std::string id = std::get<0>(stored);
      CallResult got = web_call("GET", "/conversations/" + id, std::nullopt);
      if (got.index() == 1 && !expired(std::get<1>(got))) {
        return std::get<1>(std::move(got));
      }
      if (got.index() == 0) {
        const bj::value* held = member(std::get<0>(got), "conversation");
        const bj::value empty;
        const bj::value& record = held != nullptr ? *held : empty;
        if (!text_is(member(record, "state"), "closed")) {
          if (!text_is(member(record, "role"), "member")) {
            const Result<void> forgotten = forget(key);
            return error(forgotten.has_value() ? std::string(kRoleMismatch) : forgotten.error());
          }
          sink.event("result", bj::object{{"id", id},
                                          {"role", "member"},
                                          {"expires_at", or_null(member(record, "expires_at"))},
                                          {"created", false}});
          return std::monostate();
        }
      }
      if (const Result<void> forgotten = forget(key); !forgotten.has_value()) {
        return error(forgotten.error());
      }
    }
    {  // Create a conversation.
      if (const Result<void> room = make_room(); !room.has_value()) {
        return error(room.error());
      }
      cleanup(to.origin, to.bearer);
      if (sink.cancelled()) {
        return std::monostate();
      }
      bj::object body{{"channel", "web"},
                      {"app", service_ == "setlist" ? "diredadi" : "sorvane"},
                      {"web_name", first_characters(request.name, 40)}};
      if (request.claims.member.has_value()) {
        body["member"] = *request.claims.member;
      }
      CallResult made = web_call("POST", "/conversations", bj::value(std::move(body)));
      if (made.index() == 1) {
        return std::get<1>(std::move(made));
      }
      const bj::value& answer = std::get<0>(made);
      const bj::value* id = member(answer, "id");
      if (id == nullptr || !id->is_string() || !uuid(id->as_string())) {
        return error("Ongeldig Duvo-gesprek");
      }
      const std::string made_id(id->as_string());
      if (!text_is(member(answer, "role"), "member")) {
        (void)web_call("DELETE", "/conversations/" + made_id, std::nullopt);
        return error(kRoleMismatch);
      }
      if (const Result<void> stored = store_conversation(key, made_id, request.claims.issuer,
                                                         request.claims.expires);
          !stored.has_value()) {
        return error(stored.error());
      }
      sink.event("result", bj::object{{"id", made_id},
                                      {"role", "member"},
                                      {"expires_at", or_null(member(answer, "expires_at"))},
                                      {"created", true}});
    }
    return std::monostate();
  }
  auto stored = conversation(key);
  if (stored.index() == 1) {
    return std::get<1>(std::move(stored));
  }
  const std::string id = std::get<0>(stored);
  if (const Result<void> touched = touch(key); !touched.has_value()) {
    return error(touched.error());
  }
  if (const std::string_view action = action_of(request.path); !action.empty()) {
    CallResult answer =
        web_call("POST", "/conversations/" + id + "/" + std::string(action), request.body);
    if (answer.index() == 1) {
      return std::get<1>(std::move(answer));
    }
    sink.event("result", std::get<0>(std::move(answer)));
    return std::monostate();
  }
  if (request.path == "duvo/view") {
    CallResult answer = web_call("GET", "/conversations/" + id, std::nullopt);
    if (answer.index() == 1) {
      if (expired(std::get<1>(answer))) {
        (void)forget(key);
      }
      return std::get<1>(std::move(answer));
    }
    const bj::value* record = member(std::get<0>(answer), "conversation");
    if (record != nullptr && text_is(member(*record, "role"), "member")) {
      sink.event("result", std::get<0>(std::move(answer)));
      return std::monostate();
    }
    const Result<void> forgotten = forget(key);
    return error(forgotten.has_value() ? std::string(kRoleMismatch) : forgotten.error());
  }
  // "duvo/turn".
  bj::value body = request.body;
  if (bj::object* object = body.if_object(); object != nullptr && object->contains("message")) {
    bj::value& context = (*object)["context"];
    if (!context.is_object()) {
      context = bj::object();
    }
    context.as_object()["app"] = service_ == "setlist" ? "Diredadi-web" : "Sorvane-web";
  }
  TurnState turn{&sink, false, false, false, {}, morvel_base::clock::monotonic_now()};
  const Result<void> done =
      turn_web(to.origin, to.bearer, key, id, body,
               [&turn](std::string_view name, bj::value data) {
                 return turn.on_event(name, std::move(data));
               });
  if (turn.role_mismatch) {
    (void)turn_web(to.origin, to.bearer, key, id, bj::object{{"stop", true}},
                   [](std::string_view, bj::value) { return true; });
    const Result<void> forgotten = forget(key);
    if (!forgotten.has_value()) {
      return error(forgotten.error());
    }
    sink.event("failed", error(kRoleMismatch));
    return std::monostate();
  }
  if (turn.expired) {
    (void)forget(key);
  }
  if (sink.cancelled()) {
    return std::monostate();
  }
  if (!done.has_value()) {
    sink.event("failed", error(done.error()));
  } else if (!turn.finished) {
    sink.event("failed", error(kInterrupted));
  }
  return std::monostate();
}

}  // namespace morvel_duvo::web
