// The sample actions through the output service's api. The recorder app's sample port is the
// fixed 17776 there, so the tests that reach it run as "...Port" tests under the shared lock.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/src/samples.h"
#include "output/src/sample_port.h"
#include "output/src/service.h"
#include "output/src/sibling_link.h"
#include "output/tests/cue_fixture.h"
#include "output/tests/loopback_peer.h"
#include "output/tests/service_access.h"
#include "output/tests/stand_in_samples.h"

namespace morvel_output::testing {
namespace {

namespace bj = boost::json;
namespace core = morvel_show_core;
using namespace std::chrono_literals;

// The refusal SampleBand gives while `following` is set. The tests expect it word for word in two
// places: as the answer to a play, and as "permission_error" in the settings.
constexpr std::string_view kFollowing =
    "Volgen en Zelf bedienen kunnen geen samples starten. Alleen de leider kan dat; gebruik Mij "
    "volgen uitsluitend als je bewust de leiding overneemt.";
// Expected as the recorder's "error" when its status lacks "folder_navigation", even if that
// status says it can play.
constexpr std::string_view kNoticeUpdate =
    "Werk MORVEL Recorder op dit toestel bij voor automatisch openen van de samplemap";

// A device of no band whose sample permission the test withdraws.
class SampleBand final : public BandLink {
 public:
  Result<bj::value> status() override { return bj::object(); }
  Result<bool> output_restricted() override { return false; }
  Result<void> cue_permission() override { return {}; }
  Result<bool> is_following_live() override { return false; }
  Result<void> on_cue_release(CueRelease) override { return {}; }
  // Reads the flag at each call and runs the step only when it is clear, so a refused step has no
  // effect at all. The refusal takes the place of the step's own result.
  Result<bj::value> with_sample_permission(const SampleStep& step) override {
    if (following.load()) {
      return morvel_base::Error(kFollowing);
    }
    return step();
  }
  Result<bj::value> broadcast_song() override { return bj::object{{"managed", false}}; }
  Result<std::optional<bj::value>> recorder_sample_source() override {
    return std::optional<bj::value>();
  }
  // Atomic, since the test flips it while the service may read it from another thread.
  std::atomic<bool> following{false};
};

// A running service on a library whose current song "alpha" has the catalogue's first
// sample (MVL_K7T2QX.wav in "MORVEL-Samples").
class SampleActionsBase : public core::testing_support::LibraryTest {
 protected:
  // The order matters: the song is stored and selected while the fixture still owns the
  // controller, which then moves into the guard that the service shares. Tests name kAlpha as the
  // song to play, and a play of a song that isn't the current one is refused, so the selection has
  // to succeed first.
  void SetUp() override {
    LibraryTest::SetUp();
    core::Song alpha = core::testing_support::song(kAlpha, "alpha");
    alpha.source_id = "204817";
    edit_song(alpha);
    ASSERT_TRUE(controller_->api("song/select", bj::object{{"id", kAlpha}}).has_value());
    shared_ = std::make_shared<morvel_base::Guarded<Controller>>("Herstart de diredadi-app",
                                                                 std::move(*controller_));
    // What is left after the move is an emptied controller; dropping it keeps a test from using it
    // in place of shared_.
    controller_.reset();
    Siblings siblings;
    // Starts nothing and only counts, so a test can tell which actions wake the recorder. It
    // captures the fixture, which therefore has to outlive the service.
    siblings.wake_recorder = [this]() -> Result<void> {
      ++wakes_;
      return {};
    };
    Result<std::shared_ptr<Service>> made =
        Service::create(folder_ / "output.json", shared_, band_, std::make_shared<NoGateway>(),
                        std::move(siblings));
    ASSERT_TRUE(made.has_value()) << made.error();
    service_ = *made;
  }
  void TearDown() override { service_.reset(); }

