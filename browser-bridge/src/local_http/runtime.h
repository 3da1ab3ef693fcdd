// The local access server's life: its worker thread, which serves plain HTTP on the fixed
// port of the bridge's service (127.0.0.1 with a system-chosen port under a test bind)
// whenever the local bridge is open, with a 200 ms watchdog that stops it as soon as it is
// not, and the stop every pause, switch-off and new certificate triggers. Requests run on
// the server's one thread; handler calls that may block run on its blocking pool.
//
//   Result<std::jthread> local = morvel_base::threads::try_start_thread("morvel-local-web",
//       [weak](std::stop_token stop) { local::worker(weak, stop); });
#pragma once

#include <memory>
#include <stop_token>

#include "browser-bridge/src/server.h"

namespace morvel_browser_bridge::server::local {

// One server life after another, 0.5 s apart, while the bridge is there, not stopping, and
// `stop` is not requested; a life starts only while the local bridge is open and the session
// store loaded. A failure of a life stays in `local_error` until a later life starts.
void worker(const std::weak_ptr<Inner>& weak, std::stop_token stop);

// Stops a running local server at once (open connections are dropped); the worker starts
// it again once the bridge is open. Any thread.
void shutdown(Inner& inner);

}  // namespace morvel_browser_bridge::server::local
