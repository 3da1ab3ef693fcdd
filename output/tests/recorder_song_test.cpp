/*
 * Checks the sender that passes the current song to a recorder as one OSC message, with a loopback
 * peer as the recorder. Each tick hands over the present payload or none; a change goes out at
 * once, the same payload again after a second, and no payload closes the socket. Time comes from a
 * clock that the tests move by hand.
 */
#include "output/src/recorder_song.h"

#include <chrono>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "output/tests/loopback_peer.h"
#include "test_support/scoped_env.h"

namespace morvel_output::recorder_song {
namespace {

namespace bj = boost::json;
using morvel_output::testing::LoopbackPeer;
using namespace std::chrono_literals;

// "/morvel/recorder" with one string argument, written out by hand.
std::string message(const std::string& text) {
  // The length is given because the text holds NUL bytes. OSC ends a string with at least one NUL
  // and pads it to a multiple of four, so the 16 characters of the address take 20 bytes and ",s"
  // takes 4.
  std::string out("/morvel/recorder\0\0\0\0,s\0\0", 24);
  out += text;
  out.push_back('\0');
  // The 24 bytes in front are a multiple of four, so the total size can be used. A text of 4
  // characters becomes 5 with its NUL and then 8.
  while (out.size() % 4 != 0) {
    out.push_back('\0');
  }
  return out;
}

bj::value payload(std::string_view title) {
  return bj::object{{"protocol", "morvel-recorder-1"},
                    {"session", "s1"},
                    {"event", "e1"},
                    {"index", 2},
                    {"title", title},
                    {"duration_s", 215}};
}

class RecorderSongTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(recorder_.problem(), ""); }

  // Silence becomes a text of its own, so a failed comparison shows it instead of reading an empty
  // optional.
  std::string heard() {
    const auto got = recorder_.receive(2s);
    return got.has_value() ? got->text() : std::string("(nothing)");
  }

  // The order of these members matters: the clock is in place before the sender is built, and the
  // sender needs the port of the open peer.
  morvel_base::clock::ScopedMonotonicClock clock_{std::chrono::steady_clock::time_point(100h)};
  LoopbackPeer recorder_;
  Sender sender_{recorder_.port()};
};

TEST_F(RecorderSongTest, SendsAChangeAtOnceAndTheSamePayloadOnceASecond) {
  sender_.tick(payload("Zoutelande"));
  EXPECT_EQ(heard(), message(bj::serialize(payload("Zoutelande"))));
  // After 999 ms the repeat is still held back, and at exactly 1,000 ms it goes out. The new title
  // follows without any time passing.
  clock_.advance(999ms);
  sender_.tick(payload("Zoutelande"));
  EXPECT_TRUE(recorder_.quiet());
  clock_.advance(1ms);
  sender_.tick(payload("Zoutelande"));
  EXPECT_EQ(heard(), message(bj::serialize(payload("Zoutelande"))));
  sender_.tick(payload("Dageraad"));
  EXPECT_EQ(heard(), message(bj::serialize(payload("Dageraad"))));
}

TEST_F(RecorderSongTest, NoPayloadClosesAndTheNextOneGoesOutAtOnceFromANewSocket) {
  sender_.tick(payload("Zoutelande"));
  const auto first = recorder_.receive(2s);
  ASSERT_TRUE(first.has_value());
  // The clock stands still, so the same payload goes out again only because the empty tick cleared
  // what was sent before. The other source port shows the new socket.
  sender_.tick(std::nullopt);
  sender_.tick(payload("Zoutelande"));
  const auto again = recorder_.receive(2s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text(), first->text());
  EXPECT_NE(again->from.port, first->from.port);
}

TEST_F(RecorderSongTest, APayloadOverTheOscStringLimitIsNeverSent) {
  // The compact text of {"title": ...} is 12 bytes longer than the title.
  const bj::value fits = bj::object{{"title", std::string(4096 - 12, 'a')}};
  // One byte more: 4,085 + 12 = 4,097.
  const bj::value over = bj::object{{"title", std::string(4096 - 11, 'a')}};
  sender_.tick(fits);
  EXPECT_EQ(heard(), message(bj::serialize(fits)));
  sender_.tick(over);
  // Two seconds is past the repeat interval, so the silence comes from the length and not from the
  // waiting time.
  clock_.advance(2s);
  sender_.tick(over);
  EXPECT_TRUE(recorder_.quiet());
}

// Headless without a port gives 0, headless with a port uses that port, and without headless the
// default is 17768. The blocks end one pair of overrides before the next begins.
TEST(RecorderSongEnvironment, HeadlessWithoutItsVariableSwitchesTheLinkOff) {
  {
    const morvel_test_support::ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
    const morvel_test_support::ScopedEnv port("MORVEL_RECORDER_TITLE_PORT", std::nullopt);
    EXPECT_EQ(Sender::from_environment().port(), 0);
  }
  {
    const morvel_test_support::ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
    const morvel_test_support::ScopedEnv port("MORVEL_RECORDER_TITLE_PORT", "18001");
    EXPECT_EQ(Sender::from_environment().port(), 18001);
  }
  const morvel_test_support::ScopedEnv headless("MORVEL_SHOW_HEADLESS", std::nullopt);
  EXPECT_EQ(Sender::from_environment().port(), 17768);
}

}  // namespace
}  // namespace morvel_output::recorder_song
