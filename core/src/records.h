// The band library's own records: the song, the setlist and the break inside a setlist, with
// their strict JSON readers and writers, and the current record of a store item. Records are
// plain values (copying copies everything); the store keeps their JSON values.
//
//   const Song song = TRY(Song::from_json(body));   // Callers replace the reader's text.
//   TRY(store.edit(kSongPrefix + song.id, actor, song.to_json(), heads));
//   std::optional<Setlist> set = current_record<Setlist>(store, "set:" + id);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/field_checks.h"
#include "core/src/set_timing.h"
#include "core/src/sync.h"

namespace morvel_show_core {

using morvel_base::Result;

// Item key prefixes of the records in the library store; the record's id follows.
inline constexpr std::string_view kSongPrefix = "song:";
inline constexpr std::string_view kSetPrefix = "set:";

// The break kinds: "set" divides the list into blocks (the sets of an evening), "pause" is a
// pause inside a set.
inline constexpr std::string_view kSetBreak = "set";
inline constexpr std::string_view kPauseBreak = "pause";

// Reading (every record here): an object whose keys are among the field names (any other
// key, a wrong JSON type or a number outside the field's width fails; optional fields take
// null as absent; missing non-required fields take their defaults), or an array of the field
// values in declaration order, at least the required leading fields and at most all of them.
// Failures are the reader's neutral description; callers answer their own sentence.
// Writing: an object with every field in declaration order, absent optionals as null.

struct SetBreak {
  std::uint64_t before_index = 0;      // Required. Stands before this song; songs.size(): at end.
  std::string kind;                    // Required. kSetBreak or kPauseBreak.
  std::string name;                    // Required.
  std::uint16_t duration_seconds = 0;  // Required.
  bool exclude_duration = false;       // For a "set" break: the block after it is not counted.
  std::optional<std::string> source_id;
  SourceFields source_fields;

  boost::json::value to_json() const;
  static Result<SetBreak> from_json(const boost::json::value& json);

  friend bool operator==(const SetBreak&, const SetBreak&) = default;
};

// Every list of song fields is named in core/README.md ("Adding a song field").
struct Song {
  std::string id;     // Required. A UUID text; the tail of its item key.
  std::string title;  // Required.
  std::string artist;
  bool active = true;
  std::vector<std::string> presets;  // Preset ids in the order the song calls them.
  std::string lyrics;
  std::string chords;
  std::string notes;
  std::string key;
  std::optional<std::uint16_t> bpm;
  std::optional<std::uint16_t> duration_seconds;
  std::string time_signature;
  std::uint16_t auto_scroll_pre_roll_seconds = 0;  // Null is refused, unlike the optionals.
  std::optional<std::uint16_t> auto_scroll_duration_seconds;
  std::optional<std::string> source_id;
  SourceFields source_fields;

  boost::json::value to_json() const;
  static Result<Song> from_json(const boost::json::value& json);

  friend bool operator==(const Song&, const Song&) = default;
};

struct Setlist {
  std::string id;                  // Required. A UUID text; the tail of its item key.
  std::string name;                // Required.
  std::vector<std::string> songs;  // Required. Song ids in playing order, repeats allowed.
  std::vector<SetBreak> breaks;
  set_timing::Timing timing;
  std::optional<std::string> source_id;
  SourceFields source_fields;

  boost::json::value to_json() const;
  static Result<Setlist> from_json(const boost::json::value& json);

  friend bool operator==(const Setlist&, const Setlist&) = default;
};

// The origin fields as a JSON object of strings, and back: an object whose values are all
// strings (anything else fails with a neutral description).
boost::json::value source_fields_to_json(const SourceFields& fields);
Result<SourceFields> source_fields_from_json(const boost::json::value& json);

// The record that the item `key` of `store` holds now: its one head's value, read as
// `Record`. Nothing for an unknown item, an item in conflict (two or more heads), a deleted
// item or a value that does not read; the reason is not reported. `Record` is Song or
// Setlist (or any record with a static from_json).
template <typename Record>
std::optional<Record> current_record(const sync::Store& store, std::string_view key) {
  const std::vector<const sync::Revision*> heads = store.values(key);
  if (heads.size() != 1 || !heads.front()->value.has_value()) {
    return std::nullopt;
  }
  Result<Record> record = Record::from_json(*heads.front()->value);
  if (!record.has_value()) {
    return std::nullopt;
  }
  return std::move(record).value();
}

// The library's songs / setlists: every "song:" / "set:" item that has a current record, in
// ascending item-key order (so by the byte order of the ids). Items in conflict, deleted
// items and unreadable values are left out without a message.
std::vector<Song> current_songs(const sync::Store& store);
std::vector<Setlist> current_sets(const sync::Store& store);

// The song `id` as current_songs() would list it, read from its one item instead of every
// song: the store's domain check holds each value to the id its key names, so the item
// "song:" + id is the only place that song can be. None when it is not listed there.
std::optional<Song> settled_song(const sync::Store& store, std::string_view id);

// The song `id` of `songs`; none when it holds no such song. Points into `songs`.
const Song* find_song(std::span<const Song> songs, std::string_view id);

}  // namespace morvel_show_core
