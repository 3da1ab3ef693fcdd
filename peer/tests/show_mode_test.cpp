// What the show mode allows: a browser that took the lead through this device, the song
// choice of a leader, and the position and permission questions of the other parts.
#include "peer/src/show_mode.h"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/uuid.h"
#include "peer/tests/peer_fixture.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
using morvel_show_core::following::ShowPosition;
using morvel_show_core::leadership::Leadership;
using testing::Device;

// Drives the show mode through the peer's calls and checks them against the leadership record in
// the peer's state, which this helper copies out under the lock. A caller passes the record it
// last saw, and the call goes through only while that record is still the current one and names
// the right chooser. Each new choice of mode replaces the record, so the tests read it again after
// a change and keep the older copy to play a caller that is behind. A missing record makes value()
// throw, which fails the test.
Leadership stored(Device& device) {
  return device.peer().inner()->state.lock().value()->config.leadership.value();
}

TEST(PeerShowMode, ABrowserLeadsThroughThisDeviceUntilAnotherChoiceIsMade) {
  Device device("mode-web");
  device.add_song(testing::song_id(3), "Zoutelande");
  const std::string browser = morvel_base::uuid::new_v4();
  // A browser's "self" changes nothing, even without a band; its id must be a UUID.
  EXPECT_TRUE(device.peer().web_show_mode(browser, "self", std::nullopt).has_value());
  // The id is checked before the band: there is no band yet, but the error is about the browser.
  EXPECT_EQ(device.peer().web_show_mode("kast", "lead", std::nullopt).error(),
            "Webtoestel ongeldig");
  EXPECT_EQ(device.peer().web_show_mode(browser, "lead", std::nullopt).error(),
            "Koppel dit toestel eerst met de band; bestaande gegevens blijven staan");

  testing::create_band(device, "Toetsen");
  ASSERT_TRUE(device.peer().web_show_mode(browser, "lead", std::nullopt).has_value());
  const Leadership taken = stored(device);
  // The record keeps two ids apart: the browser made the choice, while the device it went through
  // is the leader.
  EXPECT_EQ(taken.choice, browser);
  EXPECT_EQ(taken.leader, device.id());
  EXPECT_TRUE(device.peer().web_output_permission(browser, taken).has_value());

  ShowPosition position;
  position.current = testing::song_id(3);
  const auto pushed = device.peer().web_show_position(browser, taken, position);
  ASSERT_TRUE(pushed.has_value()) << pushed.error();
  EXPECT_EQ(pushed->at("leadership"), taken.to_json());
  EXPECT_EQ(pushed->at("position").at("position").at("current"), bj::value(testing::song_id(3)));

  // This device chooses the lead itself: the browser's lead has ended.
  ASSERT_TRUE(device.peer().api("peer/mode", bj::value({{"mode", "lead"}})).has_value());
  struct Case {
    std::string_view name;
    std::string browser;
    Leadership expected;
  };
  // Both halves of the check are tried: the right browser with an outdated record, then the
  // current record with a browser that did not choose it, once the old one and once a new one.
  const Case cases[] = {
      {"its old record", browser, taken},
      {"the current record", browser, stored(device)},
      {"another browser", morvel_base::uuid::new_v4(), stored(device)},
  };
  // Empties the song, so that a refused push that still got through would be visible in the
  // controller's position afterwards.
  position.current.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device.peer().web_output_permission(c.browser, c.expected).error(),
              show_mode::kLeadTaken);
    EXPECT_EQ(device.peer().web_show_position(c.browser, c.expected, position).error(),
              show_mode::kLeadTaken);
    EXPECT_EQ(device.peer().web_show_mode(c.browser, "follow", c.expected).error(),
              show_mode::kLeadTaken);
  }
  // Song 3 from the accepted push is still there, so none of the three refused pushes had an
  // effect.
  EXPECT_EQ(device.controller()->lock().value()->show_position().current, testing::song_id(3));
  Leadership broken = taken;
  // This record is outdated as well, yet the error is about its form: a time of 0 is refused
  // before the lead is compared.
  broken.milliseconds = 0;
  EXPECT_EQ(device.peer().web_show_position(browser, broken, position).error(),
            "Leidende nummerkeuze ongeldig");
}

TEST(PeerShowMode, TheLeadersSongChoiceRunsOnlyUnderTheRecordItSaw) {
  Device device("mode-song");
  // Counts the runs of the callback, because an error returned to the caller would not show
  // whether the selection had already happened.
  int ran = 0;
  const auto select = [&]() -> Result<bj::value> {
    ++ran;
    return bj::value("gekozen");
  };
  constexpr std::string_view kNoLonger = "Dit toestel leidt niet meer; nummerkeuze niet uitgevoerd";
  const Leadership nobody = Leadership::legacy(morvel_base::uuid::new_v4()).value();
  EXPECT_EQ(device.peer().with_song_leader(nobody, select).error(), kNoLonger);
  testing::create_band(device, "Toetsen");
  // Making the band leaves this device leading, so this record is accepted without a mode being
  // chosen first.
  const Leadership seen = stored(device);
  EXPECT_EQ(device.peer().with_song_leader(seen, select).value(), bj::value("gekozen"));
  ASSERT_TRUE(device.peer().api("peer/mode", bj::value({{"mode", "lead"}})).has_value());
  // The device still leads, but choosing the lead again made a new record, and the one seen before
  // no longer counts.
  EXPECT_EQ(device.peer().with_song_leader(seen, select).error(), kNoLonger);
  EXPECT_TRUE(device.peer().with_song_leader(stored(device), select).has_value());
  ASSERT_TRUE(device.peer().api("peer/mode", bj::value({{"mode", "self"}})).has_value());
  // Even the current record is refused here, because in mode "self" the device does not lead.
  EXPECT_EQ(device.peer().with_song_leader(stored(device), select).error(), kNoLonger);
  // Five calls, of which two were accepted; the three refused ones must not have run the callback.
  EXPECT_EQ(ran, 2);
}

TEST(PeerShowMode, ADeviceOutsideAnyBandPlaysAlone) {
  Device device("mode-alone");
  EXPECT_EQ(device.peer().output_restricted().value(), false);
  EXPECT_EQ(device.peer().is_following_live().value(), false);
  // "managed" false tells this apart from the band case below, where the song is managed but null.
  EXPECT_EQ(device.peer().broadcast_song().value(), bj::value({{"managed", false}}));
  EXPECT_EQ(device.peer().browser_leadership().value(), bj::value(nullptr));
  const auto position = device.peer().browser_position();
  // Two levels again: the call succeeds and there is a position, here under the device's own id.
  ASSERT_TRUE(position.has_value() && position->has_value());
  EXPECT_EQ((*position)->first, device.id());

  testing::create_band(device, "Toetsen");
  ASSERT_TRUE(device.peer().api("peer/mode", bj::value({{"mode", "follow"}})).has_value());
  // Following its own old record, with no leader anywhere: nothing to show, nobody's song.
  EXPECT_FALSE(device.peer().browser_position().value().has_value());
  EXPECT_EQ(device.peer().broadcast_song().value(),
            bj::value({{"managed", true}, {"song", nullptr}}));
  // A missing position does not hide the record: the browser still gets the leadership as stored.
  EXPECT_EQ(device.peer().browser_leadership().value(), stored(device).to_json());
}

}  // namespace
}  // namespace morvel_peer