  // A refusal is recorded with its sentence and the result is then null. A following
  // at("settings") on that null throws, so the test doesn't run on with made-up data.
  bj::value ok(std::string_view action, const bj::value& body = bj::object()) {
    const Result<bj::value> answer = service_->api(action, body);
    EXPECT_TRUE(answer.has_value()) << action << ": " << answer.error();
    return answer.has_value() ? *answer : bj::value();
  }
  // The counterpart of ok(): an action that unexpectedly succeeds is recorded as a failure and
  // gives an empty sentence, so the caller's comparison fails as well.
  std::string refusal(std::string_view action, const bj::value& body = bj::object()) {
    const Result<bj::value> answer = service_->api(action, body);
    EXPECT_FALSE(answer.has_value()) << action;
    return answer.has_value() ? std::string() : answer.error();
  }

  std::atomic<int> wakes_{0};
  // The service gets this same object, so setting `following` during a test changes the permission
  // of the running service.
  const std::shared_ptr<SampleBand> band_ = std::make_shared<SampleBand>();
  SharedController shared_;
  std::shared_ptr<Service> service_;
};

using SampleActions = SampleActionsBase;

// No recorder answers here, and the wake count at the end must still be zero: each of these
// refusals comes before the recorder would be started.
TEST_F(SampleActions, RefusesBodiesAndNamesWithTheirSentences) {
  for (const std::string_view action :
       {"output/samples_mode", "output/samples_download", "output/samples_play",
        "output/samples_stop", "output/samples_status"}) {
    SCOPED_TRACE(action);
    // An array and a plain text both fail as non-objects, with one sentence for all five actions.
    // The check precedes the action's own rules, or samples_mode would answer with its sentence
    // about the keys.
    EXPECT_EQ(refusal(action, bj::array{1}), "Ongeldige samplebediening");
    EXPECT_EQ(refusal(action, bj::value("usb")), "Ongeldige samplebediening");
  }
  // The body is the default empty object, so only the name can be the reason for this refusal.
  EXPECT_EQ(refusal("output/samples_shuffle"), "Onbekende samplebediening");

  struct Case {
    std::string name;
    bj::value body;
    std::string_view sentence;
  };
  // The rows run from shape to meaning. A body needs exactly one key, so two and none share a
  // sentence; "bluetooth" has the right type but is no known route; 3 and "true" have the wrong
  // type for their key. "device" is a known route, refused because this service has no device
  // player.
  const Case modes[] = {
      {"two keys", bj::object{{"route", "usb"}, {"x", 1}}, "Ongeldige samplerkeuze"},
      {"no key", bj::object(), "Ongeldige samplerkeuze"},
      {"other route", bj::object{{"route", "bluetooth"}}, "Onbekende afspeelroute"},
      {"route as number", bj::object{{"route", 3}}, "Kies een sample-afspeelroute"},
      {"switch as text", bj::object{{"external_sampler", "true"}}, "Kies een sample-afspeelroute"},
      {"device without player", bj::object{{"route", "device"}},
       "Dit toestel als sample-uitgang werkt in de Android-app"},
  };
  for (const Case& c : modes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal("output/samples_mode", c.body), c.sentence);
  }
  // Only a lone boolean true confirms. The three bodies miss it by an extra key, by the text
  // "true" and by leaving the key out.
  for (const bj::value& body :
       {bj::value(bj::object{{"confirm", true}, {"x", 1}}),
        bj::value(bj::object{{"confirm", "true"}}), bj::value(bj::object())}) {
    EXPECT_EQ(refusal("output/samples_download", body), "Bevestig het ophalen van samples");
  }
  EXPECT_EQ(refusal("output/samples_stop", bj::object{{"now", true}}), "Ongeldige stopopdracht");
  // Without a device player this application never downloads.
  EXPECT_EQ(refusal("output/samples_download", bj::object{{"confirm", true}}),
            local_audio::kNoDeviceDownload);
  EXPECT_EQ(wakes_.load(), 0);
}

// Sets up three kinds of catalogue files: number 0 intact, number 4 damaged and the others absent.
// Afterwards all must be saved, with number 0 never fetched.
TEST_F(SampleActions, TheDownloadKeepsIntactFilesAndFetchesTheRest) {
  const std::filesystem::path samples = folder_ / "samples";
  std::filesystem::create_directories(samples);
  const auto write = [&](std::size_t index, Bytes bytes) {
    std::ofstream out(samples / local_audio::catalog()[index].file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  };
  write(0, stand_in_wav(0));
  Bytes damaged = stand_in_wav(4);
  // Flips one bit of the last byte. The size stays the same, so a check of the length alone would
  // take this file for intact.
  damaged.back() ^= 0x01;
  write(4, damaged);
  service_.reset();  // The runtime checks the folder when the service starts.
  Result<std::shared_ptr<Service>> made =
      Service::create(folder_ / "output.json", shared_, band_, std::make_shared<NoGateway>());
  ASSERT_TRUE(made.has_value()) << made.error();
  service_ = *made;
  const auto fetch = std::make_shared<StandInFetch>();
  // Player and fetch must be in place before the download is asked for: without a player the same
  // confirmed request is refused with kNoDeviceDownload.
  ServiceTestAccess::audio(*service_).set_player(std::make_shared<RecordingPlayer>());
  service_->set_sample_fetch(fetch);

  // The answer may come while files are still being fetched, so the result is polled for below.
  const bj::value started = ok("output/samples_download", bj::object{{"confirm", true}});
  EXPECT_TRUE(started.as_object().contains("device_audio"));
  EXPECT_TRUE(started.as_object().contains("settings"));
  EXPECT_FALSE(started.as_object().contains("recorder"));
  // Its progress, as the status of a route other than the recorder's shows it.
  bj::value audio;
  // At most 2000 turns of 5 ms, about ten seconds. When that runs out the loop just ends, and the
  // expectations below judge the last status read.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    audio = *ServiceTestAccess::audio(*service_).status();
    if (!audio.at("download").at("busy").as_bool()) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(audio.at("supported"), true);
  EXPECT_EQ(audio.at("download").at("error").as_string(), "");
  for (const bj::value& file : audio.at("files").as_array()) {
    EXPECT_EQ(file.at("saved"), true) << file;
  }
  const std::vector<std::string> fetched = fetch->fetched();
  // The intact file may not be requested even once. For the damaged one more than one request is
  // allowed, as long as the file on disk is valid in the end.
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), local_audio::catalog()[0].file), 0);
  EXPECT_GE(std::count(fetched.begin(), fetched.end(), local_audio::catalog()[4].file), 1);
  EXPECT_TRUE(
      local_audio::valid(samples / local_audio::catalog()[4].file, local_audio::catalog()[4]));
}

