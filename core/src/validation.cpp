#include "core/src/validation.h"

#include <algorithm>
#include <set>

#include "base/src/uuid.h"
#include "core/src/field_checks.h"
#include "core/src/records.h"
#include "core/src/smartlists.h"

namespace morvel_show_core {
namespace {

constexpr std::size_t kMaxTitle = 80;
constexpr std::size_t kMaxArtist = 120;
constexpr std::size_t kMaxLyrics = 32'000;
constexpr std::size_t kMaxChords = 16'000;
constexpr std::size_t kMaxNotes = 8'000;
constexpr std::size_t kMaxShortText = 24;  // Key and time signature.
constexpr std::uint16_t kMaxBpm = 400;
constexpr std::uint16_t kMaxSongSeconds = 10'800;
constexpr std::uint16_t kMaxPreRoll = 600;
constexpr std::size_t kMaxPresets = 64;
constexpr std::size_t kMaxSetSongs = 300;
constexpr std::size_t kMaxBreaks = 128;
constexpr std::uint16_t kMaxBreakSeconds = 10'800;

bool in_range(const std::optional<std::uint16_t>& number, std::uint16_t low, std::uint16_t high) {
  return !number.has_value() || (*number >= low && *number <= high);
}

bool valid_presets(const std::vector<std::string>& presets) {
  if (presets.size() > kMaxPresets) {
    return false;
  }
  std::set<std::string_view> seen;
  for (const std::string& preset : presets) {
    if (!morvel_base::uuid::is_uuid(preset) || !seen.insert(preset).second) {
      return false;
    }
  }
  return true;
}

bool valid_song(const Song& song) {
  return morvel_base::uuid::is_uuid(song.id) && valid_text(song.title, 1, kMaxTitle) &&
         valid_text(song.artist, 0, kMaxArtist) && valid_multiline(song.lyrics, kMaxLyrics) &&
         valid_multiline(song.chords, kMaxChords) && valid_multiline(song.notes, kMaxNotes) &&
         valid_text(song.key, 0, kMaxShortText) && in_range(song.bpm, 1, kMaxBpm) &&
         in_range(song.duration_seconds, 0, kMaxSongSeconds) &&
         valid_text(song.time_signature, 0, kMaxShortText) &&
         song.auto_scroll_pre_roll_seconds <= kMaxPreRoll &&
         in_range(song.auto_scroll_duration_seconds, 1, kMaxSongSeconds) &&
         valid_source(song.source_id, song.source_fields) && valid_presets(song.presets);
}

bool valid_break(const SetBreak& set_break, std::size_t song_count) {
  return set_break.before_index <= song_count &&
         (set_break.kind == kSetBreak || set_break.kind == kPauseBreak) &&
         valid_text(set_break.name, 1, kMaxTitle) &&
         set_break.duration_seconds <= kMaxBreakSeconds &&
         valid_source(set_break.source_id, set_break.source_fields);
}

bool valid_set_fields(const Setlist& set) {
  return morvel_base::uuid::is_uuid(set.id) && valid_text(set.name, 1, kMaxTitle) &&
         set.songs.size() <= kMaxSetSongs &&
         std::all_of(set.songs.begin(), set.songs.end(),
                     [](const std::string& id) { return morvel_base::uuid::is_uuid(id); }) &&
         valid_source(set.source_id, set.source_fields) && set.breaks.size() <= kMaxBreaks &&
         std::all_of(set.breaks.begin(), set.breaks.end(), [&](const SetBreak& set_break) {
           return valid_break(set_break, set.songs.size());
         });
}

}  // namespace

morvel_base::Result<void> validate_song(const Song& song) {
  if (!valid_song(song)) {
    return morvel_base::Error(kInvalidSong);
  }
  return {};
}

morvel_base::Result<void> validate_set(const Setlist& set) {
  TRY(smartlists::validate_metadata(set));
  TRY(set.timing.validate(set.songs.size()));
  if (!valid_set_fields(set)) {
    return morvel_base::Error(kInvalidSet);
  }
  return {};
}

}  // namespace morvel_show_core
