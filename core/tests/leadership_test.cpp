/*
 * Covers the record that settles which device leads: its ordering, how next() makes a newer one,
 * the legacy form, validation and JSON. The order is by milliseconds, then counter, choice and
 * leader, so any two devices comparing the same records reach the same answer. next() depends on
 * the wall clock and the previous record, which is why the tests pin the clock with
 * ScopedWallClock. Reading and validating are separate steps: from_json() checks shape and number
 * ranges, validate() checks the content.
 */
#include "core/src/leadership.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/uuid.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::leadership {
namespace {

namespace bj = boost::json;
using morvel_base::clock::ScopedWallClock;
using testing_support::parsed;

constexpr std::string_view kInvalid = "Leidende nummerkeuze ongeldig";
constexpr std::string_view kClockFull = "Leiderkeuzeklok is vol";
// 4294967295. One more would wrap to 0 and make a new record look older than the previous one.
constexpr std::uint32_t kMaxCounter = std::numeric_limits<std::uint32_t>::max();

// The order of these texts matters to the tests below: device B sorts after device A ('9' after
// '6') and choice B after choice A ('c' after '1').
const std::string kDeviceA = "6f1c2a4e-0b7d-4c55-9a63-1a2b3c4d5e6f";
const std::string kDeviceB = "9d2e7f10-3c4b-4a59-8e21-0f1e2d3c4b5a";
const std::string kChoiceA = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
const std::string kChoiceB = "c56a4180-65aa-42ec-a945-5fd21dec0538";

// A negative count gives a moment before 1970, which the tests of next() need.
std::chrono::system_clock::time_point at_millis(std::int64_t millis) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
}

// Arguments follow the order of comparison, so choice comes before leader, although the struct
// itself has leader second. The version is fixed at 1.
Leadership record(std::uint64_t milliseconds, std::uint32_t counter, std::string choice = kChoiceA,
                  std::string leader = kDeviceA) {
  return Leadership{1, std::move(leader), milliseconds, counter, std::move(choice)};
}

