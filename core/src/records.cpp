/*
 * Turns songs, setlists and their breaks into JSON and back, and picks the readable ones out of
 * the store. Each reader first passes the JSON through Fields::read with its table of names, then
 * fetches the fields by enum index; TRY returns the first failure at once, so no half-filled
 * record comes out. Reading a setlist nests the break and timing readers. The store lookups go
 * through current_record, which runs these same readers, so a stricter reader also makes stored
 * items that no longer fit drop out of the lists.
 */
#include "core/src/records.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/record.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::record::optional_json;
namespace record = morvel_base::record;
using morvel_base::Error;

constexpr record::Shape kStrict{record::UnknownKeys::Refuse, record::ArrayLength::UpToFields};

Error bad_field(std::string_view name) {
  std::string sentence = "Het veld \"";
  sentence += name;
  sentence += "\" heeft een ongeldige waarde.";
  return Error(std::move(sentence));
}

// Overloads the text version brought in by the using-declaration above; the type of the optional
// decides which one runs. Null is read back as absent by optional_integer, so an unset bpm is
// still unset after a round trip.
bj::value optional_json(const std::optional<std::uint16_t>& number) {
  return number.has_value() ? bj::value(static_cast<std::uint64_t>(*number)) : bj::value(nullptr);
}

// A list field that may be missing (empty) but, when present, is an array of strings.
Result<std::vector<std::string>> read_texts(const record::Fields& fields, std::size_t index,
                                            bool required) {
  // Only a missing field that is not required gives the empty list. A missing required one goes on
  // to fields.array, whose failure TRY hands to the caller.
  if (fields.find(index) == nullptr && !required) {
    return std::vector<std::string>();
  }
  const bj::array* array = TRY(fields.array(index));
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (const bj::value& element : *array) {
    const bj::string* text = element.if_string();
    // One element that is not a string rejects the whole list, and the error names the field, not
    // the element's position. Skipping the element instead would quietly change an ordered list of
    // ids.
    if (text == nullptr) {
      return bad_field(fields.name(index));
    }
    texts.emplace_back(*text);
  }
  return texts;
}

// Replaces the failure text of source_fields_from_json with one that names the field, since that
// function does not know under which key its value stood.
Result<SourceFields> read_source_fields(const record::Fields& fields, std::size_t index) {
  const bj::value* found = fields.find(index);
  if (found == nullptr) {
    return SourceFields();
  }
  Result<SourceFields> read = source_fields_from_json(*found);
  if (!read.has_value()) {
    return bad_field(fields.name(index));
  }
  return std::move(read).value();
}

template <typename Record>
std::vector<Record> current_records(const sync::Store& store, std::string_view prefix) {
  std::vector<Record> records;
  const sync::Revisions& items = store.revisions();
  // Relies on the keys being sorted, so items sharing a prefix stand together: with "set:a",
  // "song:b" and "song:c", the prefix "song:" starts at "song:b", and the prefix "set:" stops on
  // reaching it.
  for (auto it = items.lower_bound(prefix); it != items.end() && it->first.starts_with(prefix);
       ++it) {
    if (std::optional<Record> current = current_record<Record>(store, it->first)) {
      records.push_back(std::move(*current));
    }
  }
  return records;
}

}  // namespace

bj::value source_fields_to_json(const SourceFields& fields) {
  bj::object object;
  object.reserve(fields.size());
  for (const auto& [key, text] : fields) {
    object.emplace(key, text);
  }
  return object;
}

Result<SourceFields> source_fields_from_json(const bj::value& json) {
  const bj::object* object = json.if_object();
  if (object == nullptr) {
    return Error("De bronvelden zijn geen JSON-object.");
  }
  SourceFields fields;
  for (const bj::key_value_pair& member : *object) {
    const bj::string* text = member.value().if_string();
    if (text == nullptr) {
      return Error("Een bronveld is geen tekst.");
    }
    fields.emplace(std::string(member.key()), std::string(*text));
  }
  return fields;
}

// SetBreak

namespace {
// A name's position here must equal its value in BreakField, since the reader passes only the
// number: kBreakDurationSeconds is 3 and picks "duration_seconds", the fourth name. Array input
// follows the same order, so swapping two names would put values in the wrong fields.
constexpr std::string_view kBreakFields[] = {
    "before_index",     "kind",      "name",         "duration_seconds",
    "exclude_duration", "source_id", "source_fields"};
enum BreakField : std::size_t {
  kBreakBeforeIndex,
  kBreakKind,
  kBreakName,
  kBreakDurationSeconds,
  kBreakExcludeDuration,
  kBreakSourceId,
  kBreakSourceFields
};
}  // namespace

