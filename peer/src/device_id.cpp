/*
 * Copies the id into a string of its own before the controller's lock goes.
 */
#include "peer/src/device_id.h"

namespace morvel_peer {

Result<std::string> device_id(Inner& inner) {
  auto controller = TRY(inner.controller->lock(kRestart));
  return std::string(controller->device_identity().as_object().at("id").as_string());
}

}  // namespace morvel_peer