TEST(LeadershipOrder, ComparesMillisecondsCounterChoiceThenLeader) {
  struct Case {
    std::string_view name;
    Leadership newer;
    Leadership older;
  };
  // In the rows that name a deciding key, the keys after it are often set to favour the other
  // record, so a comparison in the wrong order fails. The rows with 2^63, kMaxCounter and the byte
  // 0xc3 would turn round if the values were taken as signed: 0xc3 is above 'z' (0x7a) only when
  // unsigned.
  const Case cases[] = {
      {"larger milliseconds beats every other key",
       record(1'700'000'000'001, 0, "00000000-0000-4000-8000-000000000000", kDeviceA),
       record(1'700'000'000'000, kMaxCounter, "ffffffff-ffff-4fff-bfff-ffffffffffff", kDeviceB)},
      {"milliseconds compare as unsigned 64-bit", record(std::uint64_t{1} << 63, 0),
       record((std::uint64_t{1} << 63) - 1, 5)},
      {"equal milliseconds: larger counter", record(5, 4, kChoiceA, kDeviceA),
       record(5, 3, kChoiceB, kDeviceB)},
      {"counter compares as unsigned 32-bit", record(5, kMaxCounter), record(5, 0x7fffffff)},
      {"equal counters: greater choice", record(5, 3, kChoiceB, kDeviceA),
       record(5, 3, kChoiceA, kDeviceB)},
      {"a prefix is the older choice", record(5, 3, "abcd"), record(5, 3, "abc")},
      {"choice bytes compare unsigned", record(5, 3, "\xc3\xa9"), record(5, 3, "z")},
      {"equal choices: greater leader", record(5, 3, kChoiceA, kDeviceB),
       record(5, 3, kChoiceA, kDeviceA)},
      {"upper case sorts before lower case", record(5, 3, kChoiceA, "a"),
       record(5, 3, kChoiceA, "A")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are checked, since a comparison that always said yes would pass the first
    // line alone.
    EXPECT_TRUE(c.newer.newer_than(c.older));
    EXPECT_FALSE(c.older.newer_than(c.newer));
  }
}

TEST(LeadershipOrder, NeitherOfTwoEqualKeysIsNewer) {
  const Leadership a = record(5, 3);
  Leadership b = a;
  EXPECT_FALSE(a.newer_than(b));
  b.version = 7;  // The version takes no part.
  EXPECT_FALSE(a.newer_than(b));
  EXPECT_FALSE(b.newer_than(a));
}

TEST(LeadershipNext, FollowsTheClockOrCountsOnFromThePrevious) {
  struct Case {
    std::string_view name;
    std::optional<Leadership> previous;
    std::int64_t clock;
    std::uint64_t milliseconds;
    std::uint32_t counter;
  };
  // A clock past the previous record sets the time and restarts the counter at 0. Otherwise the
  // previous time is kept and the counter goes up: with 500 and counter 3 against a clock of 000,
  // the result is 500 and counter 4. Times before 1970 become 1, the smallest valid value. A
  // legacy record already stands at 1 with counter 0, so the one after it gets counter 1.
  const Case cases[] = {
      {"no previous", std::nullopt, 1'700'000'000'000, 1'700'000'000'000, 0},
      {"clock behind the previous", record(1'700'000'000'500, 3), 1'700'000'000'000,
       1'700'000'000'500, 4},
      {"clock equal to the previous", record(1'700'000'000'500, 3), 1'700'000'000'500,
       1'700'000'000'500, 4},
      {"clock one past the previous", record(1'700'000'000'500, 3), 1'700'000'000'501,
       1'700'000'000'501, 0},
      {"full counter, clock moved on", record(1'700'000'000'500, kMaxCounter), 1'700'000'000'501,
       1'700'000'000'501, 0},
      {"before 1970 counts as 1", std::nullopt, -5'000, 1, 0},
      {"just before 1970 counts as 1", std::nullopt, -1, 1, 0},
      {"after a legacy record", Leadership::legacy(kDeviceB).value(), -5'000, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedWallClock clock(at_millis(c.clock));
    const morvel_base::Result<Leadership> made = Leadership::next(c.previous, kDeviceA);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->version, 1);
    EXPECT_EQ(made->leader, kDeviceA);
    EXPECT_EQ(made->milliseconds, c.milliseconds);
    EXPECT_EQ(made->counter, c.counter);
    if (c.previous.has_value()) {
      // This is what the rule is for: a new choice must win from the one it replaces, even on a
      // device whose clock runs behind.
      EXPECT_TRUE(made->newer_than(*c.previous));
    }
  }
}

TEST(LeadershipNext, RoundsSubMillisecondsDown) {
  // 999 microseconds past the millisecond must be dropped, not rounded up to the next one.
  const ScopedWallClock clock(at_millis(1'700'000'000'000) + std::chrono::microseconds(999));
  const morvel_base::Result<Leadership> made = Leadership::next(std::nullopt, kDeviceA);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->milliseconds, 1'700'000'000'000u);
}

TEST(LeadershipNext, IsFullWhileTheClockStandsAtAFullCounter) {
  // Not const, unlike the clocks in the other tests, because this one is moved forward with set().
  ScopedWallClock clock(at_millis(1'700'000'000'000));
  // The counter cannot go higher at this time, so nothing newer exists until the clock has passed
  // it. At 000 and at 500 next() refuses; at 501 the new time alone makes the record newer, and
  // the counter starts again at 0.
  const Leadership previous = record(1'700'000'000'500, kMaxCounter);
  const morvel_base::Result<Leadership> full = Leadership::next(previous, kDeviceA);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), kClockFull);
  clock.set(at_millis(1'700'000'000'500));
  EXPECT_FALSE(Leadership::next(previous, kDeviceA).has_value());
  clock.set(at_millis(1'700'000'000'501));
  const morvel_base::Result<Leadership> later = Leadership::next(previous, kDeviceA);
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(later->counter, 0u);
}

TEST(LeadershipNext, RefusesAnInvalidPreviousOrResult) {
  Leadership bad_version = record(1'700'000'000'500, 3);
  bad_version.version = 2;
  struct Case {
    std::string_view name;
    std::optional<Leadership> previous;
    std::string leader;
    std::int64_t clock;
  };
  // In the first two rows the clock is far ahead, so the previous record would not affect the
  // numbers, yet a bad one is still refused. In the last row the clock gives 0 milliseconds: only
  // times before 1970 are raised to 1, so exactly 1970 yields a record that is not valid.
  const Case cases[] = {
      {"previous of version 2, clock far ahead", bad_version, kDeviceA, 1'800'000'000'000},
      {"previous with a non-UUID choice", record(1'700'000'000'500, 3, "keuze"), kDeviceA,
       1'800'000'000'000},
      {"leader that is no UUID", std::nullopt, "mijn-toestel", 1'700'000'000'000},
      {"leader that is empty", record(1'700'000'000'500, 3), "", 1'700'000'000'000},
      {"clock at 1970 exactly", std::nullopt, kDeviceA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedWallClock clock(at_millis(c.clock));
    const morvel_base::Result<Leadership> made = Leadership::next(c.previous, c.leader);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), kInvalid);
  }
}

