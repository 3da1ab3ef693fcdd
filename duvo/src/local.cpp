#include "duvo/src/local.h"

#include <openssl/crypto.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "base/src/files.h"
#include "base/src/json.h"
#include "network/src/companion.h"
#include "network/src/loopback_server.h"
#include "network/src/tcp.h"
#include "network/src/wire.h"

namespace morvel_duvo::local {

namespace bj = boost::json;
using morvel_base::Error;
namespace wire = morvel_network::wire;
namespace tcp = morvel_network::tcp;

namespace {

constexpr std::string_view kInvalidEndpoint = "Lokale koppeling ongeldig";
constexpr std::string_view kInvalidBody = "Ongeldige Duvo-functie";
constexpr std::string_view kNotReady = "Duvo-app nog niet gereed";
constexpr std::string_view kTooLarge = "Antwoord te groot";
constexpr std::size_t kTicketBytes = 36;
constexpr std::chrono::milliseconds kProbeConnect{200};
constexpr std::chrono::milliseconds kRequestConnect{800};
constexpr std::chrono::seconds kProbeTimeout{2};
constexpr std::chrono::seconds kRequestTimeout{12};
// After a pause, how long the old port is tried before another is taken.
constexpr std::chrono::seconds kMoveAfter{5};

const bj::value& member(const bj::object& object, std::string_view key) {
  static const bj::value kNull;  // Never changed: the absent member.
  const bj::value* found = object.if_contains(key);
  return found != nullptr ? *found : kNull;
}

bool profile_read(const bj::object& body) {
  return member(body, "op") == bj::value("read") &&
         member(body, "tool") == bj::value("sorvane_member_profile");
}

bool is_ping(const bj::value& body) {
  const bj::object* object = body.if_object();
  return object != nullptr && object->size() == 1 && member(*object, "op") == bj::value("ping");
}

std::optional<std::uint8_t> byte_of(const bj::value& value) {
  if (const std::int64_t* number = value.if_int64(); number != nullptr && *number >= 0 &&
                                                      *number <= 255) {
    return static_cast<std::uint8_t>(*number);
  }
  if (const std::uint64_t* number = value.if_uint64(); number != nullptr && *number <= 255) {
    return static_cast<std::uint8_t>(*number);
  }
  return std::nullopt;
}

// The reply of the server to one request message, or nullopt for none at all.
std::optional<bj::object> reply_to(const Server::Handler& handler, const bj::value& message,
                                   const std::atomic<bool>& stopping) {
  const bj::object* object = message.if_object();
  if (object == nullptr) {
    return std::nullopt;
  }
  const bj::string* actor = member(*object, "actor").if_string();
  if (actor == nullptr || actor->empty() || actor->size() > kMaxActorBytes || stopping.load()) {
    return std::nullopt;
  }
  const bj::value& body = member(*object, "body");
  if (is_ping(body)) {
    return bj::object{{"value", bj::object{{"ready", true}}}};
  }
  if (!validate(body).has_value()) {
    return bj::object{{"error", kInvalidBody}};
  }
  Result<bj::value> answer = handler(*actor, body.get_object());
  if (!answer.has_value()) {
    return bj::object{{"error", answer.error()}};
  }
  return bj::object{{"value", std::move(*answer)}};
}

void serve(const Server::Handler& handler, wire::Wire& channel,
           const std::atomic<bool>& stopping) {
  const Result<bj::value> message = channel.read<bj::value>();
  if (!message.has_value()) {
    return;
  }
  const std::optional<bj::object> reply = reply_to(handler, *message, stopping);
  if (!reply.has_value()) {
    return;
  }
  std::string text = morvel_base::json::canonical_text(*reply);
  if (text.size() > kMaxReply) {
    text = morvel_base::json::canonical_text(bj::object{{"error", kTooLarge}});
  }
  static_cast<void>(channel.send_text(text));  // A lost reply shows at the client.
}

// A band wire to the tool server at `endpoint`, as the initiator, with `timeout` on its
// socket.
Result<wire::Wire> dial(const Endpoint& endpoint, std::chrono::milliseconds patience,
                        std::string_view not_listening, std::chrono::seconds timeout) {
  Result<tcp::Stream> stream = tcp::connect("127.0.0.1", endpoint.port, patience);
  if (!stream.has_value()) {
    return Error(not_listening);
  }
  wire::Wire channel = TRY(wire::Wire::connect_domain(std::move(*stream), wire::Key(endpoint.key),
                                                      wire::Role::Initiator, kPrologue));
  TRY(channel.set_io_timeout(timeout));
  return channel;
}

}  // namespace

std::string endpoint_text(const Endpoint& endpoint) {
  std::string text = "{\"port\":" + std::to_string(endpoint.port) + ",\"key\":[";
  for (std::size_t i = 0; i < endpoint.key.size(); ++i) {
    if (i != 0) {
      text += ',';
    }
    text += std::to_string(endpoint.key[i]);
  }
  text += "]}";
  return text;
}

Result<Endpoint> read_endpoint(std::string_view text) {
  const Result<bj::value> json = morvel_base::json::parse(text, kMaxEndpointBytes);
  const bj::object* object = json.has_value() ? json->if_object() : nullptr;
  if (object == nullptr || object->size() != 2) {
    return Error(kInvalidEndpoint);
  }
  const bj::array* key = member(*object, "key").if_array();
  const bj::value& port = member(*object, "port");
  const std::optional<std::int64_t> number =
      port.is_int64() ? std::optional(port.get_int64())
      : port.is_uint64() && port.get_uint64() <= 65535
          ? std::optional(static_cast<std::int64_t>(port.get_uint64()))
          : std::nullopt;
  if (key == nullptr || key->size() != 32 || !number.has_value() || *number < 0 ||
      *number > 65535) {
    return Error(kInvalidEndpoint);
  }
  Endpoint endpoint;
  endpoint.port = static_cast<std::uint16_t>(*number);
  for (std::size_t i = 0; i < key->size(); ++i) {
    const std::optional<std::uint8_t> byte = byte_of((*key)[i]);
    if (!byte.has_value()) {
      OPENSSL_cleanse(endpoint.key.data(), endpoint.key.size());
      return Error(kInvalidEndpoint);
    }
    endpoint.key[i] = *byte;
  }
  return endpoint;
}

Result<Endpoint> endpoint_file(const std::filesystem::path& path) {
  Result<std::string> text = morvel_base::files::read_file(path, kMaxEndpointBytes);
  if (!text.has_value()) {
    if (text.error() == morvel_base::files::kTooLarge) {
      return Error(kInvalidEndpoint);
    }
    return Error("Open de andere MORVEL-app op dit toestel");
  }
  Result<Endpoint> endpoint = read_endpoint(*text);
  OPENSSL_cleanse(text->data(), text->size());
  return endpoint;
}

Result<Endpoint> desktop_endpoint(std::string_view app_word) {
  namespace companion = morvel_network::companion;
  if (app_word != "setlist" && app_word != "sorvane") {
    return Error("Onbekende app");
  }
  const std::filesystem::path dir = TRY(
      companion::app_dir(app_word == "setlist" ? companion::App::setlist : companion::App::sorvane));
  return endpoint_file(dir / kEndpointFileName);
}

Result<void> validate(const bj::value& body) {
  const bj::object* object = body.if_object();
  if (object == nullptr) {
    return Error(kInvalidBody);
  }
  const std::size_t limit = profile_read(*object) ? kMaxProfileBody : kMaxBody;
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
    if (object->size() == 3 && member(*object, "tool").is_string() &&
        member(*object, "input").is_object()) {
      return {};
    }
    return Error(kInvalidBody);
  }
  const bj::string* ticket = member(*object, "ticket").if_string();
  if (op == bj::value("execute") && object->size() == 2 && ticket != nullptr &&
      ticket->size() == kTicketBytes) {
    return {};
  }
  return Error(kInvalidBody);
}

