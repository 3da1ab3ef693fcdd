#include "peer/tests/far_end.h"

#include <gtest/gtest.h>

#include "base/src/uuid.h"
#include "network/src/tcp.h"
#include "peer/src/config.h"
#include "peer/src/member_exchange.h"
#include "peer/src/ownership.h"
#include "peer/src/soundcheck.h"

namespace morvel_peer::testing {

namespace tcp = morvel_network::tcp;
namespace wire = morvel_network::wire;
using namespace std::chrono_literals;

FarEnd before_soundcheck(Device& device, const std::string& code, std::string id) {
  auto stream = tcp::connect("127.0.0.1", device.port(), 1000ms);
  EXPECT_TRUE(stream.has_value());
  const config::KeyBytes key = config::decode(code.substr(config::kCodePrefix.size())).value();
  auto opened = wire::Wire::connect(std::move(stream).value(), key, wire::Role::Initiator);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  FarEnd far{std::move(opened).value(), {}};
  far.hello.id = id.empty() ? morvel_base::uuid::new_v4() : std::move(id);
  far.hello.name = "Gitaar";
  far.hello.port = 40000;
  far.hello.digest = device.digest();
  EXPECT_TRUE(far.wire.send(far.hello).has_value());
  const auto reply = far.wire.read<session::Reply>();
  EXPECT_TRUE(reply.has_value() && reply->equal);
  const auto extension = far.wire.read<ownership::Extension>();
  EXPECT_TRUE(extension.has_value());
  EXPECT_TRUE(far.wire.send(ownership::Extension{}).has_value());
  return far;
}

FarEnd before_member_profiles(Device& device, const std::string& code, std::string id) {
  FarEnd far = before_soundcheck(device, code, std::move(id));
  const auto frame = far.wire.read<soundcheck::RemoteFrame>();
  EXPECT_TRUE(frame.has_value());
  soundcheck::RemoteFrame own;
  own.coordinator_peerid = far.hello.id;
  EXPECT_TRUE(far.wire.send(own).has_value());
  return far;
}

FarEnd before_support(Device& device, const std::string& code, std::string id) {
  FarEnd far = before_member_profiles(device, code, std::move(id));
  const std::string empty = member_profiles::frame_bytes({}).value();
  member_profiles::DigestFrame own{1, far.hello.id, member_profiles::digest(empty)};
  EXPECT_TRUE(far.wire.send(own).has_value());
  const auto theirs = far.wire.read<member_profiles::DigestFrame>();
  EXPECT_TRUE(theirs.has_value());
  EXPECT_EQ(theirs->sha256, own.sha256);
  return far;
}

}  // namespace morvel_peer::testing
