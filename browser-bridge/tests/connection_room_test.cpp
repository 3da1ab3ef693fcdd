/*
 * Checks who a room of limited places admits and whom it tells to leave for a newcomer. The tests
 * enter fake connections by address, then read two things: whether a place came back, and which
 * earlier occupants had leave() called. An occupant gives up its place when its Room::Place is
 * destroyed, so each Entered keeps both halves alive for as long as the test needs them.
 */
#include "browser-bridge/src/connection_room.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvel_browser_bridge::room {
namespace {

// A connection as the room sees it: whether it has unread bytes, and whether it was told to
// leave.
class Held : public Occupant {
 public:
  bool busy() const override { return unread; }
  void leave() override { left = true; }
  bool unread = false;
  bool left = false;
};

struct Entered {
  std::shared_ptr<Held> held = std::make_shared<Held>();
  std::optional<Room::Place> place;
};

Source address(const std::string& text) { return boost::asio::ip::make_address(text); }

// A refused newcomer comes back with an empty place; its held is there either way, so a test can
// still read the flags.
Entered enter(Room& room, const std::string& source) {
  Entered entered;
  entered.place = room.enter(address(source), entered.held);
  return entered;
}

// Places past any grace: the rules, not the clock.
constexpr Limits kSmall{4, 2, Clock::duration::zero()};

TEST(ConnectionRoom, ANewcomerBeyondItsShareTakesItsOwnOldestPlaceAndNeverAnothers) {
  Room room(kSmall);
  std::vector<Entered> held;
  held.push_back(enter(room, "10.0.0.1"));
  held.push_back(enter(room, "10.0.0.2"));
  held.push_back(enter(room, "10.0.0.2"));
  held[1].place->heard();
  // The address has its two places already, so one of them must go. heard() spared held[1], which
  // leaves held[2].
  const Entered third = enter(room, "10.0.0.2");
  ASSERT_TRUE(third.place.has_value());
  EXPECT_TRUE(held[2].held->left) << "the silent one goes first, though younger";
  EXPECT_FALSE(held[1].held->left);
  EXPECT_FALSE(held[0].held->left);

  // Nothing of that address may leave: kept, or bytes waiting unread. Turned away.
  held[1].place->keep();
  third.held->unread = true;
  EXPECT_FALSE(enter(room, "10.0.0.2").place.has_value());
  EXPECT_FALSE(held[0].held->left);
}

TEST(ConnectionRoom, AFullRoomGivesANewcomerThePlaceOfAnAddressHoldingMany) {
  struct Case {
    std::string name;
    std::string newcomer;
    bool admitted;
  };
  const Case cases[] = {
      {"an address holding none", "10.0.0.9", true},
      // 10.0.0.1 holds one place, 10.0.0.2 two: no more than one place more than the newcomer's.
      {"the address holding one", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Room room(kSmall);
    std::vector<Entered> held;
    held.push_back(enter(room, "10.0.0.2"));
    held.push_back(enter(room, "10.0.0.1"));
    held.push_back(enter(room, "10.0.0.2"));
    held.push_back(enter(room, "10.0.0.3"));
    const Entered newcomer = enter(room, c.newcomer);
    EXPECT_EQ(newcomer.place.has_value(), c.admitted);
    EXPECT_EQ(held[0].held->left, c.admitted) << "the oldest of the address holding most";
    EXPECT_FALSE(held[1].held->left || held[2].held->left || held[3].held->left);
  }
}

TEST(ConnectionRoom, YoungPlacesStayAndALeftPlaceFreesItsRoom) {
  Room room({2, 2, std::chrono::hours(1)});
  Entered first = enter(room, "10.0.0.1");
  Entered second = enter(room, "10.0.0.1");
  EXPECT_FALSE(room.make_room()) << "both within their grace";
  EXPECT_FALSE(enter(room, "10.0.0.2").place.has_value());
  // Dropping the place frees it at once, so the hour of grace on the first no longer matters.
  second.place.reset();
  EXPECT_EQ(room.size(), 1u);
  EXPECT_TRUE(room.make_room());
  EXPECT_TRUE(enter(room, "10.0.0.2").place.has_value());
  EXPECT_FALSE(first.held->left);
}

}  // namespace
}  // namespace morvel_browser_bridge::room
