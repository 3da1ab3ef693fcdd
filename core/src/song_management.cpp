/*
 * Converts the preview of a song deletion and its request between JSON and records, and takes a
 * song out of one setlist. A Preview holds one Affected per setlist id, so its writer and reader
 * call those of Affected for each entry, and the first field that fails ends the whole read.
 * remove_song notes which old positions stay, maps breaks, timing and the asked position through
 * that one note, and replaces the song list last.
 */
#include "core/src/song_management.h"

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/record.h"
#include "core/src/body.h"

namespace morvel_show_core::song_management {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

// Shared by all three readers: a key that a to_json writes must also be in the matching field
// list, or the record's own output is refused.
constexpr record::Shape kStrict{record::UnknownKeys::Refuse, record::ArrayLength::Exact};
constexpr std::string_view kAffectedFields[] = {"name", "occurrences", "heads"};
// Each enumerator is the index of its name in the array above, so the two must change together;
// the same holds for the pairs below.
enum AffectedField : std::size_t { kAffectedName, kAffectedOccurrences, kAffectedHeads };
constexpr std::string_view kPreviewFields[] = {"id", "title", "heads", "sets"};
enum PreviewField : std::size_t { kPreviewId, kPreviewTitle, kPreviewHeads, kPreviewSets };
constexpr std::string_view kRequestFields[] = {"id"};
enum RequestField : std::size_t { kRequestId };

// The number of entries of `positions` (ascending) below `limit`.
std::uint64_t count_below(const std::vector<std::uint64_t>& positions, std::uint64_t limit) {
  // Stopping at the first position not below the limit relies on the ascending order. With {1, 3},
  // limit 3 gives 1 and limit 4 gives 2.
  std::uint64_t count = 0;
  for (const std::uint64_t position : positions) {
    if (position >= limit) {
      break;
    }
    ++count;
  }
  return count;
}

}  // namespace

bj::value Affected::to_json() const {
  bj::object object;
  object["name"] = name;
  object["occurrences"] = occurrences;
  object["heads"] = body::heads_json(heads);
  return object;
}

Result<Affected> Affected::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kAffectedFields, kStrict));
  Affected affected;
  affected.name = TRY(fields.text(kAffectedName));
  affected.occurrences = TRY(fields.integer<std::uint64_t>(kAffectedOccurrences));
  affected.heads = TRY(body::heads(fields, kAffectedHeads));
  return affected;
}

bj::value Preview::to_json() const {
  bj::object object;
  object["id"] = id;
  object["title"] = title;
  object["heads"] = body::heads_json(heads);
  bj::object entries;
  for (const auto& [set_id, affected] : sets) {
    entries[set_id] = affected.to_json();
  }
  object["sets"] = std::move(entries);
  return object;
}

Result<Preview> Preview::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kPreviewFields, kStrict));
  Preview preview;
  preview.id = TRY(fields.text(kPreviewId));
  preview.title = TRY(fields.text(kPreviewTitle));
  preview.heads = TRY(body::heads(fields, kPreviewHeads));
  const bj::object* entries = TRY(fields.object(kPreviewSets));
  for (const auto& entry : *entries) {
    Affected affected = TRY(Affected::from_json(entry.value()));
    preview.sets.emplace(std::string(entry.key()), std::move(affected));
  }
  return preview;
}

Result<Request> Request::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kRequestFields, kStrict));
  Request request;
  request.id = TRY(fields.text(kRequestId));
  return request;
}

std::optional<std::uint64_t> remove_song(Setlist& set, std::string_view song_id,
                                         std::optional<std::uint64_t> position) {
  std::vector<std::uint64_t> remaining;
  // Indexed by old position and sized before the song list is replaced.
  std::vector<bool> kept(set.songs.size(), false);
  for (std::size_t p = 0; p < set.songs.size(); ++p) {
    if (set.songs[p] != song_id) {
      remaining.push_back(p);
      kept[p] = true;
    }
  }
  // A position past the end of the list counts as not kept, so it is dropped instead of read
  // outside the vector.
  const auto is_kept = [&](std::uint64_t p) { return p < kept.size() && kept[p]; };
  // A remaining position's new place is the count of remaining positions below it.
  const auto renumbered = [&](std::uint64_t p) { return count_below(remaining, p); };

  std::optional<std::uint64_t> moved;
  if (position.has_value() && is_kept(*position)) {
    moved = renumbered(*position);
  }
  for (SetBreak& set_break : set.breaks) {
    // Breaks are renumbered but not dropped, so two can meet: removing the middle of three songs
    // turns breaks before 1 and 2 both into 1. A break after the last song stays at the end.
    set_break.before_index = renumbered(set_break.before_index);
  }
  std::vector<std::uint64_t> completed;
  for (const std::uint64_t p : set.timing.completed) {
    if (is_kept(p)) {
      completed.push_back(renumbered(p));
    }
  }
  set.timing.completed = std::move(completed);
  std::vector<std::uint64_t> linked;
  for (const std::uint64_t p : set.timing.linked) {
    // The test for p > 0 comes first because p - 1 would wrap around at zero. With songs A, B, C
    // and B removed, the link at 2 goes, although A and C are now neighbours.
    if (p > 0 && is_kept(p) && is_kept(p - 1)) {
      linked.push_back(renumbered(p));
    }
  }
  set.timing.linked = std::move(linked);
  std::vector<std::string> songs;
  for (const std::uint64_t p : remaining) {
    // Moving empties the old strings, so this waits until the comparison with song_id is done.
    songs.push_back(std::move(set.songs[p]));
  }
  set.songs = std::move(songs);
  return moved;
}

}  // namespace morvel_show_core::song_management
