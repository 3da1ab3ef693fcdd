// The browser client where a band member meets it: the running application on its real ports
// (the TLS bridge's 17770, the local access server's 17775) inside a network namespace of the
// test's own (app/CMakeLists.txt makes it: loopback and one veth pair, nothing of the
// machine's), and Debian's chromium opening the address the desktop gives, "local_url", with
// the bridge's host name resolving to the namespace's non-loopback address. Over plain HTTP at
// a ".local" name the page is no secure context, as on the band's wifi. The maker's online
// service is the HTTPS stand-in on the namespace's loopback.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/browser_bridge.h"
#include "app/src/show_api.h"
#include "app/tests/bridge_authority.h"
#include "app/tests/chromium_driver.h"
#include "app/tests/local_ticket.h"
#include "app/tests/song_edits.h"
#include "browser-bridge/src/local_access.h"
#include "cloud/src/origin.h"
#include "network/src/suite.h"
#include "test_support/eventually.h"
#include "test_support/https_stand_in.h"
#include "test_support/member_profiles.h"
#include "test_support/online_library.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using chromium_driver::Chromium;
using morvel_test_support::eventually;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

constexpr std::string_view kFirstSong = "7a1f0c3a-0b7d-4c55-9a63-0000000000d1";
constexpr std::string_view kSecondSong = "7a1f0c3a-0b7d-4c55-9a63-0000000000d2";
constexpr std::string_view kBrowserSong = "7a1f0c3a-0b7d-4c55-9a63-0000000000d3";

// The namespace's own non-loopback address, or "" outside the namespace CTest makes.
std::string namespace_address() {
  const char* address = std::getenv("MORVEL_BAND_NETNS_ADDRESS");
  return address != nullptr ? std::string(address) : std::string();
}

class BandNetworkNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (namespace_address().empty()) {
      GTEST_SKIP() << "runs in a network namespace of its own (ctest)";
    }
    ::signal(SIGPIPE, SIG_IGN);  // A driver that died must fail the test, not end it.
    Result<std::shared_ptr<AppRuntime>> started = runtime(data_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = *started;
  }
  Result<bj::value> call(std::string_view path, std::optional<bj::value> body = std::nullopt) {
    return show_api(*app_, path, std::move(body));
  }
  bj::value status() {
    const Result<bj::value> answer = call("bridge/status");
    return answer.has_value() ? *answer : bj::value();
  }
  std::string title_of_current() {
    const Result<bj::value> state = call("state");
    return state.has_value() && state->at("current").is_string()
               ? std::string(state->at("current").as_string())
               : std::string();
  }

  // The bridge's certificate for the band `namespace_` ("band" when empty); its local address.
  std::string install_certificate(const std::string& namespace_ = "") {
    const Result<bj::value> request = call("bridge/certificate-request");
    EXPECT_TRUE(request.has_value()) << request.error();
    if (!request.has_value()) {
      return "";
    }
    const Result<bj::value> installed =
        call("bridge/install-certificate",
             bj::parse(bridge_authority::signed_bundle(authority_.path(), *request, namespace_)));
    EXPECT_TRUE(installed.has_value()) << installed.error();
    EXPECT_TRUE(eventually([&] { return status().as_object().contains("local_url"); }, 20s));
    return status().as_object().contains("local_url")
               ? std::string(status().at("local_url").as_string())
               : std::string();
  }

  const TempFolder data_{"band-network"};
  const TempFolder authority_{"band-network-authority"};
  const TempFolder service_{"band-network-service"};
  morvel_test_support::HttpsStandIn stand_in_{service_.path(), morvel_test_support::Scheme::Https,
                                              morvel_test_support::Serving::Concurrent};
  morvel_test_support::OnlineLibrary online_{stand_in_};
  // The desktop's online library is the stand-in's.
  const ScopedEnv port_variable_{morvel_cloud::kPortVariable, std::to_string(stand_in_.port())};
  const ScopedEnv ca_variable_{morvel_cloud::kCaFileVariable, stand_in_.ca_file().string()};
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  const ScopedEnv bind_{"MORVEL_PEER_TEST_BIND", "127.0.0.1:0"};
  // No bound test address: the bridge takes its real ports on the namespace's interfaces.
  const ScopedEnv no_web_bind_{"MORVEL_BROWSER_TEST_BIND", std::nullopt};
  // No system bus: nothing is announced through a daemon of the machine's.
  const ScopedEnv no_bus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/morvel-test-bus"};
  std::shared_ptr<AppRuntime> app_;
};

