// The assistant's tool link in the running application, with the band-mixer stand-in program
// beside it: the mixer app chooses a song on the leading device of two linked instances with
// the song-control proof, and the page command duvo_tool reaches the mixer app through the
// companion link, its readiness ping and its tool server.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/commands.h"
#include "app/src/show_api.h"
#include "app/tests/band_devices.h"
#include "app/tests/mixer_program.h"
#include "app/tests/page_harness.h"
#include "base/src/clock.h"
#include "core/src/records.h"
#include "network/src/suite.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
using morvel_test_support::eventually;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;
using testing_support::bind_text;
using testing_support::MixerProgram;
using testing_support::PageHarness;
using testing_support::rejection;
using testing_support::resolved;

// The position here is also the index the mixer app is expected to see: kSongs[1] is "Bravo" with
// index 1.
constexpr std::string_view kSongs[] = {"7a0e1c2d-0001-4b3c-9d8e-000000000001",
                                       "7a0e1c2d-0002-4b3c-9d8e-000000000002",
                                       "7a0e1c2d-0003-4b3c-9d8e-000000000003"};
// The tools check who is asking: the song control refuses another actor, and the soundcheck tool
// refuses this one.
constexpr std::string_view kSongActor = "sorvane:stand-in";
constexpr std::string_view kNotReady =
    "De andere app is gestart, maar Duvo is nog niet gereed. Controleer daar de koppeling.";

// Builds the read and prepare requests. An execute request is written out by hand, since it
// carries a ticket in place of a tool and its input.
bj::value body_of(std::string_view op, std::string_view tool, bj::value input) {
  return bj::object{{"op", op}, {"tool", tool}, {"input", std::move(input)}};
}

// The application as it starts (once per process) in a headless test run, the band-mixer
// stand-in's data folder beside it.
class RunningDuvoApp : public ::testing::Test {
 protected:
  // The members, among them the environment settings, are built before this body runs, so the
  // runtime starts with them in place. A constructor cannot use the ASSERT macros, hence EXPECT.
  // The states are registered last because they need app_.
  RunningDuvoApp() {
    Result<std::shared_ptr<AppRuntime>> started = runtime(data_.path());
    EXPECT_TRUE(started.has_value()) << started.error();
    app_ = *started;
    commands_.register_states(app_);
  }

  // Takes the application as an argument so that both linked devices can use it. A refusal is
  // recorded as a failure and gives a null value, on which a later at() throws and so ends the
  // test.
  bj::value ok(const AppRuntime& app, std::string_view path, bj::value body) {
    const Result<bj::value> answer = show_api(app, path, std::move(body));
    EXPECT_TRUE(answer.has_value()) << path << ": " << answer.error();
    return answer.has_value() ? *answer : bj::value();
  }
  // The page's duvo_tool call: its value, or its rejection as {"error"}.
  bj::value page_tool(std::string_view target, const bj::value& body) {
    // Both outcomes come back as one JSON value, so a test can compare a result directly or read
    // "error" from a refusal.
    const auto answer = page_.call("duvo_tool", bj::object{{"target", target}, {"body", body}});
    bj::value value;
    if (resolved(answer, &value)) {
      return value;
    }
    return bj::object{{"error", rejection(answer)}};
  }

  // The folders come first because the settings below hold their paths, and commands_ comes before
  // page_ because page_ is built on its handler.
  const TempFolder data_{"running-duvo"};
  const TempFolder mixer_dir_{"running-duvo-mixer"};
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  const ScopedEnv show_data_{"MORVEL_SHOW_DATA", data_.path().string()};
  const ScopedEnv mixer_data_{"SORVANE_NATIVE_DATA", mixer_dir_.path().string()};
  const ScopedEnv bind_{"MORVEL_PEER_TEST_BIND", testing_support::kAnyLoopbackPort};
  std::shared_ptr<AppRuntime> app_;
  commands::Commands commands_;
  PageHarness page_{commands_.handler()};
};

// If the state cannot be read, the text returned equals no song id, so a poll simply goes on and a
// failed comparison shows what happened.
bj::value current(const AppRuntime& app) {
  const Result<bj::value> state = show_api(app, "state", std::nullopt);
  return state.has_value() ? state->at("current") : bj::value("(geen toestand)");
}

