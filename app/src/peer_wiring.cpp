/*
 * Creates the peer service and hooks it into the runtime, touching `app` only after creation
 * succeeded.
 */
#include "app/src/peer_wiring.h"

#include <utility>

#include "peer/src/service.h"

namespace morvel_setlist_app_lib {

Result<void> start_peer(AppRuntime& app, std::shared_ptr<const morvel_output::Gateway> gateway) {
  std::shared_ptr<morvel_peer::Service> peer = TRY(
      morvel_peer::Service::create(app.controller, app.data_dir / "peer.json", std::move(gateway)));
  // A shared pointer in the hook would keep the service alive after app.band and app.peer let go.
  const std::weak_ptr<morvel_peer::Service> weak = peer;
  app.sync.peer = [weak] {
    if (const std::shared_ptr<morvel_peer::Service> service = weak.lock()) {
      service->request_sync();
    }
  };
  app.band = peer;
  app.peer = std::move(peer);
  return {};
}

}  // namespace morvel_setlist_app_lib
