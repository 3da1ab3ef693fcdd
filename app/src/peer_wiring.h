// The peer link's place in the runtime: built from "peer.json" in the data directory right
// after the controller, it answers the output engine's band questions in place of the
// stand-in, and the router's sync requests reach its worker.
#pragma once

#include <memory>

#include "app/src/app_runtime.h"
#include "base/src/result.h"
#include "output/src/band_link.h"

namespace morvel_setlist_app_lib {

// Builds the peer service for `app` (its data_dir and controller must be set) and installs it
// as app.peer, app.band and app.sync.peer. The sync hook holds the service weakly. Fails with
// the service's sentence; `app` is unchanged then.
Result<void> start_peer(AppRuntime& app, std::shared_ptr<const morvel_output::Gateway> gateway);

}  // namespace morvel_setlist_app_lib