// With the recorder app's sample port answered by a stand-in.
class SampleActionsPort : public SampleActionsBase {
 protected:
  void SetUp() override {
    SampleActionsBase::SetUp();
    ASSERT_EQ(recorder_.problem(), "");
  }
  // The recorder answering every status with `status` and play and stop with their state.
  void answer_status(bj::object status) {
    // Each call replaces the script, so a test can change the recorder's state halfway. The lambda
    // keeps its own copy of `status`. A "play" is answered with playing true, and anything else
    // but a status with playing false.
    recorder_.set_script([status](const bj::object& request) -> std::optional<bj::object> {
      const std::string_view action = request.at("action").as_string();
      if (action == "status") {
        return bj::object{{"value", status}};
      }
      return bj::object{{"value", bj::object{{"playing", action == "play"}}}};
    });
  }
  // A recorder that lacks nothing for a play. Leaving out "folder_navigation" is enough to have
  // "can_play" reported as false.
  static bj::object ready() {
    return bj::object{
        {"available", true}, {"can_play", true}, {"connected", true}, {"folder_navigation", true}};
  }

  // Silent until a test calls answer_status(): an empty optional means that the request gets no
  // answer.
  RecorderStandIn recorder_{kRecorderSamplePort,
                            [](const bj::object&) { return std::optional<bj::object>(); }};
};