TEST_F(RunningDuvoApp, TheMixerAppChoosesASongOnTheLeaderAndOnlyThere) {
  // Declared before the second runtime, so the folder outlives the application that uses it.
  const TempFolder second_data{"running-duvo-b"};
  // runtime() starts the application once per process, so the second device is a separate
  // AppRuntime, started by the helper.
  AppRuntime second;
  ASSERT_NO_FATAL_FAILURE(testing_support::start_second_device(second, second_data.path()));
  const char* titles[] = {"Alfa", "Bravo", "Charlie"};
  for (int i = 0; i < 3; ++i) {
    morvel_show_core::Song song;
    song.id = std::string(kSongs[i]);
    song.title = titles[i];
    ok(*app_, "song/edit", bj::object{{"song", song.to_json()}, {"heads", bj::array()}});
  }
  ok(*app_, "song/select", bj::object{{"id", kSongs[0]}});
  ok(*app_, "peer/create", bj::object{{"name", "Podium links"}});
  const bj::value code = ok(*app_, "peer/code", nullptr).at("code");
  // Discovery is set to 0 in the fixture, so the second device is told where to find the first:
  // the loopback address with the port it actually listens on.
  const std::string seed = bind_text(testing_support::listening_port(*app_));
  ok(second, "peer/join",
     bj::object{{"name", "Podium rechts"}, {"code", code}, {"seeds", bj::array{seed}}});
  ok(*app_, "peer/mode", bj::object{{"mode", "lead"}});
  // Seeing the leader's song on the second device proves that the link works before the mixer app
  // comes into play.
  ASSERT_TRUE(eventually([&] { return current(second) == bj::value(kSongs[0]); }));

  MixerProgram mixer(mixer_dir_.path(), "-", {"--tools"});
  const bj::value read = body_of("read", "sorvane_song_control", bj::object{});
  bj::value view;
  // The link between the programs needs time, so the read is repeated until song control is
  // enabled. The last answer stays in view, both for the failure message and for the proof used
  // below.
  ASSERT_TRUE(eventually([&] {
    view = mixer.tool(kSongActor, read);
    return view.at("value").at("enabled") == bj::value(true);
  })) << bj::serialize(view);
  // A reference into view, so view must not be assigned again while shown is in use.
  const bj::value& shown = view.at("value");
  ASSERT_EQ(shown.at("songs").as_array().size(), 3u) << bj::serialize(shown);
  EXPECT_EQ(shown.at("songs").at(1),
            (bj::object{{"id", kSongs[1]}, {"index", 1}, {"title", "Bravo"}}));

  // Another actor than the mixer app's song control is refused at once.
  EXPECT_EQ(mixer.tool("sorvane-soundcheck:x", read).at("error"),
            "Songbediening is alleen beschikbaar in Sorvane op het leidende toestel");
  // The song is named by both id and index, together with the proof from the read above, which
  // ties the choice to the state the mixer app was shown.
  const bj::value choice =
      bj::object{{"action", "song"}, {"id", kSongs[1]}, {"index", 1}, {"proof", shown.at("proof")}};
  // A choice takes two steps: prepare answers with a card and a ticket, and execute then sends
  // nothing but that ticket.
  const bj::value card = mixer.tool(kSongActor, body_of("prepare", "sorvane_song_control", choice));
  ASSERT_TRUE(card.as_object().contains("value")) << bj::serialize(card);
  EXPECT_EQ(card.at("value").at("title"), "Nummer kiezen: Bravo");
  const bj::value ticket = card.at("value").at("ticket");
  const bj::value done = mixer.tool(kSongActor, bj::object{{"op", "execute"}, {"ticket", ticket}});
  EXPECT_EQ(done, (bj::object{{"value", bj::object{{"content",
                                                    "Uitgevoerd in Diredadi. Niets "
                                                    "automatisch herhaald."}}}}));
  // The leader must show the song as soon as execute has answered. The second device follows over
  // the link, so it is polled.
  EXPECT_EQ(current(*app_), bj::value(kSongs[1]));
  EXPECT_TRUE(eventually([&] { return current(second) == bj::value(kSongs[1]); }))
      << bj::serialize(current(second));

  // A choice prepared now, then the other device takes the lead: nothing is chosen here.
  const bj::value again = mixer.tool(kSongActor, read).at("value");
  // The step to the next song names no song: its id is empty and its index null. It uses the proof
  // from the fresh read, since the earlier one dates from before the song changed.
  const bj::value pending = mixer.tool(
      kSongActor,
      body_of(
          "prepare", "sorvane_song_control",
          bj::object{
              {"action", "next"}, {"id", ""}, {"index", nullptr}, {"proof", again.at("proof")}}));
  ASSERT_TRUE(pending.as_object().contains("value")) << bj::serialize(pending);
  ok(second, "peer/mode", bj::object{{"mode", "lead"}});
  // Waits until this device knows it no longer leads. Executing sooner could still meet the old
  // state, in which the ticket is valid.
  ASSERT_TRUE(eventually(
      [&] { return mixer.tool(kSongActor, read).at("value").at("enabled") == bj::value(false); }));
  // The ticket was valid when it was issued, so this shows that the state is checked again at
  // execution and not only when the choice is prepared.
  EXPECT_EQ(mixer
                .tool(kSongActor,
                      bj::object{{"op", "execute"}, {"ticket", pending.at("value").at("ticket")}})
                .at("error"),
            "Diredadi of verbinding veranderd; vraag een nieuw voorstel. Niets uitgevoerd");
  EXPECT_EQ(mixer.tool(kSongActor, body_of("prepare", "sorvane_song_control", choice)).at("error"),
            "Alleen het leidende toestel kan hier nummers kiezen");
  // Bravo is still current. Had the pending step been carried out, Charlie, kSongs[2], would be
  // here.
  EXPECT_EQ(current(*app_), bj::value(kSongs[1]));
  second.peer->stop();
}

