// Support on a runtime put together as the application does (peer link, online library), with
// the band-mixer stand-in on the companion link and the service's stand-in: the refusals of
// the support input, and the upload as the service sees it.
#include "app/src/support.h"

#include <memory>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/cloud_wiring.h"
#include "app/src/peer_wiring.h"
#include "app/tests/band_devices.h"
#include "base/src/clock.h"
#include "base/src/json.h"
#include "cloud/src/origin.h"
#include "network/src/suite.h"
#include "test_support/band_mixer.h"
#include "test_support/eventually.h"
#include "test_support/https_stand_in.h"
#include "test_support/online_library.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib::support {
namespace {

namespace bj = boost::json;
using morvel_test_support::BandMixerStandIn;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

// Calls value() straight away, so the text has to be valid JSON; a malformed literal ends the test
// here instead of reaching the code under test.
bj::value parse(std::string_view text) { return morvel_base::json::parse(text, 1 << 20).value(); }

// Fixed identifiers with only the member open, so two profiles made here differ in nothing but
// that name.
morvel_network::suite::Profile profile(std::string_view member) {
  morvel_network::suite::Profile p;
  p.namespace_ = "morvel";
  p.member = std::string(member);
  p.installation_id = "6f1c2b8e-4d0a-4c7e-9b1f-2a3d4e5f6a7b";
  p.device_id = "0b9a8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";
  return p;
}

class Support : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in_.set_answer(morvel_test_support::http_answer("404 Not Found", ""));
    // The helper reports by fatal gtest failures, which by themselves only leave the helper; the
    // wrapper ends SetUp too, so `start_cloud` does not run on a half-built runtime.
    ASSERT_NO_FATAL_FAILURE(testing_support::start_second_device(app_, data_.path()));
    ASSERT_TRUE(start_cloud(app_).has_value());
  }
  void TearDown() override {
    app_.cloud->stop();
    app_.peer->stop();
  }

  // Kept out of SetUp because the upload test first needs the unlinked state. It connects with the
  // code of `own_`, whose token the service later expects as bearer. Call it through
  // ASSERT_NO_FATAL_FAILURE, since the assertion here returns from this function alone.
  void link_online() {
    const auto connected = app_.cloud->api("cloud/connect", bj::value({{"code", own_.code}}));
    ASSERT_TRUE(connected.has_value()) << connected.error();
  }

  const TempFolder data_{"support"};
  const TempFolder mixer_dir_{"support-mixer"};
  const TempFolder recorder_dir_{"support-recorder"};
  const TempFolder online_folder_{"support-online"};
  morvel_test_support::HttpsStandIn stand_in_{online_folder_.path()};
  morvel_test_support::OnlineLibrary online_{stand_in_};
  const morvel_test_support::OnlineLibrary::Member own_ = online_.add_device("Gitaar");
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv port_{morvel_cloud::kPortVariable, std::to_string(stand_in_.port())};
  const ScopedEnv ca_{morvel_cloud::kCaFileVariable, stand_in_.ca_file().string()};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  const ScopedEnv mixer_env_{"SORVANE_NATIVE_DATA", mixer_dir_.path().string()};
  const ScopedEnv recorder_env_{"MORVEL_RECORDER_DATA", recorder_dir_.path().string()};
  AppRuntime app_;
};

// Runs the same inputs twice, without and with a saved profile, to pin the order of the checks:
// the member comes first, the shape of the input after it.
TEST_F(Support, RefusesEachMalformedInputWithItsSentence) {
  const std::string_view inputs[] = {R"([])",
                                     R"({"op":"diagnose","extra":1})",
                                     R"({"op":"status"})",
                                     R"({})",
                                     R"({"op":"remote"})",
                                     R"({"op":"remote_status"})",
                                     R"({"op":"answer","send":true})",
                                     R"({"op":"answer","request_id":"x"})",
                                     R"({"op":"answer","request_id":"x","send":"ja"})"};
  // Paired with `inputs` by index, so a new input needs its sentence at the same position. A
  // missing "op" gets the same sentence as an unknown one. For "answer" the request id is checked
  // before "send": `{"op":"answer","send":true}` gives "Verzoek ontbreekt". The string "ja" is
  // refused just like an absent "send".
  const std::string_view sentences[] = {
      "Ongeldige hulpvraag",     "Onbekend diagnoseveld",  "Onbekende diagnoseactie",
      "Onbekende diagnoseactie", "Toestel ontbreekt",      "Verzoek ontbreekt",
      "Verzoek ontbreekt",       "Kies Sturen of Niet nu", "Kies Sturen of Niet nu"};
  // Without a suite profile the member is missing before anything else is looked at.
  for (const std::string_view input : inputs) {
    SCOPED_TRACE(input);
    const auto answer = dispatch(app_, parse(input));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Kies eerst je naam");
  }
  // Saved while the runtime is already up: the next dispatch has to find the profile without a
  // restart.
  ASSERT_TRUE(morvel_network::suite::save(data_.path(), profile("Telvi")));
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    SCOPED_TRACE(inputs[i]);
    const auto answer = dispatch(app_, parse(inputs[i]));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), sentences[i]);
  }
  // Without the band-mixer app this device is no management device.
  const auto remote = dispatch(app_, parse(R"({"op":"remote","device":"Bas"})"));
  // This input names its device, so it passes the shape checks above and is refused on the role
  // instead.
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error(), "Alleen Beheer kan peerdiagnose aanvragen");
}

