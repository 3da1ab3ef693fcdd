/*
 * Drives SetlistHandler with the calls a linked browser makes, and compares its answers with what
 * the device's controller, peer service and output service report themselves. A fixture test gets
 * a fresh runtime in its own folder and sends claims, a path and a JSON body through call; the
 * claims decide what the link may do, so link() builds them for the case at hand. Handlers without
 * services serve the client's files and show the answers left when the services are gone. The
 * assistant's target depends on environment variables, which are set per block, and its relay is
 * run against a local test server.
 */
#include "app/src/browser_bridge.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "base/src/files.h"
#include "browser-bridge/src/stream.h"
#include "core/src/records.h"
#include "test_support/assistant_service.h"
#include "test_support/eventually.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib::browser_bridge {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

// Besides paths and links the gate turns away, this also answers an exchange body that has an
// unknown key or is not an object.
constexpr std::string_view kNoAccess = "Deze webkoppeling heeft geen toegang tot die functie";
// Answers a samples download, and a samples call whose body names the device route, whether or not
// the link is writable.
constexpr std::string_view kAndroid =
    "Bedien Dit toestel (Android-audio) rechtstreeks in de Diredadi-app op Android.";
// A well-formed leadership, so that a body carrying it gets past the leadership check and is
// refused for its position. Leader and choice are two ids that differ in their last digit.
constexpr std::string_view kLeadership =
    R"({"version":1,"leader":"3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c","milliseconds":5,"counter":0,"choice":"3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0d"})";

// Claims as a link would carry them. The browser id is the same whatever the arguments, so
// link(true) and link(false) are one browser with different rights; the sample status test depends
// on that when one link takes the lead and the other asks for the status.
grants::Claims link(bool writable, std::string_view service = "setlist",
                    std::optional<std::string> member = std::nullopt) {
  grants::Claims claims;
  claims.id = "grant-1";
  claims.browser = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
  claims.service = std::string(service);
  claims.member = std::move(member);
  claims.writable = writable;
  claims.namespace_ = "band";
  claims.issuer = "bridge";
  return claims;
}

