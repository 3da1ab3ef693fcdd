// This device's id as the band knows it: the id of the library's device identity, read under
// the controller's lock, never while the peer state is held by the caller unless its lock
// order allows it (state before the controller).
#pragma once

#include <string>

#include "base/src/result.h"
#include "peer/src/service.h"

namespace morvel_peer {

// "Herstart de bandapp" when the controller's lock is poisoned. Thread-safe.
Result<std::string> device_id(Inner& inner);

}  // namespace morvel_peer
