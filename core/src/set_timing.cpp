/*
 * Reads, writes and checks the timing of a set: three durations in seconds and two lists of song
 * positions. Reading fills in defaults and settles types, but it cannot know how many songs the
 * set has, so the positions stay unchecked until validate is called with that count. Writing gives
 * the complete object, including values that were defaults when read.
 */
#include "core/src/set_timing.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/record.h"

namespace morvel_show_core::set_timing {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

// The order is also that of the array form and of the Field enumerators below; the three must
// change together.
constexpr std::string_view kTimingFields[] = {"between_songs", "between_linked", "default_song",
                                              "linked", "completed"};
enum Field : std::size_t { kBetweenSongs, kBetweenLinked, kDefaultSong, kLinked, kCompleted };

bool no_repeats(const std::vector<std::uint64_t>& positions) {
  // A set drops duplicates, so a smaller size shows a repeat: 2, 5, 2 leaves two distinct values
  // out of three. An empty list passes.
  const std::set<std::uint64_t> distinct(positions.begin(), positions.end());
  return distinct.size() == positions.size();
}

bj::value positions_json(const std::vector<std::uint64_t>& positions) {
  bj::array array;
  array.reserve(positions.size());
  for (const std::uint64_t position : positions) {
    array.emplace_back(position);
  }
  return array;
}

Result<std::vector<std::uint64_t>> read_positions(const record::Fields& fields, std::size_t index) {
  // A missing list counts as an empty one, not as an error.
  if (fields.find(index) == nullptr) {
    return std::vector<std::uint64_t>();
  }
  const bj::array* array = TRY(fields.array(index));
  std::vector<std::uint64_t> positions;
  positions.reserve(array->size());
  for (const bj::value& element : *array) {
    // One unsuitable element fails the whole list, and the message names the field, for example
    // "linked"; nothing is skipped or rounded.
    const std::optional<std::uint64_t> position = record::fitting_integer<std::uint64_t>(element);
    if (!position.has_value()) {
      return Error("Het veld \"" + std::string(fields.name(index)) +
                   "\" heeft een ongeldige waarde.");
    }
    positions.push_back(*position);
  }
  return positions;
}

}  // namespace

Result<void> Timing::validate(std::size_t song_count) const {
  const bool seconds_fit =
      between_songs <= kMaxSeconds && between_linked <= kMaxSeconds && default_song <= kMaxSeconds;
  const bool sizes_fit = linked.size() <= kMaxPositions && completed.size() <= kMaxPositions;
  // Positions count from 0, but 0 itself is refused in linked and accepted in completed. With four
  // songs, linked may hold 1 to 3 and completed 0 to 3. With no songs, both lists must be empty.
  const bool linked_inside = std::all_of(linked.begin(), linked.end(),
                                         [&](std::uint64_t p) { return p >= 1 && p < song_count; });
  const bool completed_inside = std::all_of(completed.begin(), completed.end(),
                                            [&](std::uint64_t p) { return p < song_count; });
  // The repeat checks come last, so short-circuiting builds their sets only for lists within the
  // size limit.
  if (!seconds_fit || !sizes_fit || !linked_inside || !completed_inside || !no_repeats(linked) ||
      !no_repeats(completed)) {
    return Error(kInvalidTiming);
  }
  return {};
}

bj::value Timing::to_json() const {
  bj::object object;
  object.reserve(5);
  object.emplace("between_songs", static_cast<std::uint64_t>(between_songs));
  object.emplace("between_linked", static_cast<std::uint64_t>(between_linked));
  object.emplace("default_song", static_cast<std::uint64_t>(default_song));
  object.emplace("linked", positions_json(linked));
  object.emplace("completed", positions_json(completed));
  return object;
}

Result<Timing> Timing::from_json(const bj::value& json) {
  // Unlike an exact-length record, the array may stop early: [30, 5] sets between_songs to 30 and
  // between_linked to 5, and leaves the rest at 0 or empty. An object with an unknown key is still
  // refused.
  const record::Fields fields = TRY(record::Fields::read(
      json, kTimingFields, {record::UnknownKeys::Refuse, record::ArrayLength::UpToFields}));
  Timing timing;
  // The 16-bit type bounds what can be read; the tighter check against kMaxSeconds is left to
  // validate.
  timing.between_songs = TRY(fields.integer_or<std::uint16_t>(kBetweenSongs, 0));
  timing.between_linked = TRY(fields.integer_or<std::uint16_t>(kBetweenLinked, 0));
  timing.default_song = TRY(fields.integer_or<std::uint16_t>(kDefaultSong, 0));
  timing.linked = TRY(read_positions(fields, kLinked));
  timing.completed = TRY(read_positions(fields, kCompleted));
  return timing;
}

}  // namespace morvel_show_core::set_timing
