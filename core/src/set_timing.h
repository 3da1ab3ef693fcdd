// The timing record every setlist carries: gaps between songs, the length of a song without
// one, linked and played positions. The playing time that reads it with the setlist's songs
// and breaks is playing_time.h's. A plain value with its JSON forms; nothing is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_show_core::set_timing {

using morvel_base::Result;

inline constexpr std::string_view kInvalidTiming = "Ongeldige setposities of tijden";

// Longest gap or default song length, in seconds (three hours).
inline constexpr std::uint16_t kMaxSeconds = 10'800;
// Most entries in `linked` and in `completed`.
inline constexpr std::size_t kMaxPositions = 300;

// Positions count from 0 in the setlist's `songs`.
struct Timing {
  std::uint16_t between_songs = 0;       // Seconds between two unlinked songs without a break.
  std::uint16_t between_linked = 0;      // Seconds between a song and the linked song after it.
  std::uint16_t default_song = 0;        // Length of a song without one; 0 means unknown.
  std::vector<std::uint64_t> linked;     // p: the song at p follows p - 1 without a gap.
  std::vector<std::uint64_t> completed;  // Songs marked as played; kept, not counted.

  // kInvalidTiming unless: the three numbers at most kMaxSeconds; each list at most
  // kMaxPositions entries without repeats (order free); every linked position in
  // [1, song_count) and every completed position below song_count.
  Result<void> validate(std::size_t song_count) const;

  // {"between_songs", "between_linked", "default_song", "linked", "completed"}, keys in that
  // order.
  boost::json::value to_json() const;
  // An object with any of the five keys (missing ones take the defaults, others are
  // refused) or an array of up to five values in declaration order. Failures are the
  // reader's neutral description.
  static Result<Timing> from_json(const boost::json::value& json);

  friend bool operator==(const Timing&, const Timing&) = default;
};

}  // namespace morvel_show_core::set_timing
