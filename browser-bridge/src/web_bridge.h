// The bridge's web server thread: while the bridge may serve (switched on, not paused, with
// an unexpired certificate) it keeps one HTTPS listener running on the bridge's state, with
// the health and revocation routes and the WebSocket entry; and the admission check every
// browser link passes before it acts. The thread belongs to the Service.
//
//   Result<std::jthread> web = morvel_base::threads::try_start_thread("morvel-web-bridge",
//       [weak](std::stop_token stop) { server::web_worker(weak, stop); });
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/src/result.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/server.h"

namespace morvel_browser_bridge::server {

// The web server's default ports: the mixer's bridge on its own so both can run on one host.
inline constexpr std::uint16_t kWebPort = 17770;
inline constexpr std::uint16_t kMixWebPort = 17772;

// Waits the 0.5 s between two server lives, or less when `stop` is requested.
void retry_pause(std::stop_token stop);

// Body of the web server thread: one server life after another, 0.5 s apart, until the
// bridge is gone, `stopping` is set, `stop` is requested or the config lock is poisoned.
// The failure that ended a life is kept in `web_error`.
void web_worker(const std::weak_ptr<Inner>& weak, std::stop_token stop);

// {"id","protocol","ready","service"} and {"revoked":[...]}, compact, keys ascending.
std::string health_text(Inner& inner);
std::string revocations_text(Inner& inner);

// Nothing when the link of `claims` may still act: the bridge serves (not paused, not
// stopping, switched on), the link is not revoked and not expired; a link of the local
// access server (`local_key`, its cookie session) also needs an unexpired certificate and
// its session still stored. Otherwise "Webkoppeling is gestopt of ingetrokken" (or "Herstart
// de lokale brug"). Thread-safe.
morvel_base::Result<void> ensure_connection(
    Inner& inner, const grants::Claims& claims,
    const std::optional<std::string>& local_key = std::nullopt);

}  // namespace morvel_browser_bridge::server
