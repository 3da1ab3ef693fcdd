// The playing time of a setlist: from a position to the end of the set or of its block, by
// the songs' lengths, the breaks and the setlist's timing record. Pure functions on values
// the caller owns; nothing is stored.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_show_core {

struct Song;
struct Setlist;

namespace playing_time {

using morvel_base::Result;

inline constexpr std::string_view kInvalidStart = "Ongeldige startpositie";
inline constexpr std::string_view kDurationMissingSong =
    "Duur onbekend: nummer ontbreekt of heeft een conflict";
inline constexpr std::string_view kSummaryMissingSong = "Nummer ontbreekt of heeft een conflict";

// The playing time of `set` in seconds from `start` to the end of the set, or with `block`
// to the end of the block (the part between "set" breaks) that holds `start`. `songs` are
// the library's settled songs, looked up by id. Answers the setlist check's sentence for an
// invalid set, kInvalidStart for a start beyond the last song, kDurationMissingSong when a
// counted song is not among `songs`. Breaks may stand in any order in the list.
Result<std::uint32_t> duration(const Setlist& set, const std::vector<Song>& songs,
                               std::uint64_t start, bool block);

// {"seconds", "unknown", "defaulted", "from", "until"} for the same range: the duration,
// how many counted songs have no length of their own (with and without a default length),
// and the range's first and end positions. Fails as duration does, and with
// kSummaryMissingSong when a song of the range is missing.
Result<boost::json::value> summary(const Setlist& set, const std::vector<Song>& songs,
                                   std::uint64_t start, bool block);

}  // namespace playing_time
}  // namespace morvel_show_core
