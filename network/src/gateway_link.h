// The gateway as the output engine (and any service below the gateway's layer) asks it:
// whether this device shares its internet with the band. Forwards to the process's installed
// gateway; false before installation. Thread-safe.
#pragma once

#include "network/src/gateway.h"
#include "output/src/band_link.h"

namespace morvel_network::gateway {

class GatewayLink final : public morvel_output::Gateway {
 public:
  bool standalone() const override { return gateway::standalone(); }
};

}  // namespace morvel_network::gateway
