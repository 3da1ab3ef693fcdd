// What every platform's time zones (zones.h) share, so that all of them convert alike: the
// civil time and conversion types, the zone "Factory", and the POSIX TZ rule of a zone file's
// footer, e.g. "CET-1CEST,M3.5.0,M10.5.0/3": what the zone does after the last change of
// offset its file lists. The desktop reads the footer from the zone file, the WebAssembly
// build from the data embedded at build time. Pure; never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvel_base::zones {

// A date and time on a wall clock, without zone. Valid: year 0 to 9999, month 1 to 12, day
// within the month (leap years included), hour 0 to 23, minute 0 to 59, second 0 to 59.
struct CivilTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

enum class Mapping {
  Unique,       // The civil time happens exactly once in the zone.
  Nonexistent,  // Skipped by a change of offset (a daylight-saving gap).
  Ambiguous,    // Happens twice (a daylight-saving overlap).
  UnknownZone,  // known_zone(zone) is false, or the zone's data cannot be read.
  InvalidTime,  // `local` is not a valid CivilTime.
};

struct Conversion {
  Mapping mapping = Mapping::UnknownZone;
  std::int64_t utc_seconds = 0;  // Since 1970-01-01T00:00:00Z; only for Mapping::Unique.
};

}  // namespace morvel_base::zones

namespace morvel_base::tz_rule {

// An IANA zone of constant offset 0 that date/tz leaves out of its list.
inline constexpr std::string_view kFactory = "Factory";

// Whether `local` is a valid CivilTime.
bool valid(const zones::CivilTime& local);
// The civil time as seconds counted as if the wall clock were UTC.
std::int64_t local_seconds(const zones::CivilTime& local);
// The conversion of `local` in the zone "Factory".
zones::Conversion in_factory_zone(const zones::CivilTime& local);

struct RuleDate {
  enum class Kind { Julian, ZeroBased, MonthWeekDay };  // "Jn", "n", "Mm.w.d"
  Kind kind = Kind::MonthWeekDay;
  int first = 0;              // Jn: n; n: n; M: month.
  int week = 0;               // M only: 1 to 5, 5 meaning the last.
  int day = 0;                // M only: 0 (Sunday) to 6.
  std::int64_t time = 7'200;  // Seconds after midnight of the local time before the change.
};

struct Footer {
  std::int64_t standard_east = 0;  // Seconds east of UTC.
  std::int64_t daylight_east = 0;
  RuleDate start;  // Daylight saving time begins.
  RuleDate end;    // It ends.
};

// The rule of `text` (a footer without its line feeds); nothing when it is no rule with
// daylight saving time (a constant offset too) or does not read.
std::optional<Footer> read_rule(std::string_view text);

// The UTC instant of `local` (seconds counted as if the wall clock were UTC) under `footer`:
// Unique, Nonexistent or Ambiguous.
zones::Conversion by_rule(const Footer& footer, std::int64_t local);

}  // namespace morvel_base::tz_rule
