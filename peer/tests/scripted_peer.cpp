/*
 * Plays the dialling end of a session by hand against a real device. The constructor opens the
 * wire and swaps Hello and Reply, after which the test calls the step methods in the order in
 * which the device writes its messages. A step takes whatever message comes next without checking
 * its kind, so a call out of order answers the wrong step.
 */
#include "peer/tests/scripted_peer.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/uuid.h"
#include "network/src/tcp.h"
#include "peer/src/session.h"

namespace morvel_peer::testing {
namespace {

namespace bj = boost::json;
namespace wire = morvel_network::wire;
using namespace std::chrono_literals;

wire::Wire open(Device& device, const std::string& code) {
  auto stream = morvel_network::tcp::connect("127.0.0.1", device.port(), 1000ms);
  EXPECT_TRUE(stream.has_value()) << stream.error();
  // The key is what follows the code's fixed prefix; value() needs a code that decodes.
  const config::KeyBytes key = config::decode(code.substr(config::kCodePrefix.size())).value();
  auto opened = wire::Wire::connect(std::move(stream).value(), key, wire::Role::Initiator);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  return std::move(opened).value();
}

}  // namespace

ScriptedPeer::ScriptedPeer(Device& device, const std::string& code, std::string id)
    : wire_(open(device, code)) {
  hello_.id = id.empty() ? morvel_base::uuid::new_v4() : std::move(id);
  hello_.name = "Gitaar";
  hello_.port = 40000;
  // The device's own digest makes the Reply say equal, so the steps can follow without a library
  // in between.
  hello_.digest = device.digest();
  EXPECT_TRUE(wire_.send(hello_).has_value());
  const auto reply = wire_.read<session::Reply>();
  EXPECT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(reply.has_value() && reply->equal);
}

bj::value ScriptedPeer::answer_step(const bj::value& answer) {
  // Read before sending, as the device writes first; a failed read shows as a null value.
  const auto sent = wire_.read<bj::value>();
  EXPECT_TRUE(sent.has_value()) << sent.error();
  EXPECT_TRUE(wire_.send_text(bj::serialize(answer)).has_value());
  return sent.has_value() ? *sent : bj::value();
}

bj::value ScriptedPeer::pass_cue_ownership() {
  return answer_step(bj::value({{"cue_ownership", 1}, {"ownership", nullptr}}));
}

bj::value ScriptedPeer::pass_leadership() {
  return answer_step(
      bj::value({{"show_leadership", 1}, {"leadership", nullptr}, {"endpoint", nullptr}}));
}

bj::value ScriptedPeer::pass_sample_source() {
  return answer_step(bj::value({{"sample_source", 1}, {"choice", nullptr}}));
}

bj::value ScriptedPeer::pass_agenda() {
  const auto sent = wire_.read<bj::value>();
  EXPECT_TRUE(sent.has_value()) << sent.error();
  if (!sent.has_value()) {
    return bj::value();
  }
  // answer_step() does not fit here, because the answer is only known once the device's message
  // has been read.
  EXPECT_TRUE(wire_.send_text(bj::serialize(*sent)).has_value());
  return *sent;
}

}  // namespace morvel_peer::testing
