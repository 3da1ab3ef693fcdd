// The time-zone data the WebAssembly build carries, generated at build time from the desktop's
// tz database (tools/zone_data_gen.cpp): one entry per zone or link name that the desktop's
// zones::known_zone accepts, sorted by name.
#pragma once

#include <span>
#include <string_view>

namespace morvel_browser_client::zone_data {

struct Entry {
  std::string_view name;
  // The POSIX TZ rule that follows the last listed change of offset ("" when the file has none).
  std::string_view footer;
  // The offsets east of UTC in seconds: "first" then " begin:offset" for every change, the
  // begin in UTC seconds since 1970.
  std::string_view segments;
};

std::span<const Entry> entries();

}  // namespace morvel_browser_client::zone_data
