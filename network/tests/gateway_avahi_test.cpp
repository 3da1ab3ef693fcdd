// The gateway loop's browse on the real Avahi client library. The namespace test runs only
// under output/tests/avahi_netns.sh (see network/CMakeLists.txt), which gives it an
// avahi-daemon of its own in a network namespace and a provider announced from a second one.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "network/src/gateway.h"
#include "network/tests/gateway_fixture.h"
#include "test_support/temp_folder.h"

namespace morvel_network::gateway {
namespace {

std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Waits until `done` holds, for at most 30 s of the daemon's real time.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(AvahiGatewayNamespace, ListsTheAnnouncedProviderAndDropsItWhenItLeaves) {
  const std::optional<std::string> service = setting("MORVEL_MDNS_TEST_SERVICE");
  const std::optional<std::string> host = setting("MORVEL_MDNS_TEST_HOST");
  const std::optional<std::string> port = setting("MORVEL_MDNS_TEST_PORT");
  const std::optional<std::string> found_mark = setting("MORVEL_MDNS_TEST_FOUND_MARK");
  const std::optional<std::string> key = setting("MORVEL_MDNS_TEST_KEY");
  if (!service || !host || !port || !found_mark || !key) {
    GTEST_SKIP() << "runs under output/tests/avahi_netns.sh";
  }
  const morvel_test_support::TempFolder dir("gateway-mdns");
  testing::write_band(dir.path(), *key);
  Options options;  // The system's mDNS daemon.
  const std::shared_ptr<Gateway> gateway =
      std::move(
          Gateway::start_detached(dir.path(), std::make_shared<testing::LoopbackEgress>(), options))
          .value();
  ASSERT_TRUE(wait_until([&] { return !gateway->candidates().empty(); }))
      << "the announced provider was not listed";
  const std::vector<Candidate> listed = gateway->candidates();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, *service);
  EXPECT_EQ(listed[0].address, *host);
  EXPECT_EQ(std::to_string(listed[0].port), *port);
  EXPECT_EQ(listed[0].epoch, "e1");
  EXPECT_EQ(gateway->availability_revision(), 1u);

  std::ofstream(std::filesystem::path(*found_mark)) << "found";  // The publisher stops now.
  EXPECT_TRUE(wait_until([&] { return gateway->candidates().empty(); }))
      << "the provider stayed listed after it stopped";
  gateway->stop();

  // This side's own advertisement, as a providing device registers it, is seen by a browse.
  Result<std::unique_ptr<MdnsDaemon>> advertiser = open_system_mdns();
  ASSERT_TRUE(advertiser.has_value());
  ASSERT_TRUE((*advertiser)->restrict_to("192.168.77.2").has_value());
  const Result<std::string> registered =
      (*advertiser)
          ->register_service({"MORVEL-test",
                              "gw-test.local.",
                              "192.168.77.2",
                              17776,
                              {{"group", "g"}, {"epoch", "e9"}}});
  ASSERT_TRUE(registered.has_value()) << registered.error();
  EXPECT_EQ(*registered, "MORVEL-test._morvel-gw._tcp.local.");
  Result<std::unique_ptr<MdnsDaemon>> browser = open_system_mdns();
  ASSERT_TRUE(browser.has_value());
  ASSERT_TRUE((*browser)->browse().has_value());
  std::optional<session_event::Resolved> seen;
  EXPECT_TRUE(wait_until([&] {
    while (std::optional<SessionEvent> event = (*browser)->next()) {
      if (const auto* resolved = std::get_if<session_event::Resolved>(&*event);
          resolved != nullptr && resolved->service == *registered) {
        seen = *resolved;
      }
    }
    return seen.has_value();
  }));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->port, 17776);
  ASSERT_EQ(seen->addresses.size(), 1u);
  EXPECT_EQ(seen->addresses[0].to_string(), "192.168.77.2");
  EXPECT_EQ(seen->txt,
            (std::vector<std::pair<std::string, std::string>>{{"group", "g"}, {"epoch", "e9"}}));
}

}  // namespace
}  // namespace morvel_network::gateway