TEST(LeadershipNext, MakesAFreshLowerCaseChoiceEachTime) {
  // With the clock standing still and no previous record, both results have the same time and
  // counter, so the choice is all that can tell them apart.
  const ScopedWallClock clock(at_millis(1'700'000'000'000));
  const morvel_base::Result<Leadership> first = Leadership::next(std::nullopt, kDeviceA);
  const morvel_base::Result<Leadership> second = Leadership::next(std::nullopt, kDeviceA);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->choice, second->choice);
  for (const std::string& choice : {first->choice, second->choice}) {
    // 32 hex digits and four hyphens. The digit at index 14 is the UUID version, 4 for a random
    // one.
    ASSERT_EQ(choice.size(), 36u);
    EXPECT_EQ(choice[14], '4');
    EXPECT_EQ(choice.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

TEST(LeadershipLegacy, IsTheOldestValidRecordOfTheDevice) {
  const std::string braced = "{" + kDeviceA + "}";
  const morvel_base::Result<Leadership> made = Leadership::legacy(braced);
  ASSERT_TRUE(made.has_value()) << made.error();
  // Time 1 and counter 0 are the lowest valid values, so records with a later time or a higher
  // counter win from it. The device id doubles as the choice, which gives the same record every
  // time, and it is kept as written, braces included.
  EXPECT_EQ(*made, (Leadership{1, braced, 1, 0, braced}));
  // The last text has 31 hex digits, one short of a UUID without hyphens.
  for (const std::string leader : {"", "toestel-1", "6f1c2a4e0b7d4c559a631a2b3c4d5e6"}) {
    SCOPED_TRACE(leader);
    const morvel_base::Result<Leadership> refused = Leadership::legacy(leader);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kInvalid);
  }
}

TEST(LeadershipValidate, ChecksVersionIdsAndMilliseconds) {
  struct Case {
    std::string_view name;
    Leadership record;
    bool valid;
  };
  // Milliseconds run from 1 up to 2^53 - 1, the range in which a double still holds each integer
  // exactly; both ends are tried with the value just outside. Ids may be UUIDs in hyphenated, URN
  // or plain form and in either case, but a leading space is refused. The counter has no limit
  // beyond its type.
  const Case cases[] = {
      {"ordinary", record(1'700'000'000'000, 0), true},
      {"milliseconds 1", record(1, 0), true},
      {"milliseconds 2^53 - 1", record(9'007'199'254'740'991, 0), true},
      {"any counter", record(5, kMaxCounter), true},
      {"URN and simple forms",
       record(5, 0, "URN:UUID:" + kChoiceA, "6f1c2a4e0b7d4c559a631a2b3c4d5e6f"), true},
      {"upper-case digits", record(5, 0, "1B4E28BA-2FA1-41D2-883F-0016D3CCA427"), true},
      {"milliseconds 0", record(0, 0), false},
      {"milliseconds 2^53", record(9'007'199'254'740'992, 0), false},
      {"milliseconds 2^64 - 1", record(std::numeric_limits<std::uint64_t>::max(), 0), false},
      {"choice no UUID", record(5, 0, "keuze"), false},
      {"leader no UUID", record(5, 0, kChoiceA, " " + kDeviceA), false},
      {"version 0", Leadership{0, kDeviceA, 5, 0, kChoiceA}, false},
      {"version 2", Leadership{2, kDeviceA, 5, 0, kChoiceA}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<void> checked = c.record.validate();
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked.has_value()) {
      EXPECT_EQ(checked.error(), kInvalid);
    }
  }
}

TEST(LeadershipJson, WritesTheFiveKeysInOrderAndReadsThemBack) {
  // The time is 2^64 - 1, which validate() would refuse. Writing and reading must still carry it
  // digit for digit, without a detour through a signed or floating-point number.
  const Leadership original{1, kDeviceA, 18'446'744'073'709'551'615u, kMaxCounter, kChoiceA};
  const std::string text = morvel_base::json::record_text(original.to_json());
  EXPECT_EQ(text, R"({"version":1,"leader":")" + kDeviceA +
                      R"(","milliseconds":18446744073709551615,"counter":4294967295,"choice":")" +
                      kChoiceA + R"("})");
  const morvel_base::Result<Leadership> read = Leadership::from_json(parsed(text));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, original);
}

TEST(LeadershipJson, ReaderTakesTheObjectOrTheFiveValuesAndRefusesTheRest) {
  // Both ids are wrapped in quotes here, so that they can be pasted into the JSON texts as they
  // are.
  const std::string a = "\"" + kDeviceA + "\"";
  const std::string c = "\"" + kChoiceA + "\"";
  const Leadership expected{1, kDeviceA, 1'700'000'000'000, 3, kChoiceA};
  struct Case {
    std::string_view name;
    std::string text;
    bool accepted;
  };
  // An object may have its keys in any order, but exactly these five; an array goes by position
  // and needs exactly five values. 256 and 2^32 are one past what 8 and 32 unsigned bits can hold.
  // 1700000000000.0 and 17e11 equal the accepted time, yet are refused because they are not
  // written as integers.
  const Case cases[] = {
      {"object",
       R"({"version":1,"leader":)" + a + R"(,"milliseconds":1700000000000,"counter":3,"choice":)" +
           c + "}",
       true},
      {"keys in another order",
       R"({"choice":)" + c + R"(,"counter":3,"milliseconds":1700000000000,"leader":)" + a +
           R"(,"version":1})",
       true},
      {"array of five", "[1," + a + ",1700000000000,3," + c + "]", true},
      {"extra key",
       R"({"version":1,"leader":)" + a + R"(,"milliseconds":1700000000000,"counter":3,"choice":)" +
           c + R"(,"x":1})",
       false},
      {"no counter",
       R"({"version":1,"leader":)" + a + R"(,"milliseconds":1700000000000,"choice":)" + c + "}",
       false},
      {"version 256",
       R"({"version":256,"leader":)" + a +
           R"(,"milliseconds":1700000000000,"counter":3,"choice":)" + c + "}",
       false},
      {"counter 2^32",
       R"({"version":1,"leader":)" + a +
           R"(,"milliseconds":1700000000000,"counter":4294967296,"choice":)" + c + "}",
       false},
      {"negative milliseconds",
       R"({"version":1,"leader":)" + a + R"(,"milliseconds":-1,"counter":3,"choice":)" + c + "}",
       false},
      {"milliseconds with a fraction",
       R"({"version":1,"leader":)" + a +
           R"(,"milliseconds":1700000000000.0,"counter":3,"choice":)" + c + "}",
       false},
      {"milliseconds with an exponent",
       R"({"version":1,"leader":)" + a + R"(,"milliseconds":17e11,"counter":3,"choice":)" + c + "}",
       false},
      {"counter as a string",
       R"({"version":1,"leader":)" + a +
           R"(,"milliseconds":1700000000000,"counter":"3","choice":)" + c + "}",
       false},
      {"null leader",
       R"({"version":1,"leader":null,"milliseconds":1700000000000,"counter":3,"choice":)" + c + "}",
       false},
      {"null counter",
       R"({"version":1,"leader":)" + a +
           R"(,"milliseconds":1700000000000,"counter":null,"choice":)" + c + "}",
       false},
      {"Version in another case",
       R"({"Version":1,"leader":)" + a + R"(,"milliseconds":1700000000000,"counter":3,"choice":)" +
           c + "}",
       false},
      {"array of four", "[1," + a + ",1700000000000,3]", false},
      {"array of six", "[1," + a + ",1700000000000,3," + c + ",0]", false},
      {"a string", "\"leider\"", false},
      {"null", "null", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const morvel_base::Result<Leadership> read = Leadership::from_json(parsed(k.text));
    // The message asks for error() only when reading failed, since a successful result has none.
    // The assertion also guards the dereference below.
    ASSERT_EQ(read.has_value(), k.accepted) << (read.has_value() ? "" : read.error());
    if (k.accepted) {
      EXPECT_EQ(*read, expected);
    }
  }
}

TEST(LeadershipJson, ReaderLeavesContentToValidation) {
  // Nearly every field breaks a rule of validate(), but the types and ranges fit, so the reader
  // accepts it. A caller therefore has to call validate() itself before relying on a record it has
  // read.
  const morvel_base::Result<Leadership> read = Leadership::from_json(
      parsed(R"({"version":0,"leader":"","milliseconds":0,"counter":0,"choice":"x"})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->validate().error(), kInvalid);
}

}  // namespace
}  // namespace morvel_show_core::leadership
