// What the tests of the output actions and the output status share: a peer link stand-in
// whose status and cue role the test sets, and a running output service on a library whose
// song "alpha" has one preset sending an OSC message to "Licht", with an "osc" route body that
// points "Licht" at a loopback listener. Tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "core/src/midi.h"
#include "core/src/trigger_settings.h"
#include "core/tests/controller_test_access.h"
#include "output/src/codec.h"
#include "output/src/service.h"
#include "output/tests/cue_fixture.h"
#include "test_support/udp_listener.h"

namespace morvel_output::testing {

namespace core = morvel_show_core;

inline constexpr std::string_view kThisDevice = "a1111111-1111-4111-8111-111111111111";
inline constexpr std::string_view kOtherDevice = "b2222222-2222-4222-8222-222222222222";

// A peer link whose answers the test sets, at any time, from any thread.
class ScriptedBand final : public BandLink {
 public:
  Result<boost::json::value> status() override {
    const std::lock_guard lock(mutex_);
    if (status_failure_.has_value()) {
      return morvel_base::Error(*status_failure_);
    }
    return status_;
  }
  Result<bool> output_restricted() override {
    const std::lock_guard lock(mutex_);
    return restricted_;
  }
  Result<void> cue_permission() override {
    const std::lock_guard lock(mutex_);
    if (refusal_.has_value()) {
      return morvel_base::Error(*refusal_);
    }
    return {};
  }
  Result<bool> is_following_live() override { return false; }
  Result<void> on_cue_release(CueRelease) override { return {}; }
  Result<boost::json::value> with_sample_permission(const SampleStep& step) override {
    return step();
  }
  Result<boost::json::value> broadcast_song() override {
    return boost::json::object{{"managed", false}};
  }
  Result<std::optional<boost::json::value>> recorder_sample_source() override {
    return std::optional<boost::json::value>();
  }

  void set_status(boost::json::value status) {
    const std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }
  void fail_status(std::string sentence) {
    const std::lock_guard lock(mutex_);
    status_failure_ = std::move(sentence);
  }
  void set_restricted(bool restricted) {
    const std::lock_guard lock(mutex_);
    restricted_ = restricted;
  }
  void refuse_cues(std::string sentence) {
    const std::lock_guard lock(mutex_);
    refusal_ = std::move(sentence);
  }
  void allow_cues() {
    const std::lock_guard lock(mutex_);
    refusal_.reset();
  }

 private:
  std::mutex mutex_;
  // A device of no band that holds its own cue role.
  boost::json::value status_ =
      boost::json::object{{"configured", false},
                          {"cue_owner", boost::json::object{{"conflict", false},
                                                            {"root", kThisDevice},
                                                            {"transfers", boost::json::array()}}},
                          {"id", kThisDevice},
                          {"name", "Keys-laptop"},
                          {"peers", boost::json::array()}};
  std::optional<std::string> status_failure_;
  bool restricted_ = false;
  std::optional<std::string> refusal_;
};

// A running output service on `output.json` in the test's folder, under a monotonic clock
// that only the test moves: jobs send what is due at their start and nothing later.
class ServiceActionsTest : public SharedLibraryTest {
 protected:
  static constexpr std::string_view kSleeping =
      "App slaapt na6uur zonder bediening; open de app opnieuw";