Result<void> probe(const Endpoint& endpoint) {
  wire::Wire channel = TRY(dial(endpoint, kProbeConnect, kNotReady, kProbeTimeout));
  TRY(channel.send(bj::value(
      bj::object{{"actor", "companion-readiness"}, {"body", bj::object{{"op", "ping"}}}})));
  const bj::value reply = TRY(channel.read<bj::value>());
  const bj::object* object = reply.if_object();
  const bj::object* value =
      object != nullptr ? member(*object, "value").if_object() : nullptr;
  if (value == nullptr || member(*value, "ready") != bj::value(true)) {
    return Error(kNotReady);
  }
  return {};
}

Result<bj::value> request_as(const Endpoint& endpoint, std::string_view actor,
                             const bj::value& body) {
  TRY(validate(body));
  wire::Wire channel =
      TRY(dial(endpoint, kRequestConnect,
               "De andere MORVEL-app is niet actief; open die op dit toestel", kRequestTimeout));
  TRY(channel.send(bj::value(bj::object{{"actor", actor}, {"body", body}})));
  Result<bj::value> reply = channel.read<bj::value>();
  const bj::object& request = body.get_object();
  if (!reply.has_value()) {
    if (member(request, "op") == bj::value("execute")) {
      return Error("Uitkomst onzeker: " + reply.error() +
                   ". Niet herhalen; lees eerst de actuele stand.");
    }
    return Error(reply.error());
  }
  const std::size_t limit = profile_read(request) ? kMaxProfileReply : kMaxReply;
  if (morvel_base::json::canonical_text(*reply).size() > limit) {
    return Error(kTooLarge);
  }
  const bj::object* object = reply->if_object();
  if (object == nullptr) {
    return bj::value();
  }
  if (const bj::string* error = member(*object, "error").if_string()) {
    return Error(std::string(*error));
  }
  return member(*object, "value");
}

Server::Server(std::unique_ptr<morvel_network::LoopbackServer> core) : core_(std::move(core)) {}

Server::~Server() = default;

Endpoint Server::endpoint() const { return Endpoint{core_->port(), core_->key()}; }

Result<std::unique_ptr<Server>> Server::start_guarded(const std::filesystem::path& data_dir,
                                                      Handler handler, Guard guard) {
  using morvel_network::LoopbackKey;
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
  settings.sentences = {"Lokale Duvo-koppeling kon niet starten", "Lokale poort ontbreekt",
                        "Appopslag niet beschikbaar",
                        "Lokale koppeling kon niet worden opgeslagen",
                        "Private koppeling niet beschikbaar"};
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  std::unique_ptr<LoopbackServer> core = TRY(LoopbackServer::start(
      std::move(settings), data_dir / kEndpointFileName,
      [](std::uint16_t port, const LoopbackKey& key) {
        Endpoint advertised{port, key};
        std::string text = endpoint_text(advertised);
        OPENSSL_cleanse(advertised.key.data(), advertised.key.size());
        return text;
      },
      [](std::string_view text) -> std::optional<LoopbackKey> {
        Result<Endpoint> found = read_endpoint(text);
        if (!found.has_value()) {
          return std::nullopt;
        }
        const LoopbackKey key = found->key;
        OPENSSL_cleanse(found->key.data(), found->key.size());
        return key;
      },
      [shared_handler](wire::Wire& channel, const std::atomic<bool>& stopping) {
        serve(*shared_handler, channel, stopping);
      }));
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

}  // namespace morvel_duvo::local
