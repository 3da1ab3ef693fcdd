// One browser's WebSocket on the bridge, from the challenge to its end: pairing against the
// open code or an presented grant, the proof of the browser's key over this connection's
// challenge, "ready", then the requests (ordered, fresh, each run at most once) with their
// replies and the "changed" notices. Runs as one task on its socket's strand.
//
//   routes.connection = [inner](auto socket, auto& blocking) {
//     return server::connection(inner, std::move(socket), blocking);
//   };
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/server.h"
#include "browser-bridge/src/web_socket.h"

namespace morvel_browser_bridge::server {

// A socket of the local access server: its browser signed in with a cookie session, whose
// key the connection's re-checks look up and whose claims it takes as its own.
struct LocalLink {
  std::string key;
  grants::Claims claims;
};

// Serves `socket` until a text ends it; that text goes to the browser as
// {"error":…,"type":"error"} before the close. Handler calls run on `blocking`. With `local`
// the browser confirms with "auth-local" instead of a grant and its proof.
boost::asio::awaitable<void> connection(std::shared_ptr<Inner> inner,
                                        std::shared_ptr<web::WebSocket> socket,
                                        boost::asio::thread_pool& blocking,
                                        std::optional<LocalLink> local = std::nullopt);

// The message text of `value`: compact, the members of every object in ascending order.
std::string message_text(const boost::json::value& value);

}  // namespace morvel_browser_bridge::server
