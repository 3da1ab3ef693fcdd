// The bridge's HTTPS listener for the band's browsers: TLS with ALPN "h2" then "http/1.1",
// HTTP/1.1 on Beast and HTTP/2 on nghttp2 (with the extended CONNECT that carries a
// WebSocket), the three routes, the origin and client limits of the WebSocket entry. Owns
// its io_context and its two threads; each connection runs on a strand of its own.
//
//   auto server = TRY(WebServer::start(settings, routes));
//   server->port();                      // The port actually bound.
//   const Result<void> ended = server->wait();  // Blocks until shut down or failed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/src/result.h"
#include "browser-bridge/src/connection_room.h"
#include "browser-bridge/src/web_socket.h"

namespace morvel_browser_bridge::web {

inline constexpr unsigned kMaxClients = 16;
// TCP connections one server holds, TLS handshakes included; at the limit one that carries
// no WebSocket gives up its place to the newcomer (see kMaxPerSource).
inline constexpr std::size_t kMaxConnections = 128;
// TCP connections one source address holds: a newcomer beyond it takes the place of that
// source's own oldest connection (never another's), or is turned away. At the server's limit
// the source holding the most gives up its oldest. No connection accepted within the last
// second, or with bytes waiting to be read, is given up for a newcomer.
inline constexpr std::size_t kMaxPerSource = 64;
// A connection this young is never given up for a newcomer: its first bytes may still be on
// their way.
inline constexpr std::chrono::seconds kNewcomerGrace{1};
// The room of the TCP connections, of this server and of the local access server alike.
inline constexpr room::Limits kConnectionRoom{kMaxConnections, kMaxPerSource, kNewcomerGrace};
// Upgraded sockets that have not proved a key yet: a room of their own beside the 16, each
// closed when it has not proved within kProofLimit. One source address holds at most
// kProofPerSource of its places, shared as the connections' places are (kMaxPerSource).
inline constexpr unsigned kProofRoom = 16;
inline constexpr unsigned kProofPerSource = kProofRoom / 2;
inline constexpr room::Limits kProofRoomLimits{kProofRoom, kProofPerSource, kNewcomerGrace};
inline constexpr std::chrono::seconds kProofLimit{10};

inline constexpr std::string_view kRefusedText = "Koppeling niet toegestaan";

struct ServerSettings {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string certificate_chain;  // PEM: the bridge's certificate, then its intermediate.
  std::string private_key;        // PEM.
  // Origins a browser page may open the WebSocket from, each matched exactly.
  std::vector<std::string> origins;
  // A test bind: pages on "https://localhost:<port>" and "http://127.0.0.1:<port>" too.
  bool local_origins = false;
  // The count of open WebSockets the limit checks, kept by its owner (who must keep it alive
  // while the server runs); null: the server keeps its own.
  std::atomic<std::uint64_t>* clients = nullptr;
  // A write to a peer that takes nothing for this long cuts the peer off.
  std::chrono::steady_clock::duration write_limit = kWriteLimit;
};

// What the routes answer. Called on the connection's strand; must not block for long.
struct Routes {
  std::function<std::string()> health;       // JSON of GET /v1/health.
  std::function<std::string()> revocations;  // JSON of GET /v1/revocations.
  // Runs one accepted WebSocket until it ends; the socket counts as a client meanwhile.
  // Work that may block goes to `blocking`, the server's pool, which outlives it.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>,
                                             boost::asio::thread_pool& blocking)>
      connection;
};

// Whether a page of `origin` may open the WebSocket. An origin that is not visible ASCII
// counts as empty and is refused.
bool origin_accepted(std::string_view origin, const ServerSettings& settings);

// Whether an accept failed for want of a descriptor or memory: back-pressure, not a failure
// of the listener.
bool out_of_descriptors(const boost::system::error_code& error);

// Marks the socket `fd` close-on-exec (the sockets Asio opens and accepts are not), so a
// program this process starts (the open tool, a helper) never holds a listening port or a
// browser's connection after this process has closed it. A failure is ignored: the socket
// still serves.
void keep_from_children(int fd);

class WebServer {
 public:
  // Binds, builds the TLS context (on the calling thread) and starts serving. Errors:
  // "Poort voor webkoppeling is bezet", "Webbrugadres ontbreekt",
  // "TLS voor lokale brug kan niet starten", "Webbrug kan niet starten".
  static morvel_base::Result<std::unique_ptr<WebServer>> start(ServerSettings settings,
                                                               Routes routes);
  // Shuts down and joins the threads; open connections end.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  std::uint16_t port() const;
  // Open WebSockets. Thread-safe.
  std::uint64_t clients() const;
  // TCP connections held now (handshakes included). Thread-safe.
  std::size_t connections() const;
  // Closes the listener (once, on the accept loop's strand) and then makes wait() return
  // with success. Thread-safe, idempotent.
  void shutdown();
  // Blocks until the listener was closed by shutdown() or failed ("Lokale webbrug
  // onderbroken"). Running out of file descriptors is no failure: accepting pauses.
  morvel_base::Result<void> wait();

  struct State;

 private:
  explicit WebServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace morvel_browser_bridge::web
