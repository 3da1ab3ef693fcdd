/*
 * Runs ConnectionKeeper on a fake clock against a sender that only logs and answers as scripted. A
 * test calls poll() with the wanted devices, then checks the logged calls, the status text and the
 * time of the next attempt. The fixture and the sender share one clock, so time moves only when a
 * test or a scripted connect moves it, and due times can be checked to the millisecond.
 */
#include "output/src/connection_keeper.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/json.h"

namespace morvel_output::native_midi {
namespace {

using morvel_base::Error;
using morvel_base::Result;
using namespace std::chrono_literals;

// A sender that answers connect() as scripted per device name, logs every call, and lets the
// fake clock move while a connect "blocks".
class ScriptedSender final : public Sender {
 public:
  // Keeps a reference only, so the clock must outlive the sender.
  explicit ScriptedSender(morvel_base::clock::ScopedMonotonicClock& clock) : clock_(clock) {}

  boost::json::value status() override { return boost::json::object(); }
  // The order matters: the call is logged, time passes, the hook runs, and only then is the answer
  // chosen. The hook therefore also runs for a connect that ends in a refusal.
  Result<void> connect(const Target& target) override {
    const std::string name = target.ble_name.value_or("?");
    calls.push_back("connect " + name);
    clock_.advance(connect_takes);
    if (on_connect) {
      on_connect();
    }
    if (const auto refusal = refusals.find(name); refusal != refusals.end()) {
      return Error(refusal->second);
    }
    return {};
  }
  Result<void> send(const Target&, std::span<const std::uint8_t>) override { return {}; }
  void disconnect() override { calls.push_back("disconnect"); }

  std::vector<std::string> calls;
  std::map<std::string, std::string> refusals;  // Device name to the sentence it answers.
  std::chrono::milliseconds connect_takes{0};
  std::function<void()> on_connect;

 private:
  morvel_base::clock::ScopedMonotonicClock& clock_;
};

// Sets just the name, which is what the scripted sender logs and looks its refusals up by.
Target device(std::string name) { return Target{std::move(name), {}, {}, {}, 0}; }

class Keeper : public testing::Test {
 protected:
  // Polls with the fake clock's time, as the output worker passes monotonic_now().
  void poll(std::vector<Target> wanted) {
    keeper_.poll(sender_, std::move(wanted), morvel_base::clock::monotonic_now(), recheck_);
  }
  std::string status() const { return morvel_base::json::canonical_text(keeper_.status()); }
  // Empties the log as it returns it, so each check sees only the calls made since the previous
  // one.
  std::vector<std::string> take_calls() { return std::exchange(sender_.calls, {}); }

