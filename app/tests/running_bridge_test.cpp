#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/browser_bridge.h"
#include "app/src/show_api.h"
#include "app/tests/bridge_authority.h"
#include "app/tests/local_ticket.h"
#include "app/tests/song_edits.h"
#include "base/src/base64.h"
#include "base/src/clock.h"
#include "base/src/json.h"
#include "cloud/src/origin.h"
#include "test_support/assistant_service.h"
#include "test_support/eventually.h"
#include "test_support/https_stand_in.h"
#include "test_support/line_child.h"
#include "test_support/member_profiles.h"
#include "test_support/online_library.h"
#include "test_support/sanitizers.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"
#include "test_support/test_pki.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvel_test_support::eventually;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

// The same sentence is expected in two places: as the "error" of the status and as the error of a
// refused "bridge/pair".
constexpr std::string_view kDamaged = "Bruggegevens beschadigd; bestaand vertrouwen is bewaard";

using bridge_authority::output_of;
using bridge_authority::signed_bundle;

// The running application in a headless test run on a fresh data folder.
class RunningBridgeApp : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this function but not the test that called it. Tests that need a file
  // in the data folder or a replaced clock set that up before they call this.
  void start() {
    Result<std::shared_ptr<AppRuntime>> started = runtime(data_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = *started;
  }
  // Goes through the same entry point as the page's commands, so a test sees the refusals of that
  // layer too, such as the one while the app sleeps. Without `body` the command gets no value at
  // all, which is not the same as an empty object.
  Result<bj::value> call(std::string_view path, std::optional<bj::value> body = std::nullopt) {
    return show_api(*app_, path, std::move(body));
  }
  // A refused status fails the test at once, even inside `eventually` where a later poll might
  // succeed. The null value returned then has no members, so a caller's `at` throws.
  bj::value status() {
    const Result<bj::value> answer = call("bridge/status");
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.has_value() ? *answer : bj::value();
  }

  // Installs a bundle the test authority signs for the bridge's request and waits until the
  // web server serves with it; its host, port and root are kept for the browsers.
  void install_bundle() {
    // The request comes first because the bundle is signed for exactly this request. The steps use
    // ASSERT, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    const Result<bj::value> request = call("bridge/certificate-request");
    ASSERT_TRUE(request.has_value()) << request.error();
    const std::string bundle = signed_bundle(authority_.path(), *request);
    const Result<bj::value> installed = call("bridge/install-certificate", bj::parse(bundle));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    // Installing returns before the web server serves. The port below is chosen by the system,
    // since the bind address asks for port 0, so it is read after the bridge reports ready.
    ASSERT_TRUE(eventually([&] { return status().at("ready") == bj::value(true); }));
    // The browsers must use the host name the certificate was made for, although they connect to
    // the loopback address; otherwise the TLS name check would fail.
    host_ = std::string(bj::parse(bundle).at("hostname").as_string());
    port_ = std::to_string(app_->bridge->service()->inner()->port.load());
    ca_ = (authority_.path() / "root.pem").string();
  }
  // The open code of a fresh "bridge/pair".
  std::string pairing_code() {
    // Gives an empty string after any failure, because a function with a return value cannot use
    // ASSERT. The failure is already recorded by then.
    const Result<bj::value> paired = call("bridge/pair", bj::object());
    EXPECT_TRUE(paired.has_value()) << paired.error();
    if (!paired.has_value()) {
      return {};
    }
    const std::string url(paired->at("url").as_string());
    // The marker "#koppelen=" is 10 characters long, so the payload starts 10 past the place where
    // it is found. That payload is base64url text of a JSON array, and the code is the element at
    // index 6, the seventh.
    const auto payload = morvel_base::base64::decode_url(url.substr(url.find("#koppelen=") + 10));
    EXPECT_TRUE(payload.has_value());
    return payload.has_value()
               ? std::string(bj::parse(std::string(payload->begin(), payload->end()))
                                 .as_array()
                                 .at(6)
                                 .as_string())
               : std::string();
  }
  // Runs one browser with `plan` (browser-bridge/tests/web_clients.py) against the bridge.
  // "changed" may come whenever the watch sees a new key: those are kept apart under
  // "changed" with their wall-clock time of arrival, the rest stay in order.
  bj::object browser(bj::object plan) {
    // Its waits for the bridge's next message are a matter of speed.
    plan["slowdown"] = morvel_test_support::kSlowdown;
    // The plan travels through a file that becomes the client's standard input, so its JSON needs
    // no shell quoting. Each run overwrites the same file, which means that two browsers of one
    // test cannot run at the same time.
    const fs::path file = data_.path() / "plan.json";
    std::ofstream(file) << bj::serialize(plan);
    // A mark left by an earlier run would make a waiting test believe that this browser had
    // already been answered.
    fs::remove(data_.path() / "answered");
    // Blocks until the client has ended and its whole output is read. A test that has to act while
    // the socket is open runs this function on a thread of its own.
    const std::string out =
        output_of(std::string(MORVEL_SYSTEM_PYTHON) + " '" + MORVEL_WEB_CLIENTS + "' browser " +
                  host_ + " " + port_ + " '" + ca_ + "' < '" + file.string() + "'");
    boost::system::error_code error;
    // With an error code the parse does not throw on output that is not JSON, such as a client's
    // error text. The output is then shown in the failure and the result is an empty object, which
    // callers recognise by the missing "messages".
    bj::value parsed = bj::parse(out, error);
    EXPECT_FALSE(error) << out;
    if (error) {
      return bj::object();
    }
    bj::array kept;
    bj::array changed;
    // "received" runs parallel to "messages": entry i is the arrival time of message i. The times
    // are paired here, before filtering, because afterwards the indices no longer match. With
    // hello, changed, ready at times 1, 2, 3, the kept list is hello, ready and the change keeps
    // its time 2.
    const bj::array& received = parsed.at("received").as_array();
    const bj::array& messages = parsed.at("messages").as_array();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].at("type") != "changed") {
        kept.push_back(messages[i]);
      } else {
        changed.push_back(bj::object{{"message", messages[i]}, {"at", received.at(i)}});
      }
    }
    // Done after the loop, since `messages` and `received` refer to arrays inside `parsed` and
    // this assignment replaces the first of them.
    parsed.as_object()["messages"] = std::move(kept);
    parsed.as_object()["changed"] = std::move(changed);
    return parsed.as_object();
  }

  // The members are built from top to bottom and destroyed in reverse. The folders and the
  // environment therefore exist before `start()` runs and outlast the fixture's own hold on the
  // application, which is the last member.
  const TempFolder data_{"running-bridge"};
  // Kept apart from the application's data folder, so the authority's root and the files a test
  // shares with its child process do not mix with the application's own.
  const TempFolder authority_{"running-bridge-authority"};
  // Filled by `install_bundle()`, and empty until then; `browser()` builds its command line from
  // these three.
  std::string host_;
  std::string port_;
  std::string ca_;
  // The web server's test address below counts while this variable is "1"; with a window it would
  // be ignored, as TheTestBindAddressCountsOnlyInAHeadlessRun shows.
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  // Port 0 lets the system pick a free port, so tests running side by side do not fight over one.
  const ScopedEnv bind_{"MORVEL_PEER_TEST_BIND", "127.0.0.1:0"};
  // The bridge's web server on a free loopback port, never on every interface.
  const ScopedEnv web_bind_{"MORVEL_BROWSER_TEST_BIND", "127.0.0.1:0"};
  // Declared last, so this reference is released first, while the variables and folders above are
  // still in place.
  std::shared_ptr<AppRuntime> app_;
};

