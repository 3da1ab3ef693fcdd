#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app_runtime.h"
#include "app/src/show_api.h"
#include "app/tests/band_devices.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "output/src/band_link.h"
#include "output/src/route.h"
#include "output/src/service.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
using morvel_show_core::Controller;

// SetUp stores a song under this id; no setlist is made under the other one, so an action that
// gets as far as looking for it finds nothing.
constexpr std::string_view kSongId = "6f1c2a4e-0b7d-4c55-9a63-00000000000a";
constexpr std::string_view kSetId = "9b2d7e10-3c4f-4a1b-8e2d-000000000001";
// Both refusals are compared as whole sentences, so a change of wording in the app has to be made
// here as well.
constexpr std::string_view kFollowing = "Stop eerst nummer volgen om zelf een nummer te kiezen";
constexpr std::string_view kAsleep = "App slaapt na6uur zonder bediening; open de app opnieuw";

bj::value text(std::string_view value) { return bj::string(value); }

// A device without band that may be following a live leader, as the test says.
class FollowingBand final : public morvel_output::BandLink {
 public:
  Result<bj::value> status() override { return bj::object(); }
  Result<bool> output_restricted() override { return false; }
  Result<void> cue_permission() override { return {}; }
  Result<bool> is_following_live() override { return following.load(); }
  Result<void> on_cue_release(CueRelease) override { return {}; }
  Result<bj::value> with_sample_permission(const SampleStep& step) override { return step(); }
  Result<bj::value> broadcast_song() override { return bj::object{{"managed", false}}; }
  // Success without a source: the Result holds a value, and that value is an empty optional.
  Result<std::optional<bj::value>> recorder_sample_source() override {
    return std::optional<bj::value>();
  }

  std::atomic<bool> following{false};
};

// A runtime as the start-up builds it, on a library with one song, with a band stand-in
// the test controls and sync hooks that count.
class OutputRoutes : public ::testing::Test {
 protected:
  // The order matters: the song goes in through show_api once the controller exists, and the
  // output service comes after the controller and band it is given. The sync hook is set last, so
  // adding the song is not counted.
  void SetUp() override {
    app_.data_dir = folder_.path();
    Result<Controller> made = Controller::create(folder_.path() / "library.json");
    ASSERT_TRUE(made.has_value()) << made.error();
    app_.controller = std::make_shared<morvel_base::Guarded<Controller>>(
        std::string(kControllerPoisoned), std::move(made).value());
    morvel_show_core::Song song;
    song.id = std::string(kSongId);
    song.title = "Zoutelande";
    answer("song/edit", bj::object{{"song", song.to_json()}, {"heads", bj::array()}});
    app_.band = band_;
    ASSERT_TRUE(testing_support::save_arming_route(folder_.path()));
    Result<std::shared_ptr<morvel_output::Service>> output =
        morvel_output::Service::create(folder_.path() / "output.json", app_.controller, band_,
                                       std::make_shared<morvel_output::NoGateway>());
    ASSERT_TRUE(output.has_value()) << output.error();
    app_.output = *output;
    app_.sync.peer = [this] { ++peer_syncs_; };
  }

  Result<bj::value> call(std::string_view path, std::optional<bj::value> body = std::nullopt) {
    return show_api(app_, path, std::move(body));
  }
  // For actions that must succeed. A refusal fails the test but does not stop it, and yields a
  // null value, on which a following at() throws. Use call() where a refusal is expected.
  bj::value answer(std::string_view path, std::optional<bj::value> body = std::nullopt) {
    Result<bj::value> answered = call(path, std::move(body));
    EXPECT_TRUE(answered.has_value()) << path << ": " << answered.error();
    return answered.has_value() ? std::move(answered).value() : bj::value();
  }
  // Asks the service itself, so the check sends no further action through show_api.
  bool armed() { return app_.output->status().value().at("armed").as_bool(); }
  // The return value is made before the local lock is released, so the song id is copied under it.
  std::optional<std::string> current() {
    auto controller = app_.controller->lock();
    return (*controller)->data().current;
  }

