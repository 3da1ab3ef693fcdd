// The show leadership between real services on loopback and against a scripted far end, and
// the show-mode questions that depend on it.
#include "peer/src/leadership.h"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/uuid.h"
#include "peer/src/sample_source.h"
#include "peer/tests/peer_fixture.h"
#include "peer/tests/scripted_peer.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
using morvel_show_core::leadership::Leadership;
using testing::Device;
using testing::eventually;
using testing::ScriptedPeer;

// Returns a copy made under the state lock, so the comparison that follows does not hold the lock.
std::optional<Leadership> stored(Device& device) {
  return device.peer().inner()->state.lock().value()->config.leadership;
}

// Read anew for every adopt_endpoint call, as modes change between the calls.
std::uint64_t generation(Device& device) {
  return device.peer().inner()->state.lock().value()->generation;
}

// An error counts as not live, so a test that polls this goes on waiting instead of stopping on
// it.
bool live(Device& device) {
  const auto following = device.peer().is_following_live();
  return following.has_value() && *following;
}

TEST(PeerLeadership, TheFollowerTakesTheLeadersRecordAndTheLeadMovesDeliberately) {
  Device a("lead-a");
  Device b("lead-b");
  const std::string code = testing::create_band(a, "Toetsen");
  testing::join_band(b, "Bas", code, a);
  // A made the band and leads it. Equal records alone would not do: B must also be following live
  // before the questions below have a settled answer.
  ASSERT_TRUE(eventually([&] { return stored(b) == stored(a) && live(b); }));
  EXPECT_EQ(b.status().at("follow"), bj::value(a.id()));
  // Output is restricted on the follower and free on the leader. The same pair of checks returns
  // the other way round once the lead has moved.
  EXPECT_EQ(b.peer().output_restricted().value(), true);
  EXPECT_EQ(a.peer().output_restricted().value(), false);

  // B takes the lead on purpose: A follows it after the next sessions.
  ASSERT_TRUE(b.peer().api("peer/mode", bj::value({{"mode", "lead"}})).has_value());
  // B holds its new record as soon as the call returns, while A learns of it through a session,
  // hence the wait further down.
  const Leadership taken = stored(b).value();
  EXPECT_TRUE(taken.newer_than(stored(a).value()));
  ASSERT_TRUE(eventually([&] { return stored(a) == taken && live(a); }));
  EXPECT_EQ(a.status().at("publish"), bj::value(false));
  EXPECT_EQ(a.status().at("follow"), bj::value(b.id()));
  EXPECT_EQ(a.peer().output_restricted().value(), true);
  EXPECT_EQ(b.peer().output_restricted().value(), false);
  // A leader follows nobody, so it is not following live either.
  EXPECT_FALSE(live(b));

  // The follower takes the leader's sample-source choice, made under the new leadership.
  ASSERT_TRUE(eventually([&] {
    // Both answers must be there and B's must hold a choice. Without that last condition two
    // devices that have no choice yet would count as agreeing.
    const auto mine = b.peer().recorder_sample_source();
    const auto theirs = a.peer().recorder_sample_source();
    return mine.has_value() && theirs.has_value() && mine->has_value() && *mine == *theirs;
  }));
  // The choice is tied to the band by its scope and to the leadership by the whole record, not
  // just the leader's id. Its name is that of the device, "lead-b", and not the member name "Bas".
  const bj::value choice = b.peer().recorder_sample_source().value().value();
  EXPECT_EQ(choice.at("scope"), b.status().at("group"));
  EXPECT_EQ(choice.at("leader"), taken.to_json());
  EXPECT_EQ(choice.at("name"), bj::value("lead-b"));
}

// A record one step away from `base` in the tie-break order.
Leadership with_choice(Leadership base, std::string choice) {
  base.choice = std::move(choice);
  return base;
}

