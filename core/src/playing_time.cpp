#include "core/src/playing_time.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "core/src/records.h"
#include "core/src/validation.h"

namespace morvel_show_core::playing_time {
namespace {

namespace bj = boost::json;
using morvel_base::Error;
using set_timing::Timing;

bool is_set_break(const SetBreak& set_break) { return set_break.kind == kSetBreak; }

// Where the counted range ends: the set's end, or with `block` the first "set" break after
// `start`.
std::uint64_t end_position(const Setlist& set, std::uint64_t start, bool block) {
  std::uint64_t end = set.songs.size();
  if (!block) {
    return end;
  }
  for (const SetBreak& set_break : set.breaks) {
    if (is_set_break(set_break) && set_break.before_index > start) {
      end = std::min(end, set_break.before_index);
    }
  }
  return end;
}

// Whether a walk that starts inside the set begins in an excluded block: the nearest "set"
// break at or before `start` decides. The break list need not be sorted, so nearest means
// the greatest position, and among breaks at one position the last in the list, as a walk
// over the positions would have left the state.
bool excluded_at_start(const Setlist& set, std::uint64_t start) {
  if (start == 0) {
    return false;
  }
  const SetBreak* nearest = nullptr;
  for (const SetBreak& set_break : set.breaks) {
    if (is_set_break(set_break) && set_break.before_index <= start &&
        (nearest == nullptr || set_break.before_index >= nearest->before_index)) {
      nearest = &set_break;
    }
  }
  return nearest != nullptr && nearest->exclude_duration;
}

using SongIndex = std::map<std::string_view, const Song*, std::less<>>;

SongIndex index_songs(const std::vector<Song>& songs) {
  SongIndex index;
  for (const Song& song : songs) {
    index.emplace(song.id, &song);  // The first record of an id wins.
  }
  return index;
}

const Song* find_song(const SongIndex& index, std::string_view id) {
  const auto found = index.find(id);
  return found == index.end() ? nullptr : found->second;
}

bool has_own_length(const Song& song) {
  return song.duration_seconds.has_value() && *song.duration_seconds > 0;
}

}  // namespace

Result<std::uint32_t> duration(const Setlist& set, const std::vector<Song>& songs,
                               std::uint64_t start, bool block) {
  TRY(validate_set(set));
  const std::uint64_t count = set.songs.size();
  if (start > count) {
    return Error(kInvalidStart);
  }
  const std::uint64_t end = end_position(set, start, block);
  const SongIndex index = index_songs(songs);
  const Timing& timing = set.timing;

  // Within the record limits (300 songs below 65,536 s, 128 breaks and the gaps at most
  // 10,800 s each) every counter fits 32 bits.
  std::uint32_t total = 0;
  std::uint32_t songs_counted = 0;
  std::uint32_t set_breaks_counted = 0;
  std::uint32_t pauses_counted = 0;
  std::uint32_t links_counted = 0;
  bool excluded = excluded_at_start(set, start);

  for (std::uint64_t i = start; i <= end; ++i) {
    // A walk that starts inside the set begins after the breaks at its first position.
    if (i > start || start == 0) {
      for (const SetBreak& set_break : set.breaks) {
        if (set_break.before_index != i) {
          continue;
        }
        if (is_set_break(set_break)) {
          if (block && i == end) {
            break;  // The break that closes the block belongs to the next one.
          }
          if (songs_counted > 0 && !set_break.exclude_duration &&
              (!excluded || set_breaks_counted > 0)) {
            total += set_break.duration_seconds;
            ++set_breaks_counted;
          }
          excluded = set_break.exclude_duration;
        } else if (!excluded) {
          total += set_break.duration_seconds;
          ++pauses_counted;
        }
      }
    }
    if (i == end) {
      break;
    }
    if (excluded) {
      continue;
    }
    if (i > start &&
        std::find(timing.linked.begin(), timing.linked.end(), i) != timing.linked.end()) {
      total += timing.between_linked;
      ++links_counted;
    }
    const Song* song = find_song(index, set.songs[i]);
    if (song == nullptr) {
      return Error(kDurationMissingSong);
    }
    ++songs_counted;
    total += has_own_length(*song) ? *song->duration_seconds : timing.default_song;
  }

  if (songs_counted >= 2) {
    const std::uint32_t separated = set_breaks_counted + pauses_counted + links_counted;
    const std::uint32_t gaps = songs_counted - 1 > separated ? songs_counted - 1 - separated : 0;
    total += gaps * timing.between_songs;
  }
  return total;
}

Result<bj::value> summary(const Setlist& set, const std::vector<Song>& songs, std::uint64_t start,
                          bool block) {
  const std::uint32_t seconds = TRY(duration(set, songs, start, block));
  const std::uint64_t end = end_position(set, start, block);
  const SongIndex index = index_songs(songs);

  std::uint64_t unknown = 0;
  std::uint64_t defaulted = 0;
  bool excluded = false;
  for (std::uint64_t i = 0; i < end; ++i) {
    for (const SetBreak& set_break : set.breaks) {
      if (is_set_break(set_break) && set_break.before_index == i) {
        excluded = set_break.exclude_duration;
      }
    }
    if (i < start || excluded) {
      continue;
    }
    const Song* song = find_song(index, set.songs[i]);
    if (song == nullptr) {
      return Error(kSummaryMissingSong);
    }
    if (!has_own_length(*song)) {
      ++(set.timing.default_song > 0 ? defaulted : unknown);
    }
  }

  bj::object object;
  object.emplace("seconds", static_cast<std::uint64_t>(seconds));
  object.emplace("unknown", unknown);
  object.emplace("defaulted", defaulted);
  object.emplace("from", start);
  object.emplace("until", end);
  return bj::value(std::move(object));
}

}  // namespace morvel_show_core::playing_time
