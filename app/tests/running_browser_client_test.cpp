// The browser client end to end: Debian's chromium, headless, loads the client from the
// stand-in of the service's host, pairs with the running application's bridge over TLS (a
// certificate of the test band's authority; chromium trusts that root and the stand-in's
// CA through its own NSS database, never by ignoring certificates) and works with the
// desktop's library. Every address is loopback: the resolver rules map the service's host
// and the bridge host names to 127.0.0.1.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/src/app.h"
#include "app/src/show_api.h"
#include "app/tests/bridge_authority.h"
#include "network/src/tcp.h"
#include "test_support/browser_client_site.h"
#include "test_support/eventually.h"
#include "test_support/https_stand_in.h"
#include "test_support/line_child.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvel_test_support::eventually;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::LineChild;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

constexpr std::string_view kDesktopSong = "0d1e2f30-4a5b-4c6d-8e7f-00000000e001";
constexpr std::string_view kSecondSong = "0d1e2f30-4a5b-4c6d-8e7f-00000000e002";
constexpr std::string_view kBrowserSong = "0d1e2f30-4a5b-4c6d-8e7f-00000000e003";

std::uint16_t free_port() {
  const auto listener = morvel_network::tcp::Listener::bind_loopback(0);
  return listener.has_value() ? listener->port() : 0;
}

