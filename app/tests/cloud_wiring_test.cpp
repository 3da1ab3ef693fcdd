/*
 * Drives pair_with_band against a running peer service and checks its outcome: a pairing to
 * publish, nothing, or an error sentence. The fixture starts the service on a fresh data folder,
 * api calls bring the band into the wanted state, and the function then gets a weak pointer to the
 * service. Given no online pairing it answers from the device's own band; given one it joins that
 * band and hands back nothing.
 */
#include "app/src/cloud_wiring.h"

#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/peer_wiring.h"
#include "core/src/controller.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
using morvel_cloud::Pairing;
using morvel_test_support::ScopedEnv;

// A runtime with the peer link alone, on loopback with beacons off.
class PairingHook : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.data_dir = data_.path();
    app_.controller = std::make_shared<morvel_base::Guarded<morvel_show_core::Controller>>(
        std::string(kControllerPoisoned),
        morvel_show_core::Controller::create(data_.path() / "library.json").value());
    ASSERT_TRUE(start_peer(app_, nullptr).has_value());
  }

  // The guard from lock() lives until the end of the return expression, so the id is copied out
  // while the controller is still held.
  std::string own_id() {
    return std::string(
        app_.controller->lock().value()->device_identity().as_object().at("id").as_string());
  }

  // Built top down and destroyed bottom up: the folder and the environment are in place before
  // SetUp starts the peer, and app_ is gone before they are undone. Keep app_ last.
  const morvel_test_support::TempFolder data_{"pairing-hook"};
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  const ScopedEnv bind_{"MORVEL_PEER_TEST_BIND", "127.0.0.1:0"};
  AppRuntime app_;
};

TEST_F(PairingHook, PublishesTheOwnBandOnlyWhileItLeads) {
  const std::weak_ptr<morvel_peer::Service> peer = app_.peer;
  const auto alone = pair_with_band(peer, std::nullopt);
  ASSERT_TRUE(alone.has_value()) << alone.error();
  EXPECT_FALSE(alone->has_value()) << "no band, nothing to publish";

  ASSERT_TRUE(app_.peer->api("peer/create", bj::value({{"name", "Toetsen"}})).has_value());
  const auto code = app_.peer->api("peer/code", bj::object());
  ASSERT_TRUE(code.has_value());
  const auto leading = pair_with_band(peer, std::nullopt);
  ASSERT_TRUE(leading.has_value()) << leading.error();
  ASSERT_TRUE(leading->has_value());
  EXPECT_EQ(**leading, (Pairing{std::string(code->at("code").as_string()), own_id()}));
  EXPECT_TRUE(Pairing::validate(**leading).has_value());

  ASSERT_TRUE(app_.peer->api("peer/mode", bj::value({{"mode", "self"}})).has_value());
  const auto self = pair_with_band(peer, std::nullopt);
  ASSERT_TRUE(self.has_value()) << self.error();
  EXPECT_FALSE(self->has_value()) << "a device that does not publish names no leader";
}

TEST_F(PairingHook, JoinsTheBandFoundOnline) {
  const std::weak_ptr<morvel_peer::Service> peer = app_.peer;
  const Pairing online{"morvel-peer-1:" + std::string(63, '0') + "5",
                       "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c"};
  const auto joined = pair_with_band(peer, online);
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_FALSE(joined->has_value());
  EXPECT_EQ(app_.peer->api("peer/code", bj::object())->at("code"), bj::value(online.code));

  // The code is the one just joined, so the leader's id alone causes the refusal.
  const auto refused = pair_with_band(peer, Pairing{online.code, "geen-id"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Leidend apparaat ongeldig");

  // An empty weak pointer acts as a service that is gone: the call succeeds without a pairing
  // instead of failing.
  std::weak_ptr<morvel_peer::Service> gone;
  const auto nobody = pair_with_band(gone, online);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(nobody->has_value());
}

}  // namespace
}  // namespace morvel_setlist_app_lib