TEST_F(Support, TheReportNamesTheBandOnlyForTheManagementRole) {
  ASSERT_TRUE(morvel_network::suite::save(data_.path(), profile("Telvi")));
  // Started on the folder that SORVANE_NATIVE_DATA names. The handle stays in scope because the
  // role is changed through it below.
  auto mixer = BandMixerStandIn::start(mixer_dir_.path(), "beheer");
  ASSERT_TRUE(mixer.has_value()) << mixer.error();
  const bj::value managed = dispatch(app_, parse(R"({"op":"diagnose"})")).value();
  EXPECT_EQ(managed.at("member"), "Telvi");
  const bj::array& apps = managed.at("apps").as_array();
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].at("app"), "diredadi");
  EXPECT_EQ(apps[0].at("version"), "0.9.56");
  // The platform ⚙ → Apparaat shows.
  EXPECT_EQ(apps[0].at("platform"), "linux");
  EXPECT_EQ(apps[0].at("duvo").at("status"), "beschikbaar");
  EXPECT_EQ(apps[1].at("duvo").at("role"), "beheer");
  // An app that is not there keeps its entry, marked unavailable, so the list still has three
  // entries.
  EXPECT_EQ(apps[2].at("available"), false);
  EXPECT_EQ(managed.at("band").at("role"), "self");
  EXPECT_EQ(managed.at("band").at("online_count"), 0);
  (*mixer)->set_role("member");
  // Same runtime and same running mixer, so the report has to follow the role at the time of the
  // request. The "band" key must be absent, not merely empty.
  const bj::value member = dispatch(app_, parse(R"({"op":"diagnose"})")).value();
  EXPECT_FALSE(member.as_object().contains("band"));
}

TEST_F(Support, TheOwnEntryTellsTheIdlePause) {
  // Replaces waiting: the six hours pass by moving this clock. It is in place before the activity
  // is created, so the activity's start and its expiry are measured on the same clock.
  morvel_base::clock::ScopedMonotonicClock monotonic{
      std::chrono::steady_clock::time_point(std::chrono::hours(100))};
  app_.activity = activity::Activity::create([](bool) {});
  EXPECT_EQ(snapshot(app_).value().at("duvo").at("status"), "beschikbaar");
  monotonic.advance(std::chrono::hours(6));
  ASSERT_TRUE(app_.activity->expire());
  const bj::value entry = snapshot(app_).value();
  EXPECT_EQ(entry.at("duvo").at("status"), "gepauzeerd");
  EXPECT_EQ(entry.at("app"), "diredadi");
  // A pause changes the status only; the app still counts as available.
  EXPECT_EQ(entry.at("available"), true);
  // `app_` outlives this function's clock, so the activity is closed while that clock is still in
  // place.
  app_.activity->close();
}

TEST_F(Support, UploadsOnceAsTheServiceSeesIt) {
  ASSERT_TRUE(morvel_network::suite::save(data_.path(), profile("Telvi")));
  auto mixer = BandMixerStandIn::start(mixer_dir_.path(), "member");
  ASSERT_TRUE(mixer.has_value()) << mixer.error();
  bj::value diagnosis = dispatch(app_, parse(R"({"op":"diagnose"})")).value();
  // Before the device is linked no bearer exists.
  const auto unlinked = upload(app_, diagnosis);
  ASSERT_FALSE(unlinked.has_value());
  EXPECT_EQ(unlinked.error(), "Meld dit toestel eerst aan; diagnose is nog niet verstuurd");
  ASSERT_NO_FATAL_FAILURE(link_online());

  // A report that carries band facts loses them on a device without the management role.
  diagnosis.as_object()["band"] = parse(R"({"role":"leader","outdated":[]})");
  const auto sent = upload(app_, diagnosis);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(*sent, parse(R"({"stored":true})"));
  std::vector<morvel_test_support::SeenRequest> seen = online_.diagnoses();
  // One request in total also shows that the refused upload before linking never reached the
  // service.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer " + own_.token);
  EXPECT_EQ(seen[0].content_type, "application/json");
  const bj::value body = parse(seen[0].body);
  // The report travels under the single key "diagnosis", with nothing beside it.
  ASSERT_EQ(body.as_object().size(), 1u);
  EXPECT_EQ(body.at("diagnosis").at("member"), "Telvi");
  EXPECT_FALSE(body.at("diagnosis").as_object().contains("band"));

  struct Case {
    std::string name;
    std::string answer;  // The service's raw answer.
    std::string sentence;
  };
  // 65,537 is one byte more than 64 KiB. That body is all spaces, which is no JSON either, so its
  // sentence shows that the size is judged before the content. The last case has status 200 and a
  // small body, leaving only the parsing to fail.
  const Case cases[] = {
      {"503", morvel_test_support::http_answer("503 Service Unavailable", ""),
       "Diagnose niet opgeslagen (HTTP 503). Niets herhaald."},
      {"65,537 bytes", morvel_test_support::http_answer("200 OK", std::string(65'537, ' ')),
       "Diagnose-antwoord te groot"},
      {"no JSON", morvel_test_support::http_answer("200 OK", "opgeslagen"),
       "Diagnose-uitkomst niet herkend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    online_.set_diagnosis_answer(c.answer);
    const auto refused = upload(app_, diagnosis);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.sentence);
  }
  // One accepted upload plus three refused ones makes four; a silent retry after the 503 would
  // raise the count.
  EXPECT_EQ(online_.diagnoses().size(), 1u + std::size(cases));  // Each sent once.

  // A diagnosis of another member is refused before anything is sent.
  diagnosis.as_object()["member"] = "Ravik";
  const auto foreign = upload(app_, diagnosis);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), "Diagnose hoort bij een andere gebruiker");
  // Still four: the saved profile says "Telvi", so the report for "Ravik" stops on the device.
  EXPECT_EQ(online_.diagnoses().size(), 1u + std::size(cases));
}

}  // namespace
}  // namespace morvel_setlist_app_lib::support