// The mixer app's soundcheck and member-profile tools, under this computer's suite profile.
TEST_F(RunningDuvoApp, TheMixerAppsSoundcheckAndProfileExchanges) {
  morvel_network::suite::Profile profile;
  profile.namespace_ = "morvel";
  profile.member = "Telvi";
  profile.installation_id = "6f1c2b8e-4d0a-4c7e-9b1f-2a3d4e5f6a7b";
  profile.device_id = "0c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  // The application is already running at this point, so the tools have to work with a profile
  // saved after the start.
  ASSERT_TRUE(morvel_network::suite::save(data_.path(), profile).has_value());
  MixerProgram mixer(mixer_dir_.path(), "-", {"--tools"});
  const auto soundcheck = [](std::string_view member) {
    return body_of("read", "sorvane_soundcheck",
                   bj::object{{"member", member}, {"exchange", nullptr}});
  };
  const auto profile_read = [](std::string_view namespace_, std::string_view member,
                               bj::value snapshot) {
    return body_of(
        "read", "sorvane_member_profile",
        bj::object{
            {"namespace", namespace_}, {"member", member}, {"snapshot", std::move(snapshot)}});
  };
  // The namespace is right and only the member differs from the Telvi asked for, so the refusal
  // can have no other cause than the member.
  const bj::value wrong_snapshot = bj::object{
      {"protocol", "morvel-member-profile-lan-1"}, {"namespace", "morvel"}, {"member", "Harlo"}};
  // The cases change one thing at a time to show which check answers. For the member Harlo, the
  // native profile actor is refused but the web actor gets a value; the web actor is in turn
  // refused for the namespace "band".
  struct Case {
    const char* what;
    std::string actor;
    bj::value body;
    std::string error;  // Empty: answered with a value.
  } cases[] = {
      {"the soundcheck of this computer's member", "sorvane-soundcheck:stand-in",
       soundcheck("Telvi"), ""},
      {"another member's soundcheck", "sorvane-soundcheck:stand-in", soundcheck("Harlo"),
       "Soundchecknaam komt niet overeen met dit toestel"},
      {"the soundcheck under the song-control actor", std::string(kSongActor), soundcheck("Telvi"),
       "Soundcheckaanwijzingen zijn alleen beschikbaar voor Sorvane op dit toestel"},
      {"the native profile", "sorvane-profile:native", profile_read("morvel", "Telvi", nullptr),
       ""},
      {"the native profile of another member", "sorvane-profile:native",
       profile_read("morvel", "Harlo", nullptr), "Profielgebruiker hoort niet bij deze Diredadi"},
      {"a web profile of another member", "sorvane-profile-web:stand-in",
       profile_read("morvel", "Harlo", nullptr), ""},
      {"a web profile of another namespace", "sorvane-profile-web:stand-in",
       profile_read("band", "Harlo", nullptr), "Profielnamespace hoort niet bij deze Diredadi"},
      {"a snapshot of another member", "sorvane-profile-web:stand-in",
       profile_read("morvel", "Telvi", wrong_snapshot),
       "Profielsnapshot hoort bij een andere persoonlijke gebruiker"},
  };
  // A refusal must match the whole object, so an additional field would fail too. For a success
  // only the presence of a value is checked, not its content.
  for (const Case& c : cases) {
    const bj::value answer = mixer.tool(c.actor, c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.as_object().contains("value")) << c.what << ": " << bj::serialize(answer);
    } else {
      EXPECT_EQ(answer, (bj::object{{"error", c.error}})) << c.what;
    }
  }
}

