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

#include "base/src/tz_rule.h"  // CivilTime, Mapping and Conversion.

namespace morvel_base::zones {

// Whether `name` is a zone or link name of the IANA time-zone database as installed,
// spelled exactly: "Europe/Amsterdam", "UTC", "US/Eastern", "Etc/GMT+5". Refuses every
// other spelling ("europe/amsterdam", "Europe/Amsterdam/"), paths ("/usr/share/zoneinfo/UTC",
// "../zoneinfo/UTC"), Windows names ("W. Europe Standard Time"), abbreviations ("CEST") and
// the entries of the system's zone folder that are no IANA names ("localtime",
// "posixrules", "zone.tab").
bool known_zone(std::string_view name);

// The UTC instant of the civil time `local` on the clocks of `zone`. Times past the last
// change of offset that the zone's file lists follow the zone's rule for later years (the
// file's POSIX TZ footer), so daylight saving time continues beyond 2037 and on systems whose
// files list only recent changes.
Conversion to_utc(std::string_view zone, const CivilTime& local);

}  // namespace morvel_base::zones
