// The sibling apps' links as the output service's local-title thread runs them.

#include "output/src/title_links.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "output/src/service.h"
#include "output/src/service_state.h"
#include "output/tests/cue_fixture.h"
#include "output/tests/loopback_peer.h"
#include "output/tests/service_access.h"

namespace morvel_output::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Runs the service's title thread against two loopback peers that stand in for the mixer and the
// recorder, with the real senders aimed at their ports.
class TitleThread : public SharedLibraryTest {
 protected:
  void SetUp() override {
    SharedLibraryTest::SetUp();
    ASSERT_EQ(mixer_.problem(), "");
    ASSERT_EQ(recorder_.problem(), "");
    {
      const auto controller = shared_->lock();
      ASSERT_TRUE(controller.has_value());
      // Selected before the service exists, so that its first message already carries alpha.
      ASSERT_TRUE((*controller)->api("song/select", bj::object{{"id", kAlpha}}).has_value());
    }
    Siblings siblings;
    siblings.title_links = std::make_unique<SiblingTitleLinks>(
        local_song::Sender(mixer_.port()), recorder_song::Sender(recorder_.port()),
        recorder_song::SampleSourceSender(0));
    Result<std::shared_ptr<Service>> made =
        Service::create(folder_ / "output.json", shared_, band_, std::make_shared<NoGateway>(),
                        std::move(siblings));
    ASSERT_TRUE(made.has_value()) << made.error();
    service_ = *made;
  }
  // Ends the service while the peers and the base fixture's library still exist.
  void TearDown() override { service_.reset(); }

  // Waits (at most 5 s) until the service shows the link in `state`.
  bool shows(std::string_view state) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      const Result<bj::value> status = service_->status();
      if (status.has_value() && status->at("local_song").at("state").as_string() == state) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The next "/morvel/song" message, skipping repeats of `skip`.
  std::optional<Datagram> next_song(std::string_view skip = "") {
    // Silence for 2 s ends the search at once with nothing heard. The bound of 20 stops it when
    // the link does nothing but repeat the skipped message.
    for (int i = 0; i < 20; ++i) {
      std::optional<Datagram> heard = mixer_.receive(2s);
      if (!heard.has_value() || heard->text() != skip) {
        return heard;
      }
    }
    return std::nullopt;
  }

  LoopbackPeer mixer_;
  LoopbackPeer recorder_;
  const std::shared_ptr<KeepingBand> band_ = std::make_shared<KeepingBand>();
  std::shared_ptr<Service> service_;
};

TEST_F(TitleThread, TheCurrentSongReachesBothAppsAndTheAckConnectsTheMixer) {
  const std::optional<Datagram> first = next_song();
  ASSERT_TRUE(first.has_value());
  // OSC pads every string with nulls to a multiple of four: the 12-character address takes 16
  // bytes, the type tag 4 and alpha 8, 28 in all. The length is given because the text contains
  // nulls.
  EXPECT_EQ(first->text(), std::string("/morvel/song\0\0\0\0,s\0\0alpha\0\0\0", 28));
  EXPECT_TRUE(shows("waiting"));
  const std::optional<Datagram> recorded = recorder_.receive(2s);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_TRUE(recorded->text().starts_with("/morvel/recorder"));
  EXPECT_NE(recorded->text().find("morvel-recorder-1"), std::string::npos);

  // Answers to the address the message came from. The reply names a display protocol, after which
  // the mixer's messages carry a second string, tagged ,ss instead of ,s.
  mixer_.send(R"({"protocol":"morvel-local-song-1","title":"alpha","display_protocol":5})",
              first->from);
  EXPECT_TRUE(shows("connected"));
  const std::optional<Datagram> with_display = next_song(first->text());
  ASSERT_TRUE(with_display.has_value());
  EXPECT_TRUE(with_display->text().starts_with(std::string("/morvel/song\0\0\0\0,ss\0", 20)));
  EXPECT_NE(with_display->text().find("next_title"), std::string::npos);
}

TEST_F(TitleThread, SwitchedOffTheLinkShowsOffAndSendsNoMore) {
  // A message heard first shows that the link was sending, so the later silence comes from the
  // switch.
  ASSERT_TRUE(next_song().has_value());
  {
    const auto controller = shared_->lock();
    ASSERT_TRUE(controller.has_value());
    ASSERT_TRUE((*controller)->api("link/set", bj::object{{"enabled", false}}).has_value());
  }
  EXPECT_TRUE(shows("off"));
  // Once off is shown, this empties the socket until 50 ms pass without a message, so leftovers
  // cannot fail the check below.
  while (mixer_.receive(50ms).has_value()) {
    // Messages sent before the switch was read.
  }
  EXPECT_FALSE(mixer_.receive(1500ms).has_value());  // Longer than the repeat.
}

}  // namespace
}  // namespace morvel_output::testing
