// Far ends that close in the handshake: a service that takes connections and closes them,
// and band devices of another band code. The dialler waits longer each time and says so; a
// device whose own band code is wrong is told, while a band beside a stranger stays quiet.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "network/src/tcp.h"
#include "peer/tests/peer_fixture.h"
#include "test_support/sanitizers.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
namespace tcp = morvel_network::tcp;
using namespace std::chrono_literals;
using testing::Device;
using testing::eventually;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWrongCode = "Bandcode klopt niet of verbinding beschadigd";
constexpr std::string_view kClosed = "Netwerkverbinding onderbroken";

// A TCP service on loopback that takes every connection and closes it at once.
class ClosingServer {
 public:
  ClosingServer() : listener_(tcp::Listener::bind_loopback(0).value()) {
    EXPECT_TRUE(listener_.set_nonblocking().has_value());
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingServer() {
    stop_.store(true);
    thread_.join();
  }
  ClosingServer(const ClosingServer&) = delete;
  ClosingServer& operator=(const ClosingServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
  std::size_t accepted() {
    const std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void serve() {
    while (!stop_.load()) {
      auto accepted = listener_.poll_accept();
      if (!accepted.has_value() || !accepted->has_value()) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      const std::lock_guard lock(mutex_);
      ++accepted_;  // The stream closes here, unread.
    }
  }

  tcp::Listener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::size_t accepted_ = 0;
  std::thread thread_;
};

// "peer/join" of `device` to the band `code` with `seeds` as given.
void join_with_seeds(Device& device, const std::string& code, const bj::array& seeds) {
  const auto joined = device.peer().api(
      "peer/join", bj::value({{"name", "Bas"}, {"code", code}, {"seeds", seeds}}));
  ASSERT_TRUE(joined.has_value()) << joined.error();
}

// A band code of a band of its own.
std::string fresh_code() {
  Device maker("peer-code-maker");
  return testing::create_band(maker, "Maker");
}

std::string address_of(Device& device) { return "127.0.0.1:" + std::to_string(device.port()); }

// Every problem the devices show until `until`, polled every 20 ms: a sentence shows only
// until the next session clears it.
std::set<std::string> shown_until(const std::vector<Device*>& devices, Clock::time_point until) {
  std::set<std::string> seen;
  while (Clock::now() < until) {
    for (Device* device : devices) {
      const bj::value status = device->status();
      if (!status.at("error").as_string().empty()) {
        seen.emplace(status.at("error").as_string());
      }
      for (const bj::value& peer : status.at("peers").as_array()) {
        if (!peer.at("error").as_string().empty()) {
          seen.emplace(peer.at("error").as_string());
        }
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return seen;
}

TEST(PeerClosingFarEnds, AServiceThatClosesIsDialledLessOftenAndShown) {
  // Alone, it is all this device reaches: nothing proves the band code either.
  {
    const std::string code = fresh_code();
    ClosingServer server;
    Device device("peer-closing-alone");
    join_with_seeds(device, code, bj::array({server.address()}));
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(
        eventually([&] { return device.status().at("error") == bj::value(kWrongCode); }, 10s));
    std::this_thread::sleep_for(start + 12s - Clock::now());
    // Every 250 ms it would be some forty dials; backing off from 250 ms to 8 s, seven.
    EXPECT_LE(server.accepted(), 9u);
    EXPECT_GE(server.accepted(), 4u);
  }
  // Beside a band device of its band: the band goes on, and the closing address shows.
  {
    Device leader("peer-closing-leader");
    const std::string code = testing::create_band(leader, "Toetsen");
    ClosingServer server;
    Device device("peer-closing-member");
    join_with_seeds(device, code, bj::array({address_of(leader), server.address()}));
    const std::set<std::string> seen = shown_until({&device}, Clock::now() + 12s);
    EXPECT_TRUE(seen.contains(std::string(kClosed))) << seen.size();
    EXPECT_FALSE(seen.contains(std::string(kWrongCode)));
    EXPECT_LE(server.accepted(), 9u);
    const std::string song = testing::song_id(1);
    leader.add_song(song, "Zoutelande");
    device.peer().request_sync();
    EXPECT_TRUE(eventually([&] { return device.has_song(song); }, 10s));
  }
}

TEST(PeerClosingFarEnds, ADeviceOfAnotherBandCodeIsToldAndABandBesideAStrangerIsNot) {
  // Two devices with different band codes, each given the other's address.
  Device one("peer-code-one");
  Device two("peer-code-two");
  const std::string code_one = fresh_code();
  const std::string code_two = fresh_code();
  ASSERT_NE(code_one, code_two);
  // An honest pair, and a stranger of another band that dials both.
  Device lead("peer-honest-lead");
  Device member("peer-honest-member");
  Device stranger("peer-stranger");
  const std::string code = testing::create_band(lead, "Toetsen");
  testing::join_band(member, "Bas", code, lead);
  const std::string other_code = fresh_code();

  // A device listens once it has a band code: the first is given the second's address after.
  join_with_seeds(one, code_one, bj::array());
  join_with_seeds(two, code_two, bj::array({address_of(one)}));
  const auto seeded =
      one.peer().api("peer/settings", bj::value({{"name", "Bas"},
                                                 {"enabled", true},
                                                 {"publish", false},
                                                 {"seeds", bj::array({address_of(two)})}}));
  ASSERT_TRUE(seeded.has_value()) << seeded.error();
  join_with_seeds(stranger, other_code, bj::array({address_of(lead), address_of(member)}));
  const Clock::time_point start = Clock::now();
  for (Device* told : {&one, &two, &stranger}) {
    EXPECT_TRUE(
        eventually([&] { return told->status().at("error") == bj::value(kWrongCode); }, 20s));
  }
  EXPECT_LE(Clock::now() - start, 20s * morvel_test_support::kSlowdown);

  const std::set<std::string> seen = shown_until({&lead, &member}, Clock::now() + 10s);
  EXPECT_TRUE(seen.empty()) << *seen.begin();
  const std::string song = testing::song_id(2);
  lead.add_song(song, "Zoutelande");
  lead.peer().request_sync();
  EXPECT_TRUE(eventually([&] { return member.has_song(song); }, 10s));
}

}  // namespace
}  // namespace morvel_peer
