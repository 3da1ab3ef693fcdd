// The one-time tickets of prepared proposals, on the injected monotonic clock.
#include "network/src/assistant.h"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/text.h"
#include "base/src/uuid.h"

namespace morvel_network::assistant {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// consume() takes the ticket out of the table even when the owner differs, so the try by sorvane:b
// costs sorvane:a the proposal: its own later try gets the sentence for a used ticket. A first try
// by the right owner hands back the snapshot and action given to prepare().
TEST(AssistantConfirmations, ATicketIsUsedUpByAnyExecute) {
  morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::time_point(1h));
  Confirmations confirmations;
  const std::string ticket = confirmations.prepare("sorvane:a", bj::object{{"epoch", 1}},
                                                   bj::object{{"path", "sync/now"}});
  EXPECT_EQ(ticket.size(), 36u);
  EXPECT_TRUE(morvel_base::uuid::is_uuid(ticket));
  // Equality with its own lower-cased copy shows that the UUID text holds no capitals.
  EXPECT_EQ(ticket, morvel_base::text::ascii_lower(ticket));
  EXPECT_EQ(confirmations.consume(ticket, "sorvane:b").error(),
            "Gebruiker of verbinding gewijzigd; niets uitgevoerd");
  EXPECT_EQ(confirmations.consume(ticket, "sorvane:a").error(),
            "Voorstel verlopen of al gebruikt; vraag een nieuw voorstel");

  const std::string again =
      confirmations.prepare("sorvane:a", bj::object{{"epoch", 2}}, bj::object{{"path", "x"}});
  const auto taken = confirmations.consume(again, "sorvane:a");
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(taken->snapshot, (bj::object{{"epoch", 2}}));
  EXPECT_EQ(taken->action, (bj::object{{"path", "x"}}));
  EXPECT_EQ(confirmations.size(), 0u);
}

TEST(AssistantConfirmations, AgeInWholeSeconds) {
  // The limit lies at 45 s: an age of 44.9 s still passes and exactly 45.0 s is refused. Each case
  // gets a new clock and table, so ages do not add up from case to case.
  struct Case {
    std::chrono::milliseconds after;
    bool accepted;
  } cases[] = {{0ms, true}, {44'900ms, true}, {45'000ms, false}, {90'000ms, false}};
  for (const Case& c : cases) {
    morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::time_point(1h));
    Confirmations confirmations;
    const std::string ticket = confirmations.prepare("a", bj::object{}, bj::object{});
    clock.advance(c.after);
    const auto taken = confirmations.consume(ticket, "a");
    EXPECT_EQ(taken.has_value(), c.accepted) << c.after.count();
    if (!c.accepted) {
      EXPECT_EQ(taken.error(), "Gebruiker of verbinding gewijzigd; niets uitgevoerd");
    }
  }
}

TEST(AssistantConfirmations, AFullTableIsClearedAndExpiredEntriesGo) {
  morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::time_point(1h));
  Confirmations confirmations;
  std::vector<std::string> tickets;
  for (std::size_t i = 0; i < kMaxPending; ++i) {
    tickets.push_back(confirmations.prepare("a", bj::object{}, bj::object{{"n", i}}));
  }
  EXPECT_EQ(std::set<std::string>(tickets.begin(), tickets.end()).size(), kMaxPending);
  EXPECT_EQ(confirmations.size(), kMaxPending);
  // One prepare() past kMaxPending empties the table instead of pushing out the oldest entry, so
  // the size falls to 1 and each earlier ticket is dead.
  const std::string thirty_third = confirmations.prepare("a", bj::object{}, bj::object{});
  EXPECT_EQ(confirmations.size(), 1u);
  for (const std::string& ticket : tickets) {
    EXPECT_FALSE(confirmations.consume(ticket, "a").has_value());
  }
  EXPECT_TRUE(confirmations.consume(thirty_third, "a").has_value());

  // 31 old entries and one young: the old ones expire, nothing is cleared.
  for (int i = 0; i < 31; ++i) {
    confirmations.prepare("a", bj::object{}, bj::object{});
  }
  clock.advance(40s);
  const std::string young = confirmations.prepare("a", bj::object{}, bj::object{});
  // Brings the 31 old entries to 40 + 5 = 45 s, the age at which they lapse, and the young one to
  // 5 s. The next prepare() must drop lapsed entries before it looks at how full the table is: a
  // clearing would take the young ticket too and leave a size of 1 instead of 2.
  clock.advance(5s);
  const std::string newest = confirmations.prepare("a", bj::object{}, bj::object{});
  EXPECT_EQ(confirmations.size(), 2u);
  EXPECT_TRUE(confirmations.consume(young, "a").has_value());
  EXPECT_TRUE(confirmations.consume(newest, "a").has_value());
}

}  // namespace
}  // namespace morvel_network::assistant