TEST_F(RunningBridgeApp, ACertificateFromTheBandsAuthorityIsInstalledAndKeptAcrossARestart) {
  start();
  const bj::value fresh = status();
  // Enabled and ready are separate: a new bridge is switched on from the start, but cannot serve
  // before it has a certificate.
  EXPECT_EQ(fresh.at("ready"), bj::value(false));
  EXPECT_EQ(fresh.at("enabled"), bj::value(true));
  EXPECT_EQ(fresh.at("error"), bj::value(""));
  EXPECT_TRUE(fresh.at("devices").as_array().empty());
  EXPECT_TRUE(fresh.at("root_hash").is_null());
  // The state is written at the first start, not at the first change, which is what lets the
  // bridge's id survive a restart without a certificate ever being installed.
  EXPECT_TRUE(fs::exists(data_.path() / "browser-bridge.json"));

  const Result<bj::value> request = call("bridge/certificate-request");
  ASSERT_TRUE(request.has_value()) << request.error();
  // The request carries the bridge's own id, so the authority signs for this bridge and not for
  // another one in the band.
  EXPECT_EQ(request->at("id"), fresh.at("id"));
  EXPECT_EQ(request->at("service"), bj::value("setlist"));
  const std::string bundle = signed_bundle(authority_.path(), *request);
  ASSERT_FALSE(bundle.empty());
  const Result<bj::value> installed = call("bridge/install-certificate", bj::parse(bundle));
  ASSERT_TRUE(installed.has_value()) << installed.error();
  const bj::value expected = bj::parse(bundle);
  // The answer of the install command and a status asked afterwards must agree, so the certificate
  // is not just echoed but held by the bridge.
  for (const bj::value& shown : {*installed, status()}) {
    EXPECT_EQ(shown.at("root_hash"), expected.at("root_hash"));
    EXPECT_EQ(shown.at("expires_at"), expected.at("expires_at"));
    EXPECT_EQ(shown.at("profile_url"), expected.at("profile_url"));
    EXPECT_EQ(shown.at("role"), bj::value("library"));
  }
  // The web server serves within about half a second of the certificate.
  EXPECT_TRUE(eventually([&] { return status().at("ready") == bj::value(true); }));
  const Result<bj::value> pair = call("bridge/pair", bj::object());
  EXPECT_TRUE(pair.has_value()) << pair.error();

  // Switched off and on again through the page's command.
  const Result<bj::value> off = call("bridge/enable", bj::value({{"enabled", false}}));
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_EQ(off->at("enabled"), bj::value(false));
  // The answer of the command alone would not show that the switch was kept, so the status is
  // asked again after each change.
  EXPECT_EQ(status().at("enabled"), bj::value(false));
  const Result<bj::value> on = call("bridge/enable", bj::value({{"enabled", true}}));
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_EQ(status().at("enabled"), bj::value(true));

  // The next start of the bridge on this folder has the same certificate.
  const browser_bridge::Runtime restarted =
      browser_bridge::create(data_.path(), app_->controller, app_->peer, app_->cloud, app_->output);
  ASSERT_EQ(restarted.error(), "");
  const Result<bj::value> again = restarted.api("bridge/status", bj::object());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->at("root_hash"), expected.at("root_hash"));
  EXPECT_EQ(again->at("role"), bj::value("library"));
  EXPECT_EQ(again->at("id"), fresh.at("id"));
}