TEST_F(SampleActionsPort, EachRouteIsStoredAndAnsweredInItsForm) {
  answer_status(ready());
  // The switch and the route are two ways to make one choice: external_sampler false is stored as
  // "usb", and the route "midi" below reads back as external_sampler true.
  const bj::value usb = ok("output/samples_mode", bj::object{{"external_sampler", false}});
  EXPECT_EQ(usb.at("settings").at("route"), "usb");
  EXPECT_EQ(usb.at("settings").at("can_start"), true);
  EXPECT_TRUE(usb.at("settings").at("permission_error").is_null());
  EXPECT_EQ(usb.at("settings").at("sample"),
            (bj::value(bj::object{{"file", "MVL_K7T2QX.wav"},
                                  {"folder", "MORVEL-Samples"},
                                  {"label", "Nachtwacht intro"}})));
  EXPECT_EQ(usb.at("recorder"), bj::value(ready()));
  EXPECT_EQ(wakes_.load(), 1);

  const bj::value midi = ok("output/samples_mode", bj::object{{"route", "midi"}});
  EXPECT_EQ(midi.at("settings").at("route"), "midi");
  EXPECT_EQ(midi.at("settings").at("external_sampler"), true);
  EXPECT_TRUE(midi.as_object().contains("recorder"));  // Still asked on "midi".
  EXPECT_EQ(refusal("output/samples_play", bj::object{{"song", kAlpha}}),
            core::samples::kRouteIsMidi);
  // Still the one wake of the "usb" choice: neither the change to "midi" nor the refused play
  // added to it.
  EXPECT_EQ(wakes_.load(), 1);
}

TEST_F(SampleActionsPort, LeavingUsbWaitsForTheRecorderToStopButNotForASilentOne) {
  answer_status(ready());
  ok("output/samples_mode", bj::object{{"route", "usb"}});
  bj::object playing = ready();
  playing["playing"] = true;
  answer_status(playing);
  EXPECT_EQ(refusal("output/samples_mode", bj::object{{"route", "midi"}}),
            "Stop eerst het USB-sample voordat je de afspeelroute wisselt");
  // Silence is treated differently from a recorder that says it is playing: the switch goes
  // through, and the missing answer is only reported under "recorder".
  recorder_.set_script([](const bj::object&) { return std::optional<bj::object>(); });
  const bj::value midi = ok("output/samples_mode", bj::object{{"route", "midi"}});
  EXPECT_EQ(midi.at("settings").at("route"), "midi");
  EXPECT_EQ(midi.at("recorder"),
            (bj::value(bj::object{{"available", false}, {"error", samples::kNoAnswer}})));
}

TEST_F(SampleActionsPort, StatusAsksWithoutWakingAndShowsTheFolderNotice) {
  answer_status(ready());
  ok("output/samples_mode", bj::object{{"route", "usb"}});
  // Says it can play but leaves out "folder_navigation", so the service must turn "can_play" to
  // false and add the notice.
  answer_status(bj::object{{"available", true}, {"connected", true}, {"can_play", true}});
  const bj::value status = ok("output/samples_status");
  EXPECT_EQ(status.at("recorder").at("can_play"), false);
  EXPECT_EQ(status.at("recorder").at("error").as_string(), kNoticeUpdate);
  EXPECT_EQ(wakes_.load(), 1);  // Only the route choice woke the recorder.
}

