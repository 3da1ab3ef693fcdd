// The library watch: while browsers are connected, polls the application's change key and
// raises the bridge's change counter when it changes, which every connection turns into one
// "changed" notice. The thread belongs to the Service and holds the bridge weakly.
#pragma once

#include <memory>
#include <stop_token>

#include "browser-bridge/src/server.h"

namespace morvel_browser_bridge::server {

// Body of the watch thread: a pass every 0.2 s, and at once when the bridge's change signal
// is raised, until the bridge is gone, `stopping` is set or `stop` is requested. Skips passes
// while paused or without open connections; the only writer of `version` and
// `notifications`; wakes the connections when it raised `version`.
void watch_loop(const std::weak_ptr<Inner>& weak, std::stop_token stop);

}  // namespace morvel_browser_bridge::server
