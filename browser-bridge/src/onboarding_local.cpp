/*
 * Carries single onboarding operations between two apps on one computer, from the asking side and
 * the answering side. A request passes through request_as_handoff, which checks the body,
 * exchanges it over the loopback link and sorts the answer into a value or a HandoffError;
 * request_as reduces that error to its sentence. Server hands its settings, rules and handler to
 * the shared loopback core, which does the serving. The same validate runs before a request is
 * sent and stands in the server's rules, so a new operation has to be known on both sides.
 */
#include "browser-bridge/src/onboarding_local.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/json.hpp>
#include <openssl/crypto.h>

#include "base/src/files.h"
#include "base/src/json.h"
#include "network/src/companion.h"
#include "network/src/loopback_server.h"
#include "network/src/tcp.h"
#include "network/src/wire.h"

namespace morvel_browser_bridge::onboarding_local {

using morvel_base::Error;
using morvel_base::Result;
namespace json = morvel_base::json;
namespace wire = morvel_network::wire;

namespace {

constexpr std::size_t kMaxActorBytes = 200;
constexpr std::chrono::milliseconds kRequestPatience{800};
constexpr std::chrono::seconds kRequestTimeout{12};
constexpr std::chrono::seconds kIdentityChangeTimeout{45};
// The count must match the names: a larger one would leave empty names at the end, and validate
// would then accept an empty `op`.
constexpr std::array<std::string_view, 7> kOperations = {
    "bridge",         "accept",         "revoke",         "identity",
    "identity-check", "identity-adopt", "identity-change"};
constexpr std::string_view kInvalidOperation = "Ongeldige onboardingfunctie";

namespace loopback = morvel_network::loopback;

const loopback::Rules& rules() {
  // Built on first use and then shared; the initialisation of a static local is thread-safe, which
  // matters because connection threads get here concurrently.
  static const loopback::Rules kRules{
      kMaxActorBytes, kMaxAnswerBytes,
      [](const boost::json::value& body) { return validate(body); }};
  return kRules;
}

// One exchange with the server at `endpoint`; every failure is one of reaching it.
std::variant<boost::json::value, HandoffError> exchange(const Endpoint& endpoint,
                                                        std::chrono::milliseconds patience,
                                                        std::string_view unreachable,
                                                        std::chrono::seconds timeout,
                                                        const boost::json::value& message) {
  Result<boost::json::value> answer = loopback::exchange(
      endpoint, loopback::Dialling{kPrologue, patience, unreachable, timeout}, message);
  if (!answer.has_value()) {
    // The sentence keeps the cause, while the kind is the same whether dialling, the handshake or
    // the reading failed.
    return HandoffError{Failure::unreachable, std::move(answer).error()};
  }
  return std::move(*answer);
}

}  // namespace

Result<Endpoint> endpoint_file(const std::filesystem::path& path) {
  return loopback::endpoint_file(path, kMaxEndpointBytes);
}

Result<Endpoint> desktop_endpoint(std::string_view app) {
  return loopback::desktop_endpoint(app, kEndpointFileName, kMaxEndpointBytes);
}

Result<void> validate(const boost::json::value& body) {
  const boost::json::object* object = body.if_object();
  const Error invalid(kInvalidOperation);
  // Two members here and both names found below together mean exactly `op` and `input`:
  // {"op","input","x"} fails on the count, {"op","x"} on the missing `input`.
  if (object == nullptr || object->size() != 2) {
    return invalid;
  }
  const boost::json::value* input = object->if_contains("input");
  const boost::json::value* op = object->if_contains("op");
  // The null tests stand before the uses they guard. The size is that of the whole body in
  // canonical form, not of `input` alone, and exactly kMaxBodyBytes still passes.
  if (input == nullptr || !input->is_object() ||
      json::canonical_text(body).size() > kMaxBodyBytes || op == nullptr || !op->is_string() ||
      std::find(kOperations.begin(), kOperations.end(), std::string_view(op->get_string())) ==
          kOperations.end()) {
    return invalid;
  }
  return {};
}

Result<void> probe(const Endpoint& endpoint) { return loopback::probe(endpoint, kPrologue); }

std::variant<boost::json::value, HandoffError> request_as_handoff(const Endpoint& endpoint,
                                                                  std::string_view actor,
                                                                  const boost::json::value& body) {
  // Besides keeping a bad body off the wire, this guarantees that `op` exists and is a string,
  // which the at() and get_string() below rely on.
  if (!validate(body).has_value()) {
    return HandoffError{Failure::refused, std::string(kInvalidOperation)};
  }
  const bool long_operation = body.at("op").get_string() == "identity-change";
  // The patience bounds the wait for a listener, the timeout the I/O after it, so an app that is
  // not running is reported within 800 ms even for "identity-change".
  std::variant<boost::json::value, HandoffError> answer = exchange(
      endpoint, kRequestPatience, "De andere MORVEL-app is niet actief; open die op dit toestel",
      long_operation ? kIdentityChangeTimeout : kRequestTimeout, loopback::request(actor, body));
  if (std::holds_alternative<HandoffError>(answer)) {
    return answer;
  }
  boost::json::value& message = std::get<boost::json::value>(answer);
  // Measured on the parsed answer written out again: 131072 bytes pass, 131073 do not. The answer
  // did arrive, but it counts as unreachable because it cannot be used.
  if (json::canonical_text(message).size() > kMaxAnswerBytes) {
    return HandoffError{Failure::unreachable, "Antwoord te groot"};
  }
  boost::json::object* object = message.if_object();
  if (object == nullptr) {
    return boost::json::value(nullptr);
  }
  // A string `error` wins over any `value` beside it. An `error` of another type is passed over,
  // so {"error":null,"value":5} gives 5.
  if (const boost::json::value* error = object->if_contains("error");
      error != nullptr && error->is_string()) {
    return HandoffError{Failure::answered, std::string(error->get_string())};
  }
  if (boost::json::value* value = object->if_contains("value")) {
    return std::move(*value);
  }
  return boost::json::value(nullptr);
}

Result<boost::json::value> request_as(const Endpoint& endpoint, std::string_view actor,
                                      const boost::json::value& body) {
  std::variant<boost::json::value, HandoffError> answer = request_as_handoff(endpoint, actor, body);
  // The kind is dropped here; a caller that must tell a refused body from a silent app needs
  // request_as_handoff.
  if (HandoffError* error = std::get_if<HandoffError>(&answer)) {
    return Error(std::move(error->sentence));
  }
  return std::move(std::get<boost::json::value>(answer));
}

Server::Server(std::unique_ptr<morvel_network::LoopbackServer> core) : core_(std::move(core)) {}

// Defined here because destroying the unique_ptr needs the complete LoopbackServer, which
// loopback_server.h brings in.
Server::~Server() = default;

std::uint16_t Server::port() const { return core_->port(); }

Result<std::unique_ptr<Server>> Server::start_guarded(const std::filesystem::path& data_dir,
                                                      Handler handler, AcceptTest accept) {
  using morvel_network::LoopbackServer;
  LoopbackServer::Settings settings;
  settings.prologue = kPrologue;
  settings.thread_name = "morvel-onboard";
  settings.deadline = wire::kDefaultDeadline;
  settings.max_connections = kMaxConnections;
  // Connections still in their handshake wait apart, so silent ones never keep a sibling out.
  settings.handshake_places = 8;
  // Matched by position: two swapped sentences would still compile but report the wrong failure.
  settings.sentences = {"Lokale Duvo-koppeling kon niet starten",
                        "Lokale poort ontbreekt",
                        "Appopslag niet beschikbaar",
                        "Lokale koppeling niet opgeslagen",
                        "Private koppeling niet beschikbaar",
                        "Lokale Duvo-koppeling niet beschikbaar"};
  settings.accepting = std::move(accept);
  // Held through a shared_ptr so that copies of the serving callback below use one handler and its
  // state instead of duplicating them. The wrapper only turns the actor's view into the
  // std::string that Handler takes.
  auto shared_handler = std::make_shared<const loopback::Handler>(
      [handler = std::move(handler)](std::string_view actor, const boost::json::value& body) {
        return handler(std::string(actor), body);
      });
  // A failed start returns from here with the core's error, before any Server exists.
  std::unique_ptr<LoopbackServer> core = TRY(LoopbackServer::start(
      std::move(settings), data_dir / kEndpointFileName, &loopback::published_text,
      &loopback::published_key,
      [shared_handler](wire::Wire& channel, const std::atomic<bool>& stopping) {
        loopback::serve_one(rules(), *shared_handler, channel, stopping);
      }));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

}  // namespace morvel_browser_bridge::onboarding_local
