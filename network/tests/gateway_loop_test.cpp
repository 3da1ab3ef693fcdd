// The gateway loop with a scripted mDNS daemon: which providers become candidates, their
// replacement and removal, the list's limit, the change hook, suspension and band changes.
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "network/src/gateway.h"
#include "network/tests/gateway_fixture.h"
#include "test_support/temp_folder.h"

namespace morvel_network::gateway {
namespace {

using morvel_test_support::TempFolder;
using namespace testing;
using boost::asio::ip::make_address_v4;

// Runs the real loop against the script. Each test starts with a paired band, an empty list and
// one browse already made.
class GatewayLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, as both band_from_file and the starting gateway work from this folder.
    write_band(dir_.path(), key_text('f'));
    group_ = band_from_file(dir_.path())->group;
    gateway_ = std::move(Gateway::start_detached(dir_.path(), std::make_shared<LoopbackEgress>(),
                                                 test_options(mdns_)))
                   .value();
    // The script is still empty here, so no change can slip by uncounted. The counter is atomic
    // because the hook can run on a thread other than the test's.
    gateway_->on_change([this] { hooks_.fetch_add(1); });
    ASSERT_TRUE(eventually([&] { return browses() == 1; }));
  }
  // The hook holds this and counts in hooks_, so the loop has to end before the members are
  // destroyed.
  void TearDown() override { gateway_->stop(); }

  int browses() {
    const std::lock_guard guard(mdns_->lock);
    return mdns_->browses;
  }
  // A provider announcement; `group` empty: this band's.
  session_event::Resolved provider(const std::string& name, const std::string& address,
                                   std::uint16_t port = 17776, std::string epoch = "e1",
                                   std::string group = "") {
    return session_event::Resolved{
        name + "._morvel-gw._tcp.local.",
        port,
        {make_address_v4(address)},
        {{"group", group.empty() ? group_ : group}, {"version", "1"}, {"epoch", epoch}},
        {}};
  }
  // Hands `event` to the loop and waits until it has been taken.
  void feed(SessionEvent event) {
    mdns_->push(std::move(event));
    // A failed ASSERT leaves only feed(), not the test that called it.
    ASSERT_TRUE(eventually([&] {
      const std::lock_guard guard(mdns_->lock);
      return mdns_->events.empty();
    }));
    // One more event behind it: once that is taken, the one before has been handled.
    mdns_->push(session_event::Other{});
    ASSERT_TRUE(eventually([&] {
      const std::lock_guard guard(mdns_->lock);
      return mdns_->events.empty();
    }));
  }

  TempFolder dir_{"gateway-loop"};
  std::string group_;
  std::shared_ptr<MdnsScript> mdns_ = std::make_shared<MdnsScript>();
  std::shared_ptr<Gateway> gateway_;
  std::atomic<int> hooks_{0};
};

// Each refused provider has one fault: a foreign group, a low port or an address that is not
// local. An upper-case name is no fault.
TEST_F(GatewayLoop, ListsOnlyUsableProvidersOfTheOwnBand) {
  feed(provider("other-band", "192.168.1.2", 17776, "e1", std::string(64, '0')));
  feed(provider("low-port", "192.168.1.3", 80));
  feed(provider("public", "8.8.8.8"));
  feed(provider("MORVEL-self", "192.168.1.4"));
  EXPECT_EQ(gateway_->candidates().size(), 1u);
  for (const std::string address : {"10.1.2.3", "172.16.0.9", "172.31.255.1", "169.254.3.3"}) {
    feed(provider("p-" + address, address));
  }
  feed(provider("not-private", "172.32.0.1"));
  const std::vector<Candidate> listed = gateway_->candidates();
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0],
            (Candidate{"MORVEL-self._morvel-gw._tcp.local.", "e1", "192.168.1.4", 17776}));
  // One call for each listed provider, 1 + 4, and none for the four that were refused.
  EXPECT_EQ(hooks_.load(), 5);
  EXPECT_EQ(gateway_->availability_revision(), 5u);
  EXPECT_TRUE(gateway_->status().at("available").as_bool());
}

