/*
 * Checks the link that sends the current song title, and later its display data, to a sibling app
 * over UDP. The fixture's Sender talks to a loopback socket, and a settable clock drives the
 * repeats and timeouts. An exchange takes two ticks: the first sends the title, the test hears it
 * and answers with an acknowledgement, and the next tick reads that answer and sends title and
 * display together. The tests compare whole status objects and exact OSC bytes, and also check
 * when nothing may be sent.
 */
#include "output/src/local_song.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "output/src/codec.h"
#include "output/tests/loopback_peer.h"
#include "test_support/scoped_env.h"

namespace morvel_output::local_song {
namespace {

namespace bj = boost::json;
using morvel_output::testing::Datagram;
using morvel_output::testing::LoopbackPeer;
using morvel_test_support::ScopedEnv;
using namespace std::chrono_literals;

// An OSC message of strings, written out by hand.
std::string osc_strings(std::string_view address, const std::vector<std::string>& strings) {
  // Ends the text with a zero byte and fills up to a multiple of four. "Zoutelande" has 10
  // characters and becomes 12 bytes; a text of 4 becomes 8, since the terminator is added even
  // when the length already fits.
  const auto padded = [](std::string text) {
    text.push_back('\0');
    while (text.size() % 4 != 0) {
      text.push_back('\0');
    }
    return text;
  };
  // The type tag has one "s" per string: two strings give ",ss", which fills 4 bytes with its
  // terminator.
  std::string out = padded(std::string(address)) + padded("," + std::string(strings.size(), 's'));
  for (const std::string& text : strings) {
    out += padded(text);
  }
  return out;
}

const bj::value kDisplay = bj::object{{"color", "#ff0000"}, {"next_title", "Dageraad"}};

// The tail brings its own leading comma, so an empty tail leaves valid JSON without the
// display_protocol field.
std::string ack(std::string_view title, std::string_view tail = R"(,"display_protocol":5)") {
  return R"({"protocol":"morvel-local-song-1","title":")" + std::string(title) + "\"" +
         std::string(tail) + "}";
}

// The order of the members matters: the clock is replaced before sender_ is built, and sender_
// needs the port of mixer_.
class LocalSongTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mixer_.problem(), ""); }

  bj::value tick(std::string_view title = "Zoutelande", const bj::value& display = kDisplay) {
    return sender_.tick(true, std::string(title), display);
  }
  // The next message the mixer hears.
  std::string heard() {
    // This wait runs on real time, as the peer does not use the replaced clock.
    const std::optional<Datagram> message = mixer_.receive(2s);
    if (!message.has_value()) {
      ADD_FAILURE() << "nothing sent";
      return {};
    }
    // Acknowledgements go back to the address the last message came from, so heard() must be
    // called before answer().
    last_from_ = message->from;
    return message->text();
  }
  void answer(std::string_view text) { mixer_.send(text, last_from_); }
  // Sent, acknowledged and answered with the display: the link connected.
  void connect() {
    EXPECT_EQ(tick().at("state"), "waiting");
    EXPECT_EQ(heard(), osc_strings(kAddress, {"Zoutelande"}));
    answer(ack("Zoutelande"));
    EXPECT_EQ(tick().at("state"), "connected");
    EXPECT_EQ(heard(), osc_strings(kAddress, {"Zoutelande", bj::serialize(kDisplay)}));
  }

  morvel_base::clock::ScopedMonotonicClock clock_{std::chrono::steady_clock::time_point(100h)};
  LoopbackPeer mixer_;
  Sender sender_{mixer_.port()};
  udp_socket::Endpoint last_from_;
};

