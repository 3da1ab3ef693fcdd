// The checks of every stored record of the show core: the text helpers shared by all record
// checks, and (with the records) the song, setlist and whole-store checks. Pure functions.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"

namespace morvel_show_core {

struct Song;
struct Setlist;

inline constexpr std::string_view kInvalidSong = "Nummergegevens ongeldig";
inline constexpr std::string_view kInvalidSet = "Diredadigegevens ongeldig";

// The origin fields of an imported record: versioned names such as "morvel.guitar.v1" to
// texts, in ascending byte order of their names.
using SourceFields = std::map<std::string, std::string, std::less<>>;

// Well-formed UTF-8 of at least `minimum` and at most `maximum` characters (Unicode scalar
// values) and no control character (U+0000-U+001F, U+007F-U+009F).
bool valid_text(std::string_view text, std::size_t minimum, std::size_t maximum);

// Well-formed UTF-8 of at most `maximum` bytes and no control character other than tab, line
// feed and carriage return.
bool valid_multiline(std::string_view text, std::size_t maximum);

// The origin of an imported record: an optional `source_id` of 1 to 100 bytes of ASCII
// letters, digits, "-", ":" and "_"; at most 160 fields with keys of 1 to 100 characters
// without control characters, multi-line values of at most 16,000 bytes, and at most
// 24,000 bytes of compact JSON text for the whole map.
bool valid_source(const std::optional<std::string>& source_id, const SourceFields& source_fields);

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
