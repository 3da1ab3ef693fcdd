// The records of the two-step song deletion: the preview the page confirms, its per-setlist
// part and the preview request, with their strict readers; and the pure rewrite of one
// setlist when every entry of a song leaves it (breaks, timing and the current position move
// along with the remaining songs). Keeps no state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/records.h"

namespace morvel_show_core::song_management {

using morvel_base::Result;

// One setlist that plays the song to be deleted.
struct Affected {
  std::string name;
  std::uint64_t occurrences = 0;  // Entries of the setlist's songs that are the song.
  std::set<std::string> heads;    // Heads of the item "set:" + setlist id.

  // {"name", "occurrences", "heads"}; heads ascending.
  boost::json::value to_json() const;
  // All three keys required, no others, no nulls; or an array of exactly three values. A
  // repeated head counts once. Failures are the reader's neutral description.
  static Result<Affected> from_json(const boost::json::value& json);

  friend bool operator==(const Affected&, const Affected&) = default;
};

// What deleting a song changes: the song as the device holds it and every setlist playing it.
struct Preview {
  std::string id;
  std::string title;
  std::set<std::string> heads;           // Heads of the item "song:" + id.
  std::map<std::string, Affected> sets;  // Setlist id → entry, ascending ids.

  // {"id", "title", "heads", "sets"}; heads ascending, sets by ascending setlist id.
  boost::json::value to_json() const;
  // All four keys required, no others, no nulls; or an array of exactly four values.
  static Result<Preview> from_json(const boost::json::value& json);

  // Equal id and title byte for byte, heads as sets, and the same setlists with equal
  // entries: exactly the check that a confirmation is still current.
  friend bool operator==(const Preview&, const Preview&) = default;
};

// The body of "song/delete_preview": {"id"} or ["id"].
struct Request {
  std::string id;

  static Result<Request> from_json(const boost::json::value& json);
};

// Removes every entry of `song_id` from `set` and moves what points at positions along:
// a break before b moves down by the removed entries below b; `completed` keeps the
// remaining positions, renumbered, in order; `linked` keeps p only when p and p - 1 both
// remain. Answers the new position of `position`: none when it was none or its entry left.
// Does not validate the result.
std::optional<std::uint64_t> remove_song(Setlist& set, std::string_view song_id,
                                         std::optional<std::uint64_t> position);

}  // namespace morvel_show_core::song_management
