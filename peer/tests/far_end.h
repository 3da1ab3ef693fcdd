// A far end for the extension steps: dials a band device over the band wire and runs a
// session by hand up to the step a test wants to script. Tests only.
#pragma once

#include <string>

#include "network/src/wire.h"
#include "peer/src/session.h"
#include "peer/tests/peer_fixture.h"

namespace morvel_peer::testing {

struct FarEnd {
  morvel_network::wire::Wire wire;
  session::Hello hello;  // The far end's own Hello.
};

// Dials `device` of the band `code` as initiator with a Hello of the id `id` (empty: a fresh
// one) and the device's own library digest, and passes the cue-ownership, leadership,
// sample-source and agenda steps with nothing of its own. The next message on the wire belongs to
// the soundcheck step (the device writes first).
FarEnd before_soundcheck(Device& device, const std::string& code, std::string id = "");
// As before_soundcheck, then the soundcheck step with a frame naming no member. The next
// message belongs to the member-profile step (the far end writes first).
FarEnd before_member_profiles(Device& device, const std::string& code, std::string id = "");
// As before_member_profiles, then announces the empty journal's digest and reads the
// device's announcement, which it expects to be the same. The next message belongs to the
// support step (the far end writes first).
FarEnd before_support(Device& device, const std::string& code, std::string id = "");

}  // namespace morvel_peer::testing