bj::value SetBreak::to_json() const {
  bj::object object;
  object.reserve(7);
  object.emplace("before_index", before_index);
  object.emplace("kind", kind);
  object.emplace("name", name);
  object.emplace("duration_seconds", static_cast<std::uint64_t>(duration_seconds));
  object.emplace("exclude_duration", exclude_duration);
  object.emplace("source_id", optional_json(source_id));
  object.emplace("source_fields", source_fields_to_json(source_fields));
  return object;
}

// Checks JSON types and number widths, not meaning: a duration of 65535 fits and 65536 fails,
// while kind may be any text and before_index is not compared with a song list, which this reader
// does not have.
Result<SetBreak> SetBreak::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kBreakFields, kStrict));
  SetBreak set_break;
  set_break.before_index = TRY(fields.integer<std::uint64_t>(kBreakBeforeIndex));
  set_break.kind = TRY(fields.text(kBreakKind));
  set_break.name = TRY(fields.text(kBreakName));
  set_break.duration_seconds = TRY(fields.integer<std::uint16_t>(kBreakDurationSeconds));
  set_break.exclude_duration = TRY(fields.boolean_or(kBreakExcludeDuration, false));
  set_break.source_id = TRY(fields.optional_text(kBreakSourceId));
  set_break.source_fields = TRY(read_source_fields(fields, kBreakSourceFields));
  return set_break;
}

// Song

namespace {
// A new song field needs a name here, an enumerator at the same position and a line in both
// to_json and from_json; the reserve count is just a size hint. Adding it at the end keeps array
// input valid, while one in the middle would shift each later value.
constexpr std::string_view kSongFields[] = {"id",
                                            "title",
                                            "artist",
                                            "active",
                                            "presets",
                                            "lyrics",
                                            "chords",
                                            "notes",
                                            "key",
                                            "bpm",
                                            "duration_seconds",
                                            "time_signature",
                                            "auto_scroll_pre_roll_seconds",
                                            "auto_scroll_duration_seconds",
                                            "source_id",
                                            "source_fields"};
enum SongField : std::size_t {
  kSongId,
  kSongTitle,
  kSongArtist,
  kSongActive,
  kSongPresets,
  kSongLyrics,
  kSongChords,
  kSongNotes,
  kSongKey,
  kSongBpm,
  kSongDurationSeconds,
  kSongTimeSignature,
  kSongAutoScrollPreRollSeconds,
  kSongAutoScrollDurationSeconds,
  kSongSourceId,
  kSongSourceFields
};
}  // namespace

// Writes default values too, such as an empty artist, so the output does not depend on which
// fields were given when the song was read.
bj::value Song::to_json() const {
  bj::object object;
  object.reserve(16);
  object.emplace("id", id);
  object.emplace("title", title);
  object.emplace("artist", artist);
  object.emplace("active", active);
  object.emplace("presets", record::texts_to_json(presets));
  object.emplace("lyrics", lyrics);
  object.emplace("chords", chords);
  object.emplace("notes", notes);
  object.emplace("key", key);
  object.emplace("bpm", optional_json(bpm));
  object.emplace("duration_seconds", optional_json(duration_seconds));
  object.emplace("time_signature", time_signature);
  object.emplace("auto_scroll_pre_roll_seconds",
                 static_cast<std::uint64_t>(auto_scroll_pre_roll_seconds));
  object.emplace("auto_scroll_duration_seconds", optional_json(auto_scroll_duration_seconds));
  object.emplace("source_id", optional_json(source_id));
  object.emplace("source_fields", source_fields_to_json(source_fields));
  return object;
}

