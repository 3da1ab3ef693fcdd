/*
 * Implements both ends of a one-request JSON link between apps on the same computer. On the
 * client's side an endpoint file is found, read and parsed into a port and key, which exchange()
 * uses to dial, send one message and read one reply; probe() is such an exchange with a ping. On
 * the server's side serve_one() reads a message, lets reply_to() decide the answer and sends it.
 * The key passes through several short-lived copies, and the functions that read or write its text
 * form wipe those they do not return.
 */
#include "network/src/loopback_endpoint.h"

#include <utility>

#include <boost/json.hpp>
#include <openssl/crypto.h>

#include "base/src/files.h"
#include "base/src/json.h"
#include "network/src/companion.h"
#include "network/src/tcp.h"
#include "network/src/wire.h"

namespace morvel_network::loopback {

namespace bj = boost::json;
using morvel_base::Error;

namespace {

constexpr std::string_view kInvalidEndpoint = "Lokale koppeling ongeldig";
constexpr std::string_view kNotReady = "Duvo-app nog niet gereed";
constexpr std::chrono::milliseconds kProbePatience{200};
constexpr std::chrono::seconds kProbeTimeout{2};
// Larger than any endpoint file a link allows; only for telling this server's key apart.
constexpr std::size_t kAnyEndpointBytes = 4096;

// Boost.JSON may hold an integer as signed or unsigned, so both are tried. The sign is tested
// before the cast, which would turn -1 into a huge number. Fractions, strings and 1.0 are refused.
std::optional<std::uint64_t> number_up_to(const bj::value& value, std::uint64_t most) {
  if (const std::int64_t* number = value.if_int64();
      number != nullptr && *number >= 0 && static_cast<std::uint64_t>(*number) <= most) {
    return static_cast<std::uint64_t>(*number);
  }
  if (const std::uint64_t* number = value.if_uint64(); number != nullptr && *number <= most) {
    return *number;
  }
  return std::nullopt;
}

bool is_ping(const bj::value& body) {
  const bj::object* object = body.if_object();
  const bj::value* op = object != nullptr ? object->if_contains("op") : nullptr;
  // The size test makes {"op":"ping","x":1} an ordinary body, which goes to validate.
  return object != nullptr && object->size() == 1 && op != nullptr && *op == "ping";
}

bj::object failure(std::string_view sentence) { return bj::object{{"error", sentence}}; }

}  // namespace

std::string endpoint_text(const Endpoint& endpoint) {
  std::string text = "{\"port\":" + std::to_string(endpoint.port) + ",\"key\":[";
  for (std::size_t i = 0; i < endpoint.key.size(); ++i) {
    if (i != 0) {
      text += ',';
    }
    // Each byte is written as a decimal number, so a key starting with bytes 7 and 255 gives
    // [7,255 and so on.
    text += std::to_string(endpoint.key[i]);
  }
  text += "]}";
  return text;
}

std::optional<Endpoint> read_endpoint(std::string_view text, std::size_t max_bytes) {
  const Result<bj::value> parsed = morvel_base::json::parse(text, max_bytes);
  const bj::object* object = parsed.has_value() ? parsed->if_object() : nullptr;
  if (object == nullptr || object->size() != 2) {
    return std::nullopt;
  }
  const bj::value* port = object->if_contains("port");
  const bj::value* key = object->if_contains("key");
  // The array's length must be settled here, since the loop below takes its entries by index
  // without a check.
  if (port == nullptr || key == nullptr || !key->is_array() || key->get_array().size() != 32) {
    return std::nullopt;
  }
  // Port 0 is accepted here; exchange() later answers it as unreachable.
  const std::optional<std::uint64_t> port_number = number_up_to(*port, 65'535);
  if (!port_number.has_value()) {
    return std::nullopt;
  }
  Endpoint endpoint;
  endpoint.port = static_cast<std::uint16_t>(*port_number);
  for (std::size_t i = 0; i < endpoint.key.size(); ++i) {
    const std::optional<std::uint64_t> byte = number_up_to(key->get_array()[i], 255);
    if (!byte.has_value()) {
      // Entries before the bad one are already in the key. OPENSSL_cleanse is used because a plain
      // memset just before the object dies may be optimised away.
      OPENSSL_cleanse(endpoint.key.data(), endpoint.key.size());
      return std::nullopt;
    }
    endpoint.key[i] = static_cast<std::uint8_t>(*byte);
  }
  return endpoint;
}

Result<Endpoint> endpoint_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Result<std::string> text = morvel_base::files::read_file(path, max_bytes);
  if (!text.has_value()) {
    if (text.error() == morvel_base::files::kTooLarge) {
      return Error(kInvalidEndpoint);
    }
    return Error("Open de andere MORVEL-app op dit toestel");
  }
  std::optional<Endpoint> endpoint = read_endpoint(*text, max_bytes);
  // The text holds the key in readable form. Wiping it before the check covers the refused file as
  // well.
  OPENSSL_cleanse(text->data(), text->size());
  if (!endpoint.has_value()) {
    return Error(kInvalidEndpoint);
  }
  return *endpoint;
}

Result<Endpoint> desktop_endpoint(std::string_view app_word, std::string_view file_name,
                                  std::size_t max_bytes) {
  // Must come first: the choice below takes any word other than "setlist" for sorvane.
  if (app_word != "setlist" && app_word != "sorvane") {
    return Error("Onbekende app");
  }
  const Result<std::filesystem::path> folder =
      companion::app_dir(app_word == "setlist" ? companion::App::setlist : companion::App::sorvane);
  if (!folder.has_value() || folder->empty()) {
    return Error("Appopslag ontbreekt");
  }
  return endpoint_file(*folder / file_name, max_bytes);
}

std::string published_text(std::uint16_t port, const LoopbackKey& key) {
  Endpoint published{port, key};
  std::string text = endpoint_text(published);
  // Wipes the local copy only; the returned text still contains the key.
  OPENSSL_cleanse(published.key.data(), published.key.size());
  return text;
}

std::optional<LoopbackKey> published_key(std::string_view text) {
  std::optional<Endpoint> found = read_endpoint(text, kAnyEndpointBytes);
  if (!found.has_value()) {
    return std::nullopt;
  }
  // Copied out before the wipe, which would otherwise leave only zeros to return.
  const LoopbackKey key = found->key;
  OPENSSL_cleanse(found->key.data(), found->key.size());
  return key;
}

// Needs `rules.validate` and `handler` to be set, as calling an empty std::function throws.
// Stopping is looked at once, before the work: a stop during the handler does not withhold its
// reply.
std::optional<bj::object> reply_to(const Rules& rules, const Handler& handler,
                                   const bj::value& message, const std::atomic<bool>& stopping) {
  const bj::object* object = message.if_object();
  const bj::value* actor = object != nullptr ? object->if_contains("actor") : nullptr;
  if (actor == nullptr || !actor->is_string() || actor->get_string().empty() ||
      actor->get_string().size() > rules.max_actor_bytes || stopping.load()) {
    return std::nullopt;
  }
  const bj::value* found = object->if_contains("body");
  // A missing body becomes JSON null, and validate decides whether that will do. `object` cannot
  // be null here, because an actor was found in it.
  const bj::value body = found != nullptr ? *found : bj::value();
  bj::object reply;
  // Comes before validate, so a link's rules need not allow the ping and its handler never sees
  // it.
  if (is_ping(body)) {
    reply = bj::object{{"value", bj::object{{"ready", true}}}};
  } else if (const Result<void> valid = rules.validate(body); !valid.has_value()) {
    reply = failure(valid.error());
  } else if (Result<bj::value> value = handler(actor->get_string(), body); value.has_value()) {
    reply = bj::object{{"value", std::move(*value)}};
  } else {
    reply = failure(value.error());
  }
  // Measured on the canonical text, and the whole reply is replaced, not shortened. With the
  // default limit of 0 every reply is too large, so a link has to set its own.
  if (morvel_base::json::canonical_text(reply).size() > rules.max_reply_bytes) {
    return failure("Antwoord te groot");
  }
  return reply;
}

void serve_one(const Rules& rules, const Handler& handler, wire::Wire& channel,
               const std::atomic<bool>& stopping) {
  // The wire's own 2 s time-outs stay: a sibling app sends its request at once.
  const Result<bj::value> message = channel.read<bj::value>();
  if (!message.has_value()) {
    return;
  }
  const std::optional<bj::object> reply = reply_to(rules, handler, *message, stopping);
  if (reply.has_value()) {
    static_cast<void>(channel.send(bj::value(*reply)));  // A lost reply shows at the client.
  }
}

bj::value request(std::string_view actor, const bj::value& body) {
  return bj::object{{"actor", actor}, {"body", body}};
}

Result<bj::value> exchange(const Endpoint& endpoint, const Dialling& dialling,
                           const bj::value& message, bool* sent) {
  if (sent != nullptr) {
    *sent = false;
  }
  Result<tcp::Stream> socket = tcp::connect("127.0.0.1", endpoint.port, dialling.patience);
  // Port 0 gets the same sentence as a failed connection.
  if (!socket.has_value() || endpoint.port == 0) {
    return Error(dialling.unreachable);
  }
  wire::Wire channel = TRY(wire::Wire::connect_domain(std::move(*socket), wire::Key(endpoint.key),
                                                      wire::Role::Initiator, dialling.prologue));
  // Applies to the message and the reply; connect_domain() has already finished by now.
  TRY(channel.set_io_timeout(dialling.timeout));
  TRY(channel.send(message));
  // Set only after send() succeeded. If the read then fails it stays true, which tells the caller
  // that the server may have acted on the request.
  if (sent != nullptr) {
    *sent = true;
  }
  return channel.read<bj::value>();
}

Result<void> probe(const Endpoint& endpoint, std::string_view prologue) {
  // The ping still needs an actor, since reply_to() stays silent without one. kNotReady doubles as
  // the unreachable sentence, so a caller cannot tell an absent server from one that is not ready.
  const bj::value reply =
      TRY(exchange(endpoint, Dialling{prologue, kProbePatience, kNotReady, kProbeTimeout},
                   request(kReadinessActor, bj::object{{"op", "ping"}})));
  // Each step gives null when the shape is not as expected, so an {"error"} reply ends at `flag`
  // being null.
  const bj::object* object = reply.if_object();
  const bj::value* value = object != nullptr ? object->if_contains("value") : nullptr;
  const bj::object* ready = value != nullptr ? value->if_object() : nullptr;
  const bj::value* flag = ready != nullptr ? ready->if_contains("ready") : nullptr;
  // Only the JSON boolean counts; 1 or "true" is not ready.
  if (flag == nullptr || *flag != bj::value(true)) {
    return Error(kNotReady);
  }
  return {};
}

}  // namespace morvel_network::loopback
