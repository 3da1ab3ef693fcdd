// The relay's maintenance against the assistant's stand-in as the developer's origin: the sweeps
// that follow the bridge's links and grants, the deletion pass with its answers, and the
// maintenance thread's pause and rhythm under the test clocks.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/sha256.h"
#include "duvo/src/lib.h"
#include "duvo/src/web.h"
#include "test_support/assistant_service.h"
#include "test_support/eventually.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_duvo::web {
namespace {

namespace fs = std::filesystem;
using morvel_test_support::AssistantService;
using morvel_test_support::eventually;
using morvel_test_support::http_answer;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::Scheme;
using morvel_test_support::ScopedEnv;
using morvel_test_support::Serving;
using morvel_test_support::TempFolder;

constexpr std::uint64_t kNow = 1'700'000'000;

class DuvoMaintenance : public ::testing::Test {
 protected:
  DuvoMaintenance()
      : stand_in_(folder_.path(), Scheme::Http, Serving::Concurrent),
        duvo_(stand_in_),
        origin_("http://127.0.0.1:" + std::to_string(stand_in_.port())),
        headless_("MORVEL_SHOW_HEADLESS", std::string("1")),
        dev_(kDevOriginVariable, origin_) {}
  // The relays' maintenance threads talk to the stand-in: they end before it does, as the
  // application's quit ends them, and not on their own after the test while the program exits.
  ~DuvoMaintenance() override {
    for (const std::shared_ptr<Relay>& relay : relays_) {
      relay->stop_maintenance();
    }
  }

  // A relay on `store`, whose target is the stand-in while `online_` holds.
  std::shared_ptr<Relay> relay_on(const Store& store) {
    std::ofstream(path()) << store_text(store);
    auto relay = Relay::create(folder_.path(), "setlist", [this]() -> Result<Target> {
      if (!online_.load()) {
        return morvel_base::Error("Geen doel");
      }
      return Target{origin_, "t", "Desktop"};
    });
    EXPECT_TRUE(relay.has_value()) << relay.error();
    if (!relay.has_value()) {
      return nullptr;
    }
    relays_.push_back(*relay);
    return *relay;
  }
  fs::path path() const { return folder_.path() / kStoreFile; }
  Store stored() const {
    return read_store(morvel_base::files::read_file(path(), kMaxStoreBytes).value()).value();
  }

  TempFolder folder_{"duvo-maintenance"};
  HttpsStandIn stand_in_;
  AssistantService duvo_;
  const std::string origin_;
  const ScopedEnv headless_;
  const ScopedEnv dev_;
  std::atomic<bool> online_{false};
  std::vector<std::shared_ptr<Relay>> relays_;
  morvel_base::clock::ScopedWallClock wall_{
      std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
};

Record record(std::string conversation, std::optional<std::string> issuer, std::uint64_t expires) {
  return Record{
      std::move(conversation), 1, 2,
      issuer.has_value() ? std::optional(morvel_base::sha256::hex(*issuer)) : std::nullopt,
      expires};
}

TEST_F(DuvoMaintenance, SweepsFollowTheBridgesLinksAndGrants) {
  Store store;
  const std::string mine = client_key("ik", "a");
  const std::string mine_too = client_key("ik", "b");
  const std::string theirs = client_key("zij", "a");
  const std::string unknown = std::string(64, 'd');
  const std::string expiring = std::string(64, 'e');
  const std::string lasting = std::string(64, 'f');
  store.records[mine] = record("00000001-d9cb-469f-a165-70867728950e", "ik", 0);
  store.records[mine_too] = record("00000002-d9cb-469f-a165-70867728950e", "ik", 0);
  store.records[theirs] = record("00000003-d9cb-469f-a165-70867728950e", "zij", 0);
  store.records[unknown] = record("00000004-d9cb-469f-a165-70867728950e", std::nullopt, 0);
  store.records[expiring] = record("00000005-d9cb-469f-a165-70867728950e", "x", kNow + 5);
  store.records[lasting] = record("00000006-d9cb-469f-a165-70867728950e", "x", kNow + 6);
  const auto relay = relay_on(store);
  ASSERT_NE(relay, nullptr);
  relay->suspend(true);  // The thread stays out of the way.

  // A revocation of a link without a record writes nothing.
  fs::remove(path());
  relay->revoke("ik", "zz");
  EXPECT_FALSE(fs::exists(path()));
  relay->revoke("ik", "b");
  EXPECT_FALSE(stored().records.contains(mine_too));
  relay->retain("ik", {});
  EXPECT_EQ(stored().records.size(), 4u);  // Theirs, the one without issuer, and both of "x".
  EXPECT_TRUE(stored().records.contains(theirs));
  EXPECT_TRUE(stored().records.contains(unknown));
  relay->retain("x", {"nee"});  // Issuer hash of "x", but keys made of other ids: all go.
  EXPECT_EQ(stored().records.size(), 2u);

  const auto fresh = relay_on(store);
  fresh->suspend(true);
  const morvel_base::clock::ScopedWallClock at_expiry{
      std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 5))};
  fresh->reap_expired();
  EXPECT_FALSE(stored().records.contains(expiring));  // Expiry at now counts.
  EXPECT_TRUE(stored().records.contains(lasting));
  EXPECT_TRUE(stored().records.contains(mine));  // No known expiry: never swept.
}