// The chromium driver (browser-client/web/test/e2e/chromium.mjs): one JSON command a line.
class Chromium {
 public:
  Chromium() : child_({MORVEL_NODE, MORVEL_CHROMIUM_DRIVER}, true) {}
  ~Chromium() { (void)send(bj::object{{"op", "close"}}, 20'000); }

  // The command's value; a failure fails the test with the driver's sentence.
  std::optional<bj::value> send(bj::object command, int timeout_ms = 60'000) {
    if (!child_.write_line(bj::serialize(command))) {
      return std::nullopt;
    }
    const std::optional<std::string> line = child_.line(timeout_ms);
    if (!line.has_value()) {
      ADD_FAILURE() << "no answer from the chromium driver: " << child_.printed();
      return std::nullopt;
    }
    boost::system::error_code error;
    bj::value answer = bj::parse(*line, error);
    if (error || !answer.is_object() || answer.at("ok") != bj::value(true)) {
      ADD_FAILURE() << command.at("op").as_string() << ": " << *line;
      return std::nullopt;
    }
    return answer.at("value");
  }
  std::optional<bj::value> eval(std::string_view expr) {
    return send(bj::object{{"op", "eval"}, {"expr", expr}});
  }
  bool wait(std::string_view expr, int ms) {
    return send(bj::object{{"op", "wait"}, {"expr", expr}, {"ms", ms}}, ms + 10'000).has_value();
  }
  std::string console() {
    const std::optional<bj::value> lines = send(bj::object{{"op", "console"}});
    return lines.has_value() ? bj::serialize(*lines) : std::string();
  }

 private:
  LineChild child_;
};

class RunningBrowserClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // A driver that died must fail the test, not end it.
    morvel_test_support::serve_browser_client(stand_in_, fs::path(MORVEL_BROWSER_CLIENT_SITE) / "online");
    Result<std::shared_ptr<AppRuntime>> started = runtime(data_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = *started;
  }
  Result<bj::value> call(std::string_view path, std::optional<bj::value> body = std::nullopt) {
    return show_api(*app_, path, std::move(body));
  }
  bj::value bridge_status() {
    const Result<bj::value> answer = call("bridge/status");
    return answer.has_value() ? *answer : bj::value();
  }
  // The bridge with a certificate of the test band's authority, serving.
  void install_certificate() {
    const Result<bj::value> request = call("bridge/certificate-request");
    ASSERT_TRUE(request.has_value()) << request.error();
    const std::string bundle = bridge_authority::signed_bundle(authority_.path(), *request);
    const Result<bj::value> installed = call("bridge/install-certificate", bj::parse(bundle));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    ASSERT_TRUE(eventually([&] { return bridge_status().at("ready") == bj::value(true); }));
  }
  void add_song(std::string_view id, std::string_view title) {
    const Result<bj::value> added = call(
        "song/edit", bj::value{{"heads", bj::array()}, {"song", {{"id", id}, {"title", title}}}});
    ASSERT_TRUE(added.has_value()) << added.error();
  }
  bool desktop_has(std::string_view title) {
    const Result<bj::value> state = call("state");
    if (!state.has_value()) {
      return false;
    }
    for (const bj::value& song : state->at("songs").as_array()) {
      if (song.at("title") == bj::value(title)) {
        return true;
      }
    }
    return false;
  }
  std::string screenshot(std::string_view name, int width, int height) {
    fs::create_directories(MORVEL_SCREENSHOT_DIR);
    return (fs::path(MORVEL_SCREENSHOT_DIR) /
            ("browser-client-" + std::string(name) + "-" + std::to_string(width) + "x" +
             std::to_string(height) + ".png"))
        .string();
  }
  void shoot(Chromium& browser, std::string_view name) {
    for (const auto& [width, height] : {std::pair{480, 900}, std::pair{320, 600}}) {
      const std::string file = screenshot(name, width, height);
      ASSERT_TRUE(browser.send(bj::object{{"op", "screenshot"}, {"width", width},
                                          {"height", height}, {"file", file}}));
      EXPECT_GT(fs::file_size(file), 1000u) << file;
    }
  }

  const TempFolder data_{"browser-client-e2e"};
  const TempFolder authority_{"browser-client-e2e-authority"};
  const TempFolder service_{"browser-client-e2e-service"};
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  const ScopedEnv bind_{"MORVEL_PEER_TEST_BIND", "127.0.0.1:" + std::to_string(free_port())};
  const ScopedEnv web_bind_{"MORVEL_BROWSER_TEST_BIND", "127.0.0.1:0"};
  // Side by side, as a browser opens several connections at once.
  HttpsStandIn stand_in_{service_.path(), morvel_test_support::Scheme::Https,
                         morvel_test_support::Serving::Concurrent};
  std::shared_ptr<AppRuntime> app_;
};

TEST_F(RunningBrowserClient, ChromiumPairsShowsTheLibraryExchangesFollowsAndIsRevoked) {
  ASSERT_NO_FATAL_FAILURE(install_certificate());
  ASSERT_NO_FATAL_FAILURE(add_song(kDesktopSong, "Van de desktop"));
  ASSERT_NO_FATAL_FAILURE(add_song(kSecondSong, "Tweede nummer"));
  const Result<bj::value> paired = call("bridge/pair", bj::object());
  ASSERT_TRUE(paired.has_value()) << paired.error();
  const std::string url(paired->at("url").as_string());
  ASSERT_TRUE(url.starts_with("https://app.morvel.nl/apps/diredadi/#koppelen="));

  Chromium browser;
  ASSERT_TRUE(browser.send(bj::object{
      {"op", "launch"},
      {"authorities", bj::array{bj::value(stand_in_.ca_file().string()),
                                bj::value((authority_.path() / "root.pem").string())}},
      {"resolverRules", "MAP app.morvel.nl 127.0.0.1:" + std::to_string(stand_in_.port()) +
                            ", MAP *.morvel.local 127.0.0.1"}}));
  ASSERT_TRUE(browser.send(bj::object{{"op", "open"}, {"url", url}}));

  // Paired and ready; the code left the address at once.
  ASSERT_TRUE(browser.wait("document.getElementById('webPanel')?.dataset.stage === 'ready'", 40'000))
      << browser.console();
  EXPECT_EQ(browser.eval("location.hash"), bj::value(""));
  EXPECT_EQ(browser.eval("document.getElementById('webStatus').textContent"),
            bj::value("Verbonden met het bandtoestel"));
  ASSERT_TRUE(browser.wait("document.body.dataset.ready === 'true'", 20'000)) << browser.console();
  // The desktop's songs, in the page's own library list.
  ASSERT_TRUE(browser.eval("document.getElementById('openLibrary').click(), true"));
  EXPECT_TRUE(browser.wait(
      "(t => t.includes('Van de desktop') && t.includes('Tweede nummer'))"
      "(document.getElementById('libraryArea').textContent)",
      10'000))
      << browser.console();
  ASSERT_NO_FATAL_FAILURE(shoot(browser, "paired"));

  // A song made in the browser reaches the desktop with the next exchange.
  ASSERT_TRUE(browser.eval(
      "window.morvel.invoke('show_api', {path: 'song/edit', body: {heads: [], song: {id: '" +
      std::string(kBrowserSong) + "', title: 'Uit de browser'}}}).then(() => true)"));
  EXPECT_TRUE(eventually([&] { return desktop_has("Uit de browser"); }, 10s));

  // A song chosen on the desktop is followed in the browser within about two seconds.
  const Result<bj::value> chosen = call("song/select", bj::value{{"id", kSecondSong}});
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(browser.wait("document.getElementById('title').textContent === 'Tweede nummer'",
                           5'000))
      << browser.console();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  // The assistant's tools of this app read the same show.
  EXPECT_EQ(browser.eval("MorvelWeb.cross.request('setlist', {op: 'read', tool: 'app_status'})"
                         ".then((s) => s.current)"),
            bj::value(kSecondSong));
  ASSERT_TRUE(browser.eval("document.getElementById('close')?.click(), true"));
  ASSERT_NO_FATAL_FAILURE(shoot(browser, "followed"));

  // Revoked on the desktop: the browser's connection ends with the bridge's sentence.
  const bj::array devices = bridge_status().at("devices").as_array();
  ASSERT_EQ(devices.size(), 1u);
  const Result<bj::value> revoked = call("bridge/revoke", bj::value{{"id", devices[0].at("id")}});
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  EXPECT_TRUE(browser.wait("document.getElementById('webPanel').dataset.stage === 'offline' && "
                           "document.getElementById('webError').textContent",
                           10'000))
      << browser.console();
  // The bridge's own words, as text; later attempts with the revoked grant are refused too.
  EXPECT_EQ(browser.eval("document.getElementById('webError').textContent"),
            bj::value("Webkoppeling is gestopt of ingetrokken"));
  EXPECT_EQ(browser.eval("MorvelWeb.client.bridge.ready"), bj::value(false));
}

}  // namespace
}  // namespace morvel_setlist_app_lib
