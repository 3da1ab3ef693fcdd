// How often strangers may have the bridge do costly work for them (a signature with its
// key): token buckets for each source address and for all sources together. A source that
// asks more often than its share is refused until its bucket fills again; so is everyone
// while the overall bucket is empty. The table of sources is bounded: when it is full, the
// source seen longest ago gives up its place. Thread-safe.
//
//   RateBound bound({.per_source = {4, 2.0}, .overall = {32, 16.0}});
//   if (!bound.take(peer_address, clock::monotonic_now())) { ... refuse ... }
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace morvel_browser_bridge::server::local {

class RateBound {
 public:
  using Clock = std::chrono::steady_clock;

  // A bucket of `burst` tokens, refilled with `per_second` tokens a second.
  struct Bucket {
    double burst = 0;
    double per_second = 0;
  };
  struct Limits {
    Bucket per_source;
    Bucket overall;
    std::size_t sources = 256;  // Sources remembered at most.
  };

  explicit RateBound(Limits limits);

  // Takes one token from `source`'s bucket and from the overall one at `now`; false (and
  // nothing taken) when either is empty.
  bool take(std::string_view source, Clock::time_point now);

 private:
  struct Level {
    double tokens = 0;
    Clock::time_point at;
  };
  static void refill(Level& level, const Bucket& bucket, Clock::time_point now);

  const Limits limits_;
  std::mutex mutex_;
  Level overall_;
  std::map<std::string, Level, std::less<>> sources_;
};

}  // namespace morvel_browser_bridge::server::local