TEST_F(RunningBridgeApp, ABrowserReachesTheBridgeOverTlsPairsAndExchangesTheLibrary) {
  start();
  constexpr std::string_view kSong = "7a1f0c3a-0b7d-4c55-9a63-0000000000b1";
  // Made before any browser connects, so the title is in the library by the time the exchange
  // below reads it.
  ASSERT_TRUE(call("song/edit", testing_support::song_edit(app_->controller, std::string(kSong),
                                                           "Voor de browser"))
                  .has_value());
  ASSERT_NO_FATAL_FAILURE(install_bundle());
  const std::string id(status().at("id").as_string());
  const std::string& host = host_;
  const std::string& port = port_;
  const std::string& ca = ca_;

  // HTTP/2 and HTTP/1.1 from curl, and the TLS of both protocols from openssl.
  for (const std::string_view version : {"--http2", "--http1.1"}) {
    // `--resolve` sends the host name to the loopback address without DNS, while the certificate
    // is still checked against the name. The answer is compared as a whole string, so an added key
    // or another key order fails the test too.
    EXPECT_EQ(output_of("curl -s --max-time 20 " + std::string(version) + " --cacert '" + ca +
                        "' --resolve " + host + ":" + port + ":127.0.0.1 https://" + host + ":" +
                        port + "/v1/health"),
              R"({"id":")" + id + R"(","protocol":"morvel-browser-1","ready":true,)" +
                  R"("service":"setlist"})");
  }
  for (const std::string_view alpn : {"h2", "http/1.1"}) {
    const std::string shown =
        output_of("echo | openssl s_client -connect 127.0.0.1:" + port + " -servername " + host +
                  " -verify_hostname " + host + " -CAfile '" + ca + "' -alpn " + std::string(alpn));
    EXPECT_NE(shown.find("ALPN protocol: " + std::string(alpn)), std::string::npos) << shown;
    EXPECT_NE(shown.find("Verify return code: 0 (ok)"), std::string::npos) << shown;
  }

  // A browser pairs with the code "bridge/pair" made, then proves its grant on a new socket
  // and exchanges the library.
  const std::string code = pairing_code();
  // The client makes its own key while pairing and hands it back in its result. The second browser
  // needs both that key and the grant, since the one-time code is not used again.
  const bj::object pairing = {{"version", "h2"},
                              {"origin", "https://app.morvel.nl"},
                              {"pair", {{"token", code}, {"name", "Tablet"}}}};
  const bj::object paired_browser = browser(pairing);
  ASSERT_TRUE(paired_browser.contains("messages"));
  const bj::array& first = paired_browser.at("messages").as_array();
  // The opening of a connection is three messages. The later steps rely on their order: the epoch
  // is read from index 0, the grant from index 1 and "ready" from index 2.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2].at("type"), "ready");
  EXPECT_TRUE(first[2].at("member").is_null());

  // The socket stays open after the exchange; a song edited through `show_api` meanwhile
  // brings one "changed" of this connection's epoch.
  bj::object again;
  // `browser()` blocks until its client ends, so it runs beside this thread, which edits the song
  // meanwhile. `again` belongs to the thread until the join, and is not read before it.
  std::thread held([&] {
    again = browser({{"version", "h1"},
                     {"origin", "https://app.morvel.nl"},
                     {"grant", first[1].at("grant")},
                     {"key", paired_browser.at("key")},
                     {"requests", bj::array({bj::object{{"path", "library/exchange"}}})},
                     {"mark", (data_.path() / "answered").string()},
                     {"wait", 3}});
  });
  // The client creates this file once its exchange is answered. Its outcome is kept in a variable
  // and asserted after the join: a failed ASSERT here would return with the thread still joinable,
  // and destroying such a thread ends the whole process.
  const bool answered = eventually([&] { return fs::exists(data_.path() / "answered"); });
  // Wall-clock time, because the client is another process and stamps its messages with the wall
  // clock. It is taken before the edit, so the message the edit causes cannot seem older than the
  // edit.
  const double edited_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Stays empty when the browser was not answered; the assertion on `answered` below then stops
  // the test before this is dereferenced.
  std::optional<Result<bj::value>> edit;
  if (answered) {
    edit = call("song/edit", testing_support::song_edit(app_->controller, std::string(kSong),
                                                        "Na de uitwisseling"));
  }
  held.join();
  ASSERT_TRUE(answered) << bj::serialize(again);
  ASSERT_TRUE(edit->has_value()) << edit->error();
  ASSERT_TRUE(again.contains("messages"));
  const bj::array& answers = again.at("messages").as_array();
  // The three opening messages and one reply. "changed" does not count here, since `browser()` has
  // already set it apart.
  ASSERT_EQ(answers.size(), 4u) << bj::serialize(again);
  EXPECT_EQ(answers[2].at("type"), "ready");
  EXPECT_EQ(answers[3].at("type"), "reply");
  EXPECT_EQ(answers[3].at("ok"), true) << bj::serialize(answers[3]);
  const std::string_view store = answers[3].at("value").at("store").as_string();
  // The store holds the first title because the exchange was answered before the edit was made.
  EXPECT_NE(store.find("Voor de browser"), std::string_view::npos);
  bj::array after_edit;
  for (const bj::value& heard : again.at("changed").as_array()) {
    // The watch may also report a change from before the edit, so arrivals are split by time. With
    // the edit at 100.00 s, a message at 99.80 is dropped and one at 100.25 is kept.
    if (heard.at("at").to_number<double>() >= edited_at) {
      after_edit.push_back(heard);
    }
  }
  ASSERT_EQ(after_edit.size(), 1u) << bj::serialize(again);
  // The epoch is that of this connection's own first message, which ties the change to the socket
  // that is open now and not to the pairing socket.
  EXPECT_EQ(after_edit[0].at("message").at("epoch"), answers[0].at("epoch"));
  // Both times are in seconds: an edit at 100.00 and an arrival at 100.25 give 250 ms. The value
  // goes into the test report and the output, with no limit asserted, as it depends on the
  // machine.
  const double latency_ms = (after_edit[0].at("at").to_number<double>() - edited_at) * 1000.0;
  RecordProperty("changed_after_edit_ms", std::to_string(latency_ms));
  std::printf("\"changed\" %.0f ms after the edit through show_api\n", latency_ms);

  const bj::array devices = status().at("devices").as_array();
  // Two connections, but one device: coming back with a grant does not register the browser again.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("name"), "Tablet");
}

TEST_F(RunningBridgeApp, ADamagedStateFileLeavesTheAppRunningWithTheBridgesSentence) {
  // This is well-formed JSON whose identity lacks nearly everything, so the damage has to be
  // noticed in the content and not by the parser.
  const std::string damaged = R"({"identity":{"id":"x"},"enabled":true})";
  // Written before `start()`, because the bridge reads its state when the application starts.
  std::ofstream(data_.path() / "browser-bridge.json") << damaged;
  start();
  // The whole object is compared, so a damaged bridge shows these four fields and nothing else: no
  // id, role or certificate. It also reports itself as switched off, although the file says
  // enabled.
  EXPECT_EQ(
      status(),
      bj::value(
          {{"ready", false}, {"enabled", false}, {"error", kDamaged}, {"devices", bj::array()}}));
  const Result<bj::value> pair = call("bridge/pair", bj::object());
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error(), kDamaged);
  std::ifstream in(data_.path() / "browser-bridge.json");
  std::stringstream kept;
  kept << in.rdbuf();
  // The file must be the same byte for byte. Writing a fresh state over it would throw away the
  // trust that a person might still recover from it.
  EXPECT_EQ(kept.str(), damaged);
  EXPECT_TRUE(call("state").has_value());  // The rest of the app runs.
}

