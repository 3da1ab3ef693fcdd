// Calendar arithmetic on the proleptic Gregorian calendar, with days counted from 1970-01-01
// (H. Hinnant's algorithms), so that zone rules and agenda dates reckon days the same way.
// Header-only and constexpr; owns no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace morvel_base::civil {

// Every function here is pure and thread-safe. Years are astronomical (year 0 is 1 BC) and
// may be negative; results are exact for years and day counts of magnitude below 2^50.

constexpr bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The number of days of `month` (1 to 12, a precondition) in `year`.
constexpr int days_in_month(std::int64_t year, int month) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// `a` / `b` rounded towards negative infinity, where `/` rounds towards zero. `b` is not 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// The days from 1970-01-01 to the date (negative before it). `month` is 1 to 12; `day` may lie
// outside its month and then counts on from the month's first day (0 is the day before it).
constexpr std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + day_of_era - 719'468;
}

struct Date {
  std::int64_t year = 1970;
  int month = 1;  // 1 to 12.
  int day = 1;    // 1 to days_in_month(year, month).

  friend constexpr bool operator==(const Date&, const Date&) = default;
};

// The date `days` days after 1970-01-01: the inverse of days_from_civil.
constexpr Date civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = floor_div(days, 146'097);
  const std::int64_t day_of_era = days - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 is March.
  Date date;
  date.day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  date.month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  date.year = year_of_era + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

// The day of the week of the day `days` days after 1970-01-01 (a Thursday): 0 is Sunday, 6 is
// Saturday.
constexpr int weekday(std::int64_t days) {
  const std::int64_t rest = (days + 4) % 7;
  return static_cast<int>(rest < 0 ? rest + 7 : rest);
}

}  // namespace morvel_base::civil
