// The relay's front door: the link rules, the validation of paths and bodies, the limits on
// running and repeated requests, the permit, and the thread "duvo-web".
#include <boost/json.hpp>

#include "base/src/text.h"
#include "base/src/threads.h"
#include "browser-bridge/src/grants.h"
#include "duvo/src/lib.h"
#include "duvo/src/web.h"

namespace morvel_duvo::web {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

// Counted in bytes of the body as validate() serializes it again, while the limits below count
// characters. It can bind first: ten tool results of 32,000 plain characters pass kMaxToolContent
// but make over 300,000 bytes together.
constexpr std::size_t kMaxBody = 300'000;
constexpr std::size_t kMaxMessage = 8'000;
constexpr std::size_t kMaxToolResults = 20;
constexpr std::size_t kMaxToolContent = 32'000;
constexpr std::size_t kDailyTurns = 150;
constexpr std::size_t kHourlyTurns = 30;
constexpr std::uint64_t kDay = 86'400;
constexpr std::uint64_t kHour = 3'600;
constexpr std::string_view kRoster[] = {"Telvi", "Ravik", "Harlo", "Varnel", "Orik-Joss"};

// Null both for a value that is not an object and for an absent key, so callers need no type test
// of their own. A key holding JSON null is found and gives a non-null pointer.
const bj::value* member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

bool empty_object(const bj::value& value) { return value.is_object() && value.as_object().empty(); }

// An object with exactly one member `key` whose value passes `check`.
template <typename Check>
bool only(const bj::value& value, std::string_view key, Check check) {
  const bj::object* object = value.if_object();
  // The size test is what shuts out extra members: {"stop": true, "retry": true} passes for
  // neither key. at() is reached only after contains(), so it cannot fail.
  return object != nullptr && object->size() == 1 && object->contains(key) &&
         check(object->at(key));
}

bool tool_use_id(const bj::value& value) {
  // The length is in bytes, which equals characters here because the loop below lets only ASCII
  // through.
  if (!value.is_string() || value.as_string().empty() || value.as_string().size() > 128) {
    return false;
  }
  for (const char c : value.as_string()) {
    const bool fine = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!fine) {
      return false;
    }
  }
  return true;
}

// Empty text is blank too. Only ASCII white space counts, so a lone no-break space is content.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The first key found picks the form and the other forms are not tried after it: a body with both
// "message" and "tool_results" is judged as a message.
Result<void> validate_turn(const bj::value& body) {
  if (member(body, "message") != nullptr) {
    const bj::value& message = *member(body, "message");
    if (!keys(body, {"message", "context"}) || !message.is_string() || blank(message.as_string()) ||
        morvel_base::text::scalar_count(message.as_string()) > kMaxMessage) {
      return Error("Je bericht is leeg of te lang.");
    }
    if (const bj::value* context = member(body, "context"); context != nullptr) {
      if (!keys(*context, {"version", "screen", "local_time"})) {
        return Error("Ongeldige Duvo-context.");
      }
      // as_object() needs an object, so this loop depends on the keys() test above having run
      // first.
      for (const auto& entry : context->as_object()) {
        if (!entry.value().is_string() || !short_text(entry.value().as_string(), 60)) {
          return Error("Ongeldige Duvo-context.");
        }
      }
    }
    return {};
  }
  if (member(body, "tool_results") != nullptr) {
    const Error invalid("Ongeldige Duvo-actieresultaten.");
    // "continue" may be absent but not of another type. An empty "tool_results" array is accepted,
    // since the loop below then has nothing to refuse.
    const bj::value* go_on = member(body, "continue");
    const bj::value& results = *member(body, "tool_results");
    if (!keys(body, {"tool_results", "continue"}) || (go_on != nullptr && !go_on->is_bool()) ||
        !results.is_array() || results.as_array().size() > kMaxToolResults) {
      return invalid;
    }
    for (const bj::value& result : results.as_array()) {
      const bj::value* id = member(result, "tool_use_id");
      const bj::value* content = member(result, "content");
      const bj::value* is_error = member(result, "is_error");
      if (!keys(result, {"tool_use_id", "content", "is_error"}) || id == nullptr ||
          !id->is_string() || id->as_string().empty() || !short_text(id->as_string(), 200) ||
          content == nullptr || !content->is_string() ||
          morvel_base::text::scalar_count(content->as_string()) > kMaxToolContent ||
          (is_error != nullptr && !is_error->is_bool())) {
        return invalid;
      }
    }
    return {};
  }
  const auto is_true = [](const bj::value& value) { return value.is_bool() && value.as_bool(); };
  // The value must be the boolean true: {"stop": false} and {"stop": 1} fall through to the
  // refusal.
  if (only(body, "stop", is_true) || only(body, "retry", is_true)) {
    return {};
  }
  return Error("Ongeldige Duvo-beurt.");
}