TEST_F(RunningDuvoApp, ThePageReachesTheMixerAppThroughItsLink) {
  const bj::value status = body_of("read", "sorvane_mixer_status", bj::object{});
  // Closed: an execute starts nothing, a read asks the companion link to start it.
  const bj::value execute = bj::object{{"op", "execute"}, {"ticket", std::string(36, 'a')}};
  // The execute goes first, while no mixer program runs. Its ticket is only filler of 36
  // characters, as the call must fail before a ticket matters.
  EXPECT_EQ(page_tool("sorvane", execute).at("error"), "Open de andere MORVEL-app op dit toestel");
  EXPECT_TRUE(page_tool("sorvane", status).at("error").as_string().starts_with("MORVEL Sorvane: "));

  // The program reports ready after 1.2 seconds, within the three seconds the page command waits,
  // so the first read below has to sit out that delay and still succeed.
  MixerProgram mixer(mixer_dir_.path(), "-", {"--tools", "--ready-after-ms", "1200"});
  EXPECT_EQ(page_tool("sorvane", status), (bj::object{{"mixer", "Sorvane"}, {"connected", false}}));
  EXPECT_EQ(page_tool("sorvane", execute), (bj::object{{"content", "Uitgevoerd in Sorvane."}}));
  // Target names are case-sensitive: "Sorvane" is unknown where "sorvane" works.
  EXPECT_EQ(page_tool("Sorvane", status).at("error"), "Onbekende app");
  // The same page command also serves this application's own tools, under the target "setlist".
  EXPECT_EQ(page_tool("setlist", body_of("read", "app_status", bj::object{})).at("app"),
            "Diredadi");
}

TEST_F(RunningDuvoApp, AMixerAppThatNeverGetsReadyIsReportedAfterThreeSeconds) {
  MixerProgram mixer(mixer_dir_.path(), "-", {"--tools", "--never-ready"});
  // The steady clock measures real waiting time and is not affected by changes to the wall clock.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(page_tool("sorvane", body_of("read", "sorvane_mixer_status", bj::object{})).at("error"),
            bj::value(kNotReady));
  const auto took = std::chrono::steady_clock::now() - asked;
  // The limit is 100 ms under three seconds, to leave room for timer differences. The upper limit
  // of ten seconds is wide, so that a slow machine passes but a hanging call does not.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(RunningDuvoApp, APauseWhileTheMixerAppGetsReadyDropsTheCall) {
  MixerProgram mixer(mixer_dir_.path(), "-", {"--tools", "--ready-after-ms", "1500"});
  morvel_base::clock::ScopedWallClock wall(morvel_base::clock::wall_now());
  // send() returns a call number without waiting for the result, so the test can act while the
  // command is still waiting for the mixer app.
  const std::uint64_t call = page_.send(
      "duvo_tool", bj::object{{"target", "sorvane"},
                              {"body", body_of("read", "sorvane_mixer_status", bj::object{})}});
  // After 300 ms the call is under way, while the program needs 1500 ms to get ready, so the pause
  // falls inside the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Moves the application's wall clock seven hours ahead without waiting. The expire() call below
  // must then report that the idle time has run out, or the rejection would prove nothing.
  wall.advance(std::chrono::hours(7));
  ASSERT_TRUE(app_->activity->expire());
  EXPECT_EQ(rejection(page_.answer(call)),
            "Opdracht vervallen tijdens het starten van de andere app");
}

TEST_F(RunningDuvoApp, ALostExecuteReplyIsUncertainAndNotRepeated) {
  MixerProgram mixer(mixer_dir_.path(), "-", {"--tools", "--drop-execute"});
  // A successful read first shows that the link is up, so the failure that follows belongs to the
  // lost reply and not to starting the program.
  ASSERT_EQ(page_tool("sorvane", body_of("read", "sorvane_mixer_status", bj::object{})).at("mixer"),
            "Sorvane");
  const bj::value lost =
      page_tool("sorvane", bj::object{{"op", "execute"}, {"ticket", std::string(36, 'a')}});
  const std::string sentence(lost.at("error").as_string());
  // Once an execute has been sent, a missing reply does not tell whether it was carried out. The
  // message must therefore say the outcome is uncertain and warn against repeating; the cause in
  // between is left open.
  EXPECT_TRUE(sentence.starts_with("Uitkomst onzeker: ")) << sentence;
  EXPECT_TRUE(sentence.ends_with(". Niet herhalen; lees eerst de actuele stand.")) << sentence;
  EXPECT_TRUE(eventually([&] { return mixer.ended(); }));
}

}  // namespace
}  // namespace morvel_setlist_app_lib
