// The IANA time-zone database of the operating system (/usr/share/zoneinfo), behind the one
// narrow interface the show core may use: whether a zone name exists, and which UTC instant a
// local civil time in a zone stands for. Reads the database's files on first use of a zone
// (through Howard Hinnant's date/tz); keeps no state of its own. Every function is
// thread-safe and never throws.
//
//   if (!zones::known_zone(name)) { ... }
//   const zones::Conversion utc = zones::to_utc("Europe/Amsterdam", {2024, 5, 1, 20, 0, 0});
//   if (utc.mapping == zones::Mapping::Unique) { use(utc.utc_seconds); }
#pragma once

#include <cstdint>
#include <string_view>

namespace morvel_base::zones {

// Whether `name` is a zone or link name of the IANA time-zone database as installed,
// spelled exactly: "Europe/Amsterdam", "UTC", "US/Eastern", "Etc/GMT+5". Refuses every
// other spelling ("europe/amsterdam", "Europe/Amsterdam/"), paths ("/usr/share/zoneinfo/UTC",
// "../zoneinfo/UTC"), Windows names ("W. Europe Standard Time"), abbreviations ("CEST") and
// the entries of the system's zone folder that are no IANA names ("localtime",
// "posixrules", "zone.tab").
bool known_zone(std::string_view name);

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

// The UTC instant of the civil time `local` on the clocks of `zone`. Times past the last
// change of offset that the zone's file lists follow the zone's rule for later years (the
// file's POSIX TZ footer), so daylight saving time continues beyond 2037 and on systems whose
// files list only recent changes.
Conversion to_utc(std::string_view zone, const CivilTime& local);

}  // namespace morvel_base::zones