bool personal_mixer(const Relay& relay, const morvel_browser_bridge::grants::Claims& claims) {
  if (relay.service() != "mix" || !claims.member.has_value()) {
    return false;
  }
  // An exact, case-sensitive comparison: "telvi" is not on the roster.
  for (const std::string_view name : kRoster) {
    if (*claims.member == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool short_text(std::string_view text, std::size_t limit) {
  return morvel_base::text::scalar_count(text) <= limit && !morvel_base::text::has_control(text);
}

Result<void> validate(std::string_view path, const bj::value& body) {
  // Measured before the path is looked at, so an oversized body gets this sentence on an unknown
  // path too.
  if (bj::serialize(body).size() > kMaxBody) {
    return Error("Te veel gegevens in \u00e9\u00e9n keer.");
  }
  if (path == "duvo/open" || path == "duvo/view" || path == "duvo/status" ||
      path == "duvo/forget") {
    return empty_object(body) ? Result<void>()
                              : Error("Deze Duvo-aanvraag verwacht geen gegevens.");
  }
  if (path == "duvo/evening") {
    return empty_object(body) ? Result<void>() : Error("Geen extra gegevens toegestaan");
  }
  if (path == "duvo/help-prepare" || path == "duvo/agenda-prepare") {
    return only(body, "tool_use_id", tool_use_id) ? Result<void>()
                                                  : Error("Ongeldig agendavoorstel");
  }
  if (path == "duvo/help-execute" || path == "duvo/agenda-execute") {
    return only(body, "ticket",
                [](const bj::value& ticket) {
                  return ticket.is_string() && uuid(ticket.as_string());
                })
               ? Result<void>()
               : Error("Ongeldig agendaticket");
  }
  if (path == "duvo/turn") {
    return validate_turn(body);
  }
  return Error("Deze Duvo-webfunctie is niet toegestaan.");
}

// Takes the state lock, so a thread must not drop the last copy of a permit while it holds that
// lock.
Permit::~Permit() {
  auto state = relay_->state().lock();
  if (!state.has_value()) {
    return;
  }
  // The count is unsigned; without this test a decrement at zero would wrap to a huge number and
  // block admission.
  if ((*state)->running > 0) {
    --(*state)->running;
  }
  // An exempt request never entered its key. Erasing it here regardless would free the link while
  // its turn is still running.
  if (exclusive_) {
    (*state)->running_clients.erase(key_);
  }
}

Result<void> Relay::start(const std::shared_ptr<Relay>& relay, Request request,
                          std::shared_ptr<Sink> sink) {
  if (relay->paused()) {
    return Error("App gepauzeerd; open de app opnieuw");
  }
  const morvel_browser_bridge::grants::Claims& claims = request.claims;
  const bool personal = personal_mixer(*relay, claims);
  // `personal` is false for every service but "mix", so "setlist" needs its own test: its links
  // carry no member, while a "mix" link must name one from the roster.
  if (claims.service != relay->service() ||
      (relay->service() == "setlist" && claims.member.has_value()) ||
      (relay->service() == "mix" && !personal)) {
    return Error("Deze Duvo-koppeling hoort bij een andere app.");
  }
  const std::string& path = request.path;
  if ((path == "duvo/help-prepare" || path == "duvo/help-execute") && !personal) {
    return Error("Een hulpvraag hoort bij een persoonlijke Sorvane-webkoppeling.");
  }
  if ((path == "duvo/evening" || path == "duvo/agenda-prepare" || path == "duvo/agenda-execute") &&
      (!personal || !claims.writable)) {
    return Error(
        "Deze webkoppeling kan de eigen bandagenda niet invullen. Gebruik een persoonlijke, "
        "schrijfbare Sorvane-koppeling.");
  }
  // Fetched once, before the state lock is taken, and moved into the thread below: the request
  // keeps this origin and bearer to its end, even if the provider's answer changes meanwhile.
  Target to = TRY(relay->target());
  TRY(validate(path, request.body));
  std::string key = client_key(claims.issuer, claims.id);
  // These two may run beside another request of the same link, but they still take one of the
  // kMaxRunning places.
  const bool exempt = path == "duvo/status" || path == "duvo/view";
  {
    // The tests and the counting share one hold of the lock, so two requests cannot both take the
    // last place.
    auto state = TRY(relay->state_.lock());
    if (!exempt && state->running_clients.contains(key)) {
      return Error("Duvo is nog bezig met je vorige vraag.");
    }
    // A deletion pass takes a place as well: with two requests running and a pass in progress, 2 +
    // 1 reaches 3 and the next request is refused.
    if (state->running + (state->cleaning ? 1 : 0) >= kMaxRunning) {
      return Error("Duvo is even druk via dit bandtoestel. Probeer het zo opnieuw.");
    }
    // Only new messages count towards the turn limits; tool results, "stop" and "retry" do not.
    if (member(request.body, "message") != nullptr) {
      const std::uint64_t now = morvel_browser_bridge::grants::now();
      // A time ahead of `now`, as after the clock was set back, has age 0. Plain subtraction would
      // wrap and make it look ancient.
      const auto age = [now](std::uint64_t at) { return at > now ? 0 : now - at; };
      std::deque<std::uint64_t>& history = state->history[key];
      // New times go to the back, so the front is the oldest and the loop may stop at the first
      // one younger than a day.
      while (!history.empty() && age(history.front()) >= kDay) {
        history.pop_front();
      }
      std::size_t hour = 0;
      for (const std::uint64_t at : history) {
        hour += age(at) < kHour ? 1 : 0;
      }
      // With 30 messages in the past hour the next is refused. It is not added to the history, so
      // asking again does not lengthen the wait.
      if (history.size() >= kDailyTurns || hour >= kHourlyTurns) {
        return Error(
            "Je hebt Duvo nu veel gevraagd. Probeer het later opnieuw of vraag het aan Beheer.");
      }
      history.push_back(now);
    }
    ++state->running;
    if (!exempt) {
      state->running_clients.insert(key);
    }
  }
  // Made after the block above has released the lock, which ~Permit() needs. If the thread cannot
  // start, letting go of the permit gives back the place counted above.
  auto permit = std::make_shared<Permit>(key, relay, !exempt);
  // One of the relay's turns: it holds the relay, whose crew joins it once it has ended.
  const Result<void> started = relay->turns_.start(
      "duvo-web",
      [permit, relay, sink, key, to = std::move(to), request = std::move(request)]() mutable {
        // Given up before the thread got to it: no call to the service and no event, not even
        // "end".
        if (sink->cancelled()) {
          permit.reset();
          return;
        }
        auto outcome = relay->run(key, to, request, *sink);
        permit.reset();  // Before "end": the browser may ask again as soon as it sees it.
        // Index 1 is the error object. At index 0 run() has already sent whatever the browser
        // should see.
        if (outcome.index() == 1) {
          sink->event("error", safe_error(std::get<1>(outcome)));
        }
        sink->event("end", bj::object());
      });
  if (!started.has_value()) {
    return Error("Duvo-taak kon niet starten");
  }
  return {};
}

}  // namespace morvel_duvo::web
