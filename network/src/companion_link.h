// The companion link itself: the loopback server every app runs for the others (`Server`),
// and the two client calls, `contact` (wake or open an app) and `query` (a read request).
// One connection carries one request and one reply over the band wire, keyed by the endpoint
// file's key. A Server owns its listening socket, its accept thread and "companion.json".
//
//   Server server = TRY(Server::start_with_query(dir, App::setlist, wake, open, answer));
//   TRY(contact(App::setlist, TRY(endpoint(App::setlist)), /*open=*/true));
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "network/src/companion.h"
#include "network/src/companion_endpoint.h"
#include "network/src/loopback_server.h"
#include "network/src/tcp.h"

namespace morvel_network::companion {

// The prologue of every companion connection, in both roles: 41 ASCII bytes that no other
// use of the band wire shares, the same in all of the maker's apps.
inline constexpr std::string_view kPrologue = "morvel-companion-1:app-request-and-reply.";
static_assert(kPrologue.size() == 41);

// At most this many connections that have passed the handshake are served at once; more are
// closed without a reply. Those still in their handshake wait apart, in a room where the
// longest waiting gives way to a newcomer, so silent ones never keep a sibling app out.
inline constexpr int kMaxConnections = 4;
inline constexpr std::size_t kHandshakePlaces = 8;

class Server {
 public:
  // Run on a connection thread, possibly several at once: must be safe to call concurrently.
  using AppHook = std::function<Result<void>()>;
  using QueryHook = std::function<Result<boost::json::value>(Query)>;

  // Listens on 127.0.0.1 at a port the system picks, with a fresh key (two random version 4
  // UUIDs' bytes), creates `data_dir` with its parents and writes "companion.json" there
  // (private from its creation), then serves on its own threads ("morvel-companion": one
  // accepts, one per connection): a wake request for `app`
  // runs `wake`, an open request `open`, an allowed read request (query_allowed for `app`)
  // `answer`. Only peers on a loopback address are served, at most kMaxConnections at once.
  // Refuses with "Appkoppeling kon niet starten", "Apppoort ontbreekt", "Appopslag ontbreekt",
  // "Appkoppeling niet opgeslagen", "Private appkoppeling ontbreekt"; nothing keeps running then.
  // `data_dir` must be app_dir(app) for the other apps to find it.
  static Result<std::unique_ptr<Server>> start_with_query(const std::filesystem::path& data_dir,
                                                          App app, AppHook wake, AppHook open,
                                                          QueryHook answer);
  // stop(), for a server that was not stopped before.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting (the accept thread is woken and joined), cuts the connections still being
  // served and waits for their threads, so no thread of the server outlives it (a hook that
  // runs is waited for), and removes "companion.json" when it still holds this server's key:
  // the other apps then find this one closed. A later call does nothing. Thread-safe; not
  // from one of the server's hooks.
  void stop();

  // The port on 127.0.0.1 that "companion.json" names.
  std::uint16_t port() const;

 private:
  explicit Server(std::unique_ptr<LoopbackServer> core) : core_(std::move(core)) {}

  std::unique_ptr<LoopbackServer> core_;  // The listener, its threads and companion.json.
};

// Sends one app request to `app` at `target`: "open" when `open` is true, else "wake", and
// succeeds when it answers ready. Refuses with "Verkeerde appkoppeling" (an endpoint of
// another app, or port 0), "App is afgesloten" (no connection within 200 ms), the band wire's
// sentence, the app's own error text, or "App kon niet worden geactiveerd". Blocking, for
// about 4 s at most; thread-safe.
Result<void> contact(App app, const Endpoint& target, bool open);

// Asks `app` one read request and answers its value. Reads the endpoint (its sentences),
// refuses a query not allowed for `app`, an endpoint of another app or port 0 with "Geen
// geverifieerde appstatuskoppeling", no connection within 200 ms with display name + " is
// niet bereikbaar op dit toestel", and a reply that is not the answer to exactly this request
// (or whose value is null) with display name + " gaf geen geverifieerd antwoord op deze
// appstatusvraag"; the app's error text and the band wire's sentences pass on. Blocking;
// thread-safe.
Result<boost::json::value> query(App app, const Query& request);

}  // namespace morvel_network::companion