TEST_F(GatewayLoop, ReplacesARestartedProviderAndDropsARemovedOne) {
  feed(provider("a", "192.168.1.10"));
  feed(provider("b", "192.168.1.11"));
  const std::uint64_t generation = gateway_->route_generation();
  feed(provider("a", "192.168.1.10"));  // Unchanged: moves to the end, raises nothing.
  // The list was a, b; announcing a again makes it b, a.
  EXPECT_EQ(gateway_->candidates().back().name, "a._morvel-gw._tcp.local.");
  EXPECT_EQ(gateway_->route_generation(), generation);
  EXPECT_EQ(hooks_.load(), 2);
  // Address and port are the same as before, so the epoch alone marks the restart. The entry is
  // replaced, which keeps the list at two.
  feed(provider("a", "192.168.1.10", 17776, "e2"));  // Restarted: a new epoch.
  EXPECT_GT(gateway_->route_generation(), generation);
  EXPECT_EQ(hooks_.load(), 3);
  EXPECT_EQ(gateway_->availability_revision(), 3u);
  ASSERT_EQ(gateway_->candidates().size(), 2u);
  EXPECT_EQ(gateway_->candidates().back().epoch, "e2");

  // Read again because the restart above has already raised the number.
  const std::uint64_t before_removal = gateway_->route_generation();
  feed(session_event::Removed{"b._morvel-gw._tcp.local."});
  EXPECT_EQ(gateway_->candidates().size(), 1u);
  EXPECT_GT(gateway_->route_generation(), before_removal);
}

TEST_F(GatewayLoop, KeepsSixteenAndLeavesTheSeventeenthOutQuietly) {
  for (int i = 0; i < 16; ++i) {
    feed(provider("p" + std::to_string(i), "10.0.0." + std::to_string(i + 1)));
  }
  EXPECT_EQ(gateway_->candidates().size(), 16u);
  const std::uint64_t revision = gateway_->availability_revision();
  const int hooks = hooks_.load();
  feed(provider("p16", "10.0.0.99"));
  EXPECT_EQ(gateway_->candidates().size(), 16u);
  // The size alone could not tell a newcomer left out from one that pushed another out; the
  // unchanged revision and hook count can.
  EXPECT_EQ(gateway_->availability_revision(), revision);
  EXPECT_EQ(hooks_.load(), hooks);
}

TEST_F(GatewayLoop, SuspensionEmptiesTheListAndResumingBrowsesAgain) {
  feed(provider("a", "192.168.1.10"));
  ASSERT_EQ(gateway_->candidates().size(), 1u);
  gateway_->suspend(true);
  // Polled, as the list may be emptied some time after suspend() has returned.
  EXPECT_TRUE(eventually([&] { return gateway_->candidates().empty(); }));
  gateway_->suspend(false);
  // The second browse has to begin before the provider is announced again.
  EXPECT_TRUE(eventually([&] { return browses() == 2; }));
  feed(provider("a", "192.168.1.10"));
  EXPECT_EQ(gateway_->candidates().size(), 1u);
}

TEST_F(GatewayLoop, ANewBandKeyEmptiesTheListWithinASecond) {
  feed(provider("a", "192.168.1.10"));
  ASSERT_EQ(gateway_->candidates().size(), 1u);
  // Nothing tells the gateway about the new file; the running loop has to notice it by itself.
  write_band(dir_.path(), key_text('7'));
  EXPECT_TRUE(eventually([&] { return gateway_->candidates().empty(); }));
  // group_ still holds the group read in SetUp, so this announcement no longer matches the band.
  feed(provider("a", "192.168.1.10"));  // Of the old band now.
  EXPECT_TRUE(gateway_->candidates().empty());
}

}  // namespace
}  // namespace morvel_network::gateway
