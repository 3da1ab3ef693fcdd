// Installation of the process's one gateway and its files. Each test runs in a process of its
// own (CTest starts one per test), as the installed gateway is never replaced.
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "network/src/gateway.h"
#include "network/src/gateway_client.h"
#include "network/src/gateway_link.h"
#include "network/src/proxy_head.h"
#include "network/tests/gateway_fixture.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_network::gateway {
namespace {

namespace fs = std::filesystem;
using morvel_test_support::TempFolder;
using namespace testing;

std::string read(const fs::path& path) {
  return morvel_base::files::read_file(path, 1 << 20).value();
}

// A run of the whole program outside CTest has installed a gateway in an earlier test.
#define SKIP_WHEN_INSTALLED()                                                             \
  if (active() != nullptr) {                                                              \
    GTEST_SKIP() << "A gateway is installed in this process already (run through CTest)"; \
  }

// The mask drops the set-user-ID, set-group-ID and sticky bits, so the comparison with kPrivate
// covers just the nine read, write and execute bits.
fs::perms mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;

// The steps build on each other: the text saved by the first set_enabled(false) is the reference
// for the later start and for the refused attempts to switch sharing on.
TEST(GatewayInstall, WritesItsFilesAtTheFirstStartAndKeepsTheIdLater) {
  SKIP_WHEN_INSTALLED();
  const TempFolder dir("gateway-install");
  // Before any installation the free functions must give an answer instead of needing a gateway.
  EXPECT_EQ(active(), nullptr);
  EXPECT_FALSE(standalone());
  EXPECT_FALSE(no_periodic_bridge());
  const Result<std::shared_ptr<Gateway>> installed =
      Gateway::install(dir.path(), std::make_shared<LoopbackEgress>(), test_options());
  ASSERT_TRUE(installed.has_value()) << installed.error();
  const std::shared_ptr<Gateway>& gateway = *installed;
  EXPECT_EQ(active(), gateway);
  EXPECT_FALSE(fs::exists(dir.path() / "gateway.json"));  // Written by switching sharing off.
  EXPECT_TRUE(std::regex_match(gateway->password(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(gateway->proxy_url(), "http://127.0.0.1:" + std::to_string(gateway->proxy_port()));
  // Compares the whole text, so the order of the fields, the lack of spaces and the port as a bare
  // number are all fixed. With port 40123 it ends in "port":40123 and the closing brace.
  EXPECT_EQ(read(dir.path() / "gateway-client.json"),
            R"({"password":")" + gateway->password() + R"(","port":)" +
                std::to_string(gateway->proxy_port()) + "}");
  // The file holds the proxy's password, so nobody but the owner may read it.
  EXPECT_EQ(mode(dir.path() / "gateway-client.json"), kPrivate);

  ASSERT_TRUE(gateway->set_enabled(false).has_value());
  const std::string settings = read(dir.path() / "gateway.json");
  // The id has the form of a version 4 UUID in lower case: the third group starts with 4, the
  // fourth with 8, 9, a or b. The two raw literals are joined into one pattern.
  EXPECT_TRUE(std::regex_match(
      settings, std::regex(R"(\{"enabled":false,"id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-)"
                           R"([89ab][0-9a-f]{3}-[0-9a-f]{12}"\})")))
      << settings;
  EXPECT_EQ(mode(dir.path() / "gateway.json"), kPrivate);

  // A second installation in this process changes nothing at all.
  const TempFolder elsewhere("gateway-install");
  // Another folder and another egress are passed on purpose: both must be ignored, which the same
  // pointer and the empty folder show.
  const Result<std::shared_ptr<Gateway>> again =
      Gateway::install(elsewhere.path(), std::make_shared<LoopbackEgress>());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, gateway);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // A later start reads the id back and writes it unchanged.
  std::shared_ptr<Gateway> later =
      std::move(
          Gateway::start_detached(dir.path(), std::make_shared<LoopbackEgress>(), test_options()))
          .value();
  // The password is new for each start, while the id stays with the folder.
  EXPECT_NE(later->password(), gateway->password());
  ASSERT_TRUE(later->set_enabled(false).has_value());
  EXPECT_EQ(read(dir.path() / "gateway.json"), settings);
  later->stop();

  // Sharing cannot be switched on, with a band or without; the file stays as it is.
  const Result<void> without_band = gateway->set_enabled(true);
  // The missing band is reported first. Once peer.json exists, the same call gets as far as the
  // sentence about Android.
  EXPECT_EQ(without_band.error(),
            "Koppel eerst met de band; een online apparaatcode is voor de brug niet nodig");
  write_band(dir.path(), key_text('2'));
  EXPECT_EQ(gateway->set_enabled(true).error(), "Brug voor de band werkt op Android");
  // A refused switch must not reach the disk, or the next start would read sharing as enabled.
  EXPECT_EQ(read(dir.path() / "gateway.json"), settings);
  EXPECT_FALSE(standalone());
  EXPECT_FALSE(GatewayLink().standalone());
}

// One process can run all the cases because a failed installation leaves active() null, so the
// next case starts from nothing again.
TEST(GatewayInstall, RefusesBadSettingsAndLeavesTheFileAsItIs) {
  SKIP_WHEN_INSTALLED();
  const TempFolder dir("gateway-install");
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string large = R"({"enabled":false,"id":")" + id + R"("})";
  // Valid settings padded with spaces to 1025 bytes, so that the size alone can be the reason for
  // the refusal.
  large.resize(1025, ' ');
  // An extra field, a missing id and text that is not JSON share one sentence. An id of the wrong
  // form has its own, as the object around it is sound.
  const std::pair<std::string, std::string> cases[] = {
      {large, "Bruginstellingen te groot"},
      {R"({"enabled":false,"id":")" + id + R"(","more":1})", "Bruginstellingen beschadigd"},
      {R"({"enabled":false})", "Bruginstellingen beschadigd"},
      {"not json", "Bruginstellingen beschadigd"},
      {R"({"enabled":false,"id":"1234"})", "Brugidentiteit ongeldig"},
  };
  for (const auto& [text, sentence] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    // Opening truncates, so each case replaces the text of the one before.
    std::ofstream(dir.path() / "gateway.json") << text;
    const Result<std::shared_ptr<Gateway>> installed =
        Gateway::install(dir.path(), std::make_shared<LoopbackEgress>(), test_options());
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), sentence);
    EXPECT_EQ(read(dir.path() / "gateway.json"), text);
    // The settings are checked before the client file is written, so a refused start leaves no
    // endpoint behind for clients to find.
    EXPECT_FALSE(fs::exists(dir.path() / "gateway-client.json"));
    EXPECT_EQ(active(), nullptr);
  }
}

// Unlike Gateway::install, which refuses damaged settings, install_at_start has to end with a
// running gateway. The text breaks off in the middle of a value, as after an interrupted write.
TEST(GatewayInstall, TheStartUpSetsADamagedSettingsFileAsideAndStartsAfresh) {
  SKIP_WHEN_INSTALLED();
  const TempFolder dir("gateway-install");
  std::ofstream(dir.path() / "gateway.json") << R"({"enabled":tru)";
  const Result<std::shared_ptr<Gateway>> installed =
      install_at_start(dir.path(), std::make_shared<LoopbackEgress>());
  ASSERT_TRUE(installed.has_value()) << installed.error();
  std::vector<fs::path> aside;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
    // Only a part of the new name is fixed here, so the folder is searched for it.
    if (entry.path().filename().string().find("beschadigd") != std::string::npos) {
      aside.push_back(entry.path());
    }
  }
  // Must be fatal, as front() below needs an element.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside.front()), R"({"enabled":tru)");
  // Here the fresh settings are on disk right after the start, whereas a start in an empty folder
  // leaves gateway.json unwritten.
  EXPECT_TRUE(read(dir.path() / "gateway.json").starts_with(R"({"enabled":false,"id":")"));
  EXPECT_FALSE((*installed)->enabled());
}

TEST(GatewayInstall, AStaleTemporaryFileOfAWiderModeLeavesNoTrace) {
  SKIP_WHEN_INSTALLED();
  const TempFolder dir("gateway-install");
  std::ofstream(dir.path() / "gateway-client.new") << "left over";
  // Opening an existing file keeps its mode. If the leftover were simply written again and
  // renamed, the password file would end up open to everyone.
  fs::permissions(dir.path() / "gateway-client.new", fs::perms::all);
  const Result<std::shared_ptr<Gateway>> installed =
      Gateway::install(dir.path(), std::make_shared<LoopbackEgress>(), test_options());
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(mode(dir.path() / "gateway-client.json"), kPrivate);
  EXPECT_FALSE(fs::exists(dir.path() / "gateway-client.new"));
}

TEST(GatewayInstall, RacingInstallationsShareOneGatewayWhoseEndpointAnswers) {
  SKIP_WHEN_INSTALLED();
  const TempFolder dir("gateway-install");
  std::vector<std::future<Result<std::shared_ptr<Gateway>>>> racing;
  for (int i = 0; i < 6; ++i) {
    // The async policy gives each call its own thread; without it the calls could be put off until
    // get() and run one after another.
    racing.push_back(std::async(std::launch::async, [&] {
      return Gateway::install(dir.path(), std::make_shared<LoopbackEgress>(), test_options());
    }));
  }
  // Collects addresses: six results that point to one gateway leave a single entry.
  std::set<Gateway*> gateways;
  for (auto& result : racing) {
    Result<std::shared_ptr<Gateway>> installed = result.get();
    ASSERT_TRUE(installed.has_value());
    gateways.insert(installed->get());
  }
  ASSERT_EQ(gateways.size(), 1u);
  const std::shared_ptr<Gateway> gateway = active();
  // An installation that lost the race must not have overwritten the file with a password or port
  // of its own.
  EXPECT_EQ(read(dir.path() / "gateway-client.json"),
            R"({"password":")" + gateway->password() + R"(","port":)" +
                std::to_string(gateway->proxy_port()) + "}");
  tcp::Stream probe = dial(*gateway);
  EXPECT_TRUE(converse(probe, "GET /morvel-status HTTP/1.1\r\n" + authorization(*gateway) + "\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(GatewayInstall, PeriodicTrafficWaitsWhileOnlyProvidersAreKnown) {
  SKIP_WHEN_INSTALLED();
  const TempFolder dir("gateway-install");
  Upstream upstream;
  auto egress = std::make_shared<LoopbackEgress>();
  const std::shared_ptr<Gateway> gateway =
      std::move(Gateway::install(dir.path(), egress, test_options())).value();
  ASSERT_TRUE(gateway->set_enabled(false).has_value());
  EXPECT_FALSE(no_periodic_bridge());
  // Known providers without a direct route that has worked are what make periodic traffic wait.
  gateway->set_candidates_for_tests({{"p", "e", "127.0.0.1", 9}});
  EXPECT_TRUE(no_periodic_bridge());
  const boost::json::value status = gateway->status();
  EXPECT_TRUE(status.at("available").as_bool());
  // No peer.json was written, so a listed provider makes the bridge available even though no band
  // is paired.
  EXPECT_FALSE(status.at("band_paired").as_bool());
  EXPECT_FALSE(status.at("standby").as_bool());

  // Set before dialling, as this is a plain field that the gateway reads when it opens the route.
  egress->direct_port = upstream.port();
  tcp::Stream client = dial(*gateway);
  write_text(client, connect_head(*gateway));
  // Waiting for this answer makes sure the direct route has been opened before its effect is
  // checked.
  EXPECT_EQ(read_some_bytes(client, proxy_head::kTunnelOpen.size()), proxy_head::kTunnelOpen);
  EXPECT_TRUE(gateway->direct_ok());
  // One direct success lifts the wait, although the provider is still listed.
  EXPECT_FALSE(no_periodic_bridge());
}

}  // namespace
}  // namespace morvel_network::gateway

namespace morvel_network::gateway {
namespace {

TEST(GatewayInstall, ClientsOfThisProcessUseItsProxyWithoutAnyFile) {
  SKIP_WHEN_INSTALLED();
  const TempFolder dir("gateway-install");
  const TempFolder home_folder("gateway-home");
  // An empty home folder keeps a client file of the user who runs the tests out of play.
  const morvel_test_support::ScopedEnv home("HOME", home_folder.path().string());
  const std::shared_ptr<Gateway> gateway =
      std::move(Gateway::install(dir.path(), std::make_shared<LoopbackEgress>(), test_options()))
          .value();
  // With the file gone, the proxy can only come from the gateway installed in this process.
  fs::remove(dir.path() / "gateway-client.json");
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(configure(handle, "https://app.morvel.nl/x").proxied());
  curl_easy_cleanup(handle);
  boost::json::value expected = gateway->status();
  // The subscript adds the member when it is absent, so the rest must equal the gateway's own
  // status.
  expected.as_object()["on_request"] = false;
  EXPECT_EQ(transport_status(), expected);
}

}  // namespace
}  // namespace morvel_network::gateway