TEST_F(RunningBridgeApp, TheBridgeSleepsAfterSixIdleHoursAndATouchWakesIt) {
  // Both clocks are replaced before the application starts, so it does not take a first reading
  // from the real ones. Below they move by the same amount, as they would if six hours really
  // passed.
  morvel_base::clock::ScopedWallClock wall(std::chrono::system_clock::now());
  morvel_base::clock::ScopedMonotonicClock monotonic(std::chrono::steady_clock::now());
  start();
  EXPECT_EQ(status().at("sleeping"), bj::value(false));
  wall.advance(6h);
  monotonic.advance(6h);
  const auto& bridge = app_->bridge->service();
  ASSERT_NE(bridge, nullptr);
  // Asks the bridge directly. Once the app sleeps, `show_api` refuses "bridge/status", and the
  // fixture's `status()` would record that refusal as a failure.
  ASSERT_TRUE(eventually([&] {
    const Result<bj::value> asleep = bridge->status();
    return asleep.has_value() && asleep->at("sleeping") == bj::value(true);
  }));
  const Result<bj::value> refused = call("bridge/status");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "App gepauzeerd na zes uur; open de app opnieuw");

  // The one command used here that gets through while the app sleeps. "resumed" tells that it
  // ended a sleep, and the next status is answered normally again.
  const Result<bj::value> touched = call("activity/touch");
  ASSERT_TRUE(touched.has_value()) << touched.error();
  EXPECT_EQ(touched->at("resumed"), bj::value(true));
  EXPECT_EQ(status().at("sleeping"), bj::value(false));
}