  // The order of these members counts: the clock starts from start_, and the sender is given the
  // clock.
  const std::chrono::steady_clock::time_point start_{std::chrono::hours(1)};
  morvel_base::clock::ScopedMonotonicClock clock_{start_};
  ScriptedSender sender_{clock_};
  bool allowed_ = true;
  // Reads allowed_ each time it is asked, so a test can grant or withdraw permission between
  // polls, or even in the middle of one.
  const ConnectRecheck recheck_{[this] { return allowed_; }};
  ConnectionKeeper keeper_;
};

using Calls = std::vector<std::string>;

TEST_F(Keeper, StartsOffAndAnEmptyListAfterAnEmptyOneCallsNothing) {
  EXPECT_EQ(status(), R"({"enabled":false,"error":null,"phase":"off"})");
  poll({});
  EXPECT_TRUE(take_calls().empty());
  EXPECT_EQ(status(), R"({"enabled":false,"error":null,"phase":"off"})");
}

TEST_F(Keeper, ConnectsEveryTargetInOrderAndConfirmsEverySecond) {
  sender_.connect_takes = 30ms;
  poll({device("A"), device("B")});
  EXPECT_EQ(take_calls(), (Calls{"connect A", "connect B"}));
  EXPECT_EQ(status(), R"({"enabled":true,"error":null,"phase":"ready"})");
  // The pause counts from the end of the connects, which took 60 ms.
  EXPECT_EQ(keeper_.next_attempt(), start_ + 60ms + 1s);

  // One second after the start only 940 ms of the pause have passed, as the two connects took the
  // first 60 ms.
  clock_.set(start_ + 1s);
  poll({device("A"), device("B")});
  EXPECT_TRUE(take_calls().empty());
  clock_.set(start_ + 60ms + 1s);
  poll({device("A"), device("B")});
  EXPECT_EQ(take_calls(), (Calls{"connect A", "connect B"}));
}

TEST_F(Keeper, BacksOffTwoFourEightSixteenThenThirtySeconds) {
  sender_.refusals["A"] = "Apparaat niet gevonden";
  // The wait doubles with each failure up to 16 s. The next step is 30 s rather than 32 s, and it
  // stays there.
  for (const int seconds : {2, 4, 8, 16, 30, 30}) {
    SCOPED_TRACE(seconds);
    // Connects take no time in this test, so the time before the poll is also the time the wait
    // counts from.
    const auto now = morvel_base::clock::monotonic_now();
    poll({device("A")});
    EXPECT_EQ(take_calls(), Calls{"connect A"});
    EXPECT_EQ(status(), R"({"enabled":true,"error":"Apparaat niet gevonden","phase":"retrying",)"
                        R"("retry_seconds":)" +
                            std::to_string(seconds) + "}");
    EXPECT_EQ(keeper_.next_attempt(), now + std::chrono::seconds(seconds));
    // Not before it is due.
    clock_.set(now + std::chrono::seconds(seconds) - 1ms);
    poll({device("A")});
    EXPECT_TRUE(take_calls().empty());
    // Moves to the exact moment the attempt is due, for the next round and, after the last one,
    // for the successful poll below.
    clock_.set(now + std::chrono::seconds(seconds));
  }
  EXPECT_EQ(keeper_.failures(), 6u);

  // A success resets the count.
  sender_.refusals.clear();
  poll({device("A")});
  EXPECT_EQ(keeper_.failures(), 0u);
  EXPECT_EQ(status(), R"({"enabled":true,"error":null,"phase":"ready"})");
}

TEST_F(Keeper, StopsTheWalkAtTheFirstRefusal) {
  sender_.refusals["B"] = "B weigert";
  poll({device("A"), device("B"), device("C")});
  // C is not tried after B refuses, and A is not disconnected because of it.
  EXPECT_EQ(take_calls(), (Calls{"connect A", "connect B"}));
  EXPECT_EQ(status(),
            R"({"enabled":true,"error":"B weigert","phase":"retrying","retry_seconds":2})");
}

TEST_F(Keeper, AChangedListDisconnectsOnceResetsTheBackOffAndAttemptsAtOnce) {
  sender_.refusals["A"] = "A weigert";
  poll({device("A")});
  poll({device("A")});  // Not due yet.
  EXPECT_EQ(take_calls(), Calls{"connect A"});
  EXPECT_EQ(keeper_.failures(), 1u);

  // The clock has not moved and the retry for A was still 2 s away, so the connect to B shows that
  // a new list does not wait.
  poll({device("B")});
  EXPECT_EQ(take_calls(), (Calls{"disconnect", "connect B"}));
  EXPECT_EQ(keeper_.failures(), 0u);
  EXPECT_EQ(status(), R"({"enabled":true,"error":null,"phase":"ready"})");

  poll({});
  EXPECT_EQ(take_calls(), Calls{"disconnect"});
  EXPECT_EQ(status(), R"({"enabled":false,"error":null,"phase":"off"})");
  // The list was already empty, so there is nothing left to disconnect and no second call is made.
  poll({});
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(Keeper, LosingTheRightToConnectDisconnectsAndWaitsInStepsOf200Ms) {
  poll({device("A"), device("B")});
  take_calls();
  allowed_ = false;
  // Makes the next confirmation due, so this poll gets as far as asking for permission.
  clock_.advance(1s);
  poll({device("A"), device("B")});
  EXPECT_EQ(take_calls(), Calls{"disconnect"});
  EXPECT_EQ(status(), R"({"enabled":false,"error":null,"phase":"waiting"})");
  EXPECT_EQ(keeper_.next_attempt(), start_ + 1s + 200ms);

  clock_.advance(199ms);
  poll({device("A"), device("B")});
  EXPECT_TRUE(take_calls().empty());
  clock_.advance(1ms);
  poll({device("A"), device("B")});
  // Each waiting step that finds permission still missing calls disconnect() again, so a sender
  // must accept repeated calls.
  EXPECT_EQ(take_calls(), Calls{"disconnect"});

  allowed_ = true;
  clock_.advance(200ms);
  poll({device("A"), device("B")});
  EXPECT_EQ(take_calls(), (Calls{"connect A", "connect B"}));
  EXPECT_EQ(status(), R"({"enabled":true,"error":null,"phase":"ready"})");
}

TEST_F(Keeper, TheRightIsAskedBeforeEachConnectAndWinsOverARefusal) {
  sender_.refusals["A"] = "A weigert";
  // Permission disappears while A is connecting, and A then refuses as well. The loss wins: the
  // phase is "waiting" instead of "retrying", no failure is counted, and B is never tried.
  sender_.on_connect = [this] { allowed_ = false; };
  poll({device("A"), device("B")});
  EXPECT_EQ(take_calls(), (Calls{"connect A", "disconnect"}));
  EXPECT_EQ(status(), R"({"enabled":false,"error":null,"phase":"waiting"})");
  EXPECT_EQ(keeper_.failures(), 0u);
}

TEST_F(Keeper, RetryNowMakesTheNextPollAttempt) {
  poll({device("A")});
  take_calls();
  // The clock stands still and the next confirmation is a second away, so without this call the
  // second poll would do nothing.
  keeper_.retry_now();
  poll({device("A")});
  EXPECT_EQ(take_calls(), Calls{"connect A"});
}

TEST(KeeperRecheck, AnEmptyCheckNeverConnects) {
  morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::time_point{});
  ScriptedSender sender(clock);
  ConnectionKeeper keeper;
  // The last argument is a check with nothing in it. It counts as a refusal, so the keeper
  // disconnects and waits instead of connecting unasked.
  keeper.poll(sender, {device("A")}, morvel_base::clock::monotonic_now(), {});
  EXPECT_EQ(sender.calls, Calls{"disconnect"});
  EXPECT_EQ(keeper.status().at("phase").as_string(), "waiting");
}

}  // namespace
}  // namespace morvel_output::native_midi
