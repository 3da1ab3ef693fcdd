// The browser client end to end: Debian's chromium, headless, loads the client from the
// stand-in of the service's host, pairs with the running application's bridge over TLS (a
// certificate of the test band's authority; chromium trusts that root and the stand-in's
// CA through its own NSS database, never by ignoring certificates) and works with the
// desktop's library. Every address is loopback: the resolver rules map the service's host
// and the bridge host names to 127.0.0.1.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/commands.h"
#include "app/src/quit.h"
#include "app/src/show_api.h"
#include "app/tests/band_devices.h"
#include "app/tests/bridge_authority.h"
#include "app/tests/chromium_driver.h"
#include "app/tests/local_ticket.h"
#include "app/tests/page_harness.h"
#include "app/tests/virtual_display.h"
#include "browser-bridge/src/local_access.h"
#include "cloud/src/origin.h"
#include "core/src/records.h"
#include "test_support/assistant_service.h"
#include "test_support/browser_client_site.h"
#include "test_support/eventually.h"
#include "test_support/https_stand_in.h"
#include "test_support/line_child.h"
#include "test_support/member_profiles.h"
#include "test_support/onboarding_service.h"
#include "test_support/online_library.h"
#include "test_support/sanitizers.h"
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

using testing_support::free_port;

using chromium_driver::Chromium;

// Opens the page's own library list and expects both titles in it within `ms`.
void expect_library_shows(Chromium& browser, std::string_view first, std::string_view second,
                          int ms) {
  ASSERT_TRUE(browser.eval("document.getElementById('openLibrary').click(), true"));
  EXPECT_TRUE(browser.wait("(t => t.includes('" + std::string(first) + "') && t.includes('" +
                               std::string(second) +
                               "'))(document.getElementById('libraryArea').textContent)",
                           ms))
      << browser.console();
}

class RunningBrowserClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // A driver that died must fail the test, not end it.
    morvel_test_support::serve_browser_client(stand_in_,
                                              fs::path(MORVEL_BROWSER_CLIENT_SITE) / "online");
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
  // The title of the desktop's current song, or "" without one.
  std::string current_title() {
    const Result<bj::value> state = call("state");
    const bj::value* current =
        state.has_value() ? state->as_object().if_contains("current") : nullptr;
    for (const bj::value& song : state.has_value() ? state->at("songs").as_array() : bj::array()) {
      if (current != nullptr && song.at("id") == *current) {
        return std::string(song.at("title").as_string());
      }
    }
    return std::string();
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
      ASSERT_TRUE(browser.send(
          bj::object{{"op", "screenshot"}, {"width", width}, {"height", height}, {"file", file}}));
      EXPECT_GT(fs::file_size(file), 1000u) << file;
    }
  }

  const TempFolder data_{"browser-client-e2e"};
  const TempFolder authority_{"browser-client-e2e-authority"};
  const TempFolder service_{"browser-client-e2e-service"};
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  const ScopedEnv bind_{"MORVEL_PEER_TEST_BIND", "127.0.0.1:0"};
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
  ASSERT_TRUE(
      browser.wait("document.getElementById('webPanel')?.dataset.stage === 'ready'", 40'000))
      << browser.console();
  EXPECT_EQ(browser.eval("location.hash"), bj::value(""));
  ASSERT_TRUE(browser.wait("document.body.dataset.ready === 'true'", 20'000)) << browser.console();
  // The first exchange shows its own step on the status line before the connection's text.
  EXPECT_TRUE(browser.wait(
      "document.getElementById('webStatus').textContent === 'Verbonden met het bandtoestel'",
      20'000))
      << bj::serialize(
             browser.eval("document.getElementById('webStatus').textContent").value_or(nullptr));
  // The desktop's songs, in the page's own library list.
  ASSERT_NO_FATAL_FAILURE(expect_library_shows(browser, "Van de desktop", "Tweede nummer", 10'000));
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
  EXPECT_TRUE(
      browser.wait("document.getElementById('title').textContent === 'Tweede nummer'", 5'000))
      << browser.console();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  // The assistant's tools of this app read the same show.
  EXPECT_EQ(browser.eval("MorvelWeb.cross.request('setlist', {op: 'read', tool: 'app_status'})"
                         ".then((s) => s.current)"),
            bj::value(kSecondSong));
  ASSERT_TRUE(browser.eval("document.getElementById('close')?.click(), true"));
  ASSERT_NO_FATAL_FAILURE(shoot(browser, "followed"));

  // Revoked on the desktop: within 3 s the page says so where the member looks, over the
  // whole page, and the band's data and grant go as in a logout.
  const bj::array devices = bridge_status().at("devices").as_array();
  ASSERT_EQ(devices.size(), 1u);
  const Result<bj::value> revoked = call("bridge/revoke", bj::value{{"id", devices[0].at("id")}});
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  const auto revoked_at = std::chrono::steady_clock::now();
  constexpr std::string_view kWithdrawn =
      "De band heeft de koppeling van deze browser ingetrokken. De gegevens van de band zijn "
      "van dit apparaat verwijderd.";
  EXPECT_TRUE(browser.wait(
      "(s => !s.hidden && s.getBoundingClientRect().height > 0 && "
      "document.getElementById('webLoggedOutText').textContent.startsWith('De band heeft de "
      "koppeling van deze browser ingetrokken.'))(document.getElementById('webLoggedOut'))",
      3'000 * morvel_test_support::kSlowdown))
      << browser.console();
  EXPECT_LT(std::chrono::steady_clock::now() - revoked_at, morvel_test_support::sanitized_time(3s));
  EXPECT_TRUE(browser.wait("document.getElementById('webLoggedOutText').textContent === '" +
                               std::string(kWithdrawn) + "'",
                           10'000))
      << browser.text_of("webLoggedOutText");
  EXPECT_EQ(browser.eval("MorvelWeb.client.bridge.ready"), bj::value(false));
  ASSERT_NO_FATAL_FAILURE(shoot(browser, "withdrawn"));
  // Nothing of the band is stored (read where the client does not run), and after a reload
  // the page holds no grant and none of the band's songs.
  ASSERT_TRUE(browser.send(bj::object{
      {"op", "open"}, {"url", "https://app.morvel.nl/apps/diredadi/manifest.webmanifest"}}));
  ASSERT_TRUE(browser.wait("document.readyState === 'complete'", 10'000));
  const std::optional<bj::value> left = browser.stored_record_keys();
  ASSERT_TRUE(left.has_value());
  for (const bj::value& key : left->as_array()) {
    EXPECT_NE(key, bj::value("setlist"));
    EXPECT_NE(key, bj::value("bridge-setlist"));
    EXPECT_NE(key, bj::value("web-password-setlist"));
  }
  ASSERT_TRUE(
      browser.send(bj::object{{"op", "open"}, {"url", "https://app.morvel.nl/apps/diredadi/"}}));
  ASSERT_TRUE(browser.wait("document.body.dataset.ready === 'true'", 30'000)) << browser.console();
  EXPECT_EQ(browser.eval("MorvelWeb.client.records.get()?.grant ?? null"), bj::value(nullptr));
  EXPECT_EQ(browser.eval("window.morvel.invoke('show_api', {path: 'state', body: {}})"
                         ".then((s) => s.songs.length)"),
            bj::value(0));
}

// The browser client as a band member holds it: a phone (390 x 844, touch) and a tablet on a
// music stand (768 x 1024), paired with the running application through its TLS bridge.
class RunningBrowserClientDevices : public RunningBrowserClient {
 protected:
  struct Device {
    std::string_view name;
    int width;
    int height;
    bool touch;
  };
  static constexpr Device kDevices[] = {{"phone", 390, 844, true}, {"tablet", 768, 1024, false}};

  void SetUp() override {
    RunningBrowserClient::SetUp();
    ASSERT_NO_FATAL_FAILURE(install_certificate());
    // A list long enough to scroll on both screens.
    for (int n = 0; n < 40; ++n) {
      char id[40];
      std::snprintf(id, sizeof id, "0d1e2f30-4a5b-4c6d-8e7f-0000000%05d", n);
      ASSERT_NO_FATAL_FAILURE(add_song(id, "Nummer " + std::to_string(n + 1)));
    }
  }
  // A browser with its own NSS database trusting the stand-in's CA and the band's root; the
  // service's host and the bridge names (and one foreign host) at loopback.
  void launch(Chromium& browser, const Device& device) {
    ASSERT_TRUE(browser.send(bj::object{
        {"op", "launch"},
        {"authorities", bj::array{bj::value(stand_in_.ca_file().string()),
                                  bj::value((authority_.path() / "root.pem").string())}},
        {"resolverRules", "MAP app.morvel.nl 127.0.0.1:" + std::to_string(stand_in_.port()) +
                              ", MAP elders.example 127.0.0.1:" + std::to_string(stand_in_.port()) +
                              ", MAP *.morvel.local 127.0.0.1"}}));
    ASSERT_TRUE(browser.send(bj::object{{"op", "viewport"},
                                        {"width", device.width},
                                        {"height", device.height},
                                        {"touch", device.touch}}));
  }
  // Paired through a new pairing link and ready, the page's scripts loaded.
  void pair(Chromium& browser) {
    const Result<bj::value> paired = call("bridge/pair", bj::object());
    ASSERT_TRUE(paired.has_value()) << paired.error();
    ASSERT_TRUE(browser.send(bj::object{{"op", "open"}, {"url", paired->at("url").as_string()}}));
    ASSERT_TRUE(
        browser.wait("document.getElementById('webPanel')?.dataset.stage === 'ready' && "
                     "document.body.dataset.ready === 'true'",
                     40'000))
        << browser.console();
  }
  // Scrolls the list to its end until the panel is out of view, and notes in
  // `window.__lostAt` the moment the lost-link bar first shows.
  static void scroll_away_and_watch_lost_link(Chromium& browser) {
    ASSERT_TRUE(browser.eval(
        "window.scrollTo(0, document.documentElement.scrollHeight), window.__lostAt = null, "
        "new MutationObserver(() => { const bar = document.getElementById('webLost'); "
        "if (!bar.hidden && window.__lostAt === null) window.__lostAt = Date.now(); })"
        ".observe(document.getElementById('webLost'), {attributes: true}), true"));
    ASSERT_TRUE(browser.wait(
        "document.getElementById('webPanel').getBoundingClientRect().bottom < 0", 5'000));
  }
  void shoot_as(Chromium& browser, const Device& device, std::string_view what) {
    const std::string file =
        screenshot(std::string(device.name) + "-" + std::string(what), device.width, device.height);
    ASSERT_TRUE(browser.send(bj::object{
        {"op", "screenshot"}, {"width", device.width}, {"height", device.height}, {"file", file}}));
    EXPECT_GT(fs::file_size(file), 1000u) << file;
  }
  // What the layout check finds on the screen as shown now: nothing, when all is well.
  // With `each`, every <details> it selects opened in turn.
  void expect_tappable(Chromium& browser, std::string_view screen, std::string_view each = "") {
    bj::object command{{"op", "layout"}};
    if (!each.empty()) {
      command["each"] = each;
    }
    const std::optional<bj::value> found = browser.send(std::move(command));
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->at("small").as_array().empty())
        << screen << ": controls under 44 x 44 px: " << bj::serialize(found->at("small"));
    EXPECT_TRUE(found->at("tiny").as_array().empty())
        << screen << ": text under 12 px: " << bj::serialize(found->at("tiny"));
  }
  // The page loaded again with `fragment` in its address, as when opened from a link.
  void reopen_with(Chromium& browser, const std::string& fragment) {
    ASSERT_TRUE(
        browser.eval("document.body.dataset.ready = 'false', history.replaceState(null, '', "
                     "'/apps/diredadi/" +
                     fragment + "'), location.reload(), true"));
    ASSERT_TRUE(
        browser.wait("location.hash === '' && document.body.dataset.ready === 'true'", 40'000))
        << browser.console();
  }
  std::string text_of(Chromium& browser, std::string_view id) {
    const std::optional<bj::value> text =
        browser.eval("document.getElementById('" + std::string(id) + "')?.textContent ?? null");
    return text.has_value() && text->is_string() ? std::string(text->as_string()) : std::string();
  }

  morvel_test_support::OnlineLibrary online_{stand_in_};
  morvel_test_support::AssistantService duvo_{stand_in_};
  // The desktop's online library and assistant are the stand-in's.
  const ScopedEnv port_variable_{morvel_cloud::kPortVariable, std::to_string(stand_in_.port())};
  const ScopedEnv ca_variable_{morvel_cloud::kCaFileVariable, stand_in_.ca_file().string()};
};

TEST_F(RunningBrowserClientDevices,
       TheAssistantAnswersOnThePhoneAndItsConfirmedProposalIsCarriedOut) {
  // The desktop linked online: its bridge relays the assistant for the band's browsers.
  const auto desktop = online_.add_device("Desktop");
  ASSERT_TRUE(call("cloud/connect", bj::value{{"code", desktop.code}}).has_value());
  ASSERT_TRUE(eventually([&] { return app_->cloud->bridge_token().has_value(); }));
  const Device& phone = kDevices[0];
  Chromium browser;
  ASSERT_NO_FATAL_FAILURE(launch(browser, phone));
  ASSERT_NO_FATAL_FAILURE(pair(browser));
  ASSERT_TRUE(
      browser.eval("window.morvel.invoke('show_api', {path: 'peer/mode', body: {mode: 'self'}})"
                   ".then(() => true)"));

  // A turn that proposes following the band's song choice, then the answer to its result.
  duvo_.script_turn_for(
      "message:Volg de band",
      {morvel_test_support::sse("start", R"({"role":"member","tool_calls":[]})"),
       morvel_test_support::sse("text", R"({"delta":"Ik zet volgen aan."})"),
       morvel_test_support::sse(
           "done",
           R"({"role":"member","state":"tools","tool_calls":[{"id":"toolu_1","name":"follow_song","input":{"enabled":true,"reason":"Het optreden begint."}}]})")});
  duvo_.script_turn_for("results:toolu_1", morvel_test_support::AssistantService::default_turn());

  // The assistant's button in the header, at phone size too.
  ASSERT_TRUE(
      browser.wait("(b => b && !b.hidden && b.getBoundingClientRect().width >= 44)"
                   "(document.getElementById('duvoOpen'))",
                   20'000))
      << browser.console();
  ASSERT_TRUE(browser.eval("document.getElementById('duvoOpen').click(), true"));
  ASSERT_TRUE(browser.wait("document.getElementById('duvoDialog').open", 10'000));
  ASSERT_TRUE(
      browser.eval("document.getElementById('duvoInput').value = 'Volg de band', "
                   "document.getElementById('duvoSend').click(), true"));
  ASSERT_TRUE(browser.wait("document.querySelector('#duvoLog .duvo-card .duvo-execute')", 20'000))
      << text_of(browser, "duvoLog") << browser.console();
  EXPECT_NE(text_of(browser, "duvoLog").find("Ik zet volgen aan."), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(shoot_as(browser, phone, "duvo-card"));
  ASSERT_TRUE(
      browser.eval("document.querySelector('#duvoLog .duvo-card .duvo-execute').click(), true"));
  // Carried out on this device, and the turn with its result streamed to its end.
  EXPECT_TRUE(browser.wait("MorvelWeb.client.showMode.mode().then((m) => m === 'follow')", 10'000));
  EXPECT_TRUE(
      browser.wait("(t => t.includes('Nummer volgen aangezet') && t.includes('Hallo band'))"
                   "(document.getElementById('duvoLog').textContent)",
                   20'000))
      << text_of(browser, "duvoLog") << browser.console();
  ASSERT_NO_FATAL_FAILURE(shoot_as(browser, phone, "duvo-done"));
  const Device& tablet = kDevices[1];
  ASSERT_TRUE(browser.send(bj::object{{"op", "viewport"},
                                      {"width", tablet.width},
                                      {"height", tablet.height},
                                      {"touch", tablet.touch}}));
  ASSERT_NO_FATAL_FAILURE(shoot_as(browser, tablet, "duvo-done"));
}

TEST_F(RunningBrowserClientDevices,
       AtPhoneAndTabletSizeEveryControlCanBeTappedAndTheLostLinkStaysInView) {
  for (const Device& device : kDevices) {
    SCOPED_TRACE(device.name);
    ASSERT_TRUE(call("bridge/enable", bj::value{{"enabled", true}}).has_value());
    ASSERT_TRUE(eventually([&] { return bridge_status().at("ready") == bj::value(true); }));
    Chromium browser;
    ASSERT_NO_FATAL_FAILURE(launch(browser, device));
    ASSERT_NO_FATAL_FAILURE(pair(browser));
    // A good pairing without an online library is no failure: no red line, no code to scan.
    EXPECT_EQ(text_of(browser, "webStatus"), "Verbonden met het bandtoestel");
    EXPECT_EQ(browser.eval("document.getElementById('webError').hidden"), bj::value(true))
        << text_of(browser, "webError");
    EXPECT_EQ(browser.eval("document.getElementById('webScan').hidden"), bj::value(true));
    ASSERT_NO_FATAL_FAILURE(expect_tappable(browser, "main screen"));
    ASSERT_NO_FATAL_FAILURE(shoot_as(browser, device, "main"));
    ASSERT_TRUE(browser.eval("document.getElementById('settings').click(), true"));
    ASSERT_TRUE(browser.wait(
        "document.getElementById('settingsArea')?.getBoundingClientRect().height > 0", 10'000));
    ASSERT_NO_FATAL_FAILURE(expect_tappable(browser, "settings", "#settingsArea details"));
    ASSERT_NO_FATAL_FAILURE(shoot_as(browser, device, "settings"));
    ASSERT_TRUE(browser.eval("document.getElementById('close')?.click(), true"));

    // The list scrolled to its end, the panel out of view: the desktop's bridge stops.
    ASSERT_NO_FATAL_FAILURE(scroll_away_and_watch_lost_link(browser));
    const auto quit = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    ASSERT_TRUE(call("bridge/enable", bj::value{{"enabled", false}}).has_value());
    ASSERT_TRUE(browser.wait("window.__lostAt", 5'000)) << browser.console();
    const std::optional<bj::value> lost_at = browser.eval("window.__lostAt");
    ASSERT_TRUE(lost_at.has_value() && lost_at->is_number());
    EXPECT_LT(lost_at->to_number<double>() - static_cast<double>(quit), 1000.0);
    EXPECT_EQ(text_of(browser, "webLost"), "Bandtoestel niet bereikbaar");
    ASSERT_NO_FATAL_FAILURE(shoot_as(browser, device, "lost"));
  }
}

// The main screen on a phone upright (390 x 844) and on its side (844 x 390), on a small
// phone (320 x 568) and on a tablet (768 x 1024): no control under 44 x 44 px, SONGTEKST
// too; on its side at least three rows of the list in view below the sticky top; the chosen
// set's name whole in its choice at 320 px.
TEST_F(RunningBrowserClientDevices, TheMainScreenFitsEveryPhoneAndTabletSize) {
  morvel_show_core::Setlist set;
  set.id = "0d1e2f30-4a5b-4c6d-8e7f-00000000f001";
  set.name = "Repetitie zaterdag";
  for (int n = 0; n < 20; ++n) {
    char id[40];
    std::snprintf(id, sizeof id, "0d1e2f30-4a5b-4c6d-8e7f-0000000%05d", n);
    set.songs.emplace_back(id);
  }
  ASSERT_TRUE(
      call("set/save", bj::value{{"set", set.to_json()}, {"heads", bj::array()}}).has_value());
  Chromium browser;
  ASSERT_NO_FATAL_FAILURE(launch(browser, kDevices[0]));
  ASSERT_NO_FATAL_FAILURE(pair(browser));
  ASSERT_TRUE(browser.wait(
      "document.querySelector('#setSelect option[value=\"" + set.id + "\"]') !== null", 20'000));
  // The desktop's set, which the phone follows.
  ASSERT_TRUE(call("set/select", bj::value{{"id", set.id}}).has_value());
  ASSERT_TRUE(
      browser.wait("document.getElementById('setSelect').value === '" + set.id + "'", 10'000));
  const Device sizes[] = {
      {"phone", 390, 844, true},
      {"small-phone", 320, 568, true},
      {"phone-landscape", 844, 390, true},
      {"tablet", 768, 1024, false},
  };
  for (const Device& device : sizes) {
    SCOPED_TRACE(device.name);
    ASSERT_TRUE(browser.send(bj::object{{"op", "viewport"},
                                        {"width", device.width},
                                        {"height", device.height},
                                        {"touch", device.touch}}));
    ASSERT_TRUE(browser.eval("window.scrollTo(0, 0), true"));
    ASSERT_TRUE(browser.wait("innerWidth === " + std::to_string(device.width), 5'000));
    ASSERT_NO_FATAL_FAILURE(expect_tappable(browser, device.name));
    EXPECT_EQ(browser.eval("document.getElementById('openLyrics').getBoundingClientRect()"
                           ".height >= 44"),
              bj::value(true));
    // The set's name as drawn: its text fits the room the choice gives it.
    const std::optional<bj::value> set_name = browser.eval(
        "(s => { const style = getComputedStyle(s); const c = "
        "document.createElement('canvas').getContext('2d'); c.font = style.font; "
        "const room = s.clientWidth - parseFloat(style.paddingLeft) - "
        "parseFloat(style.paddingRight); const text = s.selectedOptions[0].textContent; "
        "const width = c.measureText(text).width; return {text, width, room, fits: width <= "
        "room}; })(document.getElementById('setSelect'))");
    ASSERT_TRUE(set_name.has_value() && set_name->is_object());
    EXPECT_EQ(set_name->at("fits"), bj::value(true)) << bj::serialize(*set_name);
    // The list scrolled a little: the rows a finger reaches, uncovered by the sticky top (a
    // closed row lets the tap through to its item).
    ASSERT_TRUE(browser.eval(
        "document.querySelectorAll('#songs .song-button')[8].scrollIntoView({block: 'end'}), "
        "true"));
    const std::optional<bj::value> rows = browser.eval(
        "[...document.querySelectorAll('#songs .song-item')].filter((row) => { const r = "
        "row.getBoundingClientRect(); if (r.top < 0 || r.bottom > innerHeight) return false; "
        "const x = r.left + r.width / 2; return [r.top + 2, r.bottom - 2].every((y) => "
        "row.contains(document.elementFromPoint(x, y))); }).length");
    ASSERT_TRUE(rows.has_value() && rows->is_number());
    EXPECT_GE(rows->to_number<double>(), 3.0) << "rows in view";
    ASSERT_NO_FATAL_FAILURE(shoot_as(browser, device, "fits"));
  }
}

// The same song edited on the phone and on the desktop: the phone's editor says so at once and
// loads the newer version on a tap, what the member typed still in view; its save then
// succeeds on the new heads.
TEST_F(RunningBrowserClientDevices, ASongChangedElsewhereIsToldInTheEditorAndTheNewerOneLoads) {
  constexpr std::string_view kSong = "0d1e2f30-4a5b-4c6d-8e7f-000000000003";
  Chromium browser;
  ASSERT_NO_FATAL_FAILURE(launch(browser, kDevices[0]));
  ASSERT_NO_FATAL_FAILURE(pair(browser));
  ASSERT_TRUE(browser.eval("document.getElementById('openLibrary').click(), true"));
  ASSERT_TRUE(browser.wait("document.querySelector('#librarySong option[value=\"" +
                               std::string(kSong) + "\"]') !== null",
                           15'000));
  ASSERT_TRUE(browser.eval("(c => { c.value = '" + std::string(kSong) +
                           "'; c.dispatchEvent(new Event('change')); "
                           "document.getElementById('editSong').click(); return true; })"
                           "(document.getElementById('librarySong'))"));
  ASSERT_TRUE(browser.wait("document.getElementById('songTitle').value === 'Nummer 4'", 10'000));
  ASSERT_TRUE(
      browser.eval("(t => { t.value = 'Nummer vier van de telefoon'; "
                   "t.dispatchEvent(new Event('input', {bubbles: true})); return true; })"
                   "(document.getElementById('songTitle'))"));
  // Meanwhile the desktop saves the same song.
  const Result<bj::value> state = call("state");
  ASSERT_TRUE(state.has_value());
  const bj::value heads = state->at("item_heads").at("song:" + std::string(kSong));
  ASSERT_TRUE(
      call("song/edit",
           bj::value{{"heads", heads}, {"song", {{"id", kSong}, {"title", "Nummer 4 (desktop)"}}}})
          .has_value());
  EXPECT_TRUE(browser.wait(
      "(b => !b.hidden && document.getElementById('songChangedText').textContent === 'Dit "
      "nummer is intussen elders gewijzigd. Laad de nieuwe versie; wat je hier typte blijft "
      "eronder staan.')(document.getElementById('songChangedElsewhere'))",
      15'000))
      << browser.text_of("songChangedText");
  ASSERT_NO_FATAL_FAILURE(shoot_as(browser, kDevices[0], "changed-elsewhere"));
  ASSERT_TRUE(browser.send(bj::object{{"op", "tap"}, {"selector", "#songLoadNewer"}}));
  EXPECT_TRUE(browser.wait(
      "document.getElementById('songTitle').value === 'Nummer 4 (desktop)' && "
      "document.getElementById('songTypedText').textContent.includes('Nummer vier van de "
      "telefoon') && document.getElementById('songLoadNewer').hidden",
      10'000))
      << browser.text_of("songTypedText");
  // The member takes the typed title over and saves on the new version.
  ASSERT_TRUE(
      browser.eval("(t => { t.value = 'Nummer vier van de telefoon'; "
                   "t.dispatchEvent(new Event('input', {bubbles: true})); return true; })"
                   "(document.getElementById('songTitle'))"));
  ASSERT_TRUE(browser.eval("document.getElementById('saveSong').click(), true"));
  EXPECT_TRUE(browser.wait(
      "document.getElementById('libraryResult').textContent === 'Nummer en songtekst opgeslagen.'",
      10'000))
      << browser.text_of("libraryResult");
  EXPECT_TRUE(eventually([&] { return desktop_has("Nummer vier van de telefoon"); }, 15s));
}

TEST_F(RunningBrowserClientDevices,
       AFollowerReadsTheListAndATapSaysWhyNothingHappensAndTheBannerTellsTheLink) {
  const std::string follower_tap =
      "Dit toestel volgt de nummerkeuze van de bandleider. Kies Zelf bedienen bij "
      "Nummerkeuze en bandwifi om zelf een nummer te kiezen.";
  for (const Device& device : kDevices) {
    SCOPED_TRACE(device.name);
    ASSERT_TRUE(call("bridge/enable", bj::value{{"enabled", true}}).has_value());
    ASSERT_TRUE(eventually([&] { return bridge_status().at("ready") == bj::value(true); }));
    Chromium browser;
    ASSERT_NO_FATAL_FAILURE(launch(browser, device));
    ASSERT_NO_FATAL_FAILURE(pair(browser));
    // Following the desktop's choice, as a new browser does.
    ASSERT_TRUE(
        call("song/select", bj::value{{"id", "0d1e2f30-4a5b-4c6d-8e7f-000000000002"}}).has_value());
    ASSERT_TRUE(
        browser.wait("document.getElementById('title').textContent === 'Nummer 3' && "
                     "document.body.classList.contains('following-live')",
                     10'000))
        << browser.console();
    EXPECT_TRUE(browser.wait(
        "document.getElementById('peerBanner').textContent.startsWith('Volgt ')", 5'000))
        << text_of(browser, "peerBanner");
    EXPECT_EQ(browser.eval("document.getElementById('peerBanner').hidden"), bj::value(false));

    // The list as drawn: every row in view at least 7:1, measured from the screenshot's pixels.
    const std::optional<bj::value> drawn =
        browser.send(bj::object{{"op", "contrast"},
                                {"selector", "#songs .song-button:not(.active) .song-title"},
                                {"limit", 8}});
    ASSERT_TRUE(drawn.has_value());
    ASSERT_GE(drawn->as_array().size(), 3u) << bj::serialize(*drawn);
    for (const bj::value& row : drawn->as_array()) {
      EXPECT_GE(row.at("ratio").to_number<double>(), 7.0) << bj::serialize(row);
    }
    ASSERT_NO_FATAL_FAILURE(shoot_as(browser, device, "following"));

    // A tap on VOLGENDE and one on a row: nothing moves, and the notice says why.
    for (const std::string_view target : {"#next", "#songs .song-button:not(.active)"}) {
      SCOPED_TRACE(target);
      ASSERT_TRUE(browser.eval("document.getElementById('noticeClose').click(), true"));
      ASSERT_TRUE(browser.send(bj::object{{"op", "tap"}, {"selector", target}}));
      EXPECT_TRUE(browser.wait("document.getElementById('notice').textContent === '" +
                                   follower_tap +
                                   "' && !document.getElementById('noticeBox').hidden",
                               5'000))
          << text_of(browser, "notice");
      EXPECT_EQ(text_of(browser, "title"), "Nummer 3");
    }
    ASSERT_NO_FATAL_FAILURE(shoot_as(browser, device, "follower-tap"));

    // The band device gone: the banner says so, not the desktop's band network text.
    ASSERT_TRUE(call("bridge/enable", bj::value{{"enabled", false}}).has_value());
    EXPECT_TRUE(browser.wait(
        "document.getElementById('peerBanner').textContent === 'Bandtoestel niet bereikbaar'",
        10'000))
        << text_of(browser, "peerBanner") << " / " << text_of(browser, "webStatus") << " "
        << bj::serialize(browser.eval("MorvelWeb.client.bridge.ready").value_or(nullptr));
  }
}

TEST_F(RunningBrowserClientDevices,
       ThroughLongTitlesTheMainScreenKeepsItsPlaceAndTheAssistantCanBeTapped) {
  // Between the short titles, long ones ("nummer 1" sorts before "nummer 1 · …", before
  // "nummer 10"): every step changes the length of the current and of the next title.
  for (int n = 0; n < 40; ++n) {
    char id[40];
    std::snprintf(id, sizeof id, "0d1e2f30-4a5b-4c6d-8e7f-0000001%05d", n);
    ASSERT_NO_FATAL_FAILURE(
        add_song(id, "Nummer " + std::to_string(n + 1) +
                         " · de lange weg naar huis na het laatste optreden van de zomertour"));
  }
  // The desktop linked online: its bridge relays the assistant for the band's browsers.
  const auto desktop = online_.add_device("Desktop");
  ASSERT_TRUE(call("cloud/connect", bj::value{{"code", desktop.code}}).has_value());
  ASSERT_TRUE(eventually([&] { return app_->cloud->bridge_token().has_value(); }));
  // VOLGENDE and SONGTEKST within the sticky song section, and the section's own height.
  const std::string placed =
      "(now => JSON.stringify(['next', 'openLyrics'].map((id) => "
      "(r => [r.x - now.x, r.y - now.y, r.width, r.height])"
      "(document.getElementById(id).getBoundingClientRect())).concat([now.height])))"
      "(document.getElementById('now').getBoundingClientRect())";
  for (const Device& device : kDevices) {
    SCOPED_TRACE(device.name);
    Chromium browser;
    ASSERT_NO_FATAL_FAILURE(launch(browser, device));
    ASSERT_NO_FATAL_FAILURE(pair(browser));
    ASSERT_TRUE(
        call("song/select", bj::value{{"id", "0d1e2f30-4a5b-4c6d-8e7f-000000000000"}}).has_value());
    ASSERT_TRUE(browser.wait("document.getElementById('title').textContent === 'Nummer 1'", 10'000))
        << browser.console();
    const std::optional<bj::value> first = browser.eval(placed);
    ASSERT_TRUE(first.has_value());
    for (int press = 1; press <= 30; ++press) {
      ASSERT_TRUE(call("song/step", bj::value{{"direction", 1}}).has_value());
      const std::string title = current_title();
      ASSERT_FALSE(title.empty());
      ASSERT_TRUE(browser.wait("document.getElementById('title').textContent === '" + title +
                                   "' && document.getElementById('nextTitle').textContent !== ''",
                               10'000))
          << title;
      EXPECT_EQ(browser.eval(placed), first) << "press " << press << ": " << title;
    }
    ASSERT_NO_FATAL_FAILURE(expect_tappable(browser, "main screen with long titles"));
    ASSERT_NO_FATAL_FAILURE(shoot_as(browser, device, "long-titles"));
    ASSERT_TRUE(browser.eval("document.getElementById('settings').click(), true"));
    ASSERT_TRUE(browser.wait(
        "document.getElementById('settingsArea')?.getBoundingClientRect().height > 0", 10'000));
    ASSERT_NO_FATAL_FAILURE(expect_tappable(browser, "settings", "#settingsArea details"));
    ASSERT_TRUE(browser.eval("document.getElementById('close')?.click(), true"));

    // The assistant's dialog with its tools, journal and question field.
    ASSERT_TRUE(browser.wait("!document.getElementById('duvoOpen').hidden", 20'000))
        << browser.console();
    ASSERT_TRUE(browser.eval("document.getElementById('duvoOpen').click(), true"));
    ASSERT_TRUE(browser.wait("document.getElementById('duvoDialog').open", 10'000));
    ASSERT_NO_FATAL_FAILURE(expect_tappable(browser, "assistant dialog", "#duvoDialog details"));
    ASSERT_NO_FATAL_FAILURE(shoot_as(browser, device, "duvo-dialog"));
  }
}

TEST_F(RunningBrowserClientDevices,
       AnOnlineCodeOfAnotherOriginIsRefusedAndTheOwnOneReadsTruthfully) {
  const Device& phone = kDevices[0];
  Chromium browser;
  ASSERT_NO_FATAL_FAILURE(launch(browser, phone));
  ASSERT_NO_FATAL_FAILURE(pair(browser));
  const std::string token = "morvel-sync-1_" + std::string(64, 'e');
  stand_in_.clear_requests();

  // Opened with a code naming another origin: refused, nothing stored, nothing asked of it.
  ASSERT_NO_FATAL_FAILURE(reopen_with(
      browser, "#online=morvel-cloud-1%7Chttps%3A%2F%2Felders.example%3A8443%7C" + token));
  EXPECT_TRUE(
      browser.wait("document.getElementById('webCloudError').textContent === "
                   "'Gebruik een apparaatcode van https://app.morvel.nl/bandagenda/app'",
                   10'000));
  EXPECT_EQ(browser.eval("location.hash"), bj::value(""));
  EXPECT_EQ(browser.eval("MorvelWeb.client.storage.get('cloud')"), bj::value(nullptr));
  std::this_thread::sleep_for(2s);  // A request it would have sent at once has come by now.
  for (const morvel_test_support::SeenRequest& seen : stand_in_.requests()) {
    EXPECT_EQ(seen.host.find("elders.example"), std::string::npos)
        << seen.method << " " << seen.target;
  }
  ASSERT_NO_FATAL_FAILURE(shoot_as(browser, phone, "foreign-code"));

  // The band's own code links the online library; its switch reads what it was set to.
  const auto device = online_.add_device("Telefoon");
  std::string encoded;
  for (const char c : device.code) {
    if (c == '|' || c == ':' || c == '/') {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
      encoded += escape;
    } else {
      encoded += c;
    }
  }
  ASSERT_NO_FATAL_FAILURE(reopen_with(browser, "#online=" + encoded));
  // The paired phone holds band data: the code from the address asks before it links.
  ASSERT_TRUE(browser.wait("!document.getElementById('webOnlineCode').hidden", 10'000));
  ASSERT_TRUE(browser.eval("document.getElementById('webOnlineCodeLink').click(), true"));
  ASSERT_TRUE(
      browser.eval("document.getElementById('settings').click(), "
                   "document.getElementById('cloudSection').open = true, true"));
  EXPECT_TRUE(browser.wait(
      "(t => t.includes('Bijgewerkt'))(document.getElementById('cloudState').textContent)", 20'000))
      << text_of(browser, "cloudState");
  EXPECT_EQ(browser.eval("document.getElementById('cloudEnabled').checked"), bj::value(true));
  EXPECT_EQ(browser.eval("document.getElementById('cloudCodeRow').hidden"), bj::value(true));
  ASSERT_TRUE(browser.eval("document.getElementById('cloudEnabled').click(), true"));
  EXPECT_TRUE(
      browser.wait("(t => t.includes('Online bijwerken staat "
                   "uit.'))(document.getElementById('cloudState').textContent)",
                   10'000))
      << text_of(browser, "cloudState");
  std::this_thread::sleep_for(3s);  // Two status polls later it has not turned itself back on.
  EXPECT_EQ(browser.eval("document.getElementById('cloudEnabled').checked"), bj::value(false));
  EXPECT_EQ(browser.eval("MorvelWeb.client.storage.get('cloud').then((c) => c.enabled)"),
            bj::value(false));
  ASSERT_NO_FATAL_FAILURE(shoot_as(browser, phone, "online-off"));
}

TEST_F(RunningBrowserClientDevices, AfterALogoutInOneOfTwoWindowsNeitherWritesItsRecordsBack) {
  stand_in_.route("POST", "/api/bandapp/v1/web/logout",
                  [](const morvel_test_support::SeenRequest&) {
                    return morvel_test_support::http_answer("200 OK", "{}",
                                                            "Content-Type: application/json\r\n");
                  });
  const Device& tablet = kDevices[1];
  Chromium browser;
  ASSERT_NO_FATAL_FAILURE(launch(browser, tablet));
  ASSERT_NO_FATAL_FAILURE(pair(browser));
  const auto device = online_.add_device("Tablet");
  ASSERT_TRUE(browser.eval("MorvelWeb.client.cloud.configure('cloud/connect', {code: '" +
                           device.code + "'}).then(() => true)"));
  ASSERT_TRUE(
      browser.send(bj::object{{"op", "tab"}, {"url", "https://app.morvel.nl/apps/diredadi/"}}));
  ASSERT_TRUE(
      browser.wait("document.getElementById('webPanel')?.dataset.stage === 'ready'", 40'000))
      << browser.console();
  ASSERT_TRUE(browser.send(bj::object{{"op", "switch"}, {"index", 0}}));
  ASSERT_TRUE(browser.eval("MorvelWeb.logout().then(() => true)")) << browser.console();

  // Longer than two of the online sync's periods and many exchanges: nothing came back.
  std::this_thread::sleep_for(40s);
  ASSERT_TRUE(browser.send(bj::object{
      {"op", "tab"}, {"url", "https://app.morvel.nl/apps/diredadi/manifest.webmanifest"}}));
  ASSERT_TRUE(browser.wait("document.readyState === 'complete'", 10'000));
  const std::optional<bj::value> left = browser.stored_record_keys();
  ASSERT_TRUE(left.has_value());
  for (const bj::value& key : left->as_array()) {
    EXPECT_NE(key, bj::value("setlist"));
    EXPECT_NE(key, bj::value("cloud"));
    EXPECT_NE(key, bj::value("bridge-setlist"));
  }
  EXPECT_TRUE(browser.eval("localStorage.getItem('morvel-web-logout').startsWith('complete:')")
                  .value_or(false)
                  .as_bool());
  ASSERT_TRUE(browser.send(bj::object{{"op", "switch"}, {"index", 1}}));
  ASSERT_NO_FATAL_FAILURE(shoot_as(browser, tablet, "logged-out"));
}

// The logout a band member finds in the settings, on a phone and a tablet paired by code, each
// with a second window: both windows show the logged-out screen with the way back in within
// 2 s (the second one no longer sends the user to the first), and 40 s later no band record
// has come back.
TEST_F(RunningBrowserClientDevices, TheSettingsLogoutLeavesEveryWindowOnTheLoggedOutScreen) {
  stand_in_.route("POST", "/api/bandapp/v1/web/logout",
                  [](const morvel_test_support::SeenRequest&) {
                    return morvel_test_support::http_answer("200 OK", "{}",
                                                            "Content-Type: application/json\r\n");
                  });
  const std::string shown_screen =
      "(() => { const s = document.getElementById('webLoggedOut'); return s && !s.hidden && "
      "s.getBoundingClientRect().height > 0 && "
      "document.getElementById('webLoggedOutAgain').getBoundingClientRect().height >= 44 && "
      "document.getElementById('libraryArea').getBoundingClientRect().height === 0 && "
      "!document.body.innerText.includes('VOLGENDE'); })()";
  Chromium phone;
  Chromium tablet;
  Chromium* browsers[] = {&phone, &tablet};
  for (std::size_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(kDevices[n].name);
    Chromium& browser = *browsers[n];
    ASSERT_NO_FATAL_FAILURE(launch(browser, kDevices[n]));
    ASSERT_NO_FATAL_FAILURE(pair(browser));
    ASSERT_TRUE(
        browser.send(bj::object{{"op", "tab"}, {"url", "https://app.morvel.nl/apps/diredadi/"}}));
    ASSERT_TRUE(browser.wait("document.body.dataset.ready === 'true'", 40'000))
        << browser.console();
    ASSERT_TRUE(browser.send(bj::object{{"op", "switch"}, {"index", 0}}));
    // In the settings: the band access section with its logout.
    ASSERT_TRUE(
        browser.eval("document.getElementById('settings').click(), "
                     "document.getElementById('settingsTab')?.click(), true"));
    ASSERT_TRUE(browser.wait(
        "(() => { const s = document.getElementById('webAccessSection'); if (!s) return false; "
        "s.open = true; const b = document.getElementById('webAccessLogout'); "
        "return s.closest('#settingsArea') && !b.hidden && b.getBoundingClientRect().height >= 44; "
        "})()",
        10'000))
        << browser.console();
    // UITLOGGEN asks first; the answer logs out.
    ASSERT_TRUE(browser.eval("document.getElementById('webAccessLogout').click(), true"));
    ASSERT_TRUE(
        browser.wait("(q => !q.hidden && q.getBoundingClientRect().height > 0 && "
                     "document.getElementById('webLoggedOut').hidden)"
                     "(document.getElementById('webAccessLogoutQuestion'))",
                     5'000));
    ASSERT_NO_FATAL_FAILURE(expect_tappable(browser, "logout question"));
    ASSERT_TRUE(browser.eval("document.getElementById('webAccessLogoutYes').click(), true"));
    const auto clicked = std::chrono::steady_clock::now();
    EXPECT_TRUE(browser.wait(shown_screen, 2'000)) << browser.console();
    // Once the logout is complete the window says so.
    EXPECT_TRUE(
        browser.wait("document.getElementById('webLoggedOutText').textContent === 'Je "
                     "bent uitgelogd. De gegevens van de band zijn van dit apparaat "
                     "verwijderd.'",
                     10'000))
        << text_of(browser, "webLoggedOutText");
    ASSERT_TRUE(browser.send(bj::object{{"op", "switch"}, {"index", 1}}));
    const int left_ms =
        static_cast<int>(2'000 - std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - clicked)
                                     .count());
    EXPECT_TRUE(browser.wait(shown_screen, std::max(left_ms, 1))) << browser.console();
    EXPECT_TRUE(
        browser.wait("document.getElementById('webLoggedOutText').textContent === 'Je "
                     "bent uitgelogd. De gegevens van de band zijn van dit apparaat "
                     "verwijderd.'",
                     2'000));
    EXPECT_EQ(browser.eval("document.body.innerText.includes('Rond het uitloggen af')"),
              bj::value(false));
    ASSERT_NO_FATAL_FAILURE(shoot_as(browser, kDevices[n], "settings-logged-out"));
  }

  // Longer than two of the online sync's periods and many exchanges: nothing came back.
  std::this_thread::sleep_for(40s);
  for (std::size_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(kDevices[n].name);
    Chromium& browser = *browsers[n];
    const std::optional<bj::value> left = browser.stored_record_keys();
    ASSERT_TRUE(left.has_value());
    for (const bj::value& key : left->as_array()) {
      EXPECT_NE(key, bj::value("setlist"));
      EXPECT_NE(key, bj::value("cloud"));
      EXPECT_NE(key, bj::value("bridge-setlist"));
    }
    // The way back in: the app's start, which asks for access again.
    ASSERT_TRUE(browser.eval("document.getElementById('webLoggedOutAgain').click(), true"));
    EXPECT_TRUE(
        browser.wait("document.body.dataset.ready === 'true' && "
                     "document.getElementById('webLoggedOut').hidden",
                     40'000))
        << browser.console();
  }
}

// An online link code in the address of a phone that already has band data and an online
// link asks before it changes anything; "NIET KOPPELEN" leaves the stored link and the
// library as they were, and a refused code's sentence stays until the user closes it.
TEST_F(RunningBrowserClientDevices, AnOnlineCodeInTheAddressAsksFirstAndARefusalChangesNothing) {
  const Device& phone = kDevices[0];
  Chromium browser;
  ASSERT_NO_FATAL_FAILURE(launch(browser, phone));
  ASSERT_NO_FATAL_FAILURE(pair(browser));
  const auto mine = online_.add_device("Telefoon");
  const auto other = online_.add_device("Elders");
  ASSERT_TRUE(browser.eval("MorvelWeb.client.cloud.configure('cloud/connect', {code: '" +
                           mine.code + "'}).then(() => true)"));
  const std::string stored_token =
      "MorvelWeb.client.storage.get('cloud').then((c) => c?.token ?? null)";
  const std::optional<bj::value> token_before = browser.eval(stored_token);
  ASSERT_TRUE(token_before.has_value() && token_before->is_string());
  const std::optional<bj::value> digest_before = browser.eval("MorvelWeb.client.library.digest()");
  ASSERT_TRUE(digest_before.has_value());

  ASSERT_NO_FATAL_FAILURE(reopen_with(browser, "#online=" + other.code));
  ASSERT_TRUE(
      browser.wait("!document.getElementById('webOnlineCode').hidden && "
                   "!document.getElementById('webOnlineCodeLink').hidden",
                   10'000))
      << browser.console();
  EXPECT_NE(text_of(browser, "webOnlineCodeText").find("vervangt de online koppeling"),
            std::string::npos)
      << text_of(browser, "webOnlineCodeText");
  // Nothing changed while the question stands, nor after the answer "no".
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(browser.eval(stored_token), token_before);
  ASSERT_TRUE(browser.eval("document.getElementById('webOnlineCodeClose').click(), true"));
  EXPECT_EQ(browser.eval("MorvelWeb.client.onlineCode"), bj::value("declined"));
  EXPECT_EQ(browser.eval(stored_token), token_before);
  EXPECT_EQ(browser.eval("MorvelWeb.client.library.digest()"), digest_before);
  EXPECT_EQ(browser.eval("document.getElementById('webOnlineCode').hidden"), bj::value(true));

  // A code of another origin is refused; its sentence is still there after 5 s and more
  // than one online sync, until the user does something.
  ASSERT_NO_FATAL_FAILURE(
      reopen_with(browser, "#online=morvel-cloud-1%7Chttps%3A%2F%2Felders.example%3A8443%7C" +
                               std::string("morvel-sync-1_") + std::string(64, 'e')));
  const std::string refusal = "Gebruik een apparaatcode van https://app.morvel.nl/bandagenda/app";
  ASSERT_TRUE(browser.wait(
      "document.getElementById('webCloudError').textContent === '" + refusal + "'", 10'000));
  ASSERT_TRUE(browser.eval("MorvelWeb.client.cloud.sync().then(() => true, () => true)"));
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(text_of(browser, "webCloudError"), refusal);
  EXPECT_EQ(browser.eval(stored_token), token_before);
}

// The page's member profile in the browser: with a personal (read-only) link and its local
// access ticket, its first read goes over the band connection to the desktop, which asks the
// online service's profile endpoint; the page shows whose profile it is.
TEST_F(RunningBrowserClientDevices, TheBrowsersMemberProfileReadReachesTheOnlineService) {
  morvel_test_support::MemberProfiles profiles{stand_in_};
  const auto desktop = online_.add_device("Desktop");
  ASSERT_TRUE(call("cloud/connect", bj::value({{"code", desktop.code}})).has_value());
  ASSERT_TRUE(eventually([&] { return app_->cloud->bridge_token().has_value(); }, 20s));
  const std::string token = *app_->cloud->bridge_token();

  Chromium browser;
  ASSERT_NO_FATAL_FAILURE(launch(browser, kDevices[0]));
  const Result<bj::value> paired = call("bridge/pair", bj::value{{"writable", false}});
  ASSERT_TRUE(paired.has_value()) << paired.error();
  ASSERT_TRUE(browser.send(bj::object{{"op", "open"}, {"url", paired->at("url").as_string()}}));
  ASSERT_TRUE(
      browser.wait("document.getElementById('webPanel')?.dataset.stage === 'ready' && "
                   "document.body.dataset.ready === 'true'",
                   40'000))
      << browser.console();
  const std::optional<bj::value> claims =
      browser.eval("JSON.parse(MorvelWeb.client.records.get().grant.payload)");
  ASSERT_TRUE(claims.has_value() && claims->is_object());
  const std::string ticket = local_ticket::local_ticket_json(
      authority_.path(), std::string(claims->at("browser").as_string()),
      std::string(claims->at("issuer").as_string()),
      std::string(claims->at("namespace").as_string()));
  const bj::value parsed = bj::parse(ticket);
  morvel_browser_bridge::local_access::LocalAccess access;
  access.payload = parsed.at("payload").as_string();
  access.signature = parsed.at("signature").as_string();
  access.certificate = parsed.at("certificate").as_string();
  access.intermediate = parsed.at("intermediate").as_string();
  const std::string namespace_(claims->at("namespace").as_string());
  profiles.bind(token, access.profile_grant_header().value(), namespace_, "Harlo");
  profiles.store(namespace_, "Harlo", 3, R"({"setlist":{"listFont":18}})");
  stand_in_.clear_requests();

  // The band-password login's record with the ticket, as a login leaves it; the page's
  // profile reads again when the access changes.
  ASSERT_TRUE(browser.eval(
      "MorvelWeb.client.storage.update('web-password-setlist', () => ({root: "
      "MorvelWeb.client.records.get().root, namespace: '" +
      namespace_ + "', local_ticket: " + ticket +
      "})).then(() => (window.dispatchEvent(new Event('morvel-access-changed')), true))"));
  EXPECT_TRUE(
      browser.wait("document.getElementById('memberProfileStatus')?.textContent === "
                   "'Persoonlijk profiel van Harlo'",
                   20'000))
      << text_of(browser, "memberProfileStatus") << " " << browser.console();
  bool reached = false;
  for (const morvel_test_support::SeenRequest& seen : stand_in_.requests()) {
    reached = reached || (seen.method == "GET" &&
                          seen.target.starts_with(morvel_test_support::MemberProfiles::kPath));
  }
  EXPECT_TRUE(reached);
}

// A browser that was never paired joins through the maker's onboarding service: it asks for
// access, an administrator's device (this desktop, linked online) reads the request code from
// the QR code on the browser's screen and approves it, and the grant this desktop's own bridge
// issued for it reaches the browser by the service.
class RunningBrowserClientAdmission : public RunningBrowserClientDevices {
 protected:
  void SetUp() override {
    RunningBrowserClientDevices::SetUp();
    commands_.register_states(app_);
  }
  // A management step of this desktop, as its page sends it.
  Result<bj::value> host(bj::value body) {
    const std::optional<bridge::Delivery> answer =
        page_.call("onboarding_api", bj::object{{"action", "host"}, {"body", std::move(body)}});
    bj::value value;
    if (testing_support::resolved(answer, &value)) {
      return value;
    }
    return morvel_base::Error(testing_support::rejection(answer));
  }
  // What zbarimg reads from the QR code on the browser's screen at the size of `device`.
  std::string read_qr_code(Chromium& browser, const Device& device) {
    EXPECT_TRUE(browser.send(bj::object{{"op", "viewport"},
                                        {"width", device.width},
                                        {"height", device.height},
                                        {"touch", device.touch}}));
    EXPECT_TRUE(browser.eval(
        "document.getElementById('webAdmitCode').scrollIntoView({block: 'center'}), true"));
    const std::string file = screenshot(std::string("admission-") + std::string(device.name),
                                        device.width, device.height);
    EXPECT_TRUE(browser.send(bj::object{
        {"op", "screenshot"}, {"width", device.width}, {"height", device.height}, {"file", file}}));
    return bridge_authority::output_of("zbarimg -q --raw '" + file + "'");
  }

  // The steps the service took, for a failure's message.
  std::string accepted_steps() {
    bj::array steps;
    for (const bj::value& step : onboarding_.accepted()) {
      steps.push_back(step);
    }
    return bj::serialize(steps);
  }

  morvel_test_support::OnboardingService onboarding_{stand_in_, online_};
  commands::Commands commands_;
  testing_support::PageHarness page_{commands_.handler()};
};

TEST_F(RunningBrowserClientAdmission,
       ASecondBrowserIsAdmittedFromItsQrCodeAndWorksWithTheDeliveredGrant) {
  // This desktop manages the band: its online library is linked.
  const auto desktop = online_.add_device("Desktop");
  ASSERT_TRUE(call("cloud/connect", bj::value{{"code", desktop.code}}).has_value());
  ASSERT_TRUE(eventually([&] { return app_->cloud->bridge_token().has_value(); }));
  // The band's first browser, a tablet paired by code.
  const Device& phone = kDevices[0];
  const Device& tablet = kDevices[1];
  Chromium first;
  ASSERT_NO_FATAL_FAILURE(launch(first, tablet));
  ASSERT_NO_FATAL_FAILURE(pair(first));

  // A phone that was never paired asks for access beside the band-password form.
  Chromium second;
  ASSERT_NO_FATAL_FAILURE(launch(second, phone));
  ASSERT_TRUE(
      second.send(bj::object{{"op", "open"}, {"url", "https://app.morvel.nl/apps/diredadi/"}}));
  ASSERT_TRUE(
      second.wait("(b => b && !b.hidden && b.getClientRects().length > 0)"
                  "(document.getElementById('webAdmitStart'))",
                  40'000))
      << second.console();
  ASSERT_TRUE(second.eval("document.getElementById('webAdmitStart').click(), true"));
  ASSERT_TRUE(
      second.wait("!document.getElementById('webAdmitCode').hidden && "
                  "!!document.querySelector('#webAdmitCode svg')",
                  60'000))  // The code comes from the service: a loaded machine takes its time.
      << text_of(second, "webError") << " | " << text_of(second, "webAdmitState") << " | "
      << accepted_steps() << " | " << second.console();
  EXPECT_EQ(text_of(second, "webAdmitState"), "Laat Beheer deze code scannen op een bandtoestel.");
  // The QR code, read by an independent decoder at both sizes: the service's admission page
  // for the request code.
  const std::string read = read_qr_code(second, phone);
  std::smatch found;
  const std::regex link(R"(^https://app\.morvel\.nl/k#toestel=([0-9a-f]{64})\n?$)");
  ASSERT_TRUE(std::regex_match(read, found, link)) << "zbarimg read: " << read;
  const std::string code = found[1];
  EXPECT_EQ(read_qr_code(second, tablet), read);
  EXPECT_EQ(second.eval("MorvelWeb.client.storage.get('onboarding-setlist').then((s) => s.code)"),
            bj::value(code));

  // The administrator's device finds the request by that code and approves it.
  const Result<bj::value> asked =
      host(bj::object{{"op", "accept-request"}, {"input", {{"code", code}}}});
  ASSERT_TRUE(asked.has_value()) << asked.error();
  EXPECT_EQ(asked->at("service"), bj::value("setlist"));
  const Result<bj::value> approved = host(
      bj::object{{"op", "approve"}, {"input", {{"id", asked->at("id")}, {"member", "Telvi"}}}});
  ASSERT_TRUE(approved.has_value()) << approved.error();
  // What went to the service: a grant of this desktop's bridge for exactly that browser.
  bj::value delivery;
  for (const bj::value& step : onboarding_.accepted()) {
    if (step.at("action") == bj::value("approve")) {
      delivery = step.at("payload").at("delivery");
    }
  }
  ASSERT_TRUE(delivery.is_object()) << accepted_steps();
  const std::string grant_payload(delivery.at("grant").at("payload").as_string());
  const bj::value claims = bj::parse(grant_payload);
  EXPECT_EQ(second.eval("MorvelWeb.client.identity.id"), claims.at("browser"));
  EXPECT_EQ(claims.at("issuer"), bridge_status().at("id"));
  EXPECT_EQ(claims.at("writable"), bj::value(true));

  // The phone stores it, connects to the band device with it and reports the admission.
  ASSERT_TRUE(second.wait("document.getElementById('webPanel')?.dataset.stage === 'ready'", 40'000))
      << text_of(second, "webError") << second.console();
  ASSERT_TRUE(second.wait(
      "MorvelWeb.client.storage.get('onboarding-setlist').then((s) => s?.state === 'complete')",
      20'000))
      << text_of(second, "webError") << second.console();
  EXPECT_EQ(
      second.eval("MorvelWeb.client.storage.get('bridge-setlist').then((r) => r.grant.payload)"),
      bj::value(grant_payload));
  EXPECT_EQ(second.eval("MorvelWeb.client.bridge.offered?.payload ?? null"),
            bj::value(grant_payload));
  bool completed = false;
  for (const bj::value& step : onboarding_.accepted()) {
    if (step.at("action") == bj::value("complete")) {
      completed = step.at("payload").at("id") == asked->at("id") &&
                  step.at("payload").at("cleaned") == bj::value(true) &&
                  step.at("payload").at("revision").is_string();
    }
  }
  EXPECT_TRUE(completed) << accepted_steps();
  EXPECT_EQ(text_of(second, "webStatus"), "Verbonden met het bandtoestel");
  // Access of its own: neither the admission nor the password form is offered any longer.
  EXPECT_TRUE(
      second.wait("document.getElementById('webAdmit').hidden && "
                  "document.getElementById('webLogin').hidden",
                  10'000));
  // The band's library, in the page's own list.
  ASSERT_NO_FATAL_FAILURE(expect_library_shows(second, "Nummer 1", "Nummer 40", 20'000));
  ASSERT_NO_FATAL_FAILURE(shoot_as(second, phone, "admitted-library"));
  ASSERT_TRUE(second.eval("document.getElementById('close')?.click(), true"));
  // The assistant's button, as on a browser paired by code.
  EXPECT_TRUE(second.wait("!document.getElementById('duvoOpen').hidden", 20'000))
      << second.console();
  // Two links on the desktop, and the first browser still connected with its own.
  EXPECT_EQ(bridge_status().at("devices").as_array().size(), 2u);
  EXPECT_EQ(first.eval("document.getElementById('webPanel').dataset.stage"), bj::value("ready"));
  // A song chosen on the desktop reaches the admitted phone.
  ASSERT_TRUE(
      call("song/select", bj::value{{"id", "0d1e2f30-4a5b-4c6d-8e7f-000000000004"}}).has_value());
  EXPECT_TRUE(second.wait("document.getElementById('title').textContent === 'Nummer 5'", 10'000))
      << second.console();
  ASSERT_TRUE(second.eval("window.scrollTo(0, 0), true"));
  ASSERT_NO_FATAL_FAILURE(shoot_as(second, tablet, "admitted"));
  ASSERT_NO_FATAL_FAILURE(shoot_as(second, phone, "admitted"));

  // The admitted phone logs out from its settings: the logged-out screen within 2 s, and none
  // of the band's records left.
  stand_in_.route("POST", "/api/bandapp/v1/web/logout",
                  [](const morvel_test_support::SeenRequest&) {
                    return morvel_test_support::http_answer("200 OK", "{}",
                                                            "Content-Type: application/json\r\n");
                  });
  ASSERT_TRUE(
      second.eval("document.getElementById('settings').click(), "
                  "document.getElementById('settingsTab')?.click(), "
                  "document.getElementById('webAccessSection').open = true, true"));
  ASSERT_TRUE(
      second.wait("!document.getElementById('webAccessLogout').hidden && "
                  "document.getElementById('webAccessLogout').getBoundingClientRect().height >= 44",
                  10'000));
  ASSERT_TRUE(second.eval("document.getElementById('webAccessLogout').click(), true"));
  // UITLOGGEN asks first.
  ASSERT_TRUE(second.wait("!document.getElementById('webAccessLogoutQuestion').hidden", 5'000));
  ASSERT_TRUE(second.eval("document.getElementById('webAccessLogoutYes').click(), true"));
  EXPECT_TRUE(
      second.wait("!document.getElementById('webLoggedOut').hidden && "
                  "!document.body.innerText.includes('VOLGENDE')",
                  2'000))
      << second.console();
  EXPECT_TRUE(
      second.wait("localStorage.getItem('morvel-web-logout')?.startsWith('complete:')", 10'000));
  std::this_thread::sleep_for(40s);
  const std::optional<bj::value> left = second.stored_record_keys();
  ASSERT_TRUE(left.has_value());
  for (const bj::value& key : left->as_array()) {
    EXPECT_NE(key, bj::value("setlist"));
    EXPECT_NE(key, bj::value("bridge-setlist"));
    EXPECT_NE(key, bj::value("onboarding-setlist"));
  }
}

// The desktop program itself quits, by the system's signal, while two band members' browsers
// have their lists scrolled. They are paired with this process's runtime, which then stops as
// the program's quit stops it; the program starts on the same data and port, the browsers
// reconnect to it by themselves, and SIGTERM ends it.
class RunningBrowserClientQuit : public RunningBrowserClientDevices {
 protected:
  const ScopedEnv fixed_port_{"MORVEL_BROWSER_TEST_BIND",
                              "127.0.0.1:" + std::to_string(free_port())};
  const TempFolder home_{"browser-client-e2e-home"};
  // What the program printed so far, for a failure's message.
  static std::string drained(LineChild& program) {
    while (program.line(200).has_value()) {
    }
    return program.printed();
  }
};

TEST_F(RunningBrowserClientQuit,
       TheDesktopQuittingShowsTheLostLinkWithinASecondWhereTheListIsScrolled) {
  Chromium browsers[2];
  for (int n = 0; n < 2; ++n) {
    ASSERT_NO_FATAL_FAILURE(launch(browsers[n], kDevices[n]));
    ASSERT_NO_FATAL_FAILURE(pair(browsers[n]));
  }
  quit::stop_services(*app_);
  std::error_code ignored;
  fs::remove(data_.path() / "companion.json", ignored);

  const testing_support::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  const ScopedEnv env[] = {{"DISPLAY", display.name()},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"HOME", home_.path().string()},
                           {"MORVEL_SHOW_DATA", data_.path().string()}};
  LineChild program({MORVEL_APP_PROGRAM});
  ASSERT_TRUE(program.started());
  for (Chromium& browser : browsers) {
    ASSERT_TRUE(
        browser.wait("document.getElementById('webPanel').dataset.stage === 'ready' && "
                     "document.getElementById('webLost').hidden",
                     40'000))
        << text_of(browser, "webStatus") << " / " << text_of(browser, "webError") << "\n"
        << drained(program) << browser.console();
    // The list scrolled to its end, the panel out of view; the moment the lost link shows.
    ASSERT_NO_FATAL_FAILURE(scroll_away_and_watch_lost_link(browser));
  }
  const double quit_at =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
  const std::optional<int> status = program.end(SIGTERM);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.printed();
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(kDevices[n].name);
    Chromium& browser = browsers[n];
    ASSERT_TRUE(browser.wait("window.__lostAt", 5'000)) << browser.console();
    const std::optional<bj::value> lost_at = browser.eval("window.__lostAt");
    ASSERT_TRUE(lost_at.has_value() && lost_at->is_number());
    // Within a second of the plain program; the sanitized one quits as many times slower.
    EXPECT_LT(lost_at->to_number<double>() - quit_at, 1000.0 * morvel_test_support::kSlowdown);
    std::printf("%s: the lost link shown %.0f ms after SIGTERM\n",
                std::string(kDevices[n].name).c_str(), lost_at->to_number<double>() - quit_at);
    EXPECT_EQ(text_of(browser, "webLost"), "Bandtoestel niet bereikbaar");
    // In view: the bar's box lies inside the window while the panel has scrolled away.
    EXPECT_EQ(browser.eval("(r => r.top >= 0 && r.bottom <= innerHeight && r.height > 0)"
                           "(document.getElementById('webLost').getBoundingClientRect())"),
              bj::value(true));
    ASSERT_NO_FATAL_FAILURE(shoot_as(browser, kDevices[n], "desktop-quit"));
  }
}

// The follow latency: the desktop's "VOLGENDE" ("song/step") to a phone showing the song,
// 30 presses, over the TLS bridge and over the local bridge at the address the desktop gives,
// beside the desktop's own step in the same run, with the part from the bridge's "changed"
// push reaching the page to the title drawn. A measurement: it runs only when
// MORVEL_FOLLOW_BENCH is set (`make bench`).
class RunningBrowserClientFollow : public RunningBrowserClientDevices {
 protected:
  static double now_ms() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()) /
           1000.0;
  }
  static double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
  }
  // 30 presses on the desktop with `browser` following; prints the figures under `link`.
  void measure(Chromium& browser, std::string_view link) {
    ASSERT_TRUE(
        call("song/select", bj::value{{"id", "0d1e2f30-4a5b-4c6d-8e7f-000000000000"}}).has_value());
    ASSERT_TRUE(browser.wait("document.getElementById('title').textContent === 'Nummer 1'", 10'000))
        << browser.console();
    // Each title with the time of the frame that draws it, and each push's arrival.
    ASSERT_TRUE(browser.eval(
        "window.__shown = [], window.__pushed = [], "
        "MorvelWeb.client.bridge.addEventListener('changed', () => window.__pushed.push("
        "Date.now())), new MutationObserver(() => { const text = "
        "document.getElementById('title').textContent; requestAnimationFrame(() => "
        "window.__shown.push([Date.now(), text])); })"
        ".observe(document.getElementById('title'), {childList: true, characterData: true, "
        "subtree: true}), true"));
    std::vector<double> follow;
    std::vector<double> after_push;
    std::vector<double> step;
    for (int press = 1; press <= 30; ++press) {
      const double pressed = now_ms();
      ASSERT_TRUE(call("song/step", bj::value{{"direction", 1}}).has_value());
      step.push_back(now_ms() - pressed);
      const std::string title = current_title();
      ASSERT_FALSE(title.empty());
      const std::string seen =
          "(window.__shown.find(([, t]) => t === '" + title + "') ?? [null])[0]";
      ASSERT_TRUE(browser.wait(seen, 10'000)) << title;
      const double shown = browser.eval(seen)->to_number<double>();
      follow.push_back(shown - pressed);
      // The last push before the title: the one the exchange that brought it answered.
      const std::optional<bj::value> pushed = browser.eval(
          "(p => p.length ? p[p.length - 1] : null)(window.__pushed.filter((t) => t <= " +
          std::to_string(shown) + "))");
      if (pushed.has_value() && pushed->is_number() &&
          pushed->to_number<double>() >= pressed - 1.0) {
        after_push.push_back(shown - pushed->to_number<double>());
      }
    }
    std::printf("follow over the %s: p50 %.0f ms, p95 %.0f ms", std::string(link).c_str(),
                percentile(follow, 0.5), percentile(follow, 0.95));
    if (!after_push.empty()) {
      std::printf("; push to title drawn: p50 %.0f ms, p95 %.0f ms (%zu pushes)",
                  percentile(after_push, 0.5), percentile(after_push, 0.95), after_push.size());
    }
    std::printf("; the desktop's own step: p50 %.1f ms, p95 %.1f ms (30 presses)\n",
                percentile(step, 0.5), percentile(step, 0.95));
  }
};

TEST_F(RunningBrowserClientFollow, FollowLatencyBench) {
  if (std::getenv("MORVEL_FOLLOW_BENCH") == nullptr) {
    GTEST_SKIP() << "a measurement; set MORVEL_FOLLOW_BENCH";
  }
  const Device& phone = kDevices[0];
  {
    Chromium browser;
    ASSERT_NO_FATAL_FAILURE(launch(browser, phone));
    ASSERT_NO_FATAL_FAILURE(pair(browser));
    ASSERT_NO_FATAL_FAILURE(measure(browser, "TLS bridge"));
  }
  // The local access server at the address "bridge/status" gives, opened with a ticket.
  ASSERT_TRUE(eventually([&] { return bridge_status().as_object().contains("local_url"); }));
  const std::string local_url(bridge_status().at("local_url").as_string());
  Chromium browser;
  ASSERT_NO_FATAL_FAILURE(launch(browser, phone));
  ASSERT_TRUE(browser.send(bj::object{
      {"op", "open"},
      {"url",
       local_url + "#local=" +
           local_ticket::uri_component(local_ticket::local_ticket_json(authority_.path()))}}));
  ASSERT_TRUE(
      browser.wait("document.getElementById('webPanel')?.dataset.stage === 'ready' && "
                   "document.body.dataset.ready === 'true' && MorvelWeb.local === true",
                   40'000))
      << text_of(browser, "webStatus") << " / " << text_of(browser, "webError") << "\n"
      << browser.console();
  ASSERT_NO_FATAL_FAILURE(measure(browser, "local bridge at " + local_url));
}

}  // namespace
}  // namespace morvel_setlist_app_lib