// A read-only personal setlist ticket of the browser `browser` in the namespace "morvel".
morvel_browser_bridge::local_access::LocalAccess personal_ticket(std::string_view browser,
                                                                 std::string_view issuer) {
  // The caller chooses the browser and the issuer, because these are compared with the grant's own
  // claims. The two times are fixed numbers 86,400 apart and are not taken from the clock.
  const bj::object claims{{"version", 1},
                          {"id", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
                          {"browser", browser},
                          {"service", "setlist"},
                          {"member", "library"},
                          {"writable", false},
                          {"namespace", "morvel"},
                          {"issuer", issuer},
                          {"issued", 1'700'000'000},
                          {"expires", 1'700'086'400}};
  morvel_browser_bridge::local_access::LocalAccess ticket;
  // The claims travel as JSON text inside the ticket, so a test can make a ticket unreadable by
  // replacing this one string.
  ticket.payload = bj::serialize(claims);
  ticket.signature = "c2lnbmF0dXJl";
  ticket.certificate = "-----BEGIN CERTIFICATE-----";
  ticket.intermediate = "-----BEGIN CERTIFICATE-----";
  return ticket;
}

// The running application linked to the stand-in's online library, whose member-profile
// endpoint holds the profile of Harlo in "morvel".
class RunningBridgeProfiles : public RunningBridgeApp {
 protected:
  const TempFolder online_folder_{"running-bridge-online"};
  morvel_test_support::HttpsStandIn stand_in_{online_folder_.path()};
  morvel_test_support::OnlineLibrary online_{stand_in_};
  morvel_test_support::MemberProfiles profiles_{stand_in_};
  // In this class `port_` and `ca_` are environment variables and hide the strings of the same
  // name in the base class. The base's own methods still use its strings.
  const ScopedEnv port_{morvel_cloud::kPortVariable, std::to_string(stand_in_.port())};
  const ScopedEnv ca_{morvel_cloud::kCaFileVariable, stand_in_.ca_file().string()};
};

TEST_F(RunningBridgeProfiles, APersonalLinksProfileRequestsReachTheServiceAndItsOwnerIsChecked) {
  start();
  const auto device = online_.add_device("Gitaar");
  ASSERT_TRUE(call("cloud/connect", bj::value({{"code", device.code}})).has_value());
  // Connecting returns before the token is there, and the profile endpoint below is bound to that
  // token, so the test waits for it.
  ASSERT_TRUE(eventually([&] { return app_->cloud->bridge_token().has_value(); }));
  const std::string token = *app_->cloud->bridge_token();

  constexpr std::string_view kBrowser = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
  constexpr std::string_view kIssuer = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
  // The ticket itself names the member "library". The "Harlo" read back below can therefore only
  // come from the service, which knows the person behind the grant.
  const auto ticket = personal_ticket(kBrowser, kIssuer);
  profiles_.bind(token, ticket.profile_grant_header().value(), "morvel", "Harlo");
  profiles_.store("morvel", "Harlo", 3, R"({"theme":"donker"})");
  // Made directly on the application's folder and collaborators, so the profile requests are
  // tested without a certificate or a paired browser. The claims that a connection would bring are
  // filled in by hand.
  browser_bridge::SetlistHandler handler(data_.path(), app_->controller, app_->peer, app_->cloud,
                                         app_->output);
  // The browser and issuer match those of the ticket. `writable` keeps its default here, and is
  // set at the end to show that it alone changes the outcome.
  morvel_browser_bridge::grants::Claims claims;
  claims.id = "grant";
  claims.browser = std::string(kBrowser);
  claims.service = "setlist";
  claims.namespace_ = "morvel";
  claims.issuer = std::string(kIssuer);

  // This read has to come before the offline calls, as it is how the handler learns which person
  // the link belongs to.
  const Result<bj::value> read =
      handler.member_profile(claims, ticket, bj::value({{"method", "GET"}}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->at("status"), bj::value(200)) << bj::serialize(*read);
  EXPECT_EQ(read->at("value").at("member"), bj::value("Harlo"));

  // The offline exchange knows the link's member now, and refuses another person's snapshot.
  const Result<bj::value> foreign = handler.member_profile_lan(
      claims, ticket, bj::value({{"snapshot", {{"namespace", "morvel"}, {"member", "Varnel"}}}}));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), "Profielsnapshot hoort bij een andere persoonlijke gebruiker");
  struct Case {
    std::string_view name;
    std::optional<morvel_browser_bridge::local_access::LocalAccess> ticket;
    bj::value body;
    std::string_view sentence;
  };
  morvel_browser_bridge::local_access::LocalAccess unreadable = ticket;
  unreadable.payload = "{}";
  // Each case changes one thing and expects the sentence for it. A null snapshot still counts as
  // present, so the first three cases fail on their ticket, while the last has a good ticket and
  // no "snapshot" key at all.
  const Case cases[] = {
      {"no ticket", std::nullopt, bj::value({{"snapshot", nullptr}}),
       "Lokaal Diredaditicket ontbreekt"},
      {"unreadable ticket", unreadable, bj::value({{"snapshot", nullptr}}),
       "Lokaal Diredaditicket ongeldig"},
      {"ticket of another browser",
       personal_ticket("7e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b", kIssuer),
       bj::value({{"snapshot", nullptr}}), "Diredaditicket hoort niet bij deze koppeling"},
      {"no snapshot key", ticket, bj::object(), "Profielsnapshot ontbreekt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = handler.member_profile_lan(claims, c.ticket, c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
  }
  // The ticket and body are the ones that fit, so the refusal comes from the grant: a link that
  // may write is not a personal one and has no offline profile.
  claims.writable = true;
  EXPECT_EQ(handler.member_profile_lan(claims, ticket, bj::value({{"snapshot", nullptr}})).error(),
            "Alleen een persoonlijke Diredadi-koppeling heeft offline profieltoegang");
}

// The running application whose online library and assistant are the stand-in's (HTTPS, the
// test transport), several connections at once as a turn streams.
class RunningBridgeDuvo : public RunningBridgeApp {
 protected:
  // One request of the paired browser on a new socket of its `link`; every message it heard
  // within a second and a half of the last one.
  bj::array relayed(const bj::object& link, const bj::object& request) {
    // A copy, so one `link` serves for many requests, each on its own socket with the same grant
    // and key.
    bj::object plan = link;
    plan["requests"] = bj::array({request});
    // Every relayed stream ends with "end" or "failed": read until it has, however slow the
    // machine, then a short wait shows that nothing follows.
    plan["until"] = {{"type", "duvo"}, {"events", {"end", "failed"}}};
    plan["wait"] = 1.5;
    const bj::object result = browser(plan);
    // A browser that failed gives an empty array, on which the size checks of the callers fail.
    return result.contains("messages") ? result.at("messages").as_array() : bj::array();
  }
  // The "duvo" events of `messages`, as {event, data}.
  static std::vector<std::pair<std::string, bj::value>> events(const bj::array& messages) {
    // Drops the opening messages and the reply, and keeps the order of arrival, so the last entry
    // tells how a stream ended.
    std::vector<std::pair<std::string, bj::value>> out;
    for (const bj::value& message : messages) {
      if (message.at("type") == "duvo") {
        out.emplace_back(std::string(message.at("event").as_string()), message.at("data"));
      }
    }
    return out;
  }
  // A browser paired over HTTP/2 while the online library is not linked (its "ready" in
  // `unlinked_ready`), then the link; its grant and key for HTTP/1.1 sockets.
  bj::object linked_browser(bj::value& unlinked_ready) {
    // Pairing comes before "cloud/connect" on purpose: the features in this "ready" are those of a
    // bridge without an online library.
    const bj::object first = browser({{"version", "h2"},
                                      {"origin", "https://app.morvel.nl"},
                                      {"pair", {{"token", pairing_code()}, {"name", "Tablet"}}}});
    EXPECT_TRUE(first.contains("messages"));
    // ASSERT is not possible in a function that returns a value, so the failure is added by hand
    // and an empty object is returned. Callers stop on `link.empty()`.
    if (!first.contains("messages") || first.at("messages").as_array().size() != 3) {
      ADD_FAILURE() << bj::serialize(first);
      return {};
    }
    const bj::array& pairing = first.at("messages").as_array();
    unlinked_ready = pairing[2];
    const auto device = online_.add_device("Gitaar");
    EXPECT_TRUE(call("cloud/connect", bj::value({{"code", device.code}})).has_value());
    EXPECT_TRUE(eventually([&] { return app_->cloud->bridge_token().has_value(); }));
    // Holds everything a new socket needs to prove itself. The pairing code is not among it, since
    // it has served its purpose.
    return {{"version", "h1"},
            {"origin", "https://app.morvel.nl"},
            {"grant", pairing[1].at("grant")},
            {"key", first.at("key")}};
  }
  static bool offers_duvo(const bj::value& ready) {
    for (const bj::value& feature : ready.at("features").as_array()) {
      if (feature == "duvo-1") {
        return true;
      }
    }
    return false;
  }

  const TempFolder online_folder_{"running-bridge-duvo"};
  morvel_test_support::HttpsStandIn stand_in_{online_folder_.path(),
                                              morvel_test_support::Scheme::Https,
                                              morvel_test_support::Serving::Concurrent};
  morvel_test_support::OnlineLibrary online_{stand_in_};
  morvel_test_support::AssistantService duvo_{stand_in_};
  const ScopedEnv port_variable_{morvel_cloud::kPortVariable, std::to_string(stand_in_.port())};
  const ScopedEnv ca_variable_{morvel_cloud::kCaFileVariable, stand_in_.ca_file().string()};
};

TEST_F(RunningBridgeDuvo, APairedBrowserTalksToTheAssistantOnlyWhileTheOnlineLibraryIsLinked) {
  start();
  ASSERT_NO_FATAL_FAILURE(install_bundle());
  bj::value unlinked;
  const bj::object link = linked_browser(unlinked);
  ASSERT_FALSE(link.empty());
  EXPECT_FALSE(offers_duvo(unlinked));  // Not linked: no assistant for browsers.
  const std::string token = *app_->cloud->bridge_token();

  // Status through the relay, with the device it goes through.
  const bj::array status = relayed(link, bj::object{{"path", "duvo/status"}});
  // Three opening messages, the reply at index 3 and then the stream's events. The reply merely
  // says that the request was accepted; the answer itself follows in the events.
  ASSERT_GE(status.size(), 4u) << bj::serialize(status);
  EXPECT_TRUE(offers_duvo(status[2])) << bj::serialize(status[2]);
  EXPECT_EQ(status[3].at("value").at("accepted"), true) << bj::serialize(status[3]);
  const auto status_events = events(status);
  ASSERT_EQ(status_events.size(), 2u) << bj::serialize(status);
  EXPECT_EQ(status_events[0].first, "result");
  EXPECT_EQ(status_events[0].second.at("ready"), true);
  EXPECT_TRUE(status_events[0].second.at("via").is_string());
  EXPECT_EQ(status_events[1].first, "end");

  // A conversation made once, then the same one.
  const auto opened = events(relayed(link, bj::object{{"path", "duvo/open"}}));
  // "result" and then "end", as for the status. The first open creates a conversation, and the
  // second, from another socket, must find the same id with "created" false.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].second.at("created"), true);
  const bj::value conversation = opened[0].second.at("id");
  const auto again = events(relayed(link, bj::object{{"path", "duvo/open"}}));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].second.at("created"), false);
  EXPECT_EQ(again[0].second.at("id"), conversation);

  // A turn: a keep-alive comment as "wait", ten deltas merged into fewer texts before "done"
  // (a slow machine may cut them after the relay's flush interval), the stream closed by "end".
  std::vector<std::string> pieces{": keep-alive\n\n",
                                  morvel_test_support::sse("start", R"({"role":"member"})")};
  for (int i = 0; i < 10; ++i) {
    pieces.push_back(
        morvel_test_support::sse("text", R"({"delta":")" + std::string(100, 'x') + R"("})"));
  }
  pieces.push_back(morvel_test_support::sse("done", R"({"role":"member"})"));
  duvo_.script_turn(pieces);
  const auto turn =
      events(relayed(link, bj::object{{"path", "duvo/turn"}, {"body", {{"message", "Hoi"}}}}));
  // Neighbouring "text" events are folded into one name while their deltas are joined. For example
  // wait, start, text, text, done, end becomes wait, start, text, done, end, with `texts` at 2.
  // The order can then be compared exactly, however the relay cut the text.
  std::vector<std::string> names;
  std::string merged;
  std::size_t texts = 0;
  for (const auto& [name, data] : turn) {
    if (name == "text") {
      merged += data.at("delta").as_string();
      ++texts;
      if (!names.empty() && names.back() == "text") {
        continue;
      }
    }
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"wait", "start", "text", "done", "end"}));
  // Ten deltas were sent, so fewer than ten texts proves that some were merged. The joined text
  // must still be all 10 x 100 = 1000 characters, so none was lost on the way.
  EXPECT_LT(texts, 10u);
  EXPECT_EQ(merged, std::string(1000, 'x'));
  const auto seen = stand_in_.requests();
  // Searches from the newest request backwards, so it finds the turn just made and not an older
  // one.
  const auto sent = std::find_if(seen.rbegin(), seen.rend(), [](const auto& request) {
    return request.target.ends_with("/turn");
  });
  ASSERT_NE(sent, seen.rend());
  // The browser sent just the message; the context was added on the way. Both sides are parsed, so
  // the order of the keys does not matter.
  EXPECT_EQ(bj::parse(sent->body),
            bj::parse(R"({"message":"Hoi","context":{"app":"Diredadi-web"}})"));
  EXPECT_EQ(sent->authorization, "Bearer " + token);  // The device's bearer, not the browser's.

  // Unlinked again: the assistant leaves the browser's features.
  ASSERT_TRUE(call("cloud/forget", bj::object()).has_value());
  bj::object plain = link;
  // Without "requests" the client does no more than open its connection, which gives exactly the
  // three opening messages. The grant still works, so unlinking takes away the assistant and not
  // the pairing.
  const bj::object after = browser(plain);
  ASSERT_TRUE(after.contains("messages"));
  ASSERT_EQ(after.at("messages").as_array().size(), 3u) << bj::serialize(after);
  EXPECT_FALSE(offers_duvo(after.at("messages").as_array()[2]));
}