TEST_F(LocalSongTest, TheFirstAckMakesTheNextMessageCarryTheDisplay) {
  const bj::value waiting = tick();
  EXPECT_EQ(
      waiting,
      (bj::value(bj::object{
          {"connected", false}, {"enabled", true}, {"error", nullptr}, {"state", "waiting"}})));
  EXPECT_EQ(heard(), osc_strings(kAddress, {"Zoutelande"}));
  answer(ack("Zoutelande"));
  // No time has passed on the clock, yet this tick sends: the display makes the message differ
  // from the last one.
  const bj::value connected = tick();
  EXPECT_EQ(
      connected,
      (bj::value(bj::object{
          {"connected", true}, {"enabled", true}, {"error", nullptr}, {"state", "connected"}})));
  EXPECT_EQ(heard(), osc_strings(kAddress, {"Zoutelande", bj::serialize(kDisplay)}));
}

TEST_F(LocalSongTest, RepeatsOnceASecondAndSendsAChangeAtOnce) {
  connect();
  // At 900 ms the unchanged message is held back; the further 100 ms complete the second and the
  // repeat goes out.
  clock_.advance(900ms);
  EXPECT_EQ(tick().at("state"), "connected");
  EXPECT_TRUE(mixer_.quiet());
  clock_.advance(100ms);
  tick();
  EXPECT_EQ(heard(), osc_strings(kAddress, {"Zoutelande", bj::serialize(kDisplay)}));

  const bj::value changed = bj::object{{"color", "#00ff00"}};
  clock_.advance(100ms);
  tick("Zoutelande", changed);
  EXPECT_EQ(heard(), osc_strings(kAddress, {"Zoutelande", bj::serialize(changed)}));
}

TEST_F(LocalSongTest, FourSecondsWithoutAckFallBackToTheTitleAlone) {
  connect();
  // connect() leaves the clock untouched, so the acknowledgement counts from 0: at 3999 ms the
  // link still holds, at 4000 ms it is lost.
  clock_.advance(3999ms);
  EXPECT_EQ(tick().at("state"), "connected");
  (void)heard();  // The repeat, still with the display.
  clock_.advance(1ms);
  EXPECT_EQ(tick().at("state"), "waiting");
  // Only 1 ms after the repeat, but the message has changed to the title alone and is therefore
  // sent without waiting.
  EXPECT_EQ(heard(), osc_strings(kAddress, {"Zoutelande"}));
}

// Counts as outdated: no display_protocol at all, 5.0 because it is not an integer, and 4. The
// error shows for one tick, after which the link waits again with the title alone.
TEST_F(LocalSongTest, AnOutdatedAppGetsTheTitleAloneAndTheUpdateNotice) {
  for (const std::string_view tail :
       {std::string_view(""), std::string_view(R"(,"display_protocol":5.0)"),
        std::string_view(R"(,"display_protocol":4)")}) {
    SCOPED_TRACE(tail);
    // A new Sender per case starts unconnected, with nothing left over from the previous answer.
    Sender sender(mixer_.port());
    sender.tick(true, std::string("Zoutelande"), kDisplay);
    (void)heard();
    answer(ack("Zoutelande", tail));
    const bj::value outdated = sender.tick(true, std::string("Zoutelande"), kDisplay);
    EXPECT_EQ(
        outdated,
        (bj::value(bj::object{
            {"connected", false}, {"enabled", true}, {"error", kOutdated}, {"state", "error"}})));
    EXPECT_TRUE(mixer_.quiet());  // Nothing goes out in that call.
    EXPECT_EQ(sender.tick(true, std::string("Zoutelande"), kDisplay).at("state"), "waiting");
    EXPECT_EQ(heard(), osc_strings(kAddress, {"Zoutelande"}));
  }
}

TEST_F(LocalSongTest, IgnoresAcksForAnotherTitleProtocolOrPort) {
  tick();
  (void)heard();
  LoopbackPeer stranger;
  // Correct in content but sent from another port than the one the Sender talks to, so it must not
  // connect the link.
  stranger.send(ack("Zoutelande"), last_from_);
  answer(ack("Dageraad"));
  answer(R"({"protocol":"morvel-local-song-2","title":"Zoutelande","display_protocol":5})");
  answer("no json");
  EXPECT_EQ(tick().at("state"), "waiting");
}