TEST(PeerLeadership, AdoptsByTheTieBreakAndNeverAnOlderRecord) {
  Device device("lead-tie");
  testing::create_band(device, "Toetsen");
  ASSERT_TRUE(device.peer().api("peer/mode", bj::value({{"mode", "follow"}})).has_value());
  const std::string other = morvel_base::uuid::new_v4();
  // One second later than the device's own record, so this one is sure to be adopted. Its choice
  // starts with 5c to leave room for a smaller one (4c) and a greater one (6c) in the cases.
  const Leadership base{1, other, stored(device)->milliseconds + 1000, 4,
                        "5c000000-0000-4000-8000-000000000000"};
  ASSERT_TRUE(
      leadership::adopt_endpoint(*device.peer().inner(), generation(device), base, std::nullopt)
          .value());
  struct Case {
    std::string_view name;
    Leadership offered;
    bool adopted;
  };
  // Earlier by one millisecond but with counter 99 against 4: the time is compared before the
  // counter.
  Leadership older_ms = base;
  older_ms.milliseconds -= 1;
  older_ms.counter = 99;
  Leadership newer_counter = base;
  newer_counter.counter += 1;
  // The reverse: one millisecond later with counter 0, which has to win.
  Leadership newer_ms = base;
  newer_ms.milliseconds += 1;
  newer_ms.counter = 0;
  // The order of the cases matters, since an adopted record is what the next one is measured
  // against. Writing M for the base time, the device goes from (M, 4, 5c) to (M, 4, 6c), then to
  // (M, 5, 5c), where the counter outweighs the smaller choice, and last to (M+1, 0, 5c), where
  // the time outweighs the lower counter.
  const Case cases[] = {
      {"the same record", base, false},
      {"an older millisecond, a higher counter", older_ms, false},
      {"a smaller choice", with_choice(base, "4c000000-0000-4000-8000-000000000000"), false},
      {"a greater choice", with_choice(base, "6c000000-0000-4000-8000-000000000000"), true},
      {"a higher counter", newer_counter, true},
      {"a later millisecond, a lower counter", newer_ms, true},
  };
  // Follows what the device should hold, so a refused record is also checked to have left the
  // stored one alone.
  Leadership held = base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No endpoint is given in these calls, so adopting a record must not add a peer.
    const std::size_t peers = device.status().at("peers").as_array().size();
    const auto adopted = leadership::adopt_endpoint(*device.peer().inner(), generation(device),
                                                    c.offered, std::nullopt);
    ASSERT_TRUE(adopted.has_value()) << adopted.error();
    EXPECT_EQ(*adopted, c.adopted);
    if (c.adopted) {
      held = c.offered;
    }
    EXPECT_EQ(stored(device), held);
    EXPECT_EQ(device.status().at("peers").as_array().size(), peers);
  }
  // Following whoever leads turned into following that leader.
  EXPECT_EQ(device.status().at("follow"), bj::value(other));
  EXPECT_EQ(device.status().at("auto_follow"), bj::value(false));
}

TEST(PeerLeadership, AnEndpointEntersTheLeaderUnlessItWasJustSeen) {
  Device device("lead-endpoint");
  testing::create_band(device, "Toetsen");
  // In this mode the device follows nobody, which lets the test see the record and the peer entry
  // change while the mode stays put.
  ASSERT_TRUE(device.peer().api("peer/mode", bj::value({{"mode", "self"}})).has_value());
  const std::string leader = morvel_base::uuid::new_v4();
  // Built on the stored record, so it is newer than that one and names the other device as leader.
  Leadership record = Leadership::next(stored(device), leader).value();
  const leadership::Endpoint endpoint{leader, "Drums", {{127, 0, 0, 20}, 17768}};
  ASSERT_TRUE(
      leadership::adopt_endpoint(*device.peer().inner(), generation(device), record, endpoint)
          .value());
  // Kept in a variable of its own because entered refers into it.
  const bj::value status = device.status();
  const bj::value& entered = status.at("peers").as_array().at(0);
  EXPECT_EQ(entered.at("id"), bj::value(leader));
  EXPECT_EQ(entered.at("address"), bj::value("127.0.0.20:17768"));
  EXPECT_EQ(entered.at("online"), bj::value(false));  // Seen 9 s ago until a session succeeds.
  // In "self" the record is stored and the mode stays as it was.
  EXPECT_EQ(stored(device), record);
  EXPECT_EQ(status.at("follow"), bj::value(nullptr));
  EXPECT_EQ(status.at("private_browse"), bj::value(true));

  // This device's own lead, come back with its own endpoint: it never enters itself.
  ASSERT_TRUE(device.peer().api("peer/mode", bj::value({{"mode", "lead"}})).has_value());
  // The device already holds exactly this record, so nothing is adopted and the answer is false.
  // The peer list keeps the single entry of the other leader.
  const leadership::Endpoint mine{device.id(), "Toetsen", {{127, 0, 0, 1}, device.port()}};
  EXPECT_FALSE(leadership::adopt_endpoint(*device.peer().inner(), generation(device),
                                          stored(device).value(), mine)
                   .value());
  EXPECT_EQ(device.status().at("peers").as_array().size(), 1u);
  ASSERT_TRUE(device.peer().api("peer/mode", bj::value({{"mode", "self"}})).has_value());
  // Taking the lead made a new record, so it is read again; a successor of the old one might not
  // be newer than what is stored now.
  record = stored(device).value();

  // A leader seen 3 s ago keeps its entry.
  {
    // The block releases the state lock before adopt_endpoint and status need it.
    auto state = device.peer().inner()->state.lock().value();
    // Recent enough for the entry to count as just seen. The changed name on the next line is what
    // would be lost if the endpoint below replaced the entry.
    state->peers.at(leader).seen = morvel_base::clock::monotonic_now() - std::chrono::seconds(3);
    state->peers.at(leader).name = "Drums live";
  }
  const Leadership newer = Leadership::next(record, leader).value();
  // Another address and the old name, "Drums". The record itself is still adopted, so the call
  // answers true although the endpoint changes nothing.
  const leadership::Endpoint moved{leader, "Drums", {{127, 0, 0, 21}, 17768}};
  ASSERT_TRUE(
      leadership::adopt_endpoint(*device.peer().inner(), generation(device), newer, moved).value());
  EXPECT_EQ(device.status().at("peers").as_array().at(0).at("name"), bj::value("Drums live"));
}

