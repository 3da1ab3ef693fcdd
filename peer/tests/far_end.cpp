/*
 * Plays the far end of a session by hand, in three functions that build on each other and each
 * stop one or more steps further. The wire is moved out of the scripted peer into the FarEnd
 * returned, so the caller goes on over the same connection.
 */
#include "peer/tests/far_end.h"

#include <gtest/gtest.h>

#include "peer/src/member_exchange.h"
#include "peer/src/soundcheck.h"
#include "peer/tests/scripted_peer.h"

namespace morvel_peer::testing {

FarEnd before_soundcheck(Device& device, const std::string& code, std::string id) {
  ScriptedPeer peer(device, code, std::move(id));
  peer.pass_cue_ownership();
  peer.pass_leadership();
  peer.pass_sample_source();
  peer.pass_agenda();
  return FarEnd{std::move(peer.wire()), peer.hello()};
}

FarEnd before_member_profiles(Device& device, const std::string& code, std::string id) {
  FarEnd far = before_soundcheck(device, code, std::move(id));
  const auto frame = far.wire.read<soundcheck::RemoteFrame>();
  EXPECT_TRUE(frame.has_value());
  // The coordinator is the one field filled in; the rest keeps its defaults.
  soundcheck::RemoteFrame own;
  own.coordinator_peerid = far.hello.id;
  EXPECT_TRUE(far.wire.send(own).has_value());
  return far;
}

FarEnd before_support(Device& device, const std::string& code, std::string id) {
  FarEnd far = before_member_profiles(device, code, std::move(id));
  // Equal digests on both ends mean that no journal has to follow.
  const std::string empty = member_profiles::frame_bytes({}).value();
  member_profiles::DigestFrame own{1, far.hello.id, member_profiles::digest(empty)};
  EXPECT_TRUE(far.wire.send(own).has_value());
  const auto theirs = far.wire.read<member_profiles::DigestFrame>();
  EXPECT_TRUE(theirs.has_value());
  EXPECT_EQ(theirs->sha256, own.sha256);
  return far;
}

}  // namespace morvel_peer::testing
