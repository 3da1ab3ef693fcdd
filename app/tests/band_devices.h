// What the tests of several devices of one band on this computer share: a free loopback port
// for a peer link, and a second device put together as start-up does, beside the application's
// own runtime (which is once per process). Tests only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "app/src/app_runtime.h"
#include "app/src/peer_wiring.h"
#include "app/src/show_api.h"
#include "core/src/controller.h"
#include "network/src/tcp.h"
#include "output/src/route.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"

namespace morvel_setlist_app_lib::testing_support {

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  const auto listener = morvel_network::tcp::Listener::bind_loopback(0);
  EXPECT_TRUE(listener.has_value());
  return listener.has_value() ? listener->port() : 0;
}

inline std::string bind_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The peer link's bind for a test device: any free loopback port, taken by the link itself.
// A port picked beforehand and bound later can meanwhile become another test's connection.
inline constexpr const char* kAnyLoopbackPort = "127.0.0.1:0";

// The port `device`'s peer link listens on once its band is created or joined; 0 (and a
// failure) when it does not listen within the wait.
inline std::uint16_t listening_port(const AppRuntime& device) {
  std::uint16_t port = 0;
  const bool listening = morvel_test_support::eventually([&] {
    const auto status = show_api(device, "peer/status", std::nullopt);
    if (!status.has_value() || !status->is_object()) {
      return false;
    }
    const boost::json::value* bound = status->as_object().if_contains("listening");
    if (bound == nullptr || !bound->is_number()) {
      return false;
    }
    port = static_cast<std::uint16_t>(bound->to_number<std::int64_t>());
    return port != 0;
  });
  EXPECT_TRUE(listening) << "de peerverbinding luistert niet";
  return port;
}

// Saves, as output.json in `data_dir`, one OSC route to the discard port on loopback: arming
// needs a route, and nothing the tests do sends through it.
inline bool save_arming_route(const std::filesystem::path& data_dir) {
  morvel_output::Route lights;
  lights.key = "osc:Licht";
  lights.name = "Licht";
  lights.transport = "osc";
  lights.host = boost::asio::ip::address_v4::loopback();
  lights.port = 9;
  const std::vector<morvel_output::Route> routes{lights};
  return morvel_output::save_routes(data_dir / "output.json", routes).has_value();
}

// A device with its library in `data_dir` and its own peer link on a free loopback port; a
// failure to start the link fails the test. Stop its peer link before it goes.
inline void start_second_device(AppRuntime& device, const std::filesystem::path& data_dir) {
  device.data_dir = data_dir;
  device.controller = std::make_shared<morvel_base::Guarded<morvel_show_core::Controller>>(
      std::string(kControllerPoisoned),
      morvel_show_core::Controller::create(data_dir / "library.json").value());
  const morvel_test_support::ScopedEnv bind("MORVEL_PEER_TEST_BIND", kAnyLoopbackPort);
  ASSERT_TRUE(start_peer(device, nullptr).has_value());
}

}  // namespace morvel_setlist_app_lib::testing_support