TEST_F(SampleActionsPort, PlayAndStopReachTheRecorderWithTheCataloguePath) {
  answer_status(ready());
  ok("output/samples_mode", bj::object{{"route", "usb"}});
  const bj::value played = ok("output/samples_play", bj::object{{"song", kAlpha}});
  EXPECT_EQ(played.at("recorder"), (bj::value(bj::object{{"playing", true}})));
  const bj::value stopped = ok("output/samples_stop");
  EXPECT_EQ(stopped.at("recorder"), (bj::value(bj::object{{"playing", false}})));
  const std::vector<bj::object> requests = recorder_.requests();
  std::vector<bj::object> plays;
  // Status requests are mixed in with the others, so the plays are picked out before they are
  // counted. Exactly one may have been sent.
  for (const bj::object& request : requests) {
    if (request.at("action") == "play") {
      plays.push_back(request);
    }
  }
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].at("folder"), "MORVEL-Samples");
  EXPECT_EQ(plays[0].at("file"), "MVL_K7T2QX.wav");
  EXPECT_EQ(recorder_.actions().back(), "stop");
  EXPECT_EQ(wakes_.load(), 3);  // The route choice, the play and the stop.
}

TEST_F(SampleActionsPort, PlayIsRefusedWithoutPermissionForAnotherSongOrAnUnreadyRecorder) {
  answer_status(ready());
  ok("output/samples_mode", bj::object{{"route", "usb"}});
  const std::size_t asked = recorder_.requests().size();
  band_->following = true;
  EXPECT_EQ(refusal("output/samples_play", bj::object{{"song", kAlpha}}), kFollowing);
  // Status still answers while permission is withdrawn; it shows the refusal in its settings
  // instead of failing.
  const bj::value settings = ok("output/samples_status").at("settings");
  EXPECT_EQ(settings.at("can_start"), false);
  EXPECT_EQ(settings.at("permission_error").as_string(), kFollowing);
  band_->following = false;
  // One key, but the wrong one, gives another sentence than the right key with an extra one beside
  // it.
  EXPECT_EQ(refusal("output/samples_play", bj::object{{"id", kAlpha}}), "Nummer ontbreekt");
  EXPECT_EQ(refusal("output/samples_play", bj::object{{"song", kAlpha}, {"x", 1}}),
            "Ongeldige samplekeuze");
  EXPECT_EQ(refusal("output/samples_play", bj::object{{"song", "another"}}),
            core::samples::kSongChanged);
  EXPECT_EQ(wakes_.load(), 1);  // None of these started the recorder.

  // The recorder's own error is passed on as it is; without one, as in the next answer, the
  // service uses its general sentence. In both cases no "play" may be sent.
  answer_status(bj::object{{"connected", true}, {"can_play", false}, {"error", "Geen USB-stick"}});
  EXPECT_EQ(refusal("output/samples_play", bj::object{{"song", kAlpha}}), "Geen USB-stick");
  answer_status(bj::object{{"connected", true}, {"can_play", false}});
  EXPECT_EQ(refusal("output/samples_play", bj::object{{"song", kAlpha}}),
            "USB niet gereed; controleer de stick en huidige USB-sessie");
  for (const std::string& action : recorder_.actions()) {
    EXPECT_NE(action, "play");
  }
  EXPECT_GT(recorder_.requests().size(), asked);
}

TEST_F(SampleActionsPort, ARecorderThatNeverConnectsEndsThePlayAfterEightSeconds) {
  answer_status(ready());
  ok("output/samples_mode", bj::object{{"route", "usb"}});
  answer_status(bj::object{{"connected", false}});
  EXPECT_EQ(refusal("output/samples_play", bj::object{{"song", kAlpha}}),
            "Recorder is gestart, maar de X32 is nog niet bereikbaar. Controleer de bandwifi.");
  // Eight seconds at 150 ms a turn makes about 53 requests, so a bound of ten leaves ample room
  // for a slow machine.
  EXPECT_GT(recorder_.actions().size(), 10u);  // Asked again every 150 ms.
}

}  // namespace
}  // namespace morvel_output::testing
