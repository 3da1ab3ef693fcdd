#include "network/src/companion_link.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/json.hpp>
#include <list>
#include <string>
#include <system_error>
#include <utility>

#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/threads.h"
#include "base/src/uuid.h"
#include "network/src/waiting_room.h"
#include "network/src/wire.h"

namespace morvel_network::companion {

using morvel_base::Error;
namespace json = morvel_base::json;

struct Server::Shared {
  App app = App::setlist;
  std::array<std::uint8_t, 32> key{};
  AppHook wake;
  AppHook open;
  QueryHook answer;
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};  // Those past the handshake.
  WaitingRoom handshakes{kHandshakePlaces};

  ~Shared() { OPENSSL_cleanse(key.data(), key.size()); }
};

namespace {

using Key = std::array<std::uint8_t, 32>;

constexpr std::chrono::milliseconds kConnectPatience{200};
constexpr std::chrono::milliseconds kAcceptPause{30};  // After a failed accept.
// A client opens its handshake as soon as it has connected.
constexpr std::chrono::milliseconds kFirstByteDeadline{1'000};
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
  return wire::Wire::connect_domain(
      std::move(socket), wire::Key(key), role, kPrologue,
      std::max(deadline, std::chrono::steady_clock::duration(wire::kDefaultDeadline)));
}

// A connection to the companion server at `port`, made within kConnectPatience.
std::optional<tcp::Stream> connect_loopback(std::uint16_t port) {
  Result<tcp::Stream> stream = tcp::connect("127.0.0.1", port, kConnectPatience);
  if (!stream.has_value()) {
    return std::nullopt;
  }
  return std::move(*stream);
}

// --- Messages ---

boost::json::value app_request(App app, bool open) {
  boost::json::object request;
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
  if (error == nullptr || !error->is_string()) {
    return std::nullopt;
  }
  return std::string(error->get_string());
}

// --- The server side ---

// The reply to `message`, or nullopt when the request is refused (it gets no reply).
std::optional<boost::json::value> answer(const Server::Shared& shared, wire::Wire& channel,
                                         const boost::json::value& message) {
  const boost::json::object* object = message.if_object();
  const boost::json::value* query_member =
      object != nullptr ? object->if_contains("query") : nullptr;
  const Result<Query> query =
      read_query(query_member != nullptr ? *query_member : boost::json::value());
  if (query.has_value()) {
    // The whole message must be what this server would have written for that query.
    if (!query_allowed(shared.app, *query) ||
        !json::equal(message, read_request(shared.app, *query)) || shared.stop.load()) {
      return std::nullopt;
    }
    if (!channel.set_io_timeout(query_timeout(*query)).has_value()) {
      return std::nullopt;
    }
    Result<boost::json::value> value = shared.answer(*query);
    if (!value.has_value()) {
      return failure_reply(value.error());
    }
    return read_reply(shared.app, *query, std::move(*value));
  }
  const bool open = json::equal(message, app_request(shared.app, true));
  const bool wake = json::equal(message, app_request(shared.app, false));
  if ((!open && !wake) || shared.stop.load()) {
    return std::nullopt;
  }
  const Result<void> done = open ? shared.open() : shared.wake();
  if (!done.has_value()) {
    return failure_reply(done.error());
  }
  return ready_reply(shared.app);
}

// The server side of one connection, `waiting` its place until the handshake has shown the
// key. Its failures end it silently: the client sees its read fail.
void serve(Server::Shared& shared, tcp::Stream socket, WaitingRoom::Ticket waiting) {
  if (!speaks_within(socket, kFirstByteDeadline)) {
    return;
  }
  Result<wire::Wire> channel =
      open_wire(std::move(socket), shared.key, wire::Role::Responder, kServerDeadline);
  waiting.leave();
  if (!channel.has_value()) {
    return;
  }
  if (shared.connections.fetch_add(1) >= kMaxConnections) {
    shared.connections.fetch_sub(1);
    return;  // Closed without a reply.
  }
  struct Release {
    std::atomic<int>& count;
    ~Release() { count.fetch_sub(1); }
  } release{shared.connections};
  if (!channel->set_io_timeout(kRequestTimeout).has_value()) {
    return;
  }
  const Result<boost::json::value> message = channel->read<boost::json::value>();
  if (!message.has_value()) {
    return;
  }
  const std::optional<boost::json::value> reply = answer(shared, *channel, *message);
  if (reply.has_value()) {
    static_cast<void>(channel->send(*reply));  // A lost reply shows at the client.
  }
}

// One served connection: its thread and a second descriptor on its socket, through which the
// accept thread can cut the connection short when the server stops.
struct Connection {
  std::shared_ptr<const tcp::Stream> cut;
  std::shared_ptr<std::atomic<bool>> done;
  std::jthread thread;  // Last member: joined before the others go.
};

// Owns the connection threads: forgets those that ended after each accept, and when the
// server stops, cuts the others' connections and joins them.
void accept_loop(const std::shared_ptr<Server::Shared>& shared, const tcp::Listener& listener) {
  std::list<Connection> connections;
  while (!shared->stop.load()) {
    Result<tcp::Accepted> accepted = listener.accept();
    connections.remove_if([](const Connection& c) { return c.done->load(); });
    if (!accepted.has_value()) {
      if (!shared->stop.load()) {
        std::this_thread::sleep_for(kAcceptPause);
      }
      continue;
    }
    if (!accepted->peer_loopback) {
      continue;  // Closed at once, before any handshake.
    }
    Result<tcp::Stream> cut = accepted->stream.duplicate();
    std::optional<WaitingRoom::Ticket> waiting = shared->handshakes.enter(accepted->stream);
    if (!cut.has_value() || !waiting.has_value()) {
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto socket = std::make_shared<tcp::Stream>(std::move(accepted->stream));
    auto ticket = std::make_shared<WaitingRoom::Ticket>(std::move(*waiting));
    auto second = std::make_shared<const tcp::Stream>(std::move(*cut));
    std::jthread thread = morvel_base::threads::start_thread(
        "morvel-companion", [shared, socket, ticket, second, done] {
          serve(*shared, std::move(*socket), std::move(*ticket));
          // Ends the connection now: the second descriptor would keep it open until the
          // thread is forgotten.
          second->shutdown();
          done->store(true);
        });
    connections.push_back(Connection{std::move(second), std::move(done), std::move(thread)});
  }
  for (const Connection& connection : connections) {
    connection.cut->shutdown();
  }
}

}  // namespace

Server::Server(std::filesystem::path path, std::shared_ptr<Shared> shared, tcp::Listener listener)
    : path_(std::move(path)),
      shared_(std::move(shared)),
      listener_(std::make_unique<tcp::Listener>(std::move(listener))) {}

Result<std::unique_ptr<Server>> Server::start_with_query(const std::filesystem::path& data_dir,
                                                         App app, AppHook wake, AppHook open,
                                                         QueryHook answer) {
  Result<tcp::Listener> listener = tcp::Listener::bind_loopback(0);
  if (!listener.has_value()) {
    return Error("Appkoppeling kon niet starten");
  }
  auto shared = std::make_shared<Shared>();
  const morvel_base::uuid::Bytes first = morvel_base::uuid::new_v4_bytes();
  const morvel_base::uuid::Bytes second = morvel_base::uuid::new_v4_bytes();
  std::copy(first.begin(), first.end(), shared->key.begin());
  std::copy(second.begin(), second.end(), shared->key.begin() + first.size());
  const std::uint16_t port = listener->port();
  if (port == 0) {
    return Error("Apppoort ontbreekt");
  }

  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (error || !std::filesystem::is_directory(data_dir, error)) {
    return Error("Appopslag ontbreekt");
  }
  Endpoint advertised{app, port, shared->key};
  const Result<void> written = write_endpoint(data_dir, advertised);
  OPENSSL_cleanse(advertised.key.data(), advertised.key.size());
  if (!written.has_value()) {
    return Error(written.error());
  }

  shared->app = app;
  shared->wake = std::move(wake);
  shared->open = std::move(open);
  shared->answer = std::move(answer);
  std::unique_ptr<Server> server(
      new Server(data_dir / kEndpointFileName, shared, std::move(*listener)));
  const tcp::Listener* serving = server->listener_.get();  // Outlives the thread: joined first.
  server->accept_ = morvel_base::threads::start_thread(
      "morvel-companion", [shared, serving] { accept_loop(shared, *serving); });
  return server;
}

std::uint16_t Server::port() const { return listener_->port(); }

Server::~Server() { stop(); }

void Server::stop() {
  if (shared_->stop.exchange(true)) {
    return;  // Stopped before, or stopping on another thread.
  }
  listener_->shutdown();  // Wakes the accept thread at once.
  if (accept_.joinable()) {
    accept_.join();
  }
  // Another instance may have written its own file since: only ours goes.
  const Result<std::string> text = morvel_base::files::read_file(path_, kMaxEndpointBytes);
  if (!text.has_value()) {
    return;
  }
  Result<Endpoint> found = read_endpoint(*text);
  if (!found.has_value()) {
    return;
  }
  if (found->key == shared_->key) {
    std::error_code error;
    std::filesystem::remove(path_, error);
  }
  OPENSSL_cleanse(found->key.data(), found->key.size());
}

Result<void> contact(App app, const Endpoint& target, bool open) {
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