  // Declared before app_ and so destroyed after it: the folder outlives the controller and service
  // that were given paths in it.
  const morvel_test_support::TempFolder folder_{"output-routes"};
  const std::shared_ptr<FollowingBand> band_ = std::make_shared<FollowingBand>();
  AppRuntime app_;
  int peer_syncs_ = 0;
};

TEST_F(OutputRoutes, OutputActionsAnswerTheStatusOrTheApplicationState) {
  const bj::value status = answer("output/status");
  EXPECT_FALSE(status.as_object().contains("state"));
  EXPECT_EQ(status.at("armed"), bj::value(false));

  // Arming answers with the whole application state under "state", unlike the bare status above.
  // Asking for the state again shows that the change lasted beyond that one answer.
  const bj::value armed = answer("output/arm");
  EXPECT_EQ(armed.at("state").at("output").at("armed"), bj::value(true));
  // Boost.JSON reads a braced list of pairs that start with a string as an object, here
  // {"enabled":false}. The parentheses keep the comma from splitting the macro's arguments.
  EXPECT_EQ(armed.at("state").at("gateway"), (bj::value{{"enabled", false}}));
  EXPECT_EQ(answer("state").at("output").at("armed"), bj::value(true));
}

TEST_F(OutputRoutes, BandActionsSongDeletionsAndMidiSettingsSwitchOutputOffFirst) {
  struct Case {
    std::string_view path;
    bool disarms;
  };
  const Case cases[] = {
      {"peer/mode", true},      {"peer/code", false},    {"peer/status", false},
      {"song/delete", true},    {"midi/settings", true}, {"song/edit", false},
      {"output/status", false}, {"set/select", false},
  };
  for (const Case& c : cases) {
    answer("output/arm");
    // Armed anew for each case, since the one before may have switched output off; without this
    // check a failed arming would pass for a disarming action.
    ASSERT_TRUE(armed()) << c.path;
    (void)call(c.path, bj::object());  // Refused or not: only whether output stayed on counts.
    EXPECT_EQ(armed(), !c.disarms) << c.path;
  }
}

TEST_F(OutputRoutes, AFollowerCannotChooseItsOwnSongOrSetlist) {
  band_->following.store(true);
  for (const std::string_view path : {"song/select", "song/step", "set/select"}) {
    // One body carries the fields for all three paths. The set id is unknown here, yet the
    // expected error is the one about following, so that check has to come before the lookup.
    const Result<bj::value> refused =
        call(path, bj::object{{"id", kSongId}, {"direction", "next"}, {"set_id", kSetId}});
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error(), kFollowing) << path;
  }
  EXPECT_EQ(current(), std::nullopt);
}

TEST_F(OutputRoutes, ALocalSongChoiceGoesThroughTheOutputService) {
  answer("midi/settings", bj::object{{"selection_action", true}});
  // Clears whatever the settings change counted, so the 1 expected below belongs to the song
  // choice alone.
  peer_syncs_ = 0;
  const bj::value selected = answer("song/select", bj::object{{"id", kSongId}});
  EXPECT_EQ(selected.at("state").at("current"), text(kSongId));
  EXPECT_EQ(selected.at("state").at("output").at("armed"), bj::value(false));
  // The output service's own warning: output is off, so the automatic cue waits.
  EXPECT_EQ(selected.at("warning"),
            text("Nummer gekozen; automatische cues gepauzeerd omdat uitvoer UIT staat"));
  EXPECT_EQ(peer_syncs_, 1);
}

TEST_F(OutputRoutes, TheIdlePauseSuspendsOutputAndResumingLeavesItOff) {
  answer("output/arm");
  suspend_services(app_, true);
  EXPECT_FALSE(armed());
  const Result<bj::value> asleep = call("output/arm");
  ASSERT_FALSE(asleep.has_value());
  EXPECT_EQ(asleep.error(), kAsleep);
  // Sleep refuses arming but still answers a question about the status.
  EXPECT_TRUE(call("output/status").has_value());

  suspend_services(app_, false);
  // Waking does not restore the armed state from before the pause; it takes a new output/arm.
  EXPECT_FALSE(armed());
  answer("output/arm");
  EXPECT_TRUE(armed());
}

}  // namespace
}  // namespace morvel_setlist_app_lib
