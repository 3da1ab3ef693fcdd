/*
 * Carries one request and one reply per connection between apps on the same computer. A client
 * takes port and key from an Endpoint, connects over loopback, sets up the wire as initiator,
 * sends one JSON message and reads one reply. On the other side LoopbackServer runs the callbacks
 * given by start_with_query; its session callback goes through serve to answer, which chooses the
 * query hook or the wake and open hooks. Both ends build messages with the same helpers and
 * compare whole values, so a change in a message's shape must reach both apps together.
 */
#include "network/src/companion_link.h"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/json.hpp>
#include <openssl/crypto.h>

#include "base/src/json.h"
#include "network/src/wire.h"

namespace morvel_network::companion {

using morvel_base::Error;
namespace json = morvel_base::json;

namespace {

// What the connection threads of one server need of it.
struct Hooks {
  App app = App::setlist;
  // The hooks are fixed when the server starts and are then shared by its connection threads, so
  // whatever state they touch needs its own protection against simultaneous calls.
  Server::AppHook wake;
  Server::AppHook open;
  Server::QueryHook answer;
};

}  // namespace

namespace {

using Key = std::array<std::uint8_t, 32>;

// The first limit covers only the TCP connect. The other three are passed to set_io_timeout, while
// a wire's overall deadline is given separately when it is opened.
constexpr std::chrono::milliseconds kConnectPatience{200};
constexpr std::chrono::seconds kRequestTimeout{2};
constexpr std::chrono::seconds kQueryTimeout{5};
constexpr std::chrono::seconds kUploadTimeout{40};
// A server's wire carries a request, the hook's work and the reply: it lasts as long as the
// longest of them may take, a diagnosis upload.
constexpr std::chrono::seconds kServerDeadline = kRequestTimeout + kUploadTimeout;

std::chrono::seconds query_timeout(const Query& query) {
  return query.kind == Query::Kind::diagnostic_upload ? kUploadTimeout : kQueryTimeout;
}

// --- The band wire under the companion link ---

Result<wire::Wire> open_wire(tcp::Stream socket, const Key& key, wire::Role role,
                             std::chrono::steady_clock::duration deadline) {
  // The deadline passed in can only lengthen the default, which max keeps as a floor. For a
  // diagnostics query the caller passes 2 + 5 = 7 s, which counts only if kDefaultDeadline is
  // shorter.
  return wire::Wire::connect_domain(
      std::move(socket), wire::Key(key), role, kPrologue,
      std::max(deadline, std::chrono::steady_clock::duration(wire::kDefaultDeadline)));
}

// A connection to the companion server at `port`, made within kConnectPatience.
std::optional<tcp::Stream> connect_loopback(std::uint16_t port) {
  Result<tcp::Stream> stream = tcp::connect("127.0.0.1", port, kConnectPatience);
  // The reason is dropped because contact and query each put their own sentence in its place.
  if (!stream.has_value()) {
    return std::nullopt;
  }
  return std::move(*stream);
}

// --- Messages ---

boost::json::value app_request(App app, bool open) {
  boost::json::object request;
  // Waking setlist gives {"wake":"setlist"}. The server compares the whole object, so a message
  // with both members, or with an extra one, matches neither form.
  request[open ? "open" : "wake"] = wire_name(app);
  return request;
}

boost::json::value ready_reply(App app) {
  boost::json::object reply;
  reply["ready"] = wire_name(app);
  return reply;
}

boost::json::value failure_reply(std::string_view sentence) {
  boost::json::object reply;
  reply["error"] = sentence;
  return reply;
}

boost::json::value read_request(App app, const Query& query) {
  boost::json::object request;
  request["app"] = wire_name(app);
  request["query"] = query_json(query);
  return request;
}

// App and query are echoed beside the value so that the client can check that the answer belongs
// to its question.
boost::json::value read_reply(App app, const Query& query, boost::json::value value) {
  boost::json::object reply;
  reply["app"] = wire_name(app);
  reply["query"] = query_json(query);
  reply["value"] = std::move(value);
  return reply;
}

// The sentence of a failure reply {"error": text}, if `reply` is one.
std::optional<std::string> failure_of(const boost::json::value& reply) {
  const boost::json::object* object = reply.if_object();
  const boost::json::value* error = object != nullptr ? object->if_contains("error") : nullptr;
  // An error member that is not a string does not count as a failure, and the caller goes on to
  // judge the message as an ordinary reply.
  if (error == nullptr || !error->is_string()) {
    return std::nullopt;
  }
  return std::string(error->get_string());
}

// --- The server side ---

// The reply to `message`, or nullopt when the request is refused (it gets no reply).
std::optional<boost::json::value> answer(const Hooks& hooks, const std::atomic<bool>& stopping,
                                         wire::Wire& channel, const boost::json::value& message) {
  const boost::json::object* object = message.if_object();
  const boost::json::value* query_member =
      object != nullptr ? object->if_contains("query") : nullptr;
  // A missing query becomes JSON null, which read_query refuses, so wake and open requests fall
  // through to the comparisons below. A malformed query falls through as well, matches neither and
  // is refused.
  const Result<Query> query =
      read_query(query_member != nullptr ? *query_member : boost::json::value());
  if (query.has_value()) {
    // The whole message must be what this server would have written for that query.
    if (!query_allowed(hooks.app, *query) ||
        !json::equal(message, read_request(hooks.app, *query)) || stopping.load()) {
      return std::nullopt;
    }
    // Replaces the 2 s limit set in serve before the hook runs, so the reply goes out under the
    // query's own limit of 5 s or 40 s.
    if (!channel.set_io_timeout(query_timeout(*query)).has_value()) {
      return std::nullopt;
    }
    // From here on a failure is reported: the hook's error text reaches the client unchanged. A
    // hook that returns JSON null has its reply sent, but query at the other end refuses a null
    // value.
    Result<boost::json::value> value = hooks.answer(*query);
    if (!value.has_value()) {
      return failure_reply(value.error());
    }
    return read_reply(hooks.app, *query, std::move(*value));
  }
  const bool open = json::equal(message, app_request(hooks.app, true));
  const bool wake = json::equal(message, app_request(hooks.app, false));
  // Checking stopping just before the hook keeps a server that is shutting down from starting new
  // work; a hook that is already running is not interrupted here.
  if ((!open && !wake) || stopping.load()) {
    return std::nullopt;
  }
  const Result<void> done = open ? hooks.open() : hooks.wake();
  if (!done.has_value()) {
    return failure_reply(done.error());
  }
  return ready_reply(hooks.app);
}

// One request and its reply on a connection past its handshake. Its failures end it
// silently: the client sees its read fail.
void serve(const Hooks& hooks, wire::Wire& channel, const std::atomic<bool>& stopping) {
  // Set before the first read, so a client that connects and then stays silent is dropped after
  // this limit.
  if (!channel.set_io_timeout(kRequestTimeout).has_value()) {
    return;
  }
  const Result<boost::json::value> message = channel.read<boost::json::value>();
  if (!message.has_value()) {
    return;
  }
  const std::optional<boost::json::value> reply = answer(hooks, stopping, channel, *message);
  if (reply.has_value()) {
    static_cast<void>(channel.send(*reply));  // A lost reply shows at the client.
  }
}

}  // namespace

Result<std::unique_ptr<Server>> Server::start_with_query(const std::filesystem::path& data_dir,
                                                         App app, AppHook wake, AppHook open,
                                                         QueryHook answer) {
  LoopbackServer::Settings settings;
  settings.prologue = kPrologue;
  settings.thread_name = "morvel-companion";
  settings.deadline = kServerDeadline;
  settings.max_connections = kMaxConnections;
  settings.handshake_places = kHandshakePlaces;
  settings.sentences = {"Appkoppeling kon niet starten",
                        "Apppoort ontbreekt",
                        "Appopslag ontbreekt",
                        "Appkoppeling niet opgeslagen",
                        "Private appkoppeling ontbreekt",
                        "Appkoppeling niet beschikbaar"};
  // The session callback below captures this pointer, which keeps the hooks alive after this
  // function returns, for as long as a copy of that callback exists.
  auto hooks = std::make_shared<const Hooks>(
      Hooks{app, std::move(wake), std::move(open), std::move(answer)});
  std::unique_ptr<LoopbackServer> core = TRY(LoopbackServer::start(
      std::move(settings), data_dir / kEndpointFileName,
      [app](std::uint16_t port, const Key& key) {
        Endpoint advertised{app, port, key};
        std::string text = endpoint_text(advertised);
        // The wipe has to follow endpoint_text, or the published key would be all zeros.
        // OPENSSL_cleanse is used because a compiler may remove a plain memset on memory that is
        // not read again.
        OPENSSL_cleanse(advertised.key.data(), advertised.key.size());
        return text;
      },
      [](std::string_view text) -> std::optional<Key> {
        // Uses the same strict reader as the clients, so a file they would refuse yields no key
        // here either.
        Result<Endpoint> found = read_endpoint(text);
        if (!found.has_value()) {
          return std::nullopt;
        }
        const Key key = found->key;
        OPENSSL_cleanse(found->key.data(), found->key.size());
        return key;
      },
      [hooks](wire::Wire& channel, const std::atomic<bool>& stopping) {
        serve(*hooks, channel, stopping);
      }));
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

std::uint16_t Server::port() const { return core_->port(); }

// After an explicit stop() the destructor calls core_->stop() a second time, so that call has to
// tolerate being repeated.
Server::~Server() { stop(); }

void Server::stop() { core_->stop(); }

Result<void> contact(App app, const Endpoint& target, bool open) {
  // The file is found by directory but names its own app, so one left by another app, for instance
  // when two data overrides point at the same folder, is caught before any connection is made.
  // Port 0 is the default of an Endpoint that was never filled in.
  if (target.app != app || target.port == 0) {
    return Error("Verkeerde appkoppeling");
  }
  std::optional<tcp::Stream> socket = connect_loopback(target.port);
  if (!socket.has_value()) {
    return Error("App is afgesloten");
  }
  wire::Wire channel =
      TRY(open_wire(std::move(*socket), target.key, wire::Role::Initiator, wire::kDefaultDeadline));
  TRY(channel.set_io_timeout(kRequestTimeout));
  TRY(channel.send(app_request(app, open)));
  const boost::json::value reply = TRY(channel.read<boost::json::value>());
  // Wake and open share this ready reply, and anything beyond that one member makes it unequal.
  if (json::equal(reply, ready_reply(app))) {
    return {};
  }
  if (std::optional<std::string> failure = failure_of(reply)) {
    return Error(std::move(*failure));
  }
  return Error("App kon niet worden geactiveerd");
}

Result<boost::json::value> query(App app, const Query& request) {
  Endpoint target = TRY(endpoint(app));
  // From here the key lives in this one local. Each return before the wire is opened wipes it, and
  // a new early return in that stretch must do the same.
  Key key = target.key;
  OPENSSL_cleanse(target.key.data(), target.key.size());
  if (!query_allowed(app, request) || target.app != app || target.port == 0) {
    OPENSSL_cleanse(key.data(), key.size());
    return Error("Geen geverifieerde appstatuskoppeling");
  }
  std::optional<tcp::Stream> socket = connect_loopback(target.port);
  if (!socket.has_value()) {
    OPENSSL_cleanse(key.data(), key.size());
    return Error(std::string(display_name(app)) + " is niet bereikbaar op dit toestel");
  }
  Result<wire::Wire> opened = open_wire(std::move(*socket), key, wire::Role::Initiator,
                                        kRequestTimeout + query_timeout(request));
  OPENSSL_cleanse(key.data(), key.size());
  // Unpacked only after the wipe, because TRY returns at once on failure and would skip it if it
  // wrapped open_wire directly.
  wire::Wire channel = TRY(std::move(opened));
  TRY(channel.set_io_timeout(query_timeout(request)));
  TRY(channel.send(read_request(app, request)));
  boost::json::value reply = TRY(channel.read<boost::json::value>());
  if (std::optional<std::string> failure = failure_of(reply)) {
    return Error(std::move(*failure));
  }
  if (boost::json::object* object = reply.if_object()) {
    const boost::json::value* answered_app = object->if_contains("app");
    const boost::json::value* answered_query = object->if_contains("query");
    boost::json::value* value = object->if_contains("value");
    // The echo must name this app and hold the query exactly as it was sent, so a reply to some
    // other question is not taken for an answer. A missing or null value ends in the general
    // sentence below.
    if (answered_app != nullptr && answered_app->is_string() &&
        answered_app->get_string() == wire_name(app) && answered_query != nullptr &&
        json::equal(*answered_query, query_json(request)) && value != nullptr &&
        !value->is_null()) {
      return std::move(*value);
    }
  }
  return Error(std::string(display_name(app)) +
               " gaf geen geverifieerd antwoord op deze appstatusvraag");
}

}  // namespace morvel_network::companion
