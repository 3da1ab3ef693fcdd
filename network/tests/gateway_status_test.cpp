// The gateway's status object: its thirteen keys right after the start, the meter as loaded,
// and the route proof's lifetime and invalidation.
#include <chrono>
#include <fstream>
#include <memory>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "network/src/gateway.h"
#include "network/src/network_state.h"
#include "network/tests/gateway_fixture.h"
#include "test_support/temp_folder.h"

namespace morvel_network::gateway {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using morvel_test_support::TempFolder;
using namespace testing;

// Starts a detached Gateway on a temporary folder with loopback egress and checks the object that
// status() gives. One test compares the whole object right after the start and then watches single
// keys change. The other steps a replaced monotonic clock to find the moment a mobile route proof
// stops counting, then raises the generation and offers a foreign key. Both put files in the
// folder for the gateway to read, and both end with stop().
TEST(GatewayStatus, ReportsThirteenKeysAndTheLoadedMeter) {
  const TempFolder dir("gateway-status");
  std::ofstream(dir.path() / "gateway-meter.json")
      << R"({"day":1,"requests":7,"up":100,"down":23,"abnormal":true,"log":[]})";
  const std::shared_ptr<Gateway> gateway =
      std::move(
          Gateway::start_detached(dir.path(), std::make_shared<LoopbackEgress>(), test_options()))
          .value();
  // The whole object is compared, so a key added or lost fails too. bytes_today is the file's up
  // plus down: 100 + 23 = 123.
  const bj::value expected = bj::object{{"abnormal_usage", true},
                                        {"active", 0},
                                        {"availability_revision", 0},
                                        {"available", false},
                                        {"band_paired", false},
                                        {"bytes_today", 123},
                                        {"enabled", false},
                                        {"mobile_route_recent", false},
                                        {"mobile_tunnel_active", false},
                                        {"requests_today", 7},
                                        {"standby", false},
                                        {"transferring", false},
                                        {"via_bridge", false}};
  EXPECT_EQ(gateway->status(), expected);
  // Written after the start; the very next status() must show it, with no wait for the loop.
  write_band(dir.path(), key_text('3'));
  EXPECT_TRUE(gateway->status().at("band_paired").as_bool());
  gateway->force_sharing_for_tests();
  EXPECT_TRUE(gateway->status().at("standby").as_bool());
  gateway->stop();
}

TEST(GatewayStatus, ARouteProofCountsForThirtySecondsAtItsGeneration) {
  const TempFolder dir("gateway-status");
  write_band(dir.path(), key_text('4'));
  auto mdns = std::make_shared<MdnsScript>();
  // Set before the gateway starts, so time moves only when the test calls advance.
  morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::time_point(1'000h));
  const std::shared_ptr<Gateway> gateway =
      std::move(Gateway::start_detached(dir.path(), std::make_shared<LoopbackEgress>(),
                                        test_options(mdns)))
          .value();
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard guard(mdns->lock);
    return mdns->browses == 1;  // The loop has taken in the band.
  }));
  gateway->force_sharing_for_tests();
  const Band band = *gateway->band();
  // Generation and clock are read at each call, so every proof is fresh when it is made.
  const auto prove = [&] {
    gateway->prove_mobile_route_at(std::nullopt, band, current(), gateway->route_generation(),
                                   morvel_base::clock::monotonic_now());
  };
  const auto recent = [&] { return gateway->status().at("mobile_route_recent").as_bool(); };

  prove();
  // The limit is inclusive: at exactly 30 s the proof still counts, one nanosecond later it does
  // not.
  clock.advance(30s);
  EXPECT_TRUE(recent());
  clock.advance(1ns);
  EXPECT_FALSE(recent());

  prove();
  EXPECT_TRUE(recent());
  // No clock time passes here, so only the generation can end the proof.
  gateway->suspend(true);
  gateway->suspend(false);
  EXPECT_FALSE(recent());  // Made before the generation was raised.

  // A proof of another band's key is never stored.
  Band other = band;
  // Flipping one bit is sure to give a different key. Generation and time are valid, which leaves
  // the key as the only ground for refusal.
  other.key[0] ^= 1;
  gateway->prove_mobile_route_at(std::nullopt, other, current(), gateway->route_generation(),
                                 morvel_base::clock::monotonic_now());
  EXPECT_FALSE(recent());
  gateway->stop();
}

}  // namespace
}  // namespace morvel_network::gateway