TEST_F(DuvoMaintenance, DeletionPassAnswers) {
  const std::string first = duvo_.add_conversation("member");
  const std::string second = duvo_.add_conversation("member");
  const std::string key(64, 'a');
  Store store;
  store.deleted = {Deleted{key, first}, Deleted{key, second},
                   Deleted{key, "00000009-d9cb-469f-a165-70867728950e"}};
  const auto relay = relay_on(store);
  relay->suspend(true);
  // 500 ends the pass: the second is not tried.
  duvo_.fail_next("DELETE", "/conversations/", http_answer("500 Internal Server Error", ""));
  relay->cleanup(origin_, "t");
  EXPECT_EQ(duvo_.deleted().size(), 1u);
  EXPECT_EQ(stored().deleted.size(), 3u);
  // A refusal of one entry moves it last, and the pass goes on.
  duvo_.fail_next("DELETE", "/conversations/", http_answer("403 Forbidden", ""));
  relay->cleanup(origin_, "t");
  std::vector<std::string> order;
  for (const Deleted& entry : stored().deleted) {
    order.push_back(entry.conversation);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"00000009-d9cb-469f-a165-70867728950e", first}));
  EXPECT_EQ(stand_in_.requests().back().duvo_client, key);
  // 404 counts as done, like a success.
  relay->cleanup(origin_, "t");
  EXPECT_TRUE(stored().deleted.empty());
  EXPECT_FALSE(duvo_.knows(first));
}

TEST_F(DuvoMaintenance, ThreadIdlesWhilePausedAndPassesAMinuteApart) {
  morvel_base::clock::ScopedMonotonicClock monotonic{
      std::chrono::steady_clock::time_point(std::chrono::hours(10))};
  const std::string key(64, 'a');
  Store store;
  store.records[std::string(64, 'e')] = record("00000005-d9cb-469f-a165-70867728950e", "x", kNow);
  const auto relay = relay_on(store);
  relay->suspend(true);
  // Created before the pause: the sweep at creation took the expired record already.
  EXPECT_TRUE(stored().records.empty());
  ASSERT_TRUE(
      relay->store_conversation(key, duvo_.add_conversation("member"), "x", kNow + 1).has_value());
  online_ = true;
  const morvel_base::clock::ScopedWallClock later{
      std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 2))};
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(stored().records.size(), 1u);  // Paused: no sweep.
  EXPECT_TRUE(duvo_.deleted().empty());
  relay->suspend(false);
  // The record swept at creation and the one swept now: one pass of two.
  ASSERT_TRUE(eventually([&] { return stored().deleted.empty(); }));
  // The pass has ended (and set its next due time) before the clock moves on.
  ASSERT_TRUE(eventually([&] {
    auto state = relay->state().lock();
    return state.has_value() && !(*state)->cleaning;
  }));
  EXPECT_EQ(duvo_.deleted().size(), 2u);
  // The next pass comes only a minute on.
  ASSERT_TRUE(relay->store_conversation(key, duvo_.add_conversation("member"), "x", 0).has_value());
  ASSERT_TRUE(relay->forget(key).has_value());
  monotonic.advance(std::chrono::seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(duvo_.deleted().size(), 2u);
  monotonic.advance(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] { return duvo_.deleted().size() == 3; }));
}

}  // namespace
}  // namespace morvel_duvo::web
