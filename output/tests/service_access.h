// The tests' way into the output service's shared state, as its own operations reach it.
// Tests only.
#pragma once

#include "output/src/local_audio.h"
#include "output/src/service.h"
#include "output/src/service_state.h"

namespace morvel_output {

struct ServiceTestAccess {
  static SharedState state(Service& service) { return service.state_; }
  static ArmState& arm(Service& service) { return *service.arm_; }
  static local_audio::Runtime& audio(Service& service) { return *service.audio_; }
};

}  // namespace morvel_output
