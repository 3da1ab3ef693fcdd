// The checks of the library's song and setlist records, which gather the field checks, the
// smart-list metadata check and the timing check. Pure functions.
#pragma once

#include <string_view>

#include "base/src/result.h"

namespace morvel_show_core {

struct Song;
struct Setlist;

inline constexpr std::string_view kInvalidSong = "Nummergegevens ongeldig";
inline constexpr std::string_view kInvalidSet = "Diredadigegevens ongeldig";

// Success or kInvalidSong for the first field outside its limits: id a UUID text; title 1 to
// 80 characters; artist up to 120; lyrics, chords and notes at most 32,000, 16,000 and 8,000
// bytes of multi-line text; key and time signature up to 24 characters; bpm 1 to 400,
// duration 0 to 10,800, scroll pre-roll up to 600 and scroll duration 1 to 10,800 seconds;
// the origin fields; at most 64 distinct UUID preset ids. Never repairs or trims.
morvel_base::Result<void> validate_song(const Song& song);

// Success, or the first failing check's sentence, in this order: the smart-list metadata
// check; the timing check with the song count ("Ongeldige setposities of tijden"); then
// kInvalidSet for an id that is no UUID text, a name outside 1 to 80 characters, more than
// 300 songs or a song id that is no UUID text, bad origin fields, or more than 128 breaks or
// a break outside its rules (position at most the song count, kind exactly "set" or "pause",
// name 1 to 80 characters, at most 10,800 seconds, valid origin fields).
morvel_base::Result<void> validate_set(const Setlist& set);

}  // namespace morvel_show_core
