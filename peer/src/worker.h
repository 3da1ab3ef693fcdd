// The peer link's worker: while the link runs, the session listener, the beacons, the
// schedule of addresses to dial and the threads that run one session per connection, and the
// automatic adoption of a single leader. Runs on the service's "morvel-peer" thread.
#pragma once

#include <memory>

#include "peer/src/service.h"

namespace morvel_peer::worker {

// A discovered device is forgotten when none of its beacons was heard for this long.
inline constexpr std::chrono::seconds kDiscoveredExpiry{30};

// The worker's body: returns once `stop` is raised, or for good when the state or the
// controller lock is poisoned or the listener's own port cannot be read.
void run(const std::shared_ptr<Inner>& inner);

}  // namespace morvel_peer::worker