// The tablet on the music stand opens the desktop's local address with its ticket: the set
// list is there, it follows the desktop's step, an edit on its read-only link says that it
// stays unsaved and leaves the list as the band's, and nothing on the page says the browser
// cannot run it or shows a script error.
TEST_F(BandNetworkNamespace, TheTabletOpensTheLocalAddressShowsFollowsAndKeepsNoEdit) {
  for (const auto& [id, title] :
       {std::pair{kFirstSong, "Eerste op het podium"}, std::pair{kSecondSong, "Tweede podium"}}) {
    ASSERT_TRUE(call("song/edit", testing_support::song_edit(app_->controller, std::string(id),
                                                             std::string(title)))
                    .has_value());
  }
  const Result<bj::value> request = call("bridge/certificate-request");
  ASSERT_TRUE(request.has_value()) << request.error();
  ASSERT_TRUE(call("bridge/install-certificate",
                   bj::parse(bridge_authority::signed_bundle(authority_.path(), *request)))
                  .has_value());
  ASSERT_TRUE(eventually([&] { return status().as_object().contains("local_url"); }, 20s));
  const std::string local_url(status().at("local_url").as_string());
  // The real address: the bridge's own name on the fixed port, and the TLS bridge on its own.
  EXPECT_EQ(app_->bridge->service()->inner()->local_port.load(), 17775);
  EXPECT_TRUE(eventually([&] { return app_->bridge->service()->inner()->port.load() == 17770; }))
      << app_->bridge->service()->inner()->port.load();
  ASSERT_TRUE(local_url.starts_with("http://")) << local_url;
  ASSERT_TRUE(local_url.ends_with(".setlist.morvel.local:17775/")) << local_url;

  Chromium browser;
  ASSERT_TRUE(browser.send(bj::object{
      {"op", "launch"}, {"resolverRules", "MAP *.morvel.local " + namespace_address()}}));
  ASSERT_TRUE(browser.send(
      bj::object{{"op", "viewport"}, {"width", 768}, {"height", 1024}, {"touch", false}}));
  ASSERT_TRUE(browser.send(bj::object{
      {"op", "open"},
      {"url",
       local_url + "#local=" +
           local_ticket::uri_component(local_ticket::local_ticket_json(authority_.path()))}}));
  ASSERT_TRUE(
      browser.wait("document.getElementById('webPanel')?.dataset.stage === 'ready' && "
                   "document.body.dataset.ready === 'true'",
                   120'000))  // A first load on a loaded machine.
      << browser.text_of("webError") << " " << browser.console();
  // As on the band's wifi: plain HTTP at a band-network name, no secure context.
  EXPECT_EQ(browser.eval("window.isSecureContext"), bj::value(false));
  EXPECT_EQ(browser.eval("typeof crypto.randomUUID"), bj::value("undefined"));
  EXPECT_EQ(browser.eval("location.hash"), bj::value(""));
  EXPECT_EQ(browser.text_of("webStatus"), "Verbonden met het bandtoestel");

  // The set list on the page's own library list.
  ASSERT_TRUE(browser.eval("document.getElementById('openLibrary').click(), true"));
  EXPECT_TRUE(
      browser.wait("(t => t.includes('Eerste op het podium') && t.includes('Tweede podium'))"
                   "(document.getElementById('libraryArea').textContent)",
                   15'000))
      << browser.console();
  ASSERT_TRUE(browser.eval("document.getElementById('close')?.click(), true"));

  // The desktop's step is followed on the tablet.
  ASSERT_TRUE(call("song/select", bj::value{{"id", kFirstSong}}).has_value());
  ASSERT_TRUE(call("song/step", bj::value{{"direction", 1}}).has_value());
  ASSERT_EQ(title_of_current(), kSecondSong);
  EXPECT_TRUE(
      browser.wait("document.getElementById('title').textContent === 'Tweede podium'", 10'000))
      << browser.text_of("title") << " " << browser.console();

  // The local page's link only reads and follows: an edit in the song editor says that it
  // stays unsaved and why, and nothing of it is kept, also not of a new song.
  constexpr std::string_view kReadOnly =
      "Niet bewaard: deze koppeling kan alleen lezen en volgen. Een wijziging zou alleen op dit "
      "apparaat staan en de band niet bereiken; wijzig het op het bandtoestel.";
  ASSERT_TRUE(browser.eval("document.getElementById('openLibrary').click(), true"));
  ASSERT_TRUE(browser.wait("document.querySelector('#librarySong option[value=\"" +
                               std::string(kFirstSong) + "\"]') !== null",
                           15'000));
  ASSERT_TRUE(browser.eval("(c => { c.value = '" + std::string(kFirstSong) +
                           "'; c.dispatchEvent(new Event('change')); "
                           "document.getElementById('editSong').click(); return true; })"
                           "(document.getElementById('librarySong'))"));
  ASSERT_TRUE(browser.wait("document.getElementById('songTitle').value === 'Eerste op het podium'",
                           10'000));
  ASSERT_TRUE(
      browser.eval("(t => { t.value = 'Alleen op de tablet'; "
                   "t.dispatchEvent(new Event('input', {bubbles: true})); return true; })"
                   "(document.getElementById('songTitle'))"));
  // The field's own checks run as it is typed in; the save button waits for them.
  ASSERT_TRUE(
      browser.wait("(b => !b.disabled)"
                   "(document.getElementById('saveSong'))",
                   10'000));
  ASSERT_TRUE(browser.send(bj::object{{"op", "tap"}, {"selector", "#saveSong"}}));
  EXPECT_TRUE(browser.wait(
      "document.getElementById('libraryResult').textContent === '" + std::string(kReadOnly) + "'",
      30'000))
      << browser.text_of("libraryResult");
  ASSERT_NO_FATAL_FAILURE(browser.send(bj::object{
      {"op", "screenshot"},
      {"width", 768},
      {"height", 1024},
      {"file",
       (fs::path(MORVEL_SCREENSHOT_FOLDER) / "local-page-read-only-edit-768x1024.png").string()}}));
  EXPECT_EQ(browser.eval("window.morvel.invoke('show_api', {path: 'song/edit', body: {heads: [], "
                         "song: {id: '" +
                         std::string(kBrowserSong) +
                         "', title: 'Van de tablet'}}}).then(() => 'saved', (e) => e.message)"),
            bj::value(kReadOnly));
  // Half a minute of exchanges later the tablet's list is the band's.
  const auto titles_of_tablet = [&] {
    return browser.eval(
        "window.morvel.invoke('show_api', {path: 'state', body: {}}).then((s) => s.songs.map("
        "(x) => x.title).sort().join('|'))");
  };
  const auto titles_of_desktop = [&] {
    std::vector<std::string> titles;
    const Result<bj::value> state = call("state");
    for (const bj::value& song : state.has_value() ? state->at("songs").as_array() : bj::array()) {
      titles.emplace_back(song.at("title").as_string());
    }
    std::sort(titles.begin(), titles.end());
    std::string joined;
    for (const std::string& title : titles) {
      joined += (joined.empty() ? "" : "|") + title;
    }
    return joined;
  };
  std::this_thread::sleep_for(30s);
  EXPECT_EQ(titles_of_tablet(), bj::value(titles_of_desktop()));
  EXPECT_EQ(titles_of_desktop(), "Eerste op het podium|Tweede podium");

  // Nothing on the page says the browser cannot run it, and no script error reached it.
  const std::optional<bj::value> body = browser.eval("document.body.innerText");
  ASSERT_TRUE(body.has_value() && body->is_string());
  EXPECT_EQ(std::string(body->as_string()).find("Deze browser kan"), std::string::npos);
  EXPECT_EQ(browser.eval("document.getElementById('webCompat').hidden"), bj::value(true));
  EXPECT_EQ(browser.eval("MorvelCompat.ok"), bj::value(true));
  for (const std::string_view error :
       {"is not a function", "is not defined", "Cannot read", "TypeError", "undefined"}) {
    EXPECT_EQ(std::string(body->as_string()).find(error), std::string::npos) << error;
  }
  const std::string console = browser.console();
  EXPECT_EQ(console.find("exception:"), std::string::npos) << console;
}

// A band member's personal profile on the band device's local page: the page reads it (its list
// font follows the profile), the member changes the list font there, and the desktop's own
// read of the same member's profile shows the change.
TEST_F(BandNetworkNamespace, TheLocalPageReadsAndChangesTheMembersProfile) {
  morvel_test_support::MemberProfiles profiles{stand_in_};
  const std::string local_url = install_certificate("morvel");
  ASSERT_TRUE(local_url.starts_with("http://")) << local_url;
  const auto desktop = online_.add_device("Desktop");
  ASSERT_TRUE(call("cloud/connect", bj::value({{"code", desktop.code}})).has_value());
  ASSERT_TRUE(eventually([&] { return app_->cloud->bridge_token().has_value(); }, 20s));
  const std::string token = *app_->cloud->bridge_token();

  // The ticket's profile grant, and this computer itself, reach Harlo's profile.
  const std::string ticket =
      local_ticket::local_ticket_json(authority_.path(), "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f",
                                      "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d", "morvel");
  const bj::value parsed = bj::parse(ticket);
  morvel_browser_bridge::local_access::LocalAccess access;
  access.payload = parsed.at("payload").as_string();
  access.signature = parsed.at("signature").as_string();
  access.certificate = parsed.at("certificate").as_string();
  access.intermediate = parsed.at("intermediate").as_string();
  profiles.bind(token, access.profile_grant_header().value(), "morvel", "Harlo");
  profiles.bind(token, "", "morvel", "Harlo");
  profiles.store("morvel", "Harlo", 3, R"({"setlist":{"listFont":18}})");
  morvel_network::suite::Profile suite;
  suite.namespace_ = "morvel";
  suite.member = "Harlo";
  suite.installation_id = "6f1c2b8e-4d0a-4c7e-9b1f-2a3d4e5f6a7b";
  suite.device_id = "0c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  ASSERT_TRUE(morvel_network::suite::save(data_.path(), suite).has_value());

  Chromium browser;
  ASSERT_TRUE(browser.send(bj::object{
      {"op", "launch"}, {"resolverRules", "MAP *.morvel.local " + namespace_address()}}));
  ASSERT_TRUE(browser.send(
      bj::object{{"op", "viewport"}, {"width", 390}, {"height", 844}, {"touch", true}}));
  ASSERT_TRUE(browser.send(bj::object{
      {"op", "open"}, {"url", local_url + "#local=" + local_ticket::uri_component(ticket)}}));
  ASSERT_TRUE(
      browser.wait("document.getElementById('webPanel')?.dataset.stage === 'ready' && "
                   "document.body.dataset.ready === 'true'",
                   120'000))  // A first load on a loaded machine.
      << browser.text_of("webError") << " " << browser.console();
  EXPECT_EQ(browser.eval("window.isSecureContext"), bj::value(false));

  // Read: the profile is the member's, and the page took its list font.
  EXPECT_TRUE(
      browser.wait("document.getElementById('memberProfileStatus')?.textContent === "
                   "'Persoonlijk profiel van Harlo'",
                   20'000))
      << browser.text_of("memberProfileStatus") << " " << browser.console();
  EXPECT_TRUE(browser.wait("document.getElementById('listFont')?.value === '18'", 10'000))
      << browser.console();

  // Change: the member moves the list font slider in the settings and lets go.
  ASSERT_TRUE(browser.send(bj::object{{"op", "tap"}, {"selector", "#settings"}}));
  ASSERT_TRUE(
      browser.send(bj::object{{"op", "tap"}, {"selector", "#appearanceSection > summary"}}));
  ASSERT_TRUE(browser.wait(
      "document.getElementById('listFont')?.getBoundingClientRect().height >= 44", 10'000))
      << browser.console();
  ASSERT_TRUE(browser.eval(
      "(el => { el.value = '22'; el.dispatchEvent(new Event('input', {bubbles: true})); "
      "el.dispatchEvent(new Event('change', {bubbles: true})); return true; })"
      "(document.getElementById('listFont'))"));
  const auto stored_font = [&profiles]() -> std::optional<bj::value> {
    const std::optional<std::string> envelope = profiles.envelope("morvel", "Harlo");
    if (!envelope.has_value()) {
      return std::nullopt;
    }
    const bj::value parsed_envelope = bj::parse(*envelope);
    const bj::value* font = parsed_envelope.at("data").as_object().if_contains("setlist");
    font =
        font != nullptr && font->is_object() ? font->as_object().if_contains("listFont") : nullptr;
    return font != nullptr ? std::optional<bj::value>(*font) : std::nullopt;
  };
  EXPECT_TRUE(eventually([&] { return stored_font() == std::optional<bj::value>(22); }, 20s))
      << (stored_font().has_value() ? bj::serialize(*stored_font()) : "none") << " "
      << browser.text_of("memberProfileStatus") << " " << browser.console();

  // The desktop sees it: its own read of the member's profile holds the new list font.
  const Result<bj::value> read = call("member-profile/cloud", bj::value({{"method", "GET"}}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->at("status"), bj::value(200));
  EXPECT_EQ(read->at("value").at("member"), bj::value("Harlo"));
  EXPECT_EQ(read->at("value").at("data").at("setlist").at("listFont"), bj::value(22));
  EXPECT_EQ(read->at("value").at("revision"), bj::value(4));

  // The settings with the changed slider, on the phone and on a tablet.
  std::filesystem::create_directories(MORVEL_SCREENSHOT_DIR);
  for (const auto& [width, height, touch] : {std::tuple{390, 844, true}, {768, 1024, false}}) {
    EXPECT_TRUE(browser.send(
        bj::object{{"op", "viewport"}, {"width", width}, {"height", height}, {"touch", touch}}));
    EXPECT_TRUE(browser.eval(
        "document.getElementById('listFont').scrollIntoView({block: 'center'}), true"));
    EXPECT_EQ(browser.eval("document.getElementById('listFont').value"), bj::value("22"));
    const std::string shot = std::string(MORVEL_SCREENSHOT_DIR) + "/local-page-member-profile-" +
                             std::to_string(width) + "x" + std::to_string(height) + ".png";
    EXPECT_TRUE(browser.send(
        bj::object{{"op", "screenshot"}, {"width", width}, {"height", height}, {"file", shot}}));
  }
  const std::string console = browser.console();
  EXPECT_EQ(console.find("exception:"), std::string::npos) << console;
}

}  // namespace
}  // namespace morvel_setlist_app_lib