Result<Song> Song::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kSongFields, kStrict));
  Song song;
  song.id = TRY(fields.text(kSongId));
  song.title = TRY(fields.text(kSongTitle));
  song.artist = TRY(fields.text_or(kSongArtist, ""));
  // A song without this key counts as active. The default repeats the one in the struct; if they
  // differed, a song built in code and one read from JSON would not compare equal.
  song.active = TRY(fields.boolean_or(kSongActive, true));
  song.presets = TRY(read_texts(fields, kSongPresets, false));
  song.lyrics = TRY(fields.text_or(kSongLyrics, ""));
  song.chords = TRY(fields.text_or(kSongChords, ""));
  song.notes = TRY(fields.text_or(kSongNotes, ""));
  song.key = TRY(fields.text_or(kSongKey, ""));
  song.bpm = TRY(fields.optional_integer<std::uint16_t>(kSongBpm));
  song.duration_seconds = TRY(fields.optional_integer<std::uint16_t>(kSongDurationSeconds));
  song.time_signature = TRY(fields.text_or(kSongTimeSignature, ""));
  song.auto_scroll_pre_roll_seconds =
      TRY(fields.integer_or<std::uint16_t>(kSongAutoScrollPreRollSeconds, 0));
  song.auto_scroll_duration_seconds =
      TRY(fields.optional_integer<std::uint16_t>(kSongAutoScrollDurationSeconds));
  song.source_id = TRY(fields.optional_text(kSongSourceId));
  song.source_fields = TRY(read_source_fields(fields, kSongSourceFields));
  return song;
}

// Setlist

namespace {
// Positions match SetField, as in the other two tables: "breaks" and kSetBreaks are both 3.
constexpr std::string_view kSetFields[] = {"id",     "name",      "songs",        "breaks",
                                           "timing", "source_id", "source_fields"};
enum SetField : std::size_t {
  kSetId,
  kSetName,
  kSetSongs,
  kSetBreaks,
  kSetTiming,
  kSetSourceId,
  kSetSourceFields
};
}  // namespace

bj::value Setlist::to_json() const {
  bj::object object;
  object.reserve(7);
  object.emplace("id", id);
  object.emplace("name", name);
  object.emplace("songs", record::texts_to_json(songs));
  bj::array break_values;
  break_values.reserve(breaks.size());
  for (const SetBreak& set_break : breaks) {
    break_values.push_back(set_break.to_json());
  }
  object.emplace("breaks", std::move(break_values));
  object.emplace("timing", timing.to_json());
  object.emplace("source_id", optional_json(source_id));
  object.emplace("source_fields", source_fields_to_json(source_fields));
  return object;
}

Result<Setlist> Setlist::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kSetFields, kStrict));
  Setlist set;
  set.id = TRY(fields.text(kSetId));
  set.name = TRY(fields.text(kSetName));
  // The true makes the list required: leaving it out is an error, while an empty array gives a
  // setlist without songs.
  set.songs = TRY(read_texts(fields, kSetSongs, true));
  // Missing breaks leave the vector empty. When they are present, one break that does not read
  // fails the whole setlist, and its failure is passed on unchanged.
  if (fields.find(kSetBreaks) != nullptr) {
    const bj::array* break_values = TRY(fields.array(kSetBreaks));
    set.breaks.reserve(break_values->size());
    for (const bj::value& break_value : *break_values) {
      SetBreak set_break = TRY(SetBreak::from_json(break_value));
      set.breaks.push_back(std::move(set_break));
    }
  }
  // A missing timing keeps the default Timing; a present one must satisfy its own reader or the
  // setlist fails.
  if (const bj::value* timing = fields.find(kSetTiming)) {
    set.timing = TRY(set_timing::Timing::from_json(*timing));
  }
  set.source_id = TRY(fields.optional_text(kSetSourceId));
  set.source_fields = TRY(read_source_fields(fields, kSetSourceFields));
  return set;
}

// Reads and converts the song items afresh on each call, so a caller after a single song does less
// work with settled_song.
std::vector<Song> current_songs(const sync::Store& store) {
  return current_records<Song>(store, kSongPrefix);
}

std::vector<Setlist> current_sets(const sync::Store& store) {
  return current_records<Setlist>(store, kSetPrefix);
}

std::optional<Song> settled_song(const sync::Store& store, std::string_view id) {
  std::optional<Song> song =
      current_record<Song>(store, std::string(kSongPrefix) + std::string(id));
  // The second test compares the id inside the record with the one in the key. For "a1" the key is
  // "song:a1"; if the record there held another id, the caller would get none instead of a
  // different song.
  if (!song.has_value() || song->id != id) {
    return std::nullopt;
  }
  return song;
}

// Searches linearly and returns the first match if ids repeat. The pointer is valid only while the
// storage behind the span lives and is not reallocated, so do not keep it past a change to that
// list.
const Song* find_song(std::span<const Song> songs, std::string_view id) {
  for (const Song& song : songs) {
    if (song.id == id) {
      return &song;
    }
  }
  return nullptr;
}

}  // namespace morvel_show_core