TEST_F(LocalSongTest, RefusesTitlesOverEightyCharactersEmptyOrWithControls) {
  // 40 times "éa" is 80 characters but 120 bytes in UTF-8, so the limit must count characters. One
  // more "a" makes 81 and is refused.
  std::string eighty;
  for (int i = 0; i < 40; ++i) {
    eighty += "éa";
  }
  EXPECT_EQ(tick(eighty).at("state"), "waiting");
  EXPECT_EQ(heard(), osc_strings(kAddress, {eighty}));
  for (const std::string& title : {eighty + "a", std::string(), std::string("Zee\tland")}) {
    SCOPED_TRACE(title);
    EXPECT_EQ(tick(title), (bj::value(bj::object{{"connected", false},
                                                 {"enabled", true},
                                                 {"error", kTitleRefused},
                                                 {"state", "error"}})));
  }
  EXPECT_TRUE(mixer_.quiet());
}

TEST_F(LocalSongTest, ADisplayTooLargeForOscStillLetsTheTitleThrough) {
  connect();
  const bj::value huge = bj::object{{"notes", std::string(5000, 'x')}};
  const bj::value status = tick("Zoutelande", huge);
  // The link stays connected while the state reports the error: the display is dropped from the
  // message, not the connection.
  EXPECT_EQ(status, (bj::value(bj::object{{"connected", true},
                                          {"enabled", true},
                                          {"error", codec::kBadOscValue},
                                          {"state", "error"}})));
  EXPECT_EQ(heard(), osc_strings(kAddress, {"Zoutelande"}));
}

TEST_F(LocalSongTest, OffZeroPortAndNoSongSendNothing) {
  connect();
  // These three states carry no "error" key, unlike the others, and the comparison of whole
  // objects holds them to that.
  EXPECT_EQ(sender_.tick(false, std::string("Zoutelande"), kDisplay),
            (bj::value(bj::object{{"connected", false}, {"enabled", false}, {"state", "off"}})));
  EXPECT_EQ(sender_.tick(true, std::nullopt, kDisplay),
            (bj::value(bj::object{{"connected", false}, {"enabled", true}, {"state", "no_song"}})));
  Sender disabled(0);
  EXPECT_EQ(
      disabled.tick(true, std::string("Zoutelande"), kDisplay),
      (bj::value(bj::object{{"connected", false}, {"enabled", true}, {"state", "test_disabled"}})));
  EXPECT_TRUE(mixer_.quiet());
  // Switched on again, the link starts over without the display.
  EXPECT_EQ(tick().at("state"), "waiting");
  EXPECT_EQ(heard(), osc_strings(kAddress, {"Zoutelande"}));
}

// The port override counts only when the headless variable is exactly "1"; unset or "true" gives
// 17767 whatever the port says. With "1", a missing or unusable port gives 0, which makes the
// Sender report "test_disabled". A leading plus is accepted, while 70000 does not fit in 16 bits
// and becomes 0.
TEST(LocalSongEnvironment, HeadlessOverridesChooseThePort) {
  struct Case {
    std::optional<std::string> headless, port;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {std::nullopt, std::string("17800"), 17767},
      {std::string("true"), std::string("17800"), 17767},
      {std::string("1"), std::nullopt, 0},
      {std::string("1"), std::string("+17800"), 17800},
      {std::string("1"), std::string("70000"), 0},
      {std::string("1"), std::string("abc"), 0},
      {std::string("1"), std::string(""), 0},
      {std::string("1"), std::string("-5"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headless.value_or("-") + " " + c.port.value_or("-"));
    const ScopedEnv headless("MORVEL_SHOW_HEADLESS", c.headless);
    const ScopedEnv port("MORVEL_LOCAL_TITLE_PORT", c.port);
    EXPECT_EQ(Sender::from_environment().port(), c.expected);
  }
}

}  // namespace
}  // namespace morvel_output::local_song
