// A song or setlist chosen on this device, and what decides whether it may be: the one check
// that refuses it while this device follows a live leader, for every way a choice comes in
// (the output engine's song/select and song/step, the router's set/select and a runtime
// without output). The selection itself and the automatic cue it may set off are
// Service::select_local and Service::queue_selection (output/src/service.h).
#pragma once

#include <string_view>

#include "base/src/result.h"
#include "output/src/band_link.h"

namespace morvel_output::selection {

// The refusal of a choice made here while this device follows a live leader.
inline constexpr std::string_view kFollowing =
    "Stop eerst nummer volgen om zelf een nummer te kiezen";

// Nothing, or kFollowing while `band` follows a live leader; the peer link's sentence when it
// can't tell. Takes the peer link's locks and, inside them, the controller's: call it holding
// neither. Thread-safe.
morvel_base::Result<void> refuse_while_following(BandLink& band);

}  // namespace morvel_output::selection
