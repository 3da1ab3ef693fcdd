// A device whose Hello the far end refuses shows the refusal and dials that device seldom.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "network/src/tcp.h"
#include "network/src/wire.h"
#include "peer/src/config.h"
#include "peer/src/session.h"
#include "peer/tests/peer_fixture.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
namespace tcp = morvel_network::tcp;
namespace wire = morvel_network::wire;
using namespace std::chrono_literals;
using testing::Device;
using testing::eventually;

// The test compares the device's status error with this same constant that the far end sends, so
// the sentence has to arrive unchanged.
constexpr std::string_view kCopied =
    "Apparaatidentiteit of protocol klopt niet (mogelijk gekopieerde appdata)";

// The code must start with the prefix: substr() throws when the text is shorter than that.
config::KeyBytes key_of(const std::string& code) {
  return config::decode(code.substr(config::kCodePrefix.size())).value();
}

// A band device that refuses every Hello, as one with a copy of the dialler's data would.
class RefusingDevice {
 public:
  // Port 0 lets the system pick a free port, which port() then reports for the seed address.
  explicit RefusingDevice(const std::string& code)
      : key_(key_of(code)), listener_(tcp::Listener::bind_loopback(0).value()) {
    // A blocking accept would keep serve() from looking at stop_ again, and the destructor would
    // wait in join() for good.
    EXPECT_TRUE(listener_.set_nonblocking().has_value());
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingDevice() {
    // The flag has to be set before the join, because serve() loops until it sees it.
    stop_.store(true);
    thread_.join();
  }
  RefusingDevice(const RefusingDevice&) = delete;
  RefusingDevice& operator=(const RefusingDevice&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // Returns a copy taken under the lock, so the caller can walk it while serve() goes on adding
  // dials.
  std::vector<std::chrono::steady_clock::time_point> dials() {
    const std::lock_guard lock(mutex_);
    return dials_;
  }

 private:
  void serve() {
    while (!stop_.load()) {
      auto accepted = listener_.poll_accept();
      if (!accepted.has_value() || !accepted->has_value()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      {
        const std::lock_guard lock(mutex_);
        // The time is noted before the handshake, so a dial counts even when the handshake or the
        // Hello fails.
        dials_.push_back(std::chrono::steady_clock::now());
      }
      auto opened =
          wire::Wire::connect(std::move((*accepted)->stream), key_, wire::Role::Responder);
      // The Hello is read first, so the refusal is an answer to it and not to the bare connection.
      if (opened.has_value() && opened->read_text().has_value()) {
        (void)opened->send(bj::value({{"refused", kCopied}}));
      }
    }
  }

  config::KeyBytes key_;
  tcp::Listener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> dials_;
  std::thread thread_;
};

TEST(PeerStrangers, ARefusedHelloShowsTheRefusalAndIsRedialledSeldom) {
  Device leader("peer-refused-code");
  const std::string code = testing::create_band(leader, "Toetsen");
  RefusingDevice far(code);
  Device device("peer-refused");
  auto joined = device.peer().api(
      "peer/join", bj::value({{"name", "Bas"},
                              {"code", code},
                              {"seeds", bj::array({"127.0.0.1:" + std::to_string(far.port())})}}));
  // The join itself has to succeed; the refusal turns up later in the status, which is why that is
  // polled.
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_TRUE(eventually([&] { return device.status().at("error") == bj::value(kCopied); }, 5s));
  std::this_thread::sleep_for(12s);
  const auto dials = far.dials();
  ASSERT_FALSE(dials.empty());
  // A busy device would be dialled every 250 ms: some fifty times.
  EXPECT_LE(dials.size(), 4u);
  // Starts at 1 because each dial is compared with the one before it; a single dial passes.
  for (std::size_t i = 1; i < dials.size(); ++i) {
    EXPECT_GE(dials[i] - dials[i - 1], 4s) << "dial " << i;
  }
  // The refusal must still be shown after the waiting time and the dials made in it.
  EXPECT_EQ(device.status().at("error"), bj::value(kCopied));
}

}  // namespace
}  // namespace morvel_peer
