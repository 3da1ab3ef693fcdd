// The two side steps of a round: the band pairing kept online, and the online agenda (also
// forced, from Service::refresh_agenda on the caller's thread). Neither ends a round.
#include <utility>

#include <boost/json/object.hpp>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "cloud/src/round.h"

namespace morvel_cloud {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

constexpr std::chrono::seconds kAgendaSpacing{300};

// Joins the three pieces as they are: no slash is added and no character is escaped.
std::string url(const Config& config, std::string_view path) {
  return config.origin.value_or("") + std::string(kApiPath) + std::string(path);
}

// The view points into `config`, which has to outlive the request that carries it.
std::string_view token(const Config& config) {
  return config.token.has_value() ? std::string_view(*config.token) : std::string_view();
}

// The online pairing: none on a 404 or in an empty envelope.
Result<std::optional<Pairing>> read_online(const Inner& inner, const Config& config,
                                           bool& not_found) {
  std::optional<Answer> answer = inner.round_client().send(
      {"GET", url(config, "pairing"), token(config), std::nullopt, std::nullopt}, kPairingLimit);
  if (!answer.has_value()) {
    return Error("Bandkoppeling online niet bereikbaar");
  }
  if (answer->status == 404) {
    // Tells a 404 apart from an empty envelope, as both return none: after a 404 pairing_round
    // stops, while an empty envelope still reaches the hook.
    not_found = true;
    return std::optional<Pairing>();
  }
  const std::string body = TRY(bytes(std::move(*answer), kPairingLimit));
  const Result<Envelope> envelope = read_envelope(body);
  if (!envelope.has_value()) {
    return Error("Online bandkoppeling is ongeldig");
  }
  // read_envelope checks the members' types alone; the form of the code and the leader is checked
  // here, before the hook sees them.
  if (envelope->pairing.has_value()) {
    TRY(Pairing::validate(*envelope->pairing));
  }
  return envelope->pairing;
}

}  // namespace

// Reads the online pairing, lets the hook answer it, and puts the hook's answer online. No hook, a
// 404 or an answer of none ends the step without a failure.
Result<void> pairing_round(Inner& inner, const Config& config, std::uint64_t generation) {
  PairingHook hook;
  {
    // The hook is copied out, so its lock is released before the network request starts.
    auto slot = TRY(inner.on_pairing.lock(kRestart));
    hook = *slot;
  }
  if (!hook) {
    return {};
  }
  bool not_found = false;
  const std::optional<Pairing> online = TRY(read_online(inner, config, not_found));
  if (not_found) {
    return {};
  }
  std::optional<Pairing> answered;
  {
    // The one callback that runs under the state lock: it sees the link as it stands.
    const StateLock locked = TRY(gate(inner, generation));
    // Others that need the state lock wait until the hook returns, so a slow hook holds them up.
    answered = TRY(hook(online));
  }
  if (!answered.has_value()) {
    return {};
  }
  // The hook's answer gets the same check as the online one before it is sent. The gate is then
  // passed again, because the lock was given up after the hook, and released at once so that the
  // request runs without it.
  TRY(Pairing::validate(*answered));
  { const StateLock check = TRY(gate(inner, generation)); }
  const std::string body = pairing_text(*answered);
  std::optional<Answer> answer = inner.round_client().send(
      {"PUT", url(config, "pairing"), token(config), body, std::nullopt}, kPairingLimit);
  if (!answer.has_value()) {
    return Error("Bandkoppeling online bewaren niet bereikbaar");
  }
  // A conflict counts as a normal end: nothing is retried here, and a later round reads the online
  // pairing afresh before it asks the hook again.
  if (answer->status == 409) {
    return {};
  }
  // Called for its failure alone; the body of the reply is not used.
  TRY(bytes(std::move(*answer), kPairingLimit));
  return {};
}

// Answers false when the last try is too recent or the service gives a 404, and true once an
// agenda was handed to the controller, even if that changed nothing.
Result<bool> refresh_agenda(Inner& inner, const Config& config, std::uint64_t generation,
                            bool forced) {
  {
    StateLock locked = TRY(gate(inner, generation));
    const auto now = morvel_base::clock::monotonic_now();
    // The cast drops fractions: 299.9 seconds count as 299 and are too soon, 300 passes. A forced
    // call skips the test but still sets the time below.
    if (!forced && locked->agenda_tried.has_value() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *locked->agenda_tried) <
            kAgendaSpacing) {
      return false;
    }
    // Set before the request and under the same lock as the test, so a failed try also starts the
    // wait and two unforced callers cannot both get through.
    locked->agenda_tried = now;
  }
  const Client& client = forced ? *inner.client : inner.round_client();
  std::optional<Answer> answer = client.send(
      {"GET", url(config, "agenda"), token(config), std::nullopt, std::nullopt}, kAgendaLimit);
  if (!answer.has_value()) {
    return Error("Agenda niet bereikbaar; opgeslagen afspraken behouden");
  }
  if (answer->status == 404) {
    return false;
  }
  const std::string body = TRY(bytes(std::move(*answer), kAgendaLimit));
  const Result<bj::value> reply = morvel_base::json::parse(body, kAgendaLimit);
  if (!reply.has_value()) {
    return Error("Online agenda is ongeldig; opgeslagen afspraken behouden");
  }
  const bj::object* object = reply->if_object();
  // A reply that is no object leaves `protocol` null and gets the same refusal, so `object` is not
  // null after this test.
  const bj::value* protocol = object != nullptr ? object->if_contains("protocol") : nullptr;
  if (protocol == nullptr || !protocol->is_string() ||
      protocol->get_string() != "morvel-agenda-1") {
    return Error("Onbekende online agenda; opgeslagen afspraken behouden");
  }
  bool changed = false;
  {
    // No lock was held during the request, so the gate is passed again before the controller is
    // touched. The state lock comes before the controller's, as in the round; the reverse order
    // could deadlock.
    const StateLock locked = TRY(gate(inner, generation));
    auto controller = TRY(inner.controller->lock(kRestart));
    const bj::value* ics = object->if_contains("ics");
    if (ics == nullptr || !ics->is_string()) {
      return Error("Online agenda ontbreekt");
    }
    const bj::value* fetched_at = object->if_contains("fetched_at");
    if (fetched_at == nullptr || !fetched_at->is_string()) {
      return Error("Agendaversie ontbreekt");
    }
    changed = TRY(controller->cache_online_agenda(ics->get_string(), fetched_at->get_string()));
  }
  // Runs after both locks are released, so the notification is not made under them.
  if (changed) {
    TRY(notify_change(inner));
  }
  return true;
}

}  // namespace morvel_cloud
