// The online library's place in the runtime: built from "cloud.json" in the data directory
// after the peer link, its sync requests reach the cloud thread, and it is tied to the peer
// link both ways (each one's changes ask the other to sync) and by the pairing hook, through
// which a band pairing found online joins this device to the band, and this device's own band
// code goes online while it leads.
#pragma once

#include <memory>
#include <optional>

#include "app/src/app_runtime.h"
#include "base/src/result.h"
#include "cloud/src/records.h"
#include "peer/src/service.h"

namespace morvel_setlist_app_lib {

// Builds the cloud service for `app` (its data_dir and controller must be set) and installs it
// as app.cloud and app.sync.cloud; the sync hook holds the service weakly. Fails with the
// service's sentence; `app` is unchanged then.
Result<void> start_cloud(AppRuntime& app);

// Installs the hooks between app.peer and app.cloud, in their order: the peer link's change
// hook (asks the online library to sync), the cloud service's change hook (asks the peer link
// to sync) and its pairing hook. Each holds the other service weakly. Fails with the sentence
// of a refused installation.
Result<void> wire_cloud_and_peer(AppRuntime& app);

// The pairing hook on its own: with a pairing found online, joins the band it names
// (bootstrap); without one, answers this device's band code with itself as the leader while
// the band link is on and publishes. None when the peer link is gone.
Result<std::optional<morvel_cloud::Pairing>> pair_with_band(
    const std::weak_ptr<morvel_peer::Service>& peer,
    const std::optional<morvel_cloud::Pairing>& online);

}  // namespace morvel_setlist_app_lib