TEST_F(RunningBridgeDuvo, TheRelaysTurnsAndRefusalsReachThePairedBrowser) {
  start();
  ASSERT_NO_FATAL_FAILURE(install_bundle());
  bj::value unlinked;
  const bj::object link = linked_browser(unlinked);
  ASSERT_FALSE(link.empty());
  // Each call opens a new socket and returns just the events, so the conversation has to be
  // remembered by the application and not by a connection.
  const auto open = [&] { return events(relayed(link, bj::object{{"path", "duvo/open"}})); };

  // A closed conversation is replaced by a new one.
  const auto first = open();
  ASSERT_EQ(first.size(), 2u);
  const std::string id(first[0].second.at("id").as_string());
  // Closed at the service, behind the application's back. The application still holds the old id
  // and must find out while opening.
  duvo_.close_conversation(id);
  const auto replaced = open();
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[0].second.at("created"), true);
  EXPECT_NE(replaced[0].second.at("id"), bj::value(id));

  // A turn whose stream ends without "done" fails with the sentence that asks for a retry.
  duvo_.script_turn({morvel_test_support::sse("text", R"({"delta":"half"})")});
  const auto broken =
      events(relayed(link, bj::object{{"path", "duvo/turn"}, {"body", {{"message", "Hoi"}}}}));
  ASSERT_FALSE(broken.empty());
  // A broken turn ends with "failed" and no "end" after it, which is why `relayed()` waits for
  // either of the two.
  EXPECT_EQ(broken.back(),
            (std::pair<std::string, bj::value>(
                "failed", bj::object{{"error",
                                      "Antwoord van Duvo onderbroken. Druk op OPNIEUW; "
                                      "er wordt niets dubbel verstuurd."}})));

  // A conversation the service makes in another role is deleted there at once, as is the
  // closed one it replaces; the browser hears why. Both are gone at the service before the
  // answer ends. The deletion requests are not counted: the relay's maintenance pass may send
  // the deletion of a queued conversation beside the open's own, which the service then no
  // longer knows.
  duvo_.set_role("admin");
  const std::string closed(replaced[0].second.at("id").as_string());
  // Without this the open would find the existing conversation again, and no new one would be made
  // in the changed role.
  duvo_.close_conversation(closed);
  const auto refused = open();
  // The complete list is compared: an error and an end, with no "result" that would give the
  // browser the id of a conversation it must not use.
  const std::vector<std::pair<std::string, bj::value>> expected{
      {"error", bj::object{{"error", "Duvo-rol klopt niet; gestopt."}}}, {"end", bj::object()}};
  EXPECT_EQ(refused, expected);
  EXPECT_FALSE(duvo_.knows(closed));
  // Nothing remains in the wrong role at the service, which shows that the new conversation was
  // deleted and not just hidden from the browser.
  EXPECT_EQ(duvo_.held_in("admin"), std::vector<std::string>());
  const auto gone = duvo_.deleted();
  EXPECT_NE(std::find(gone.begin(), gone.end(), "/conversations/" + closed), gone.end());

  // A turn that asks for another user is stopped at the service and refused.
  duvo_.set_role("member");
  // The refused open left no conversation to use, so one is made in the right role before the
  // turn.
  ASSERT_EQ(open().size(), 2u);
  // The role in the stream is still "member"; it is the tool call that asks for the switch. The
  // later "done" must not rescue the turn.
  duvo_.script_turn({morvel_test_support::sse(
                         "start", R"({"role":"member","tool_calls":[{"name":"switch_user"}]})"),
                     morvel_test_support::sse("done", R"({"role":"member"})")});
  const auto switched =
      events(relayed(link, bj::object{{"path", "duvo/turn"}, {"body", {{"message", "Hoi"}}}}));
  ASSERT_FALSE(switched.empty());
  EXPECT_EQ(switched.back(),
            (std::pair<std::string, bj::value>(
                "failed", bj::object{{"error", "Duvo-rol klopt niet; gestopt."}})));
  const auto seen = stand_in_.requests();
  // The stop goes to the same endpoint as a turn and differs in its body, so both are matched.
  // Refusing towards the browser alone would leave the turn running at the service.
  EXPECT_NE(std::find_if(seen.begin(), seen.end(),
                         [](const auto& request) {
                           return request.target.ends_with("/turn") &&
                                  request.body == R"({"stop":true})";
                         }),
            seen.end());
}

