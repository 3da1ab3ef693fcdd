/*
 * Limits how often work is granted, with one token bucket for each source and one shared by all.
 * take refills both from the time passed, then charges both or neither, all under the mutex.
 */
#include "browser-bridge/src/local_http/rate_bound.h"

#include <algorithm>

namespace morvel_browser_bridge::server::local {

RateBound::RateBound(Limits limits) : limits_(limits) {
  overall_.tokens = limits_.overall.burst;
  overall_.at = Clock::time_point::min();
}

void RateBound::refill(Level& level, const Bucket& bucket, Clock::time_point now) {
  // The first use only starts the clock, as no span can be counted from time_point::min().
  if (level.at == Clock::time_point::min()) {
    level.at = now;
    return;
  }
  if (now > level.at) {
    const double seconds = std::chrono::duration<double>(now - level.at).count();
    // With burst 4 and 2 tokens a second, an empty bucket holds 1 after half a second and never
    // more than 4.
    level.tokens = std::min(bucket.burst, level.tokens + seconds * bucket.per_second);
    level.at = now;
  }
}

bool RateBound::take(std::string_view source, Clock::time_point now) {
  const std::lock_guard guard(mutex_);
  refill(overall_, limits_.overall, now);
  auto found = sources_.find(source);
  if (found == sources_.end()) {
    // The minimum of 1 means the table has an entry to erase whenever this branch runs.
    if (sources_.size() >= std::max<std::size_t>(limits_.sources, 1)) {
      sources_.erase(
          std::min_element(sources_.begin(), sources_.end(),
                           [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
    }
    found = sources_.emplace(std::string(source), Level{limits_.per_source.burst, now}).first;
  }
  Level& own = found->second;
  refill(own, limits_.per_source, now);
  if (own.tokens < 1 || overall_.tokens < 1) {
    return false;
  }
  own.tokens -= 1;
  overall_.tokens -= 1;
  return true;
}

}  // namespace morvel_browser_bridge::server::local