  void SetUp() override {
    SharedLibraryTest::SetUp();
    ASSERT_EQ(listener_.problem(), "");
    add_preset(core::testing_support::numbered_uuid(1), "Intro", "/scene/1");
    service_ = start();
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override { service_.reset(); }

  std::shared_ptr<Service> start() {
    Result<std::shared_ptr<Service>> made =
        Service::create(output_file_, shared_, band_, std::make_shared<NoGateway>());
    EXPECT_TRUE(made.has_value()) << made.error();
    return made.has_value() ? *made : nullptr;
  }

  // The OSC message a preset of this library sends.
  static core::trigger::Osc scene(std::string_view address) {
    core::trigger::Osc message;
    message.device = "Licht";
    message.address = std::string(address);
    message.value = core::trigger::OscValue{std::int32_t{3}};
    return message;
  }
  static std::vector<std::uint8_t> osc_bytes(std::string_view address) {
    const Result<codec::Bytes> bytes = codec::osc(scene(address));
    EXPECT_TRUE(bytes.has_value());
    return bytes.has_value() ? *bytes : codec::Bytes();
  }

  // A preset sending scene(`address`) (nothing while not `active`), added to the end of
  // alpha's presets.
  void add_preset(const std::string& id, std::string name, std::string_view address,
                  bool active = true) {
    const auto controller = shared_->lock();
    ASSERT_TRUE(controller.has_value());
    core::Data& data = core::ControllerTestAccess::data(**controller);
    core::midi::Preset preset;
    preset.id = id;
    preset.name = std::move(name);
    preset.trigger.osc = {scene(address)};
    preset.trigger.active = active;
    ASSERT_TRUE(
        data.store.edit("preset:" + preset.id, data.actor, preset.to_json(), {}).has_value());
    const std::string key = std::string(core::kSongPrefix) + std::string(kAlpha);
    core::Song song = core::testing_support::song(kAlpha, "alpha");
    song.presets = presets_;
    song.presets.push_back(id);
    ASSERT_TRUE(
        data.store.edit(key, data.actor, song.to_json(), data.store.heads(key)).has_value());
    presets_ = song.presets;
  }
  // Changes the library's trigger settings.
  void set_trigger_settings(const std::function<void(core::trigger::Settings&)>& change) {
    const auto controller = shared_->lock();
    ASSERT_TRUE(controller.has_value());
    change(core::ControllerTestAccess::data(**controller).trigger_settings);
  }
  void select_alpha() {
    const auto controller = shared_->lock();
    ASSERT_TRUE(controller.has_value());
    const Result<boost::json::value> selected =
        (*controller)->api("song/select", boost::json::object{{"id", kAlpha}});
    ASSERT_TRUE(selected.has_value()) << selected.error();
  }

  Result<boost::json::value> api(std::string_view action,
                                 const boost::json::value& body = boost::json::object()) {
    return service_->api(action, body);
  }
  // The answer of an action that must succeed; null when it failed.
  boost::json::value ok(std::string_view action,
                        const boost::json::value& body = boost::json::object()) {
    const Result<boost::json::value> answer = api(action, body);
    EXPECT_TRUE(answer.has_value()) << action << ": " << answer.error();
    return answer.has_value() ? *answer : boost::json::value();
  }
  // The refusal of an action that must fail; empty when it succeeded.
  std::string refusal(std::string_view action,
                      const boost::json::value& body = boost::json::object()) {
    const Result<boost::json::value> answer = api(action, body);
    EXPECT_FALSE(answer.has_value()) << action;
    return answer.has_value() ? std::string() : answer.error();
  }

  // The body of "output/routes" sending "Licht" to the listener.
  boost::json::value osc_routes() const {
    return boost::json::object{
        {"routes", boost::json::array{boost::json::object{{"key", "osc:Licht"},
                                                          {"name", "Licht"},
                                                          {"transport", "osc"},
                                                          {"host", "127.0.0.1"},
                                                          {"port", listener_.port()}}}}};
  }
  // Routes saved, alpha selected and output switched on.
  void arm_for_alpha() {
    ok("output/routes", osc_routes());
    select_alpha();
    ok("output/arm");
  }
  // Prepares alpha's next preset; the job id, empty when the prepare failed.
  std::string prepare() {
    const boost::json::value answer = ok("output/prepare", boost::json::object{{"id", kAlpha}});
    return answer.is_object() ? std::string(answer.at("job_id").as_string()) : std::string();
  }
  boost::json::value execute(std::string_view job_id) {
    return ok("output/execute", boost::json::object{{"job_id", job_id}});
  }

  // The newest job's summary in the status.
  boost::json::value newest_job() {
    const boost::json::value status = ok("output/status");
    const boost::json::array& jobs = status.at("jobs").as_array();
    return jobs.empty() ? boost::json::value() : jobs.front();
  }
  // Waits (at most 5 s, on the real clock) until the status satisfies `holds`.
  bool status_becomes(const std::function<bool(const boost::json::value&)>& holds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (holds(ok("output/status"))) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waits until the newest job has reached `phase`.
  bool newest_job_reaches(std::string_view phase) {
    return status_becomes([&](const boost::json::value& status) {
      const boost::json::array& jobs = status.at("jobs").as_array();
      return !jobs.empty() && jobs.front().at("phase").as_string() == phase;
    });
  }

  morvel_base::clock::ScopedMonotonicClock monotonic_{
      std::chrono::steady_clock::time_point(std::chrono::hours(1000))};
  const morvel_test_support::UdpListener listener_;
  const std::filesystem::path output_file_ = folder_ / "output.json";
  const std::shared_ptr<ScriptedBand> band_ = std::make_shared<ScriptedBand>();
  std::vector<std::string> presets_;
  std::shared_ptr<Service> service_;  // Last: stopped before the members above go.
};

}  // namespace morvel_output::testing
