// What the tests of the output service and its executor share: a library test whose
// controller is moved behind the lock the service shares, a peer link stand-in that keeps
// its cue-release callback, a gateway whose switch the test sets, and small builders of
// OSC packets and queued jobs. Tests only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "core/tests/library_fixture.h"
#include "output/src/band_link.h"
#include "output/src/journal.h"
#include "output/src/resolve.h"

namespace morvel_output::testing {

using morvel_base::Result;
using morvel_show_core::Controller;
using morvel_show_core::testing_support::kAlpha;

inline constexpr std::string_view kJobId = "5a0c6e7d-1b2f-4c3a-9d8e-000000000001";
inline constexpr std::string_view kOtherJobId = "5a0c6e7d-1b2f-4c3a-9d8e-000000000002";

// A device without band whose peer link keeps the cue-release callback for the test to run.
class KeepingBand final : public BandLink {
 public:
  Result<boost::json::value> status() override { return boost::json::object(); }
  Result<bool> output_restricted() override { return false; }
  Result<void> cue_permission() override { return {}; }
  Result<bool> is_following_live() override { return false; }
  Result<void> on_cue_release(CueRelease callback) override {
    release = std::move(callback);
    return {};
  }
  Result<boost::json::value> with_sample_permission(const SampleStep& step) override {
    return step();
  }
  Result<boost::json::value> broadcast_song() override {
    return boost::json::object{{"managed", false}};
  }
  Result<std::optional<boost::json::value>> recorder_sample_source() override {
    return std::optional<boost::json::value>();
  }

  CueRelease release;
};

class SwitchedGateway final : public Gateway {
 public:
  bool standalone() const override { return on.load(); }
  std::atomic<bool> on{false};
};

inline journal::Packet osc_packet(std::uint32_t at_ms, std::uint16_t port,
                                  std::vector<std::uint8_t> bytes) {
  journal::Packet packet;
  packet.at_ms = at_ms;
  packet.route = "Licht";
  packet.transport = "osc";
  packet.host = boost::asio::ip::address_v4::loopback();
  packet.port = port;
  packet.bytes = std::move(bytes);
  return packet;
}

inline journal::Job queued_job(std::string_view id, std::string digest, std::uint64_t generation,
                               std::vector<journal::Packet> packets) {
  journal::Job job;
  job.id = std::string(id);
  job.song_id = std::string(kAlpha);
  job.title = "alpha";
  job.digest = std::move(digest);
  job.generation = generation;
  job.phase = std::string(journal::kQueued);
  job.packets = std::move(packets);
  return job;
}

// A library test with the song "alpha", whose controller the test shares with the service.
class SharedLibraryTest : public morvel_show_core::testing_support::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    edit_song(morvel_show_core::testing_support::song(kAlpha, "alpha"));
    shared_ = std::make_shared<morvel_base::Guarded<Controller>>("Herstart de diredadi-app",
                                                                 std::move(*controller_));
    controller_.reset();
  }

  // The stamp of the shared controller now.
  std::string current_stamp() {
    const auto locked = shared_->lock();
    EXPECT_TRUE(locked.has_value());
    return locked.has_value() ? stamp(**locked) : std::string();
  }

  // Renames "alpha" through the controller's action, as the page would.
  void rename_alpha(std::string_view title) {
    const auto locked = shared_->lock();
    ASSERT_TRUE(locked.has_value());
    const std::string key = std::string(morvel_show_core::kSongPrefix) + std::string(kAlpha);
    boost::json::array heads;
    for (const std::string& head : (*locked)->data().store.heads(key)) {
      heads.emplace_back(head);
    }
    const Result<boost::json::value> answer = (*locked)->api(
        "song/edit",
        morvel_show_core::testing_support::with(
            {{"song", morvel_show_core::testing_support::song(kAlpha, title).to_json()},
             {"heads", heads}}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }

  SharedController shared_;
};

}  // namespace morvel_output::testing