TEST(PeerLeadership, ScriptedPeersAreRefusedWithTheirSentences) {
  Device device("lead-refuse");
  const std::string code = testing::create_band(device, "Toetsen");
  // A record without a predecessor, valid in itself, so that a refusal is owed to the endpoint and
  // not to the leadership beside it.
  const auto record_of = [](const std::string& id) {
    return Leadership::next(std::nullopt, id).value().to_json();
  };
  // Plain JSON, which lets names and addresses onto the wire that the device has to refuse.
  const auto endpoint = [](const std::string& id, std::string_view name, std::string_view address) {
    return bj::value({{"id", id}, {"name", name}, {"address", address}});
  };
  struct Case {
    std::string_view name;
    // A function and not a ready message, because the far end gets its id when it is made, inside
    // the loop.
    std::function<bj::value(const std::string& far)> message;
    std::string_view sentence;
  };
  const std::string stranger = morvel_base::uuid::new_v4();
  const Case cases[] = {
      {"endpoint without a record",
       [&](const std::string& far) {
         return bj::value({{"show_leadership", 1},
                           {"leadership", nullptr},
                           {"endpoint", endpoint(far, "Gitaar", "127.0.0.1:40000")}});
       },
       "Leideradres zonder leiderkeuze"},
      {"public address",
       [&](const std::string& far) {
         // The port is one that other tests use without trouble, so the public address is what is
         // refused.
         return bj::value({{"show_leadership", 1},
                           {"leadership", record_of(far)},
                           {"endpoint", endpoint(far, "Gitaar", "8.8.8.8:17768")}});
       },
       "Leideradres ongeldig"},
      {"port 80",
       [&](const std::string& far) {
         // A private address this time, which leaves the port as the reason.
         return bj::value({{"show_leadership", 1},
                           {"leadership", record_of(far)},
                           {"endpoint", endpoint(far, "Gitaar", "192.168.1.2:80")}});
       },
       "Leideradres ongeldig"},
      {"name of 41",
       [&](const std::string& far) {
         return bj::value({{"show_leadership", 1},
                           {"leadership", record_of(far)},
                           {"endpoint", endpoint(far, std::string(41, 'g'), "127.0.0.1:40000")}});
       },
       "Leideradres ongeldig"},
      {"name with a tab",
       [&](const std::string& far) {
         return bj::value({{"show_leadership", 1},
                           {"leadership", record_of(far)},
                           {"endpoint", endpoint(far, "Gi\ttaar", "127.0.0.1:40000")}});
       },
       "Leideradres ongeldig"},
      {"another id",
       [&](const std::string& far) {
         // The record names the far end and the endpoint a third device. The two ids have to
         // agree, though each is valid alone.
         return bj::value({{"show_leadership", 1},
                           {"leadership", record_of(far)},
                           {"endpoint", endpoint(stranger, "Gitaar", "127.0.0.1:40000")}});
       },
       "Leideradres ongeldig"},
      {"another protocol",
       [&](const std::string&) {
         return bj::value({{"show_leadership", 2}, {"leadership", nullptr}});
       },
       "Onbekend leiderkeuzeprotocol"},
  };
  // Read once before the loop: none of the refused messages may replace it, whatever record they
  // carry.
  const Leadership own = stored(device).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five cases in a row expect the same sentence, so one left over from the case before would
    // pass for the new one.
    device.peer().inner()->state.lock().value()->error.clear();
    ScriptedPeer far(device, code);
    far.pass_cue_ownership();
    // Answers with the case's message and returns the one the device sent, so each session checks
    // both directions.
    const bj::value sent = far.answer_step(c.message(far.id()));
    // The leader's own message names it with the address the far end reached it by.
    EXPECT_EQ(sent.at("leadership"), own.to_json());
    EXPECT_EQ(sent.at("endpoint").at("id"), bj::value(device.id()));
    EXPECT_EQ(sent.at("endpoint").at("address"),
              bj::value("127.0.0.1:" + std::to_string(device.port())));
    EXPECT_TRUE(eventually([&] { return device.status().at("error") == bj::value(c.sentence); }));
    // Asked after the sentence has appeared, when the message has been judged.
    EXPECT_EQ(stored(device), own);
    const bj::value status = device.status();
    for (const bj::value& peer : status.at("peers").as_array()) {
      EXPECT_TRUE(peer.at("address").as_string().starts_with("127.0.0.1:"));
    }
  }
}

}  // namespace
}  // namespace morvel_peer
