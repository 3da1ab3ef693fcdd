/*
 * Counts relayed traffic into a value that can be written as JSON and read back. add rolls the day
 * and hour over before it counts, text writes the stored fields, and load_meter turns any read or
 * parse error into an empty meter. The hour counters are not stored, so the hourly sum starts
 * again from zero after a load.
 */
#include "network/src/gateway_meter.h"

#include <utility>

#include <boost/json.hpp>

#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "network/src/gateway_files.h"

namespace morvel_network::gateway {
namespace {

namespace bj = boost::json;
using morvel_base::Result;

// The numbers passed to the field readers below are positions in this list, so its order must
// match parse_meter.
constexpr std::string_view kMeterFields[] = {"day", "requests", "up", "down", "abnormal", "log"};

Result<Meter> parse_meter(const bj::value& json) {
  const morvel_base::record::Fields fields = TRY(morvel_base::record::Fields::read(
      json, kMeterFields,
      {morvel_base::record::UnknownKeys::Skip, morvel_base::record::ArrayLength::UpToFields}));
  Meter meter;
  meter.day = TRY(fields.integer_or<std::uint64_t>(0, 0));
  meter.requests = TRY(fields.integer_or<std::uint64_t>(1, 0));
  meter.up = TRY(fields.integer_or<std::uint64_t>(2, 0));
  meter.down = TRY(fields.integer_or<std::uint64_t>(3, 0));
  meter.abnormal = TRY(fields.boolean_or(4, false));
  if (!fields.absent(5)) {
    const bj::array* log = TRY(fields.array(5));
    meter.log.assign(log->begin(), log->end());
  }
  return meter;
}

}  // namespace

void Meter::add(std::string_view device, std::uint64_t sent_up, std::uint64_t sent_down,
                std::uint64_t now_seconds) {
  // Integer division gives the UTC day: 90,000 seconds is day 1, and hour 25 below. Any different
  // day resets, an earlier one included.
  if (now_seconds / 86'400 != day) {
    log.clear();
    requests = up = down = hour = hour_bytes = 0;
    abnormal = false;
    day = now_seconds / 86'400;
  }
  if (now_seconds / 3'600 != hour) {
    hour = now_seconds / 3'600;
    hour_bytes = 0;
  }
  requests += 1;
  up += sent_up;
  down += sent_down;
  hour_bytes += sent_up + sent_down;
  // Recomputed at each request, so the first one of a new hour can clear the flag. Exactly
  // 524,288,000 bytes is not yet abnormal.
  abnormal = hour_bytes > kAbnormalHourBytes;
  bj::object entry;
  entry["device"] = device;
  entry["down"] = sent_down;
  entry["time"] = now_seconds;
  entry["up"] = sent_up;
  log.emplace_back(std::move(entry));
  // One entry in, at most one out: the 101st entry pushes out the oldest.
  if (log.size() > kMaxMeterLog) {
    log.erase(log.begin());
  }
}

std::string Meter::text() const {
  bj::object object;
  object["day"] = day;
  object["requests"] = requests;
  object["up"] = up;
  object["down"] = down;
  object["abnormal"] = abnormal;
  object["log"] = bj::array(log.begin(), log.end());
  return morvel_base::json::record_text(object);
}

Meter load_meter(const std::filesystem::path& dir) {
  Result<std::string> read = morvel_base::files::read_file(dir / kMeterFile, kMaxMeterBytes);
  if (!read.has_value()) {
    return Meter{};
  }
  Result<bj::value> json = morvel_base::json::parse(*read, kMaxMeterBytes);
  if (!json.has_value()) {
    return Meter{};
  }
  Result<Meter> meter = parse_meter(*json);
  return meter.has_value() ? std::move(meter).value() : Meter{};
}

}  // namespace morvel_network::gateway