TEST(BrowserBridgeRuntime, TheTestBindAddressCountsOnlyInAHeadlessRun) {
  const TempFolder data("bridge-bind");
  struct Case {
    std::string_view name;
    const char* headless;
    const char* bind;
    bool bound;
  };
  // The address counts when both conditions hold: a headless run and a literal IP address with a
  // port. The last two cases each miss one of them, and a host name such as "localhost" is not
  // resolved.
  const Case cases[] = {
      {"headless loopback", "1", "127.0.0.1:0", true},
      {"headless IPv6", "1", "[::1]:0", true},
      {"with a window", "0", "127.0.0.1:0", false},
      {"headless, not an address", "1", "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set inside the loop, so each case starts from the original environment and the variables are
    // in place when the bridge is made.
    const ScopedEnv headless("MORVEL_SHOW_HEADLESS", c.headless);
    const ScopedEnv bind("MORVEL_BROWSER_TEST_BIND", c.bind);
    const browser_bridge::Runtime bridge =
        browser_bridge::create(data.path(), nullptr, nullptr, nullptr, nullptr);
    // An address that does not count is ignored and is no error: the bridge is made in every case,
    // and just `bind` stays empty.
    ASSERT_NE(bridge.service(), nullptr) << bridge.error();
    EXPECT_EQ(bridge.service()->inner()->bind.has_value(), c.bound);
  }
}

using local_ticket::local_ticket_json;
using local_ticket::uri_component;

// A browser of the band opens the client from this device's local access server with a
// ticket in the address, signs in once and works without the bridge's certificate.
TEST_F(RunningBridgeApp, ChromiumOpensTheClientFromTheLocalServerWithATicket) {
  start();
  for (const auto& [id, title] :
       {std::pair{"7a1f0c3a-0b7d-4c55-9a63-0000000000c1", "Lokaal een"},
        std::pair{"7a1f0c3a-0b7d-4c55-9a63-0000000000c2", "Lokaal twee"}}) {
    ASSERT_TRUE(
        call("song/edit", testing_support::song_edit(app_->controller, id, title)).has_value());
  }
  const Result<bj::value> request = call("bridge/certificate-request");
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->at("local_http_port").to_number<int>(), 17775);
  const Result<bj::value> installed =
      call("bridge/install-certificate", bj::parse(signed_bundle(authority_.path(), *request)));
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // "local_url" is present in the status only while the local server runs, so its appearance is
  // the signal to wait for. The port below is read after it for the same reason.
  ASSERT_TRUE(eventually([&] { return status().as_object().contains("local_url"); }));
  const std::string local_url(status().at("local_url").as_string());
  const std::uint16_t port = app_->bridge->service()->inner()->local_port.load();
  EXPECT_EQ(local_url, "http://127.0.0.1:" + std::to_string(port) + "/");

  // Tells the browser's script to go on to its second step. It does not exist yet, so the script
  // waits after its first report.
  const fs::path go = authority_.path() / "go";
  fs::create_directories(MORVEL_SCREENSHOT_FOLDER);
  const std::string screenshot =
      (fs::path(MORVEL_SCREENSHOT_FOLDER) / "local-browser-480x900.png").string();
  // A child that keeps running and reports in single lines, unlike `browser()`, which returns when
  // its client has ended. The ticket is placed behind the "#", a part of the address that a
  // browser does not send to the server, and is encoded for use there.
  morvel_test_support::LineChild browser(
      {MORVEL_SYSTEM_PYTHON, MORVEL_LOCAL_CHROMIUM,
       local_url + "#local=" + uri_component(local_ticket_json(authority_.path())), screenshot,
       go.string()});
  const std::optional<std::string> ready = browser.line(90'000);
  ASSERT_TRUE(ready.has_value()) << browser.printed();
  const bj::value page = bj::parse(*ready);
  ASSERT_EQ(page.at("step"), "ready") << *ready;
  EXPECT_EQ(page.at("hash"), "");  // The ticket left the address at once.
  EXPECT_EQ(page.at("status"), "Verbonden met het bandtoestel");
  const std::string library(page.at("library").as_string());
  EXPECT_NE(library.find("Lokaal een"), std::string::npos) << library;
  EXPECT_NE(library.find("Lokaal twee"), std::string::npos) << library;
  // A size test only shows that a picture was really written; its content is not compared.
  EXPECT_GT(fs::file_size(screenshot), 1000u);
  // At least one rather than exactly one, since a page may hold more than one connection.
  EXPECT_GE(status().at("clients").to_number<int>(), 1);
  EXPECT_TRUE(fs::exists(data_.path() / "local-web.json"));

  // Switched off on the desktop: the local server stops and the browser loses the band device.
  ASSERT_TRUE(call("bridge/enable", bj::object{{"enabled", false}}).has_value());
  std::ofstream(go) << "";
  const std::optional<std::string> dropped = browser.line(30'000);
  ASSERT_TRUE(dropped.has_value()) << browser.printed();
  EXPECT_EQ(bj::parse(*dropped).at("step"), "dropped") << *dropped;
  // The address disappears from the status together with the server, so the desktop does not offer
  // a page that no longer answers.
  EXPECT_FALSE(status().as_object().contains("local_url"));
}

// Every file of the browser client, asked with curl from the running application's local
// access server: each answered with its content type, the local form of the client included.
TEST_F(RunningBridgeApp, EveryFileOfTheBrowserClientIsServedWithItsContentType) {
  start();
  const Result<bj::value> request = call("bridge/certificate-request");
  ASSERT_TRUE(request.has_value()) << request.error();
  ASSERT_TRUE(
      call("bridge/install-certificate", bj::parse(signed_bundle(authority_.path(), *request)))
          .has_value());
  ASSERT_TRUE(eventually([&] { return status().as_object().contains("local_url"); }));
  const std::string local_url(status().at("local_url").as_string());

  // The paths start with a slash and are asked in this order; the answers below are matched to
  // them by position.
  constexpr std::string_view kFiles[] = {"/index.html",
                                         "/manifest.webmanifest",
                                         "/icon-192.png",
                                         "/setlist.js",
                                         "/bridge.js",
                                         "/storage.js",
                                         "/pairing.js",
                                         "/qr-scan.js",
                                         "/onboarding.js",
                                         "/password-access.js",
                                         "/local-access.js",
                                         "/local-bridge.js",
                                         "/auto-follow.js",
                                         "/show-mode.js",
                                         "/cloud.js",
                                         "/updates.js",
                                         "/setlist-member-profile.js",
                                         "/duvo-cross-web.js",
                                         "/compat.js",
                                         "/compat.css",
                                         "/web.css",
                                         "/wasm/morvel_browser_core.js",
                                         "/wasm/morvel_browser_core_bg.wasm",
                                         "/app.js",
                                         "/activity.js",
                                         "/agenda-ui.js",
                                         "/android-midi-ui.js",
                                         "/app-updates.js",
                                         "/app-updates.css",
                                         "/browser-bridge-ui.js",
                                         "/cloud-ui.js",
                                         "/details-accordion.js",
                                         "/gateway-ui.js",
                                         "/gateway.css",
                                         "/library-songs.js",
                                         "/setlist-copy.js",
                                         "/library-songs-ui.js",
                                         "/library-sets-ui.js",
                                         "/library-ui.js",
                                         "/member-profile.js",
                                         "/member-profile-ui.js",
                                         "/metronome-ui.js",
                                         "/midi-management-ui.js",
                                         "/midi-ui.js",
                                         "/native-compat.js",
                                         "/native-compat.css",
                                         "/onboarding-scan.js",
                                         "/onboarding-ui.js",
                                         "/onboarding.css",
                                         "/output-ui.js",
                                         "/peer-ui.js",
                                         "/presentation-ui.js",
                                         "/preset-controls-ui.js",
                                         "/samples-catalog.js",
                                         "/samples-ui.js",
                                         "/scope-ui.js",
                                         "/song-colors.js",
                                         "/startpunt-help.js",
                                         "/startpunt-help-content.js",
                                         "/startpunt-help.css",
                                         "/style.css",
                                         "/support-ui.js",
                                         "/support-ui.css",
                                         "/timing-ui.js",
                                         "/workspace-ui.js",
                                         "/lyric-editor.js",
                                         "/duvo-core.js",
                                         "/duvo-shared.js",
                                         "/duvo-storingskaart.js",
                                         "/duvo-ui.js",
                                         "/duvo.css",
                                         "/vendor-jsqr.js",
                                         "/vendor-qrcode.js",
                                         "/vendor-jsqr.LICENSE.txt",
                                         "/vendor-qrcode.LICENSE.txt",
                                         "/lyric-editor.LICENSE.txt",
                                         "/iro-color-picker.SOURCE.txt"};
  // Guards against an entry lost or added by accident. When the client gains or loses a file, the
  // list and this number change together.
  ASSERT_EQ(std::size(kFiles), 77u);
  // Takes the first ending that fits. A path with another ending gives an empty type, so the
  // comparison below fails until its type is added here.
  const auto type_of = [](std::string_view path) -> std::string {
    const std::pair<std::string_view, std::string_view> types[] = {
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".png", "image/png"},
        {".webmanifest", "application/json"},
        {".wasm", "application/wasm"}};
    for (const auto& [ending, type] : types) {
      if (path.ends_with(ending)) {
        return std::string(type);
      }
    }
    return {};
  };
  // One curl for all of them: a line per file with its status, type and size.
  std::string command =
      "curl -s --max-time 60 -w '%{http_code} %{content_type} %{size_download}\\n'";
  // The address ends in a slash and each path begins with one, so the last character is dropped;
  // otherwise "/app.js" would be asked as "//app.js".
  const std::string base = local_url.substr(0, local_url.size() - 1);
  for (const std::string_view path : kFiles) {
    // curl applies one `-o` to one address, so it is repeated for each file. Without it the file's
    // content would be mixed into the lines that are read below.
    command += " -o /dev/null '" + base + std::string(path) + "'";
  }
  std::istringstream answers(output_of(command));
  for (const std::string_view path : kFiles) {
    std::string line;
    ASSERT_TRUE(std::getline(answers, line)) << path;
    // Splits at the last space, because the type itself can contain one. "200 text/css;
    // charset=utf-8 5120" becomes "200 text/css; charset=utf-8" and 5120.
    const std::size_t size_at = line.rfind(' ');
    ASSERT_NE(size_at, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, size_at), "200 " + type_of(path)) << path;
    // A file that is listed but empty would still get status 200, so the size is checked as well.
    EXPECT_GT(std::stoll(line.substr(size_at + 1)), 0) << path;
  }
  // The root is the local form of the page.
  EXPECT_NE(output_of("curl -s --max-time 20 '" + local_url + "'")
                .find("window.MORVEL_LOCAL_SETLIST = true;"),
            std::string::npos);
}

}  // namespace
}  // namespace morvel_setlist_app_lib
