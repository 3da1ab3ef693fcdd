#include "browser-bridge/src/onboarding_local.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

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
namespace tcp = morvel_network::tcp;

namespace {

constexpr std::size_t kMaxActorBytes = 200;
constexpr std::chrono::milliseconds kProbePatience{200};
constexpr std::chrono::milliseconds kRequestPatience{800};
constexpr std::chrono::seconds kProbeTimeout{2};
constexpr std::chrono::seconds kRequestTimeout{12};
constexpr std::chrono::seconds kIdentityChangeTimeout{45};
constexpr std::string_view kReadinessActor = "companion-readiness";
constexpr std::array<std::string_view, 7> kOperations = {
    "bridge", "accept", "revoke", "identity", "identity-check", "identity-adopt",
    "identity-change"};
constexpr std::string_view kInvalidOperation = "Ongeldige onboardingfunctie";
constexpr std::string_view kInvalidEndpoint = "Lokale koppeling ongeldig";

std::optional<Endpoint> read_endpoint(std::string_view text) {
  const Result<boost::json::value> parsed = json::parse(text, kMaxEndpointBytes);
  const boost::json::object* object = parsed.has_value() ? parsed->if_object() : nullptr;
  if (object == nullptr || object->size() != 2) {
    return std::nullopt;
  }
  const boost::json::value* port = object->if_contains("port");
  const boost::json::value* key = object->if_contains("key");
  if (port == nullptr || key == nullptr || !key->is_array() || key->get_array().size() != 32) {
    return std::nullopt;
  }
  const auto byte_of = [](const boost::json::value& value, std::uint64_t most)
      -> std::optional<std::uint64_t> {
    if (value.is_int64() && value.get_int64() >= 0 &&
        static_cast<std::uint64_t>(value.get_int64()) <= most) {
      return static_cast<std::uint64_t>(value.get_int64());
    }
    if (value.is_uint64() && value.get_uint64() <= most) {
      return value.get_uint64();
    }
    return std::nullopt;
  };
  const std::optional<std::uint64_t> port_number = byte_of(*port, 65'535);
  if (!port_number.has_value()) {
    return std::nullopt;
  }
  Endpoint endpoint;
  endpoint.port = static_cast<std::uint16_t>(*port_number);
  for (std::size_t i = 0; i < 32; ++i) {
    const std::optional<std::uint64_t> byte = byte_of(key->get_array()[i], 255);
    if (!byte.has_value()) {
      OPENSSL_cleanse(endpoint.key.data(), endpoint.key.size());
      return std::nullopt;
    }
    endpoint.key[i] = static_cast<std::uint8_t>(*byte);
  }
  return endpoint;
}

boost::json::value request(std::string_view actor, const boost::json::value& body) {
  boost::json::object message;
  message["actor"] = actor;
  message["body"] = body;
  return message;
}

boost::json::value ping_body() {
  boost::json::object body;
  body["op"] = "ping";
  return body;
}

boost::json::object failure(std::string_view sentence) {
  boost::json::object answer;
  answer["error"] = sentence;
  return answer;
}

// The answer to one request, or nullopt when the connection closes without one.
std::optional<boost::json::object> answer_to(const Server::Handler& handler,
                                             const std::atomic<bool>& stopping,
                                             const boost::json::value& message) {
  const boost::json::object* object = message.if_object();
  const boost::json::value* actor = object != nullptr ? object->if_contains("actor") : nullptr;
  const boost::json::value* body = object != nullptr ? object->if_contains("body") : nullptr;
  if (actor == nullptr || !actor->is_string() || actor->get_string().empty() ||
      actor->get_string().size() > kMaxActorBytes || stopping.load()) {
    return std::nullopt;
  }
  const boost::json::value empty;
  const boost::json::value& operation = body != nullptr ? *body : empty;
  boost::json::object answer;
  if (json::equal(operation, ping_body())) {
    boost::json::object ready;
    ready["ready"] = true;
    answer["value"] = std::move(ready);
  } else if (!validate(operation).has_value()) {
    answer = failure(kInvalidOperation);
  } else {
    Result<boost::json::value> value =
        handler(std::string(actor->get_string()), operation);
    if (value.has_value()) {
      answer["value"] = std::move(*value);
    } else {
      answer = failure(value.error());
    }
  }
  if (json::canonical_text(answer).size() > kMaxAnswerBytes) {
    answer = failure("Antwoord te groot");
  }
  return answer;
}

void serve(const Server::Handler& handler, wire::Wire& channel,
           const std::atomic<bool>& stopping) {
  // The wire's own 2 s time-outs stay: a sibling app sends its request at once.
  const Result<boost::json::value> message = channel.read<boost::json::value>();
  if (!message.has_value()) {
    return;
  }
  const std::optional<boost::json::object> answer = answer_to(handler, stopping, *message);
  if (answer.has_value()) {
    static_cast<void>(channel.send(boost::json::value(*answer)));  // Seen at the client.
  }
}

// One exchange with the server at `endpoint`: connect within `patience`, the handshake, the
// I/O time-out, the request and its answer.
std::variant<boost::json::value, HandoffError> exchange(const Endpoint& endpoint,
                                                        std::chrono::milliseconds patience,
                                                        std::string_view unreachable,
                                                        std::chrono::seconds timeout,
                                                        const boost::json::value& message) {
  const auto broken = [](std::string sentence) {
    return HandoffError{Failure::unreachable, std::move(sentence)};
  };
  Result<tcp::Stream> socket = tcp::connect("127.0.0.1", endpoint.port, patience);
  if (!socket.has_value() || endpoint.port == 0) {
    return broken(std::string(unreachable));
  }
  Result<wire::Wire> channel = wire::Wire::connect_domain(
      std::move(*socket), wire::Key(endpoint.key), wire::Role::Initiator, kPrologue);
  if (!channel.has_value()) {
    return broken(channel.error());
  }
  if (Result<void> set = channel->set_io_timeout(timeout); !set.has_value()) {
    return broken(set.error());
  }
  if (Result<void> sent = channel->send(message); !sent.has_value()) {
    return broken(sent.error());
  }
  Result<boost::json::value> answer = channel->read<boost::json::value>();
  if (!answer.has_value()) {
    return broken(answer.error());
  }
  return std::move(*answer);
}

}  // namespace

std::string endpoint_text(const Endpoint& endpoint) {
  boost::json::object record;
  record["port"] = endpoint.port;
  boost::json::array key;
  for (const std::uint8_t byte : endpoint.key) {
    key.push_back(byte);
  }
  record["key"] = std::move(key);
  return json::record_text(record);
}

Result<Endpoint> endpoint_file(const std::filesystem::path& path) {
  Result<std::string> text = morvel_base::files::read_file(path, kMaxEndpointBytes);
  if (!text.has_value()) {
    if (text.error() == morvel_base::files::kTooLarge) {
      return Error(kInvalidEndpoint);
    }
    return Error("Open de andere MORVEL-app op dit toestel");
  }
  std::optional<Endpoint> endpoint = read_endpoint(*text);
  OPENSSL_cleanse(text->data(), text->size());
  if (!endpoint.has_value()) {
    return Error(kInvalidEndpoint);
  }
  return *endpoint;
}

Result<Endpoint> desktop_endpoint(std::string_view app) {
  namespace companion = morvel_network::companion;
  if (app != "setlist" && app != "sorvane") {
    return Error("Onbekende app");
  }
  const Result<std::filesystem::path> folder =
      companion::app_dir(app == "setlist" ? companion::App::setlist : companion::App::sorvane);
  if (!folder.has_value() || folder->empty()) {
    return Error("Appopslag ontbreekt");
  }
  return endpoint_file(*folder / kEndpointFileName);
}

Result<void> validate(const boost::json::value& body) {
  const boost::json::object* object = body.if_object();
  const Error invalid(kInvalidOperation);
  if (object == nullptr || object->size() != 2) {
    return invalid;
  }
  const boost::json::value* input = object->if_contains("input");
  const boost::json::value* op = object->if_contains("op");
  if (input == nullptr || !input->is_object() ||
      json::canonical_text(body).size() > kMaxBodyBytes || op == nullptr || !op->is_string() ||
      std::find(kOperations.begin(), kOperations.end(), std::string_view(op->get_string())) ==
          kOperations.end()) {
    return invalid;
  }
  return {};
}

Result<void> probe(const Endpoint& endpoint) {
  constexpr std::string_view kNotReady = "Duvo-app nog niet gereed";
  std::variant<boost::json::value, HandoffError> answer =
      exchange(endpoint, kProbePatience, kNotReady, kProbeTimeout,
               request(kReadinessActor, ping_body()));
  if (HandoffError* error = std::get_if<HandoffError>(&answer)) {
    return Error(std::move(error->sentence));
  }
  const boost::json::object* object = std::get<boost::json::value>(answer).if_object();
  const boost::json::value* value = object != nullptr ? object->if_contains("value") : nullptr;
  const boost::json::object* ready = value != nullptr ? value->if_object() : nullptr;
  const boost::json::value* flag = ready != nullptr ? ready->if_contains("ready") : nullptr;
  if (flag == nullptr || !flag->is_bool() || !flag->get_bool()) {
    return Error(kNotReady);
  }
  return {};
}

std::variant<boost::json::value, HandoffError> request_as_handoff(const Endpoint& endpoint,
                                                                  std::string_view actor,
                                                                  const boost::json::value& body) {
  if (!validate(body).has_value()) {
    return HandoffError{Failure::refused, std::string(kInvalidOperation)};
  }
  const bool long_operation = body.at("op").get_string() == "identity-change";
  std::variant<boost::json::value, HandoffError> answer = exchange(
      endpoint, kRequestPatience, "De andere MORVEL-app is niet actief; open die op dit toestel",
      long_operation ? kIdentityChangeTimeout : kRequestTimeout, request(actor, body));
  if (std::holds_alternative<HandoffError>(answer)) {
    return answer;
  }
  boost::json::value& message = std::get<boost::json::value>(answer);
  if (json::canonical_text(message).size() > kMaxAnswerBytes) {
    return HandoffError{Failure::unreachable, "Antwoord te groot"};
  }
  boost::json::object* object = message.if_object();
  if (object == nullptr) {
    return boost::json::value(nullptr);
  }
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
  std::variant<boost::json::value, HandoffError> answer =
      request_as_handoff(endpoint, actor, body);
  if (HandoffError* error = std::get_if<HandoffError>(&answer)) {
    return Error(std::move(error->sentence));
  }
  return std::move(std::get<boost::json::value>(answer));
}

Server::Server(std::unique_ptr<morvel_network::LoopbackServer> core) : core_(std::move(core)) {}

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
  settings.sentences = {"Lokale Duvo-koppeling kon niet starten", "Lokale poort ontbreekt",
                        "Appopslag niet beschikbaar", "Lokale koppeling niet opgeslagen",
                        "Private koppeling niet beschikbaar"};
  settings.accepting = std::move(accept);
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  std::unique_ptr<LoopbackServer> core = TRY(LoopbackServer::start(
      std::move(settings), data_dir / kEndpointFileName,
      [](std::uint16_t port, const morvel_network::LoopbackKey& key) {
        Endpoint published{port, key};
        std::string text = endpoint_text(published);
        OPENSSL_cleanse(published.key.data(), published.key.size());
        return text;
      },
      [](std::string_view text) -> std::optional<morvel_network::LoopbackKey> {
        std::optional<Endpoint> found = read_endpoint(text);
        if (!found.has_value()) {
          return std::nullopt;
        }
        const morvel_network::LoopbackKey key = found->key;
        OPENSSL_cleanse(found->key.data(), found->key.size());
        return key;
      },
      [shared_handler](wire::Wire& channel, const std::atomic<bool>& stopping) {
        serve(*shared_handler, channel, stopping);
      }));
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

}  // namespace morvel_browser_bridge::onboarding_local
