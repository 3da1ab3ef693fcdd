/*
 * Checks which time zone names are accepted and how a local wall-clock time becomes UTC seconds.
 * Each conversion yields a mapping, and an instant is compared only when that mapping is Unique; a
 * second table covers the outcomes without a single instant. Expected instants come from calendar
 * arithmetic that uses no zone data, so an error in the zone rules can't cancel itself out. Rows
 * sit on both sides of clock changes, in 2024 and beyond 2037, where the rules have to be
 * extended.
 */
#include "base/src/zones.h"

#include <chrono>
#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace morvel_base::zones {
namespace {

// Seconds since the epoch of a UTC date and time.
std::int64_t utc(int year, unsigned month, unsigned day, int hour, int minute, int second = 0) {
  // The sys_seconds type fixes the unit, so count() below is in seconds. Dates before 1970, such
  // as the year 0 row, give negative values.
  const std::chrono::sys_seconds instant =
      std::chrono::sys_days(std::chrono::year(year) / month / day) + std::chrono::hours(hour) +
      std::chrono::minutes(minute) + std::chrono::seconds(second);
  return instant.time_since_epoch().count();
}

TEST(KnownZone, TakesIanaZoneAndLinkNamesSpelledExactly) {
  // Covers the characters and depths a name may have: digits, plus and minus signs, hyphens, no
  // slash, or two slashes. Links such as US/Eastern count as much as the zones they point to.
  for (const std::string_view name :
       {"Europe/Amsterdam", "UTC", "Etc/GMT+5", "Etc/GMT-14", "US/Eastern", "Zulu",
        "America/Argentina/ComodRivadavia", "America/Port-au-Prince", "Factory"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(known_zone(name));
  }
}

TEST(KnownZone, RefusesEverythingElse) {
  using namespace std::string_view_literals;
  // Several of these can exist as files or folders in a system's zoneinfo directory (localtime,
  // zone.tab, posix/, right/), and "Europe/../UTC" can resolve to a real one, so finding a file
  // isn't enough to accept a name. The sv suffix on the last entry keeps its NUL, giving four
  // characters; without it the view would be plain "UTC", which is known.
  const std::string_view names[] = {"",
                                    "localtime",
                                    "posixrules",
                                    "zone.tab",
                                    "tzdata.zi",
                                    "europe/amsterdam",
                                    "EUROPE/AMSTERDAM",
                                    "Europe/Amsterdam/",
                                    "Europe//Amsterdam",
                                    " Europe/Amsterdam",
                                    "W. Europe Standard Time",
                                    "/usr/share/zoneinfo/Europe/Amsterdam",
                                    "../zoneinfo/UTC",
                                    "Europe/../UTC",
                                    "posix/Europe/Amsterdam",
                                    "right/UTC",
                                    "CEST",
                                    "Europe/Atlantis",
                                    "UTC\0"sv};
  for (const std::string_view name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(known_zone(name));
  }
}

TEST(ToUtc, MapsCivilTimesToTheirInstant) {
  struct Case {
    std::string_view name, zone;
    CivilTime local;
    std::int64_t expected;
  };
  // In Amsterdam on 31 March 2024 the clock jumps from 02:00 to 03:00: 01:59:59 at +1 is 00:59:59
  // UTC and 03:00:00 at +2 is 01:00:00 UTC, one second later. On 27 October the hour from 02:00
  // runs twice, so 01:59:59 and 03:00:00 lie two hours and one second apart in UTC. The later rows
  // check offsets by season in both hemispheres, for example Sydney at +11 in January and +10 in
  // July. Years 0 and 9999 are the accepted limits.
  const Case cases[] = {
      {"summer time", "Europe/Amsterdam", {2024, 5, 1, 20, 0, 0}, utc(2024, 5, 1, 18, 0)},
      {"winter time", "Europe/Amsterdam", {2024, 1, 15, 12, 0, 0}, utc(2024, 1, 15, 11, 0)},
      {"last second before the gap",
       "Europe/Amsterdam",
       {2024, 3, 31, 1, 59, 59},
       utc(2024, 3, 31, 0, 59, 59)},
      {"first second after the gap",
       "Europe/Amsterdam",
       {2024, 3, 31, 3, 0, 0},
       utc(2024, 3, 31, 1, 0)},
      {"last second before the overlap",
       "Europe/Amsterdam",
       {2024, 10, 27, 1, 59, 59},
       utc(2024, 10, 26, 23, 59, 59)},
      {"first second after the overlap",
       "Europe/Amsterdam",
       {2024, 10, 27, 3, 0, 0},
       utc(2024, 10, 27, 2, 0)},
      {"UTC", "UTC", {2024, 5, 1, 20, 0, 0}, utc(2024, 5, 1, 20, 0)},
      {"a link", "US/Eastern", {2024, 7, 4, 20, 0, 0}, utc(2024, 7, 5, 0, 0)},
      {"Factory", "Factory", {2024, 5, 1, 20, 0, 0}, utc(2024, 5, 1, 20, 0)},
      // Past the last change the zone files list (2037), the zones' own rules go on.
      {"summer after 2037", "Europe/Amsterdam", {2040, 7, 1, 12, 0, 0}, utc(2040, 7, 1, 10, 0)},
      {"winter after 2037", "Europe/Amsterdam", {2050, 1, 15, 12, 0, 0}, utc(2050, 1, 15, 11, 0)},
      {"just after a later gap",
       "Europe/Amsterdam",
       {2040, 3, 25, 3, 0, 0},
       utc(2040, 3, 25, 1, 0)},
      {"southern summer", "Australia/Sydney", {2045, 1, 10, 12, 0, 0}, utc(2045, 1, 10, 1, 0)},
      {"southern winter", "Australia/Sydney", {2045, 7, 10, 12, 0, 0}, utc(2045, 7, 10, 2, 0)},
      {"negative saving in winter",
       "Europe/Dublin",
       {2045, 1, 10, 12, 0, 0},
       utc(2045, 1, 10, 12, 0)},
      {"negative saving in summer",
       "Europe/Dublin",
       {2045, 7, 10, 12, 0, 0},
       utc(2045, 7, 10, 11, 0)},
      {"changes at 24:00", "America/Santiago", {2040, 7, 1, 12, 0, 0}, utc(2040, 7, 1, 16, 0)},
      {"changes at 24:00 in summer",
       "America/Santiago",
       {2041, 1, 10, 12, 0, 0},
       utc(2041, 1, 10, 15, 0)},
      {"constant offset after 2037", "Asia/Tehran", {2040, 7, 1, 12, 0, 0}, utc(2040, 7, 1, 8, 30)},
      {"earliest year", "UTC", {0, 1, 1, 0, 0, 0}, utc(0, 1, 1, 0, 0)},
      {"latest second", "UTC", {9999, 12, 31, 23, 59, 59}, utc(9999, 12, 31, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Conversion conversion = to_utc(c.zone, c.local);
    // The instant is compared only after the mapping is known to be Unique; any other mapping ends
    // the test here.
    ASSERT_EQ(conversion.mapping, Mapping::Unique);
    EXPECT_EQ(conversion.utc_seconds, c.expected);
  }
}

TEST(ToUtc, TellsGapsOverlapsUnknownZonesAndInvalidTimesApart) {
  struct Case {
    std::string_view name, zone;
    CivilTime local;
    // No instant is expected in this table, since none of these inputs has exactly one.
    Mapping expected;
  };
  // On 27 October 2024, 02:30 in Amsterdam means either 00:30 or 01:30 UTC, hence Ambiguous; on 31
  // March no clock there shows 02:30, hence Nonexistent. Unknown zones are paired with valid times
  // and invalid times with known zones, so the table doesn't settle which result wins when both
  // are wrong. Hour 24 and second 60 are refused, not carried into the next day or minute, and
  // years -1 and 10000 lie just outside the limits accepted above.
  const Case cases[] = {
      {"gap", "Europe/Amsterdam", {2024, 3, 31, 2, 30, 0}, Mapping::Nonexistent},
      {"overlap", "Europe/Amsterdam", {2024, 10, 27, 2, 30, 0}, Mapping::Ambiguous},
      {"gap after 2037", "Europe/Amsterdam", {2040, 3, 25, 2, 30, 0}, Mapping::Nonexistent},
      {"overlap after 2037", "Europe/Amsterdam", {2040, 10, 28, 2, 30, 0}, Mapping::Ambiguous},
      {"gap in New York after 2037",
       "America/New_York",
       {2045, 3, 12, 2, 30, 0},
       Mapping::Nonexistent},
      {"localtime", "localtime", {2024, 5, 1, 20, 0, 0}, Mapping::UnknownZone},
      {"lower case", "europe/amsterdam", {2024, 5, 1, 20, 0, 0}, Mapping::UnknownZone},
      {"Windows name", "W. Europe Standard Time", {2024, 5, 1, 20, 0, 0}, Mapping::UnknownZone},
      {"path",
       "/usr/share/zoneinfo/Europe/Amsterdam",
       {2024, 5, 1, 20, 0, 0},
       Mapping::UnknownZone},
      {"February 29 of a common year", "UTC", {2023, 2, 29, 12, 0, 0}, Mapping::InvalidTime},
      {"hour 24", "UTC", {2024, 5, 1, 24, 0, 0}, Mapping::InvalidTime},
      {"second 60", "UTC", {2024, 5, 1, 23, 59, 60}, Mapping::InvalidTime},
      {"month 13", "UTC", {2024, 13, 1, 0, 0, 0}, Mapping::InvalidTime},
      {"year 10000", "UTC", {10'000, 1, 1, 0, 0, 0}, Mapping::InvalidTime},
      {"year -1", "Europe/Amsterdam", {-1, 1, 1, 0, 0, 0}, Mapping::InvalidTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_utc(c.zone, c.local).mapping, c.expected);
  }
}

}  // namespace
}  // namespace morvel_base::zones
