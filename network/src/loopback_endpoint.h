// The request protocol of the app-to-app links on one computer that speak in actors and
// bodies (the local onboarding hand-off, the assistant's tool link), on the loopback core of
// loopback_server.h: the endpoint file {"port","key"} that an app publishes, one request
// {"actor","body"} per connection answered by {"value"} or {"error"}, the readiness ping,
// and the client's exchange. File name, prologue and limits are the link's. Free functions;
// nothing is kept.
//
//   const Endpoint other = TRY(desktop_endpoint("sorvane", "duvo-local.json", 2048));
//   const boost::json::value reply = TRY(exchange(other, dialling, request(actor, body)));
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "network/src/loopback_server.h"

namespace morvel_network {
namespace wire {
class Wire;
}

namespace loopback {

using morvel_base::Result;

// The readiness actor and the reply to the ping {"op": "ping"}.
inline constexpr std::string_view kReadinessActor = "companion-readiness";

struct Endpoint {
  std::uint16_t port = 0;
  LoopbackKey key{};
};

// {"port":N,"key":[32 integers]}, compact, in this order, no final line break.
std::string endpoint_text(const Endpoint& endpoint);
// Reads that text: exactly the two members, a port of 0 to 65535 and 32 integers of 0 to
// 255; nullopt otherwise and for text over `max_bytes` (not parsed).
std::optional<Endpoint> read_endpoint(std::string_view text, std::size_t max_bytes);
// The endpoint file at `path`: "Open de andere MORVEL-app op dit toestel" when it cannot be
// read, "Lokale koppeling ongeldig" when it is larger than `max_bytes` or read_endpoint()
// refuses it. Thread-safe.
Result<Endpoint> endpoint_file(const std::filesystem::path& path, std::size_t max_bytes);
// The file `file_name` in the data folder (companion::app_dir) of "setlist" or "sorvane":
// "Onbekende app" for another word, "Appopslag ontbreekt" without a folder, endpoint_file's.
Result<Endpoint> desktop_endpoint(std::string_view app_word, std::string_view file_name,
                                  std::size_t max_bytes);
// The LoopbackServer hooks for this file form.
std::string published_text(std::uint16_t port, const LoopbackKey& key);
std::optional<LoopbackKey> published_key(std::string_view text);

// What a server of the link answers.
struct Rules {
  std::size_t max_actor_bytes = 200;
  std::size_t max_reply_bytes = 0;  // A longer reply becomes {"error": "Antwoord te groot"}.
  // Whether a body (other than the ping) may reach the handler; its sentence is the reply.
  std::function<Result<void>(const boost::json::value& body)> validate;
};
using Handler = std::function<Result<boost::json::value>(std::string_view actor,
                                                         const boost::json::value& body)>;
// The reply to one request message: nullopt (no reply at all) for an actor that is no text of
// 1 to max_actor_bytes bytes and once `stopping` is set; the ping's {"value":{"ready":true}};
// validate's sentence; the handler's value or sentence.
std::optional<boost::json::object> reply_to(const Rules& rules, const Handler& handler,
                                            const boost::json::value& message,
                                            const std::atomic<bool>& stopping);
// One request read from `channel` and its reply sent (LoopbackServer's Serve). Its failures
// end it silently: the client sees its read fail.
void serve_one(const Rules& rules, const Handler& handler, wire::Wire& channel,
               const std::atomic<bool>& stopping);

// {"actor": actor, "body": body}.
boost::json::value request(std::string_view actor, const boost::json::value& body);
struct Dialling {
  std::string_view prologue;
  std::chrono::milliseconds patience;  // To connect.
  std::string_view unreachable;        // Nobody listening within `patience`.
  std::chrono::seconds timeout;        // Of the channel's reads and writes.
};
// One message to the server at `endpoint` and its reply, or the first failure: `unreachable`,
// or the wire's sentence. `*sent` (when given) tells whether the message went out whole
// before the failure. Blocks.
Result<boost::json::value> exchange(const Endpoint& endpoint, const Dialling& dialling,
                                    const boost::json::value& message, bool* sent = nullptr);
// Whether the server at `endpoint` answers the readiness ping with ready true within 2 s:
// "Duvo-app nog niet gereed" when nobody listens within 200 ms or it is not ready; the
// wire's sentences.
Result<void> probe(const Endpoint& endpoint, std::string_view prologue);

}  // namespace loopback
}  // namespace morvel_network