// A calendar with one all-day event on 1 May 2024, its lines ending in CRLF as iCalendar requires.
// The uid goes unescaped into both the UID and the summary, so pass plain text without commas,
// semicolons or line ends.
std::string feed(std::string_view uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + std::string(uid) +
         "\r\nSUMMARY:Optreden " + std::string(uid) +
         "\r\nDTSTART;VALUE=DATE:20240501\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The handler over the services of a running application in a headless test run: the real
// show controller, peer service (on loopback, no beacons) and output service.
class BridgeHandler : public ::testing::Test {
 protected:
  // The environment members are set when the fixture is constructed, before this runs, so the
  // runtime starts headless and on loopback. A failed assertion here also keeps the test body from
  // running, so the tests can use app_ and handler_ unchecked. The handler gets no relay, which
  // the feature test relies on.
  void SetUp() override {
    Result<std::shared_ptr<AppRuntime>> started = runtime(data_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = *started;
    handler_ = std::make_unique<SetlistHandler>(data_.path(), app_->controller, app_->peer,
                                                app_->cloud, app_->output);
  }

  // Takes the body as text, to keep the cases readable. The parser throws on malformed JSON, so
  // the body has to be valid JSON, even where the handler is meant to refuse it. Larger bodies
  // that already exist as values go to handler_->call directly.
  Result<bj::value> call(const grants::Claims& claims, std::string_view path,
                         std::string_view body) {
    return handler_->call(claims, path, bj::parse(body), std::nullopt);
  }
  // The lock lasts for this one expression: the digest is copied out while it is held, and it is
  // released before the caller goes on to a handler call that may need the controller itself.
  std::string digest() { return app_->controller->lock().value()->revision_digest(); }
  // The library as the text a browser would receive. The answer of api is a temporary, so its
  // string is copied before that goes away.
  std::string exported() {
    return std::string(app_->controller->lock()
                           .value()
                           ->api("sync/export_text", bj::object())
                           .value()
                           .as_string());
  }

  // The order matters. Members are destroyed from the last to the first, so the handler and this
  // reference to the runtime go before the environment settings and the folder they were started
  // with.
  const TempFolder data_{"bridge-handler"};
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  const ScopedEnv bind_{"MORVEL_PEER_TEST_BIND", "127.0.0.1:0"};
  std::shared_ptr<AppRuntime> app_;
  std::unique_ptr<SetlistHandler> handler_;
};

// Runs one refusal per row and compares the exact sentence, because the browser's user gets to
// read it. Every row must fail; a call that succeeds is a failure of the test.
TEST_F(BridgeHandler, TheGateAndEachBodyRefusalAnswerTheirSentence) {
  const std::string leadership(kLeadership);
  struct Case {
    std::string_view name;
    grants::Claims claims;
    std::string_view path;
    std::string body;
    std::string_view sentence;
  };
  // A row passes the checks it is not about. "position unreadable" sends a valid leadership, so
  // the index of -1 is what remains to refuse. "output/sample" lacks the end of the samples prefix
  // and is treated as an unknown path. A read-only link gets the leadership sentence on
  // samples_status but a refusal of its own on samples_play: it may ask for the status, not
  // operate the samples.
  const Case cases[] = {
      {"mix link", link(true, "mix"), "show/mode", R"({"mode":"follow"})", kNoAccess},
      {"member link", link(true, "setlist", "Harlo"), "library/exchange", "{}", kNoAccess},
      {"short path", link(true), "show", "{}", kNoAccess},
      {"unlisted path", link(true), "song/select", "{}", kNoAccess},
      {"other show path", link(true), "show/lead", "{}", kNoAccess},
      {"samples prefix too short", link(true), "output/sample", "{}", kNoAccess},
      {"mode with an extra key", link(true), "show/mode", R"({"mode":"follow","name":"x"})",
       "Ongeldige volgkeuze"},
      {"mode not a text", link(true), "show/mode", R"({"mode":1})", "Ongeldige volgkeuze"},
      {"mode with a bad leadership", link(true), "show/mode",
       R"({"mode":"follow","expected":{"version":1}})", "Ongeldige leiderkeuze"},
      {"position without expected", link(true), "show/position",
       R"({"position":{"current":null,"set":null,"index":null}})", "Ongeldige leiderkeuze"},
      {"position with an extra key", link(true), "show/position", R"({"expected":null,"x":1})",
       "Ongeldige nummerpositie"},
      {"position unreadable", link(true), "show/position",
       R"({"expected":)" + leadership + R"(,"position":{"index":-1}})", "Ongeldige nummerpositie"},
      {"samples download", link(true), "output/samples_download", "{}", kAndroid},
      {"status on the device route", link(false), "output/samples_status", R"({"route":"device"})",
       kAndroid},
      {"read-only link plays", link(false), "output/samples_play", "{}",
       "Deze koppeling kan samples niet bedienen"},
      {"samples with a bad leadership", link(false), "output/samples_status", R"({"expected":7})",
       "Ongeldige leiderkeuze"},
      {"exchange with another key", link(true), "library/exchange", R"({"stores":""})", kNoAccess},
      {"exchange not an object", link(true), "library/exchange", "[]", kNoAccess},
      {"read-only link sends a store", link(false), "library/exchange", R"({"store":"x"})",
       "Deze webkoppeling kan alleen lezen en volgen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = call(c.claims, c.path, c.body);
    // The text after the assertion is evaluated only when it fails, which is when the answer does
    // hold a value to print.
    ASSERT_FALSE(answer.has_value()) << bj::serialize(*answer);
    EXPECT_EQ(answer.error(), c.sentence);
  }
}

// The band's refusal shows in the sample status while the browser is not the chosen leader;
// once it is, the status is the output service's own.
TEST_F(BridgeHandler, AReadOnlyLinkSeesTheSampleStatusWithTheBandsRefusal) {
  constexpr std::string_view kRefusal =
      "Volgen en Zelf bedienen kunnen geen samples starten; alleen de gekozen leider kan dat.";
  // The missing permission does not make the call fail: the status arrives, with the refusal
  // inside its settings.
  const Result<bj::value> refused = call(link(false), "output/samples_status", "{}");
  ASSERT_TRUE(refused.has_value()) << refused.error();
  // Asks the peer service directly, with no leadership named, to establish that the band refuses
  // this browser. The two settings below have to mirror that.
  ASSERT_FALSE(app_->peer->web_output_permission(link(false).browser, std::nullopt).has_value());
  EXPECT_EQ(refused->at("settings").at("can_start"), bj::value(false));
  EXPECT_EQ(refused->at("settings").at("permission_error"), bj::value(kRefusal));

  // The browser chooses to lead this device's show and names that leadership.
  ASSERT_TRUE(app_->peer->api("peer/create", bj::value({{"name", "Toetsen"}})).has_value());
  // Taking the lead needs the writable link. The choice is recorded under the browser's id, so the
  // read-only link of the same browser benefits from it afterwards.
  const Result<bj::value> led = call(link(true), "show/mode", R"({"mode":"lead"})");
  ASSERT_TRUE(led.has_value()) << led.error();
  const bj::value leadership = app_->peer->browser_leadership().value();
  ASSERT_TRUE(leadership.is_object()) << bj::serialize(leadership);
  ASSERT_EQ(leadership.at("choice"), bj::value(link(false).browser));
  // The call has to name the leadership it counts on, exactly as the peer service now holds it;
  // the first call named none.
  const std::string expected = bj::serialize(bj::object{{"expected", leadership}});
  const Result<bj::value> allowed = call(link(false), "output/samples_status", expected);
  ASSERT_TRUE(allowed.has_value()) << allowed.error();
  const Result<bj::value> own = app_->output->api("output/samples_status", bj::object());
  ASSERT_TRUE(own.has_value()) << own.error();
  // Comparing the whole settings object shows that nothing of the band's refusal is left in it. A
  // can_start of false could still be there for the output service's own reasons, so the test does
  // not demand true.
  EXPECT_EQ(allowed->at("settings"), own->at("settings"));
  EXPECT_NE(allowed->at("settings").at("permission_error"), bj::value(kRefusal));
}

TEST_F(BridgeHandler, TheExchangeSendsTheStoreOnlyWhenTheDigestMoved) {
  const Result<bj::value> first = call(link(false), "library/exchange", "{}");
  ASSERT_TRUE(first.has_value()) << first.error();
  const bj::object& answer = first->as_object();
  // Eight members together with the eight names looked up below make the set exact: an extra field
  // would fail here, a missing one in the loop.
  EXPECT_EQ(answer.size(), 8u);
  for (const std::string_view key : {"digest", "store", "source", "position", "sharing",
                                     "source_name", "leadership", "agenda"}) {
    EXPECT_TRUE(answer.contains(key)) << key;
  }
  // The request named no digest, so the browser is taken to have nothing yet and gets the complete
  // store along with the digest that belongs to it.
  EXPECT_EQ(answer.at("digest"), bj::value(digest()));
  EXPECT_EQ(answer.at("store"), bj::value(exported()));
  // Alone, the device shows its own position, under its own name from the peer status.
  const bj::value status = app_->peer->status().value();
  // An optional pair of the source's id and its position. The test accepts both outcomes and ties
  // the sharing flag to whichever applies, so it does not depend on whether a lone device has a
  // position to show.
  const auto position = app_->peer->browser_position().value();
  EXPECT_EQ(answer.at("sharing"), bj::value(position.has_value()));
  if (position.has_value()) {
    EXPECT_EQ(answer.at("source"), bj::value(position->first));
    EXPECT_EQ(answer.at("position"), position->second.to_json());
    // The name can be predicted here only when the source is this device itself and the peer
    // status holds a name as text; otherwise it is left unchecked.
    if (position->first == status.at("id").as_string() && status.at("name").is_string()) {
      EXPECT_EQ(answer.at("source_name"), status.at("name"));
    }
  } else {
    // Without a position there is no source to name, and a general name takes its place.
    EXPECT_EQ(answer.at("source_name"), bj::value("Bandapparaat"));
  }
  EXPECT_EQ(answer.at("leadership"), status.at("leadership"));
  // No agenda has been cached in this test, so the member is present but null.
  EXPECT_TRUE(answer.at("agenda").is_null());

  // Sending back the current digest says that the browser is up to date. The store is then null
  // rather than absent, so the answer keeps its shape.
  const Result<bj::value> same =
      call(link(false), "library/exchange", R"({"digest":")" + digest() + R"("})");
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_TRUE(same->at("store").is_null());
}

// Follows one agenda through two fetches. The watch key has to move with each of them, and the
// exchange has to send the agenda to a browser that holds another stamp or none.
TEST_F(BridgeHandler, TheAgendaTravelsWhenItsStampDiffersAndMovesTheWatchKey) {
  const std::optional<std::string> before = handler_->watch_key();
  ASSERT_TRUE(before.has_value());
  // Asking again without a change gives the same key, so a difference further on comes from the
  // agenda and not from the asking.
  EXPECT_EQ(handler_->watch_key(), before);
  ASSERT_TRUE(
      app_->controller->lock().value()->cache_online_agenda(feed("gig-1"), "2024-04-30T12:00:00Z"));
  const std::optional<std::string> cached = handler_->watch_key();
  EXPECT_NE(cached, before);
  // Only the stamp moves: the same events, fetched again.
  ASSERT_TRUE(
      app_->controller->lock().value()->cache_online_agenda(feed("gig-1"), "2024-04-30T13:00:00Z"));
  const std::optional<std::string> refetched = handler_->watch_key();
  EXPECT_NE(refetched, cached);
  // The key is the compact text of [digest, [source, stamped position], leadership, stamp].
  const auto position = app_->peer->browser_position().value();
  // Without a position the second element is null instead of being left out, so the key stays an
  // array of four with the stamp in last place.
  const bj::value shown =
      position.has_value()
          ? bj::value(bj::array{bj::value(position->first), position->second.to_json()})
          : bj::value();
  // The key is compared as text, so the order of the elements and the compact form count. Position
  // and leadership are read after the key was taken; the comparison holds because nothing in the
  // test changes them in between.
  EXPECT_EQ(*refetched, bj::serialize(bj::array{bj::value(digest()), shown,
                                                app_->peer->browser_leadership().value(),
                                                bj::value("2024-04-30T13:00:00Z")}));

  // A null stamp is what a browser without an agenda sends.
  const Result<bj::value> fresh = call(link(false), "library/exchange", R"({"agenda_at":null})");
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(fresh->at("agenda").at("fetched_at"), bj::value("2024-04-30T13:00:00Z"));
  const Result<bj::value> known =
      call(link(false), "library/exchange", R"({"agenda_at":"2024-04-30T13:00:00Z"})");
  ASSERT_TRUE(known.has_value()) << known.error();
  EXPECT_TRUE(known->at("agenda").is_null());
  // The stamp of the first fetch, 12:00 against the current 13:00, brings the agenda again,
  // although its events are the same.
  const Result<bj::value> older =
      call(link(false), "library/exchange", R"({"agenda_at":"2024-04-30T12:00:00Z"})");
  ASSERT_TRUE(older.has_value()) << older.error();
  EXPECT_FALSE(older->at("agenda").is_null());
}

// Sends a store of exactly the largest size and one a single byte longer, then repeats the
// accepted one. An import that changes the library has to raise the peer service's sync flag; a
// repeat must leave it down.
TEST_F(BridgeHandler, AStoreOfTheLimitIsImportedAndOnlyAChangeAsksForASync) {
  // A browser's store with one song more, padded to exactly 6 MiB.
  {
    // Plays the browser: a second controller with its own file beside the device's. Importing the
    // device's text first makes its library the same, so the song added next is the one
    // difference.
    auto browser = morvel_show_core::Controller::create(data_.path() / "browser.json").value();
    ASSERT_TRUE(browser.api("sync/import_text", bj::value({{"text", exported()}})).has_value());
    morvel_show_core::Song song;
    song.id = "7a1f0c3a-0b7d-4c55-9a63-000000000001";
    song.title = "Van de browser";
    ASSERT_TRUE(
        browser.api("song/edit", bj::value({{"song", song.to_json()}, {"heads", bj::array()}}))
            .has_value());
    std::string store(browser.api("sync/export_text", bj::object()).value().as_string());
    // Trailing spaces fill the store up to the limit without changing what is imported. The
    // subtraction is unsigned, so the store must still be smaller than kMaxStore at this point.
    store.append(kMaxStore - store.size(), ' ');
    ASSERT_EQ(store.size(), kMaxStore);

    // One space more makes 6,291,457 bytes against a limit of 6,291,456. The refusal is checked
    // before the import, while the library is still unchanged.
    const bj::value over(bj::object{{"store", store + " "}});
    const Result<bj::value> refused = handler_->call(link(true), "library/exchange", over, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Bibliotheekpakket is te groot");

    // Lowered first, since earlier work on the runtime may have raised it; a raised flag after the
    // call then belongs to the import.
    app_->peer->inner()->sync_requested.store(false);
    const std::string before = digest();
    const Result<bj::value> imported =
        handler_->call(link(true), "library/exchange", bj::value(bj::object{{"store", store}}), {});
    ASSERT_TRUE(imported.has_value()) << imported.error();
    // The digest in the answer is the one after the import: different from before, and equal to
    // what the controller gives now.
    EXPECT_NE(imported->at("digest"), bj::value(before));
    EXPECT_EQ(imported->at("digest"), bj::value(digest()));
    EXPECT_TRUE(app_->peer->inner()->sync_requested.load());

    // The same store again changes nothing and asks for nothing.
    app_->peer->inner()->sync_requested.store(false);
    const Result<bj::value> again =
        handler_->call(link(true), "library/exchange", bj::value(bj::object{{"store", store}}), {});
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(app_->peer->inner()->sync_requested.load());
  }
  bool found = false;
  // Looks in the device's own controller, not the browser's, to see that the added song really
  // arrived there.
  for (const auto& song : app_->controller->lock().value()->songs()) {
    found = found || song.title == "Van de browser";
  }
  EXPECT_TRUE(found);
}

TEST_F(BridgeHandler, NameProvisioningAndFeaturesWithoutARelay) {
  // Compared as a list, so the order counts too. These four are offered without a relay; with a
  // reachable assistant a fifth follows them.
  EXPECT_EQ(handler_->features(),
            (std::vector<std::string>{"usb-samples-1", "show-mode-1", "show-mode-2", "agenda-1"}));
  EXPECT_FALSE(handler_->provisioning().has_value());  // Headless.
  const bj::value identity = app_->controller->lock().value()->device_identity();
  EXPECT_EQ(bj::value(handler_->name()), identity.at("name"));
  // The fixture's handler has no relay, and the refusal comes without a need for the request or
  // the sink, so both can be null.
  const Result<void> duvo = handler_->duvo(nullptr, nullptr);
  ASSERT_FALSE(duvo.has_value());
  EXPECT_EQ(duvo.error(), "Duvo-web is niet beschikbaar via dit toestel");
  // A personal link's profile request without an online link says so.
  const Result<bj::value> profile =
      handler_->member_profile(link(false), local_access::LocalAccess{}, bj::object());
  ASSERT_FALSE(profile.has_value());
  EXPECT_EQ(profile.error(),
            "Online bibliotheek niet gekoppeld; persoonlijke instellingen blijven lokaal bewaard");
  // The online link is missing in both calls, yet a writable link gets another sentence: the kind
  // of link is judged before the online library is looked for.
  const Result<bj::value> writable =
      handler_->member_profile(link(true), local_access::LocalAccess{}, bj::object());
  ASSERT_FALSE(writable.has_value());
  EXPECT_EQ(writable.error(), "Alleen een persoonlijke Diredadi-koppeling heeft profieltoegang");
}

// The files a band device serves of the browser client: its own modules and core, and the
// desktop page's files it reuses, from the program itself.
TEST(BridgeHandlerAssets, TheBrowserClientIsServedFromTheProgramWithItsContentTypes) {
  const TempFolder data("bridge-assets");
  // No services are passed, since the files come from the program and must be available without a
  // controller or peer service.
  const SetlistHandler handler(data.path(), {}, {}, {}, {});
  const std::optional<server::Asset> root = handler.local_asset("/");
  const std::optional<server::Asset> index = handler.local_asset("/index.html");
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(root->bytes, index->bytes);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  // The local form: the page knows it came from a band device; it runs the client's module.
  EXPECT_NE(index->bytes.find("window.MORVEL_LOCAL_SETLIST = true;"), std::string::npos);
  EXPECT_NE(index->bytes.find(R"(<script type="module" src="setlist.js"></script>)"),
            std::string::npos);
  EXPECT_NE(index->bytes.find(R"(id="libraryArea")"), std::string::npos);  // The page's markup.
  // The page must not start the desktop's main script, though /app.js is itself served below for
  // the client's modules.
  EXPECT_EQ(index->bytes.find("app.js\"></script>"), std::string::npos);

  // An empty beginning matches any content, so those rows check just the path and the type. The
  // WebAssembly row gives its length of 4 explicitly, because its first byte is zero and would
  // otherwise end the text at once.
  const struct {
    std::string_view path;
    std::string_view type;
    std::string_view begins;
  } served[] = {
      {"/setlist.js", "text/javascript; charset=utf-8", "// The browser client's main module"},
      {"/bridge.js", "text/javascript; charset=utf-8", "//"},
      {"/compat.js", "text/javascript; charset=utf-8", "//"},
      {"/app.js", "text/javascript; charset=utf-8", "//"},
      {"/style.css", "text/css; charset=utf-8", ""},
      {"/web.css", "text/css; charset=utf-8", "/*"},
      {"/lyric-editor.LICENSE.txt", "text/plain; charset=utf-8", ""},
      {"/icon-192.png", "image/png", "\x89PNG\r\n\x1a\n"},
      {"/manifest.webmanifest", "application/json", "{"},
      {"/wasm/morvel_browser_core.js", "text/javascript; charset=utf-8", ""},
      {"/wasm/morvel_browser_core_bg.wasm", "application/wasm", std::string_view("\0asm", 4)},
      {"/qr-scan.js", "text/javascript; charset=utf-8", "//"},
      {"/vendor-jsqr.js", "text/javascript; charset=utf-8", ""},
      {"/vendor-qrcode.js", "text/javascript; charset=utf-8", "//"},
      {"/vendor-jsqr.LICENSE.txt", "text/plain; charset=utf-8", "jsqr 1.4.0 (Apache-2.0)"},
      {"/vendor-qrcode.LICENSE.txt", "text/plain; charset=utf-8", "qrcode-generator 2.0.4 (MIT)"},
  };
  for (const auto& file : served) {
    const std::optional<server::Asset> asset = handler.local_asset(file.path);
    ASSERT_TRUE(asset.has_value()) << file.path;
    EXPECT_EQ(asset->content_type, file.type) << file.path;
    EXPECT_TRUE(asset->bytes.starts_with(file.begins)) << file.path;
  }
  // Only exact paths: no query, no other letter case, no path without its slash, no folder.
  for (const std::string_view path :
       {"/index.html?x=1", "/Index.html", "index.html", "//index.html", "/wasm/", "/wasm",
        "/local/status", "/morvel_browser_core_bg.wasm", ""}) {
    EXPECT_FALSE(handler.local_asset(path).has_value()) << path;
  }

  // Compared as parsed JSON, so spacing and the order of the members in the served manifest do not
  // matter.
  const bj::value manifest = bj::parse(handler.local_asset("/manifest.webmanifest")->bytes);
  EXPECT_EQ(manifest, bj::parse(R"({"id":"/","name":"MORVEL Diredadi","short_name":"Diredadi",
      "start_url":"/","scope":"/","display":"browser","background_color":"#11171b",
      "theme_color":"#11171b","lang":"nl","icons":[{"src":"icon-192.png","sizes":"256x256",
      "type":"image/png","purpose":"any"}]})"));
  // The icon is as large as the manifest says: width and height in its header.
  const std::string icon = handler.local_asset("/icon-192.png")->bytes;
  // Width and height take bytes 16 to 23 of a PNG, after the 8-byte signature and the length and
  // type of the first chunk.
  ASSERT_GT(icon.size(), 24u);
  // Both are big-endian 32-bit numbers: 0, 0, 1, 0 is 256, the "256x256" of the manifest. The
  // length of 8 is given because the text contains zero bytes.
  EXPECT_EQ(icon.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));
  // The vendor scripts come with their licences.
  const std::string qr_licence = handler.local_asset("/vendor-qrcode.LICENSE.txt")->bytes;
  EXPECT_NE(qr_licence.find("Copyright (c) 2009 Kazuhiko Arase"), std::string::npos);
  EXPECT_NE(qr_licence.find("Permission is hereby granted"), std::string::npos);
  EXPECT_NE(handler.local_asset("/vendor-jsqr.LICENSE.txt")->bytes.find("Apache License"),
            std::string::npos);
  // The core's loader carries the module's glue and names the module as it is served.
  const std::string loader = handler.local_asset("/wasm/morvel_browser_core.js")->bytes;
  EXPECT_NE(loader.find("export async function loadBrowserCore"), std::string::npos);
  EXPECT_NE(loader.find("morvel_browser_core_bg.wasm"), std::string::npos);
  EXPECT_EQ(loader.find("import createModule"), std::string::npos);
}

TEST_F(BridgeHandler, AGoneControllerAndPeerAnswerTheirSentences) {
  // A handler without any service keeps answering: a general name, no watch key, and a sentence
  // for each call below. The exchange reports the band link, although the controller is missing as
  // well.
  SetlistHandler orphan(data_.path(), {}, {}, {}, {});
  EXPECT_EQ(orphan.name(), "MORVEL Diredadi");
  EXPECT_FALSE(orphan.watch_key().has_value());
  EXPECT_EQ(orphan.call(link(true), "show/mode", bj::object(), {}).error(),
            "Bandverbinding gestopt");
  EXPECT_EQ(orphan.call(link(true), "output/samples_status", bj::object(), {}).error(),
            "Diredadi gestopt");
  EXPECT_EQ(orphan.call(link(true), "library/exchange", bj::object(), {}).error(),
            "Bandverbinding gestopt");
}

TEST_F(BridgeHandler, TheAssistantTargetComesFromTheDeveloperOriginOrTheOnlineLink) {
  const std::string name(
      app_->controller->lock().value()->device_identity().at("name").as_string());
  {
    // Both settings last until the end of this block, so the next one starts without a token.
    const ScopedEnv origin("MORVEL_DUVO_DEV_ORIGIN", "http://127.0.0.1:8080");
    const ScopedEnv token("MORVEL_DUVO_DEV_TOKEN", "dev-token");
    const Result<AssistantTarget> target = assistant_target(app_->controller, app_->cloud);
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(target->origin, "http://127.0.0.1:8080");
    EXPECT_EQ(target->token, "dev-token");
    EXPECT_EQ(target->device_name, name);
  }
  {
    // Even with a linked online library the developer origin wants its own code.
    const ScopedEnv origin("MORVEL_DUVO_DEV_ORIGIN", "http://127.0.0.1:8081");
    const Result<AssistantTarget> target = assistant_target(app_->controller, app_->cloud);
    ASSERT_FALSE(target.has_value());
    EXPECT_EQ(target.error(), "Duvo-testbackend mist een code");
  }
  {
    // An origin off this computer, another loopback form, a port below 1024, or any origin
    // outside a headless run does not count: the online link decides.
    for (const char* value : {"http://192.168.1.5:9", "http://[::1]:8080", "http://127.0.0.1:9",
                              "http://localhost:8080"}) {
      const ScopedEnv origin("MORVEL_DUVO_DEV_ORIGIN", value);
      // The error is the one for a missing online link, which shows that the origin was passed
      // over and not refused for itself.
      const Result<AssistantTarget> target = assistant_target(app_->controller, app_->cloud);
      ASSERT_FALSE(target.has_value()) << value;
      EXPECT_EQ(target.error(),
                "Duvo werkt via dit bandtoestel, maar dat toestel is niet met de online "
                "bibliotheek gekoppeld.");
    }
    // Removes the fixture's headless setting for this block. Origin and token are the pair
    // accepted in the first block, so the missing setting alone makes the difference.
    const ScopedEnv windowed("MORVEL_SHOW_HEADLESS", std::nullopt);
    const ScopedEnv origin("MORVEL_DUVO_DEV_ORIGIN", "http://127.0.0.1:8080");
    const ScopedEnv token("MORVEL_DUVO_DEV_TOKEN", "dev-token");
    EXPECT_FALSE(assistant_target(app_->controller, app_->cloud).has_value());
  }
  EXPECT_EQ(assistant_target({}, app_->cloud).error(), "Diredadi gestopt");
}

}  // namespace
}  // namespace morvel_setlist_app_lib::browser_bridge

namespace morvel_setlist_app_lib::browser_bridge {
namespace {

// Takes one relay through pausing, withdrawn links and a complete request, and ends by spoiling
// its store file. The steps build on each other: the relay starts without a target, and the
// developer origin set halfway gives it one.
TEST_F(BridgeHandler, TheRelayFollowsTheBridgesNoticesAndAnUnreadableStoreLeavesNone) {
  const std::shared_ptr<morvel_duvo::web::Relay> relay =
      make_relay(data_.path(), app_->controller, app_->cloud);
  ASSERT_NE(relay, nullptr);
  // The fixture's handler has no relay, so the test makes its own over the same services.
  SetlistHandler handler(data_.path(), app_->controller, app_->peer, app_->cloud, app_->output,
                         relay);
  handler.duvo_pause(true);
  EXPECT_TRUE(relay->paused());
  EXPECT_FALSE(relay->available());
  handler.duvo_pause(false);
  EXPECT_FALSE(relay->paused());
  // Not linked online: no target, so the relay is not available.
  EXPECT_FALSE(relay->available());
  // Two clients of the same issuer get the same conversation, so dropping it for one can be told
  // apart from dropping it for both.
  const std::string conversation = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(
      relay->store_conversation(morvel_duvo::web::client_key("ik", "a"), conversation, "ik", 0)
          .has_value());
  ASSERT_TRUE(
      relay->store_conversation(morvel_duvo::web::client_key("ik", "b"), conversation, "ik", 0)
          .has_value());
  handler.duvo_revoke("ik", "a");
  // The lookup gives a variant: alternative 0 while a conversation is kept, alternative 1 once it
  // is gone.
  EXPECT_EQ(relay->conversation(morvel_duvo::web::client_key("ik", "a")).index(), 1u);
  // The list names the clients that still have a link, and b, being on it, keeps its conversation.
  // That also shows that revoking a did not touch b.
  handler.duvo_grants("ik", {"b"});
  EXPECT_EQ(relay->conversation(morvel_duvo::web::client_key("ik", "b")).index(), 0u);
  // An empty list means that no client is left, not that nothing changed, so b loses its
  // conversation too.
  handler.duvo_grants("ik", {});
  EXPECT_EQ(relay->conversation(morvel_duvo::web::client_key("ik", "b")).index(), 1u);

  // With the assistant reachable (here a developer's server) the browsers are offered it, and
  // a request through the bridge's sink runs on the relay and ends with "end".
  morvel_test_support::HttpsStandIn stand_in(data_.path(), morvel_test_support::Scheme::Http,
                                             morvel_test_support::Serving::Concurrent);
  morvel_test_support::AssistantService duvo(stand_in);
  // The server's port is known only once it runs, so the origin is put together afterwards.
  const ScopedEnv origin("MORVEL_DUVO_DEV_ORIGIN",
                         "http://127.0.0.1:" + std::to_string(stand_in.port()));
  const ScopedEnv token("MORVEL_DUVO_DEV_TOKEN", "ontwikkel");
  // The same handler and relay now offer the assistant: availability is worked out when asked,
  // from the environment of that moment, and pausing takes it away again.
  EXPECT_EQ(handler.features().back(), "duvo-1");
  handler.duvo_pause(true);
  EXPECT_EQ(handler.features().size(), 4u);
  handler.duvo_pause(false);
  // The callback does nothing, because the test empties the queue itself instead of waiting to be
  // told.
  auto queue = std::make_shared<morvel_browser_bridge::stream::PushQueue>([] {});
  auto sink = std::make_shared<morvel_browser_bridge::stream::DuvoSink>(
      "s1", std::make_shared<const std::atomic<bool>>(false), queue);
  auto request = std::make_shared<morvel_browser_bridge::stream::DuvoRequest>();
  request->claims = link(false);
  request->name = "Gitaar";
  request->path = "duvo/status";
  request->body = bj::object();
  ASSERT_TRUE(handler.duvo(request, sink).has_value());
  std::vector<bj::value> messages;
  // The answer may come in over several attempts, so what was popped is kept in messages between
  // them. The count has to be exactly two: a result and its end, with nothing after them in the
  // same round.
  ASSERT_TRUE(morvel_test_support::eventually([&] {
    while (std::optional<std::string> text = queue->try_pop()) {
      messages.push_back(bj::parse(*text));
    }
    return messages.size() == 2;
  }));
  EXPECT_EQ(messages[0].at("event"), "result");
  // The result names the band device it came through, not the "Gitaar" of the request.
  EXPECT_EQ(messages[0].at("data").at("via"), bj::value(handler.name()));
  EXPECT_EQ(messages[1].at("event"), "end");
  // The developer token reaches the service as a bearer token.
  EXPECT_EQ(stand_in.requests().at(0).authorization, "Bearer ontwikkel");

  const fs::path store = data_.path() / morvel_duvo::web::kStoreFile;
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // make_relay opens the file.
  std::ofstream(store, std::ios::trunc) << "{niet leesbaar";
  EXPECT_EQ(make_relay(data_.path(), app_->controller, app_->cloud), nullptr);
  // The unreadable store must stay as it is: make_relay gives no relay, and does not replace the
  // file with an empty one.
  EXPECT_EQ(morvel_base::files::read_file(store, 1024).value(), "{niet leesbaar");
}

}  // namespace
}  // namespace morvel_setlist_app_lib::browser_bridge
