#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/peer_wiring.h"
#include "app/src/show_api.h"
#include "app/tests/band_devices.h"
#include "base/src/clock.h"
#include "core/src/controller.h"
#include "core/src/midi.h"
#include "core/src/plugins.h"
#include "core/src/records.h"
#include "core/src/trigger_settings.h"
#include "output/src/route.h"
#include "output/tests/scripted_peer.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"
#include "test_support/udp_listener.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using morvel_show_core::Controller;
using morvel_test_support::UdpListener;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kSongId = "0b6c1a52-43f4-4b0e-9a4a-7f3d2c1e5a61";
constexpr std::string_view kPresetId = "0b6c1a52-43f4-4b0e-9a4a-7f3d2c1e5a62";

bj::value heads_of(const Controller& show, const std::string& key) {
  bj::array list;
  for (const std::string& head : show.data().store.heads(key)) {
    list.emplace_back(head);
  }
  return list;
}

// A headless run whose title links and sample port reach the test: the mixer's and the
// recorder's title datagrams arrive at two listeners, and nobody answers on the sample port.
struct HeadlessSiblings {
  const UdpListener songs;
  const UdpListener recorder;
  const morvel_test_support::ScopedEnv headless{"MORVEL_SHOW_HEADLESS", "1"};
  const morvel_test_support::ScopedEnv song_port{"MORVEL_LOCAL_TITLE_PORT",
                                                 std::to_string(songs.port())};
  const morvel_test_support::ScopedEnv recorder_port{"MORVEL_RECORDER_TITLE_PORT",
                                                     std::to_string(recorder.port())};
  const morvel_test_support::ScopedEnv sample_port{"MORVEL_RECORDER_SAMPLE_PORT", std::nullopt};
};

// library.json in `folder`: the song "Zoutelande" whose preset sends program 5 on channel 1 to
// all MIDI ports and "/scene" 3 to the OSC device "Licht", and a cue on every selection.
void write_library(const std::filesystem::path& folder) {
  Result<Controller> made = Controller::create(folder / "library.json");
  ASSERT_TRUE(made.has_value()) << made.error();
  Controller& show = *made;

  morvel_show_core::midi::Preset preset;
  preset.id = std::string(kPresetId);
  preset.name = "Intro";
  morvel_show_core::midi::Program program;
  program.program = 5;
  preset.steps.push_back({std::string(morvel_show_core::midi::kAllPorts), 0,
                          morvel_show_core::midi::Message{program}});
  morvel_show_core::trigger::Osc scene;
  scene.device = "Licht";
  scene.address = "/scene";
  scene.value = morvel_show_core::trigger::OscValue{std::int32_t{3}};
  preset.trigger.osc = {scene};
  const std::string preset_key = std::string(morvel_show_core::midi::kPresetKeyPrefix) + preset.id;
  bj::object saved{{"preset", preset.to_json()}, {"heads", heads_of(show, preset_key)}};
  ASSERT_TRUE(show.api("preset/save", saved).has_value());

  morvel_show_core::Song song;
  song.id = std::string(kSongId);
  song.title = "Zoutelande";
  song.presets = {preset.id};
  const std::string song_key = std::string(morvel_show_core::kSongPrefix) + song.id;
  bj::object edited{{"song", song.to_json()}, {"heads", heads_of(show, song_key)}};
  const Result<bj::value> edit = show.api("song/edit", edited);
  ASSERT_TRUE(edit.has_value()) << edit.error();
  const Result<bj::value> settings =
      show.api("midi/settings", bj::object{{"selection_action", true}});
  ASSERT_TRUE(settings.has_value()) << settings.error();
}

// output.json in `folder`: "osc:Licht" to `osc_port`, and the AppleMIDI session at
// `midi_port` taking part in "Alle poorten".
void write_routes(const std::filesystem::path& folder, std::uint16_t osc_port,
                  std::uint16_t midi_port) {
  morvel_output::Route osc;
  osc.key = "osc:Licht";
  osc.name = "Licht";
  osc.transport = "osc";
  osc.host = boost::asio::ip::address_v4::loopback();
  osc.port = osc_port;
  morvel_output::Route midi;
  midi.key = "midi:named:Rack";
  midi.name = "Rack";
  midi.transport = "rtp_midi";
  midi.host = boost::asio::ip::address_v4::loopback();
  midi.port = midi_port;
  midi.broadcast = true;
  const std::vector<morvel_output::Route> routes{osc, midi};
  const Result<void> saved = morvel_output::save_routes(folder / "output.json", routes);
  ASSERT_TRUE(saved.has_value()) << saved.error();
}

