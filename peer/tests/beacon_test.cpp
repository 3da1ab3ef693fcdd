// Discovery on loopback only: the beacon socket is bound to 127.0.0.1 and the service's own
// beacons go to a listener of the test, never to a broadcast address.
#include "peer/src/beacon.h"

#include <poll.h>

#include <algorithm>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/udp.h"
#include "base/src/uuid.h"
#include "network/src/tcp.h"
#include "peer/tests/peer_fixture.h"
#include "test_support/udp_listener.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
namespace tcp = morvel_network::tcp;
using testing::Device;
using testing::eventually;

// The ASSERT ends only this helper, which returns void as the macro needs; the calling test runs
// on after a failed send and would then fail at its wait for a dial. The span views the string's
// own bytes, so `text` must live until the send returns.
void send_to(std::uint16_t port, const std::string& text) {
  morvel_base::udp::LoopbackSender sender(port);
  auto socket = sender.open().value();
  ASSERT_TRUE(
      socket->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
          .has_value());
}

// The version is passed as text so that a test can write a number of any size. Nothing is escaped,
// and `extra` goes in just before the closing brace, so it has to bring its own leading comma, as
// in `,"x":1`. The key order matters too, because a test compares this text with what
// Beacon::to_text() writes.
std::string beacon_text(std::string_view version, std::string_view id, std::string_view group,
                        std::uint16_t port, std::string_view extra = "") {
  return "{\"version\":" + std::string(version) + ",\"id\":\"" + std::string(id) +
         "\",\"group\":\"" + std::string(group) + "\",\"port\":" + std::to_string(port) +
         std::string(extra) + "}";
}

// The outer value says that the call itself succeeded, the inner one that a connection was
// waiting. Accepting takes that connection off the queue, so each true answer uses up one dial.
bool dialled(const tcp::Listener& listener) {
  auto accepted = listener.poll_accept();
  return accepted.has_value() && accepted->has_value();
}

TEST(PeerBeacon, ReadsOnlyTheFourKeys) {
  const std::string id = morvel_base::uuid::new_v4();
  const auto beacon = Beacon::parse(beacon_text("1", id, "abc", 17768));
  ASSERT_TRUE(beacon.has_value());
  EXPECT_EQ(beacon->to_text(), beacon_text("1", id, "abc", 17768));
  EXPECT_FALSE(Beacon::parse(beacon_text("1", id, "abc", 17768, ",\"x\":1")).has_value());
  EXPECT_FALSE(Beacon::parse(beacon_text("256", id, "abc", 17768)).has_value());
  // JSON allows spaces before a value, so this text is refused although its syntax is sound.
  EXPECT_FALSE(Beacon::parse(std::string(2000, ' ') + beacon_text("1", id, "abc", 1)).has_value());
}

TEST(PeerBeacon, ABeaconMakesTheServiceDialTheAnnouncedPort) {
  // The listener comes before the device because its port goes into the device's settings: the
  // service's beacons are sent there.
  const morvel_test_support::UdpListener broadcast;
  ASSERT_EQ(broadcast.problem(), "");
  Device device("peer-beacon", testing::loopback(true, broadcast.port()));
  testing::create_band(device, "Toetsen");
  // The port reads 0 until the service has its beacon socket, and the sends below need the real
  // number.
  ASSERT_TRUE(eventually([&] { return device.peer().beacon_port() != 0; }));
  const std::string group(device.status().at("group").as_string());

  // The service's own beacon, on the test's listener.
  const auto own = broadcast.receive();
  ASSERT_TRUE(own.has_value());
  const auto announced = Beacon::parse(std::string(own->begin(), own->end()));
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(announced->id, device.id());
  EXPECT_EQ(announced->group, group);
  EXPECT_EQ(announced->port, device.port());

  const tcp::Listener ignored = tcp::Listener::bind_loopback(0).value();
  const tcp::Listener wanted = tcp::Listener::bind_loopback(0).value();
  const std::string stranger = morvel_base::uuid::new_v4();
  const std::string other_group(32, 'e');
  // Each of the first five texts breaks one rule and otherwise names the group and the port of
  // `ignored`: another version, another group, the device's own id, an id that is no UUID, and a
  // fifth key. A dial to `ignored` therefore means that one of them was taken.
  for (const std::string& bad : {
           beacon_text("2", stranger, group, ignored.port()),
           beacon_text("1", stranger, other_group, ignored.port()),
           beacon_text("1", device.id(), group, ignored.port()),
           beacon_text("1", "geen-uuid", group, ignored.port()),
           beacon_text("1", stranger, group, ignored.port(), ",\"name\":\"x\""),
           beacon_text("1", stranger, group, 1023),
       }) {
    send_to(device.peer().beacon_port(), bad);
  }
  send_to(device.peer().beacon_port(),
          beacon_text("1", morvel_base::uuid::new_v4(), group, wanted.port()));
  EXPECT_TRUE(eventually([&] { return dialled(wanted); }));
  // Looked at only after the good beacon, sent last, has led to a dial. Straight after the sends
  // it would pass before the service had read anything.
  EXPECT_FALSE(dialled(ignored));
}

}  // namespace
}  // namespace morvel_peer

namespace morvel_peer {
namespace {

// Anyone on the network can copy the band's group from its beacons. A stranger at 127.0.0.2
// announces sixteen devices at sixteen silent listeners of its own: the band's device at
// 127.0.0.1 is still dialled at once, and only one of the stranger's listeners is.
TEST(PeerBeacon, ForgedBeaconsNeitherFillTheTableNorTakeTheDials) {
  const morvel_test_support::UdpListener broadcast;
  Device device("peer-forged", testing::loopback(true, broadcast.port()));
  testing::create_band(device, "Toetsen");
  ASSERT_TRUE(eventually([&] { return device.peer().beacon_port() != 0; }));
  const std::string group(device.status().at("group").as_string());

  // The vector keeps all sixteen listeners open to the end of the test, so their ports stay
  // reachable. Each beacon has a fresh id, which makes them sixteen different devices to the
  // service.
  std::vector<tcp::Listener> forged;
  for (int i = 0; i < 16; ++i) {
    forged.push_back(tcp::Listener::bind("127.0.0.2", 0).value());
    testing::send_from("127.0.0.2", device.peer().beacon_port(),
                       beacon_text("1", morvel_base::uuid::new_v4(), group, forged.back().port()));
  }
  // Counts by polling instead of accepting: a waiting connection stays in its queue, so a listener
  // dialled once is still counted at the last check. The timeout of 0 makes each poll return at
  // once.
  const auto forged_dialled = [&] {
    return std::count_if(forged.begin(), forged.end(), [](const tcp::Listener& listener) {
      pollfd waiting{listener.fd(), POLLIN, 0};
      return ::poll(&waiting, 1, 0) == 1;
    });
  };
  // Waits until the service has acted on a forged beacon, so that the real device is announced
  // while the stranger already holds a dial.
  ASSERT_TRUE(eventually([&] { return forged_dialled() > 0; }));
  const tcp::Listener real = tcp::Listener::bind_loopback(0).value();
  send_to(device.peer().beacon_port(),
          beacon_text("1", morvel_base::uuid::new_v4(), group, real.port()));
  EXPECT_TRUE(eventually([&] { return dialled(real); }, std::chrono::milliseconds(500)));
  EXPECT_LE(forged_dialled(), 1);
}

}  // namespace
}  // namespace morvel_peer
