// The gateway's usage meter: requests and bytes relayed for the band per UTC day, the hourly
// rule that flags abnormal use, and the last requests of the day, kept in
// `gateway-meter.json`. A plain value; the gateway keeps it under its own lock.
//
//   Meter meter = load_meter(dir);
//   meter.add(device, up, down, wall_seconds);
//   (void)save(dir / kMeterFile, meter.text());
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace morvel_network::gateway {

inline constexpr std::size_t kMaxMeterBytes = 65'536;
inline constexpr std::size_t kMaxMeterLog = 100;
// More bytes than this in one clock hour is abnormal use.
inline constexpr std::uint64_t kAbnormalHourBytes = 524'288'000;

struct Meter {
  std::uint64_t day = 0;  // Whole days since 1970 of the counters.
  std::uint64_t requests = 0;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool abnormal = false;
  std::vector<boost::json::value> log;  // Oldest first.
  std::uint64_t hour = 0;               // Not stored.
  std::uint64_t hour_bytes = 0;         // Not stored.

  // Counts one relayed request at `now_seconds` (wall clock, seconds since 1970), rolling
  // the day and the hour over first.
  void add(std::string_view device, std::uint64_t sent_up, std::uint64_t sent_down,
           std::uint64_t now_seconds);
  // Compact JSON: "day", "requests", "up", "down", "abnormal", "log".
  std::string text() const;
};

// The meter of `dir`/gateway-meter.json; the empty meter for a missing, unreadable,
// oversized or damaged file. Missing keys take their empty value, other keys are ignored, a
// key given twice spoils the file. Never fails.
Meter load_meter(const std::filesystem::path& dir);

}  // namespace morvel_network::gateway