// The application's runtime is once per process, so this one test walks from the start-up
// with a prepared data folder to the cue reaching the equipment, the title the mixer app and
// the song the sibling apps' links (on their headless test ports).
TEST(RunningAppPort, ASelectedSongsPresetReachesTheEquipmentAndItsTitleTheMixerApp) {
  const morvel_test_support::TempFolder data{"running-app"};
  const UdpListener lights;
  ASSERT_EQ(lights.problem(), "");
  const UdpListener mixer(morvel_show_core::plugins::kSorvanePort);
  ASSERT_EQ(mixer.problem(), "");
  const HeadlessSiblings siblings;
  ASSERT_EQ(siblings.songs.problem(), "");
  ASSERT_EQ(siblings.recorder.problem(), "");
  morvel_output::testing::PumpedPeer rack;
  ASSERT_NO_FATAL_FAILURE(write_library(data.path()));
  ASSERT_NO_FATAL_FAILURE(write_routes(data.path(), lights.port(), rack.control_port()));

  // The wall clock is the test's, so six idle hours can pass at once (the monotonic one stays
  // real: the output worker keeps time with it).
  morvel_base::clock::ScopedWallClock wall(morvel_base::clock::wall_now());
  const Result<std::shared_ptr<AppRuntime>> started = runtime(data.path());
  ASSERT_TRUE(started.has_value()) << started.error();
  const AppRuntime& app = **started;

  const Result<bj::value> armed = show_api(app, "output/arm", std::nullopt);
  ASSERT_TRUE(armed.has_value()) << armed.error();
  EXPECT_EQ(armed->at("state").at("output").at("armed"), bj::value(true));

  const Result<bj::value> selected =
      show_api(app, "song/select", bj::value(bj::object{{"id", kSongId}}));
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(selected->at("state").at("current"), bj::value(bj::string(kSongId)));
  EXPECT_TRUE(selected->at("warning").is_null()) << selected->at("warning");

  const Bytes scene{'/', 's', 'c', 'e', 'n', 'e', 0, 0, ',', 'i', 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(lights.receive(5000), std::optional<Bytes>(scene));
  for (int attempt = 0; attempt < 500 && rack.midi_heard().empty(); ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  const std::vector<Bytes> midi = rack.midi_heard();
  ASSERT_EQ(midi.size(), 1u);
  ASSERT_EQ(midi[0].size(), 15u);
  // After the 12-byte RTP header: a short command section of two bytes, program 5 on
  // channel 1.
  EXPECT_EQ(Bytes(midi[0].begin() + 12, midi[0].end()), (Bytes{0x02, 0xC0, 0x05}));

  const Result<bj::value> linked =
      show_api(app, "link/set", bj::value(bj::object{{"enabled", true}}));
  ASSERT_TRUE(linked.has_value()) << linked.error();
  std::string title("/sorvane/song\0\0\0,s\0\0Zoutelande\0\0", 32);
  EXPECT_EQ(mixer.receive(5000), std::optional<Bytes>(Bytes(title.begin(), title.end())));

  const std::string song("/morvel/song\0\0\0\0,s\0\0Zoutelande\0\0", 32);
  EXPECT_EQ(siblings.songs.receive(5000), std::optional<Bytes>(Bytes(song.begin(), song.end())));
  const std::optional<Bytes> recorded = siblings.recorder.receive(5000);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_NE(std::string(recorded->begin(), recorded->end()).find("\"title\":\"Zoutelande\""),
            std::string::npos);

  // The sample actions answer through the router; nobody answers on the recorder's port.
  const Result<bj::value> samples = show_api(app, "output/samples_status", std::nullopt);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_EQ(samples->at("settings").at("route"), "midi");
  EXPECT_EQ(samples->at("device_audio").at("supported"), false);
  EXPECT_EQ(samples->at("recorder").at("available"), false);

  // Six hours without use: the monitor pauses the application within about a second, which
  // switches output off and refuses the router, until the page's touch wakes it.
  wall.advance(7h);
  bool sleeping = false;
  for (int attempt = 0; attempt < 300 && !sleeping; ++attempt) {
    std::this_thread::sleep_for(10ms);
    const Result<bj::value> status = show_api(app, "activity/status", std::nullopt);
    ASSERT_TRUE(status.has_value()) << status.error();
    sleeping = status->at("sleeping").as_bool();
  }
  ASSERT_TRUE(sleeping);
  const Result<bj::value> refused = show_api(app, "output/arm", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "App gepauzeerd na zes uur; open de app opnieuw");
  const Result<bj::value> asleep = app.output->api("output/arm", bj::object());
  ASSERT_FALSE(asleep.has_value());
  EXPECT_EQ(asleep.error(), "App slaapt na6uur zonder bediening; open de app opnieuw");
  EXPECT_EQ(app.output->status()->at("armed"), bj::value(false));

  const Result<bj::value> woken = show_api(app, "activity/touch", std::nullopt);
  ASSERT_TRUE(woken.has_value()) << woken.error();
  EXPECT_EQ(woken->at("resumed"), bj::value(true));
  const Result<bj::value> rearmed = show_api(app, "output/arm", std::nullopt);
  ASSERT_TRUE(rearmed.has_value()) << rearmed.error();
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Two devices of one band on loopback: the leader starts as the application does, the
// follower is put together the same way beside it (the runtime is once per process). The
// leader's song choice becomes the follower's show position; only the leader's output engine
// sends the song's cue, and the follower's own choice is refused while it follows.
TEST(RunningPeerAppPort, AFollowerShowsTheLeadersSongWhileOnlyTheLeaderSendsItsCue) {
  const morvel_test_support::TempFolder leader_data{"running-lead"};
  const morvel_test_support::TempFolder follower_data{"running-follow"};
  const UdpListener leader_lights;
  const UdpListener follower_lights;
  const HeadlessSiblings siblings;
  ASSERT_EQ(leader_lights.problem(), "");
  ASSERT_EQ(follower_lights.problem(), "");
  const morvel_test_support::ScopedEnv no_beacons("MORVEL_PEER_TEST_DISCOVERY", "0");
  morvel_output::testing::PumpedPeer rack;
  ASSERT_NO_FATAL_FAILURE(write_library(leader_data.path()));
  ASSERT_NO_FATAL_FAILURE(
      write_routes(leader_data.path(), leader_lights.port(), rack.control_port()));
  ASSERT_NO_FATAL_FAILURE(
      write_routes(follower_data.path(), follower_lights.port(), rack.control_port()));

  std::shared_ptr<AppRuntime> leader;
  {
    const morvel_test_support::ScopedEnv bind("MORVEL_PEER_TEST_BIND",
                                              testing_support::kAnyLoopbackPort);
    Result<std::shared_ptr<AppRuntime>> started = runtime(leader_data.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    leader = *started;
  }
  AppRuntime follower;
  follower.data_dir = follower_data.path();
  follower.controller = std::make_shared<morvel_base::Guarded<Controller>>(
      std::string(kControllerPoisoned),
      Controller::create(follower_data.path() / "library.json").value());
  {
    const morvel_test_support::ScopedEnv bind("MORVEL_PEER_TEST_BIND",
                                              testing_support::kAnyLoopbackPort);
    ASSERT_TRUE(start_peer(follower, nullptr).has_value());
  }
  Result<std::shared_ptr<morvel_output::Service>> output =
      morvel_output::Service::create(follower_data.path() / "output.json", follower.controller,
                                     follower.band, std::make_shared<morvel_output::NoGateway>());
  ASSERT_TRUE(output.has_value()) << output.error();
  follower.output = *output;

  ASSERT_TRUE(show_api(*leader, "peer/create", bj::value({{"name", "Toetsen"}})).has_value());
  const Result<bj::value> code = show_api(*leader, "peer/code", std::nullopt);
  ASSERT_TRUE(code.has_value()) << code.error();
  const std::uint16_t leader_port = testing_support::listening_port(*leader);
  const Result<bj::value> joined =
      show_api(follower, "peer/join",
               bj::value({{"name", "Bas"},
                          {"code", code->at("code")},
                          {"seeds", bj::array{loopback(leader_port)}}}));
  ASSERT_TRUE(joined.has_value()) << joined.error();
  const auto following = [&] {
    const auto live = follower.peer->is_following_live();
    return live.has_value() && *live;
  };
  for (int attempt = 0; attempt < 1000 && !following(); ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(following());
  EXPECT_EQ(follower.peer->output_restricted().value(), true);
  EXPECT_EQ(leader->peer->output_restricted().value(), false);

  const Result<bj::value> armed = show_api(*leader, "output/arm", std::nullopt);
  ASSERT_TRUE(armed.has_value()) << armed.error();
  (void)show_api(follower, "output/arm", std::nullopt);  // Refused or not, it may send nothing.
  const Result<bj::value> selected =
      show_api(*leader, "song/select", bj::value(bj::object{{"id", kSongId}}));
  ASSERT_TRUE(selected.has_value()) << selected.error();
  const Bytes scene{'/', 's', 'c', 'e', 'n', 'e', 0, 0, ',', 'i', 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(leader_lights.receive(5000), std::optional<Bytes>(scene));

  const auto shows_song = [&] {
    return follower.controller->lock().value()->show_position().current ==
           std::optional<std::string>(kSongId);
  };
  for (int attempt = 0; attempt < 1500 && !shows_song(); ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(shows_song());
  const Result<bj::value> state = show_api(follower, "state", std::nullopt);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->at("current"), bj::value(bj::string(kSongId)));
  EXPECT_EQ(state->at("network").at("following_live"), bj::value(true));

  const Result<bj::value> own =
      show_api(follower, "song/select", bj::value(bj::object{{"id", kSongId}}));
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error(), "Stop eerst nummer volgen om zelf een nummer te kiezen");
  EXPECT_EQ(follower_lights.receive(1500), std::nullopt);
}

}  // namespace
}  // namespace morvel_setlist_app_lib
