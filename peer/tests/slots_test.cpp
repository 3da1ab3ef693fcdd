// The unproved pool of the connections that dial in: its share per source address, and which
// place a newcomer may take when it is full.
#include "peer/src/slots.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "network/src/tcp.h"

namespace morvel_peer {
namespace {

namespace tcp = morvel_network::tcp;
using namespace std::chrono_literals;

// One connection: the end the pool keeps a descriptor of, and the far end, which reads the
// end of the stream once the pool shuts the connection down.
struct Connection {
  tcp::Stream near{-1};
  tcp::Stream far{-1};
};

Connection connection() {
  std::array<int, 2> fds{};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
  return {tcp::Stream(fds[0]), tcp::Stream(fds[1])};
}

bool shut_down(tcp::Stream& far) {
  EXPECT_TRUE(far.set_read_timeout(100ms).has_value());
  std::array<std::uint8_t, 1> byte{};
  const auto got = far.read_some(byte);
  return got.has_value() && *got == 0;
}

Slots::Ip source(std::uint8_t last) { return {10, 0, 0, last}; }

struct Held {
  Slots::Ticket ticket;
  Connection connection;
};

std::optional<Held> take(Slots& slots, std::uint8_t from) {
  Connection made = connection();
  auto duplicate = made.near.duplicate();
  EXPECT_TRUE(duplicate.has_value());
  const auto ticket = slots.begin_unproved(source(from), std::move(duplicate).value());
  if (!ticket.has_value()) {
    return std::nullopt;
  }
  return Held{*ticket, std::move(made)};
}

// Fills the pool with full shares of sources 1, 2, ...; the first place of each is oldest.
std::vector<Held> fill(Slots& slots) {
  std::vector<Held> held;
  for (int i = 0; i < Slots::kUnproved; ++i) {
    auto place = take(slots, static_cast<std::uint8_t>(1 + i / Slots::kUnprovedPerAddress));
    EXPECT_TRUE(place.has_value()) << i;
    held.push_back(std::move(place).value());
  }
  return held;
}

TEST(UnprovedPool, OneAddressGetsOnlyItsShare) {
  Slots slots;
  std::vector<Held> held;
  for (int i = 0; i < Slots::kUnprovedPerAddress; ++i) {
    held.push_back(take(slots, 1).value());
  }
  EXPECT_FALSE(take(slots, 1).has_value());
  EXPECT_TRUE(take(slots, 2).has_value());
  slots.end_unproved(held.front().ticket);
  EXPECT_TRUE(take(slots, 1).has_value());
}

TEST(UnprovedPool, AFullPoolGivesAPlacePastItsGraceToASourceWithFewPlaces) {
  Slots slots;
  std::vector<Held> held = fill(slots);
  const std::uint8_t last_full = Slots::kUnproved / Slots::kUnprovedPerAddress;
  // Every place is within its grace: nobody's is given up.
  EXPECT_FALSE(take(slots, 100).has_value());
  std::this_thread::sleep_for(Slots::kUnprovedGrace + 50ms);
  // A source that holds nearly its share takes nobody's place.
  slots.end_unproved(held.back().ticket);
  held.pop_back();
  auto refill = take(slots, last_full);
  ASSERT_TRUE(refill.has_value());
  EXPECT_EQ(slots.unproved(), Slots::kUnproved);
  slots.end_unproved(held.back().ticket);
  held.pop_back();
  ASSERT_TRUE(take(slots, 100).has_value());  // The place that was free.
  EXPECT_FALSE(take(slots, last_full).has_value());
  // A band device's dial from an address of its own: the oldest place of a full share goes.
  auto newcomer = take(slots, 101);
  ASSERT_TRUE(newcomer.has_value());
  EXPECT_EQ(slots.unproved(), Slots::kUnproved);
  EXPECT_TRUE(shut_down(held.front().connection.far));
  EXPECT_FALSE(shut_down(held[1].connection.far));
  // The place given up proves nothing any more; its session gives it back on ending.
  EXPECT_FALSE(slots.prove(held.front().ticket));
  slots.end_unproved(held.front().ticket);
  EXPECT_EQ(slots.unproved(), Slots::kUnproved);
  EXPECT_TRUE(slots.prove(newcomer->ticket));
  EXPECT_EQ(slots.incoming(), 1);
  EXPECT_EQ(slots.unproved(), Slots::kUnproved - 1);
}

TEST(UnprovedPool, AProvedConnectionTakesASessionSlotWhileOneIsFree) {
  Slots slots;
  std::vector<Held> held;
  for (int i = 0; i < Slots::kIncoming + 1; ++i) {
    held.push_back(take(slots, static_cast<std::uint8_t>(1 + i)).value());
  }
  for (int i = 0; i < Slots::kIncoming; ++i) {
    EXPECT_TRUE(slots.prove(held[i].ticket)) << i;
  }
  EXPECT_FALSE(slots.prove(held.back().ticket));
  EXPECT_EQ(slots.unproved(), 0);
  slots.end_incoming();
  EXPECT_EQ(slots.incoming(), Slots::kIncoming - 1);
}

}  // namespace
}  // namespace morvel_peer
