/*
 * Fits the assistant's tool calls onto the shared loopback core, which brings the port, the key
 * and the wire, while this code adds the body check, the size limits and the Dutch sentences. A
 * client finds an endpoint, may probe it and then sends one call with request_as(), which
 * validates, exchanges and unpacks the reply. A server started with start_guarded() gives the core
 * the same validate(), so both ends judge a body alike and the handler sees only objects that
 * passed.
 */
#include "duvo/src/local.h"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/json.hpp>

#include "base/src/json.h"
#include "network/src/loopback_server.h"
#include "network/src/wire.h"

namespace morvel_duvo::local {

namespace bj = boost::json;
using morvel_base::Error;
namespace wire = morvel_network::wire;

namespace {

namespace loopback = morvel_network::loopback;

constexpr std::string_view kInvalidEndpoint = "Lokale koppeling ongeldig";
constexpr std::string_view kInvalidBody = "Ongeldige Duvo-functie";
constexpr std::string_view kTooLarge = "Antwoord te groot";
constexpr std::size_t kTicketBytes = 36;
constexpr std::chrono::milliseconds kRequestConnect{800};
constexpr std::chrono::seconds kRequestTimeout{12};
// After a pause, how long the old port is tried before another is taken.
constexpr std::chrono::seconds kMoveAfter{5};

// An absent key and an explicit null look the same to the caller. A found member is returned by
// reference and is valid only as long as the object.
const bj::value& member(const bj::object& object, std::string_view key) {
  static const bj::value kNull;  // Never changed: the absent member.
  const bj::value* found = object.if_contains(key);
  return found != nullptr ? *found : kNull;
}

// Looks at these two members alone, because it serves to choose a size limit before the rest of
// the body has been checked.
bool profile_read(const bj::object& body) {
  return member(body, "op") == bj::value("read") &&
         member(body, "tool") == bj::value("sorvane_member_profile");
}

}  // namespace

Result<Endpoint> read_endpoint(std::string_view text) {
  std::optional<Endpoint> endpoint = loopback::read_endpoint(text, kMaxEndpointBytes);
  if (!endpoint.has_value()) {
    return Error(kInvalidEndpoint);
  }
  return *endpoint;
}

Result<Endpoint> endpoint_file(const std::filesystem::path& path) {
  return loopback::endpoint_file(path, kMaxEndpointBytes);
}

Result<Endpoint> desktop_endpoint(std::string_view app_word) {
  return loopback::desktop_endpoint(app_word, kEndpointFileName, kMaxEndpointBytes);
}

Result<void> validate(const bj::value& body) {
  const bj::object* object = body.if_object();
  if (object == nullptr) {
    return Error(kInvalidBody);
  }
  const std::size_t limit = profile_read(*object) ? kMaxProfileBody : kMaxBody;
  // The size is that of the compact text, so spaces and line breaks in the original do not count.
  // Exactly 4096 bytes still pass for an ordinary call.
  if (morvel_base::json::canonical_text(body).size() > limit) {
    return Error(kInvalidBody);
  }
  for (const auto& entry : *object) {
    const std::string_view key = entry.key();
    if (key != "op" && key != "tool" && key != "input" && key != "ticket") {
      return Error(kInvalidBody);
    }
  }
  const bj::value& op = member(*object, "op");
  if (op == bj::value("read") || op == bj::value("small") || op == bj::value("prepare")) {
    // Three members, of which "op", "tool" and "input" are present, leave no room for a fourth
    // such as "ticket". {"op":"read","tool":"x","input":{}} passes here; whether the tool exists
    // is for the handler to say.
    if (object->size() == 3 && member(*object, "tool").is_string() &&
        member(*object, "input").is_object()) {
      return {};
    }
    return Error(kInvalidBody);
  }
  const bj::string* ticket = member(*object, "ticket").if_string();
  // Only the ticket's length in bytes is tested; which tickets are valid is left to the handler. A
  // missing or unknown "op" also gets this far and falls through to the error.
  if (op == bj::value("execute") && object->size() == 2 && ticket != nullptr &&
      ticket->size() == kTicketBytes) {
    return {};
  }
  return Error(kInvalidBody);
}

Result<void> probe(const Endpoint& endpoint) { return loopback::probe(endpoint, kPrologue); }

Result<bj::value> request_as(const Endpoint& endpoint, std::string_view actor,
                             const bj::value& body) {
  TRY(validate(body));
  // get_object() does not check the kind of the value, so validate() has to come first.
  const bj::object& request = body.get_object();
  bool sent = false;
  Result<bj::value> reply = loopback::exchange(
      endpoint,
      loopback::Dialling{kPrologue, kRequestConnect,
                         "De andere MORVEL-app is niet actief; open die op dit toestel",
                         kRequestTimeout},
      loopback::request(actor, body), &sent);
  if (!reply.has_value()) {
    // The action may or may not have run on the other side.
    if (sent && member(request, "op") == bj::value("execute")) {
      return Error("Uitkomst onzeker: " + reply.error() +
                   ". Niet herhalen; lees eerst de actuele stand.");
    }
    return Error(reply.error());
  }
  // Chosen by the request, not the reply: only a profile read may bring back more than kMaxReply.
  const std::size_t limit = profile_read(request) ? kMaxProfileReply : kMaxReply;
  if (morvel_base::json::canonical_text(*reply).size() > limit) {
    return Error(kTooLarge);
  }
  const bj::object* object = reply->if_object();
  if (object == nullptr) {
    // A reply that is not an object has neither "value" nor "error" and counts as an empty answer.
    return bj::value();
  }
  // A text "error" wins over a "value" next to it; an "error" of another kind is ignored.
  if (const bj::string* error = member(*object, "error").if_string()) {
    return Error(std::string(*error));
  }
  return member(*object, "value");
}

Server::Server(std::unique_ptr<morvel_network::LoopbackServer> core) : core_(std::move(core)) {}

// Defined here, where loopback_server.h gives the complete type that unique_ptr needs to delete
// the core.
Server::~Server() = default;

Endpoint Server::endpoint() const { return Endpoint{core_->port(), core_->key()}; }

Result<std::unique_ptr<Server>> Server::start_guarded(const std::filesystem::path& data_dir,
                                                      Handler handler, Guard guard) {
  using morvel_network::LoopbackServer;
  LoopbackServer::Settings settings;
  settings.prologue = kPrologue;
  settings.thread_name = "";  // Plain threads, as every app of the link runs them.
  settings.deadline = wire::kDefaultDeadline;
  settings.max_connections = kMaxConnections;
  settings.handshake_places = kMaxConnections;
  settings.limit_from_accept = true;
  settings.move_after = kMoveAfter;
  settings.accepting = std::move(guard);
  // Filled by position, so the order has to follow the core's own: two swapped sentences would
  // still compile and report the wrong failure.
  settings.sentences = {"Lokale Duvo-koppeling kon niet starten",
                        "Lokale poort ontbreekt",
                        "Appopslag niet beschikbaar",
                        "Lokale koppeling kon niet worden opgeslagen",
                        "Private koppeling niet beschikbaar",
                        "Lokale Duvo-koppeling niet beschikbaar"};
  // Rules and handler are held through shared pointers to const, so copies of the connection
  // callback use the same two objects and keep them alive. The handler may run on several threads
  // at once and must guard its own state.
  auto rules = std::make_shared<const loopback::Rules>(loopback::Rules{
      kMaxActorBytes, kMaxReply, [](const bj::value& body) { return validate(body); }});
  auto shared_handler = std::make_shared<const loopback::Handler>(
      [handler = std::move(handler)](std::string_view actor, const bj::value& body) {
        return handler(actor, body.get_object());  // validate() let only objects through.
      });
  std::unique_ptr<LoopbackServer> core =
      TRY(LoopbackServer::start(std::move(settings), data_dir / kEndpointFileName,
                                &loopback::published_text, &loopback::published_key,
                                [rules, shared_handler](morvel_network::wire::Wire& channel,
                                                        const std::atomic<bool>& stopping) {
                                  loopback::serve_one(*rules, *shared_handler, channel, stopping);
                                }));
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

}  // namespace morvel_duvo::local
