/*
 * Checks the calendar arithmetic: dates to day counts and back, weekdays, leap years and floor
 * division. A table of known dates fixes the absolute values, and a day-by-day walk extends them
 * over a long range by comparing neighbours. The remaining tests cover what the walk takes for
 * granted or does not reach, such as month lengths and day numbers outside their month.
 */
#include "base/src/civil.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace morvel_base::civil {
namespace {

// Evaluated while compiling, so both functions and Date's comparison must stay usable in constant
// expressions.
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(civil_from_days(0) == Date{1970, 1, 1});

TEST(CivilDays, CountsKnownDatesFromTheEpoch) {
  struct Case {
    std::string_view name;
    Date date;
    std::int64_t days;
    // Counted from Sunday as 0, so the epoch's Thursday is 4 and a Saturday 6.
    int weekday;
  };
  // The rows around year 0 check each other: its first day and that of year 1 lie 366 days apart,
  // and 1 March comes 60 days (31 + 29) after 1 January.
  const Case cases[] = {
      {"epoch, a Thursday", {1970, 1, 1}, 0, 4},
      {"the day before", {1969, 12, 31}, -1, 3},
      {"leap day of a 400th year", {2000, 2, 29}, 11'016, 2},
      {"after that leap day", {2000, 3, 1}, 11'017, 3},
      {"1900 has no leap day", {1900, 3, 1}, -25'508, 4},
      {"a Sunday", {2024, 3, 31}, 19'813, 0},
      {"last day of year 9999", {9999, 12, 31}, 2'932'896, 5},
      {"first day of year 1", {1, 1, 1}, -719'162, 1},
      {"year 0 is a leap year", {0, 3, 1}, -719'468, 3},
      {"first day of year 0", {0, 1, 1}, -719'528, 6},
      {"last day of year -1", {-1, 12, 31}, -719'529, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days);
    EXPECT_EQ(civil_from_days(c.days), c.date);
    EXPECT_EQ(weekday(c.days), c.weekday);
  }
}

// Walks day by day from year -801 to 10000: each date must be the calendar successor of the
// one before, must count back to its day, and the weekday must advance by one. With the
// epoch anchored above, this checks every date of the range against days_in_month.
TEST(CivilDays, EveryDayFollowsTheOneBefore) {
  const std::int64_t first = days_from_civil(-801, 1, 1);
  const std::int64_t last = days_from_civil(10'001, 1, 1);
  Date before = civil_from_days(first);
  // Stops the test here on a mismatch, since every later expectation is built from the date before
  // it.
  ASSERT_EQ(before, (Date{-801, 1, 1}));
  for (std::int64_t days = first + 1; days <= last; ++days) {
    const Date date = civil_from_days(days);
    Date expected = before;
    if (before.day < days_in_month(before.year, before.month)) {
      ++expected.day;
    } else if (before.month < 12) {
      expected = Date{before.year, before.month + 1, 1};
    } else {
      expected = Date{before.year + 1, 1, 1};
    }
    // A single condition with FAIL() ends the walk at the first wrong day; separate expectations
    // could report millions of failures. The remainder by 7 takes Saturday (6) on to Sunday (0).
    if (date != expected || days_from_civil(date.year, date.month, date.day) != days ||
        weekday(days) != (weekday(days - 1) + 1) % 7) {
      FAIL() << "at day " << days << ": " << date.year << "-" << date.month << "-" << date.day;
    }
    before = date;
  }
}

TEST(CivilDays, RepeatsEveryFourHundredYearsAcrossYearZero) {
  struct Case {
    std::string_view name;
    Date date;
  };
  // Adding 400 keeps a year's leap status, so the leap days stay real dates: year -4 becomes 396.
  const Case cases[] = {
      {"leap day of year 0", {0, 2, 29}},         {"first day of year 0", {0, 1, 1}},
      {"last day of year -1", {-1, 12, 31}},      {"leap day of year -4", {-4, 2, 29}},
      {"end of February of -100", {-100, 2, 28}}, {"leap day of year -400", {-400, 2, 29}},
      {"first of March of -401", {-401, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t days = days_from_civil(c.date.year, c.date.month, c.date.day);
    const std::int64_t later = days_from_civil(c.date.year + 400, c.date.month, c.date.day);
    // 400 years of 365 days are 146,000, plus 97 leap days (100 - 4 + 1).
    EXPECT_EQ(later - days, 146'097);
    EXPECT_EQ(civil_from_days(days), c.date);
    EXPECT_EQ(weekday(days), weekday(later));  // 146'097 days are whole weeks.
  }
}

TEST(CivilDays, CountsADayOutsideItsMonthOnFromTheFirst) {
  EXPECT_EQ(days_from_civil(2024, 2, 30), days_from_civil(2024, 3, 1));
  // Day 0 is the day before the first, here the 29th as 2024 is a leap year.
  EXPECT_EQ(days_from_civil(2024, 3, 0), days_from_civil(2024, 2, 29));
  EXPECT_EQ(days_from_civil(1970, 12, 32), days_from_civil(1971, 1, 1));
}

TEST(CivilLeapYear, FollowsTheGregorianRule) {
  struct Case {
    std::int64_t year;
    bool leap;
  };
  const Case cases[] = {
      {2024, true}, {2023, false}, {2000, true}, {1900, false}, {2100, false},
      {0, true},    {-4, true},    {-1, false},  {-100, false}, {-400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    EXPECT_EQ(is_leap_year(c.year), c.leap);
    // The walk above takes its month lengths from days_in_month, so February's is checked here
    // against literal values.
    EXPECT_EQ(days_in_month(c.year, 2), c.leap ? 29 : 28);
  }
}

TEST(CivilFloorDiv, RoundsTowardsNegativeInfinity) {
  struct Case {
    std::int64_t a, b, quotient;
  };
  // The rows with mixed signs tell flooring from C++ division, which truncates: -7 / 2 is -3 there
  // but -4 here, and -1 / 86'400 is 0 there but -1 here. Exact quotients such as -8 / 2 must not
  // be lowered further.
  const Case cases[] = {
      {7, 2, 3}, {-7, 2, -4},      {7, -2, -4},           {-7, -2, 3},         {-8, 2, -4},
      {0, 5, 0}, {-1, 86'400, -1}, {-86'400, 86'400, -1}, {86'399, 86'400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " / " + std::to_string(c.b));
    EXPECT_EQ(floor_div(c.a, c.b), c.quotient);
  }
}

}  // namespace
}  // namespace morvel_base::civil
