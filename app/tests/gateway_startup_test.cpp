// The gateway in the application's start-up: installed first with sharing off, a damaged
// settings file kept aside, its status in the show router, and the idle pause. The runtime is
// once per process, so this one test walks through all of it.
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/show_api.h"
#include "base/src/files.h"
#include "network/src/gateway.h"
#include "network/src/proxy_head.h"
#include "network/src/tcp.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace gateway = morvel_network::gateway;
using namespace std::chrono_literals;

// The proxy's answer to a CONNECT to the service host.
std::string connect_answer(const gateway::Gateway& proxy) {
  morvel_network::tcp::Stream stream =
      std::move(morvel_network::tcp::connect("127.0.0.1", proxy.proxy_port(), 2s)).value();
  const std::string head = "CONNECT app.morvel.nl:443 HTTP/1.1\r\nProxy-Authorization: " +
                           gateway::proxy_head::credential(proxy.password()) + "\r\n\r\n";
  EXPECT_TRUE(stream
                  .write_all(std::span<const std::uint8_t>(
                      reinterpret_cast<const std::uint8_t*>(head.data()), head.size()))
                  .has_value());
  EXPECT_TRUE(stream.set_read_timeout(5s).has_value());
  std::string answer(gateway::proxy_head::kRefused.size(), '\0');
  const auto read =
      stream.read_exact(std::span(reinterpret_cast<std::uint8_t*>(answer.data()), answer.size()));
  return read.has_value() ? answer : "";
}

TEST(GatewayStartup, InstallsTheGatewayFirstWithSharingOffAndPausesIt) {
  const morvel_test_support::TempFolder data{"gateway-startup"};
  std::ofstream(data.path() / "gateway.json") << R"({"enabled":true,"id":"kapot"})";

  const Result<std::shared_ptr<AppRuntime>> started = runtime(data.path());
  ASSERT_TRUE(started.has_value()) << started.error();
  const AppRuntime& app = **started;
  const std::shared_ptr<gateway::Gateway> installed = gateway::active();
  ASSERT_NE(installed, nullptr);
  EXPECT_FALSE(gateway::standalone());

  // The damaged file is kept aside; the fresh settings have sharing off.
  bool kept = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(data.path())) {
    if (entry.path().filename().string().find("beschadigd") != std::string::npos) {
      kept = morvel_base::files::read_file(entry.path(), 1024).value() ==
             R"({"enabled":true,"id":"kapot"})";
    }
  }
  EXPECT_TRUE(kept);
  const std::string settings =
      morvel_base::files::read_file(data.path() / "gateway.json", 1024).value();
  EXPECT_TRUE(settings.starts_with(R"({"enabled":false,"id":")")) << settings;
  EXPECT_EQ(fs::status(data.path() / "gateway-client.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const Result<bj::value> status = show_api(app, "gateway/status", std::nullopt);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->as_object().size(), 13u);
  EXPECT_EQ(status->at("enabled"), false);

  // The idle pause holds the gateway: its proxy refuses tunnels until the app resumes. (No
  // CONNECT is made after resuming: it would go out to the real service host.)
  suspend_services(app, true);
  EXPECT_TRUE(installed->suspended());
  EXPECT_EQ(connect_answer(*installed), gateway::proxy_head::kRefused);
  suspend_services(app, false);
  EXPECT_FALSE(installed->suspended());
}

}  // namespace
}  // namespace morvel_setlist_app_lib
