/*
 * Exercises the step from saved routes to a held Bluetooth connection, with a fake sender and a
 * fake peer link in place of a device and a band. The fixture builds a service state around those
 * fakes; a test then calls keep_native_connection by hand, one call per tick. The results are read
 * in two places: the targets the sender recorded, and the native_connection value that the tick
 * left in the state. The first test looks at kept_targets alone, the filter that picks devices out
 * of a route list.
 */
#include "output/src/native_keeping.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/src/controller.h"
#include "output/tests/cue_fixture.h"

namespace morvel_output {
namespace {

using morvel_base::Result;
using native_midi::Target;

Target ble(std::string name) {
  Target target;
  target.ble_name = std::move(name);
  return target;
}

// The target is optional so that a test can also build an android_midi route without a device, as
// midi:f does below.
Route native_route(std::string key, std::optional<Target> target) {
  Route route;
  route.key = std::move(key);
  route.name = "Pedaal";
  route.transport = "android_midi";
  route.android = std::move(target);
  return route;
}

// A platform sender that records what the keeper asks of it.
class RecordingSender final : public native_midi::Sender {
 public:
  boost::json::value status() override { return nullptr; }
  Result<void> connect(const Target& target) override {
    connected.push_back(target);
    return {};
  }
  Result<void> send(const Target&, std::span<const std::uint8_t>) override { return {}; }
  void disconnect() override { ++disconnects; }

  std::vector<Target> connected;
  int disconnects = 0;
};

// The peer link of a device that leads the band with the cue role, or follows another.
class LeadingBand final : public BandLink {
 public:
  explicit LeadingBand(bool leads) : leads_(leads) {}
  Result<boost::json::value> status() override {
    return boost::json::object{{"enabled", leads_}, {"publish", leads_}};
  }
  // A follower is modelled as successful answers of true here and in is_following_live, not as
  // errors, so the tick meets a working link that says no.
  Result<bool> output_restricted() override { return !leads_; }
  Result<void> cue_permission() override { return {}; }
  Result<bool> is_following_live() override { return !leads_; }
  Result<void> on_cue_release(CueRelease) override { return {}; }
  Result<boost::json::value> with_sample_permission(const SampleStep& step) override {
    return step();
  }
  Result<boost::json::value> broadcast_song() override { return boost::json::object(); }
  Result<std::optional<boost::json::value>> recorder_sample_source() override {
    return std::optional<boost::json::value>();
  }

 private:
  const bool leads_;
};

// One of six routes adds a target. The name has to match exactly: gp-50 ble differs in case, and
// the trailing space in midi:d is enough to drop it.
TEST(KeptTargets, KeepsOnlyTheNamedDeviceOnceEach) {
  const std::vector<Route> routes = {
      native_route("midi:a", ble("GP-50 BLE")),
      native_route("midi:b", ble("GP-50 BLE")),  // Equal: kept once.
      native_route("midi:c", ble("gp-50 ble")),
      native_route("midi:d", ble("GP-50 BLE ")),
      native_route("midi:e", ble("Pedaal BLE")),
      native_route("midi:f", std::nullopt),
  };
  const std::vector<Target> kept = kept_targets(routes);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], ble("GP-50 BLE"));

  // The device is the one kept above, so naming it is not enough: this osc route yields nothing.
  Route osc = native_route("osc:x", ble("GP-50 BLE"));
  osc.transport = "osc";
  EXPECT_TRUE(kept_targets(std::vector<Route>{osc}).empty());
}

class NativeKeeping : public ::testing::Test {
 protected:
  // The state of a service with `sender` (may be null), the peer link `band` and routes to
  // two equal kept devices.
  SharedState state_with(std::shared_ptr<native_midi::Sender> sender,
                         std::shared_ptr<BandLink> band) {
    Result<morvel_show_core::Controller> made = morvel_show_core::Controller::from_data(
        "library.json", morvel_show_core::Controller::fresh_data(),
        morvel_show_core::Persistence::Private);
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(made.has_value());
    Inner inner;
    inner.controller = std::make_shared<morvel_base::Guarded<morvel_show_core::Controller>>(
        "Herstart de diredadi-app", std::move(made).value());
    inner.peer = std::move(band);
    inner.routes = {native_route("midi:a", ble("GP-50 BLE")),
                    native_route("midi:b", ble("GP-50 BLE"))};
    inner.local_song = std::make_shared<LocalSongStatus>("Herstart de app", local_song_starting());
    inner.native_sender = std::move(sender);
    return std::make_shared<morvel_base::Guarded<Inner>>("Herstart de app", std::move(inner));
  }

  // Returns a value of its own, so callers can compare it or tick again without holding the lock.
  boost::json::value native_status(morvel_base::Guarded<Inner>& state) {
    return state.lock().value()->native_connection;
  }

  ArmState arm_;
  testing::SwitchedGateway gateway_;
  native_midi::ConnectionKeeper keeper_;
};

TEST_F(NativeKeeping, ALeaderKeepsTheDeviceConnectedAndShowsTheKeepersReport) {
  const auto sender = std::make_shared<RecordingSender>();
  const SharedState state = state_with(sender, std::make_shared<LeadingBand>(true));
  keep_native_connection(*state, arm_, gateway_, keeper_);
  // Two routes name this device, yet one tick asks for one connection.
  ASSERT_EQ(sender->connected.size(), 1u);
  EXPECT_EQ(sender->connected[0], ble("GP-50 BLE"));
  EXPECT_EQ(native_status(*state), boost::json::value(keeper_.status()));
  EXPECT_EQ(native_status(*state).at("phase"), "ready");
}

TEST_F(NativeKeeping, WantsNothingWhileAnyConditionFails) {
  struct Case {
    std::string_view name;
    bool leads;
    bool sleeping;
    bool standalone;
  };
  // Each row breaks one condition and leaves the other two good, which shows that each condition
  // alone is enough to prevent connecting.
  const Case cases[] = {
      {"following another leader", false, false, false},
      {"sleeping", true, true, false},
      {"standalone", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sender = std::make_shared<RecordingSender>();
    const SharedState state = state_with(sender, std::make_shared<LeadingBand>(c.leads));
    // Both flags live in the fixture and outlast a round, so each round writes them, false
    // included; otherwise the standalone row would still be sleeping.
    arm_.sleep.store(c.sleeping);
    gateway_.on.store(c.standalone);
    // A new keeper per row, so that nothing remembered from the row before can explain the result.
    native_midi::ConnectionKeeper keeper;
    // Several ticks, to catch a connection that would be asked for only after the first one.
    for (int tick = 0; tick < 3; ++tick) {
      keep_native_connection(*state, arm_, gateway_, keeper);
    }
    EXPECT_TRUE(sender->connected.empty());
    EXPECT_EQ(native_status(*state).at("phase"), "off");
  }
}

TEST_F(NativeKeeping, WithoutASenderTheStatusStaysOff) {
  const SharedState state = state_with(nullptr, std::make_shared<LeadingBand>(true));
  keep_native_connection(*state, arm_, gateway_, keeper_);
  // The peer link leads, so the missing sender is what keeps the status at the off value.
  EXPECT_EQ(native_status(*state), native_connection_off());
}

}  // namespace
}  // namespace morvel_output
