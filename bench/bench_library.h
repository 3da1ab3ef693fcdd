// What the benchmarks share to build a large band library before they measure: numbered ids
// whose byte order is their number's order, the songs, setlists and presets they fill it
// with, the store writes, a temporary folder for library.json and the set-up check that stops
// the program. Nothing here is timed.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/src/controller.h"
#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/src/scopes.h"
#include "core/src/smartlists.h"
#include "core/src/sync.h"

namespace morvel_show_core::bench {

// Stops the program when the set-up fails: a benchmark on a library that is not what it
// claims measures nothing.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
  }
}

// The id `number` of a record kind (1 songs, 2 setlists, 3 presets): `kind` in the first
// eight hex digits, `number` in the last twelve decimal ones.
inline std::string numbered_id(int kind, int number) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0b7d-4c55-9a63-%012d", kind, number);
  return text;
}
inline std::string song_id(int number) { return numbered_id(1, number); }
inline std::string set_id(int number) { return numbered_id(2, number); }
inline std::string preset_id(int number) { return numbered_id(3, number); }

// The song `number`, "Nummer <number>" by "Band" in Am, its tempo and length varying with
// the number; no lyrics, chords or presets.
inline Song song(int number) {
  Song record;
  record.id = song_id(number);
  record.title = "Nummer " + std::to_string(number);
  record.artist = "Band";
  record.key = "Am";
  record.bpm = static_cast<std::uint16_t>(80 + number % 80);
  record.duration_seconds = static_cast<std::uint16_t>(180 + number % 120);
  return record;
}

// The setlist `number`, "Optreden <number>", playing `count` songs of the first `songs`
// from song number * 7 on.
inline Setlist setlist(int number, int count, int songs) {
  Setlist record;
  record.id = set_id(number);
  record.name = "Optreden " + std::to_string(number);
  for (int i = 0; i < count; ++i) {
    record.songs.push_back(song_id((number * 7 + i) % songs));
  }
  return record;
}

// The preset `number`, "Klank <number>": one program change for the device "keys".
inline midi::Preset preset(int number) {
  midi::Preset record;
  record.id = preset_id(number);
  record.name = "Klank " + std::to_string(number);
  midi::Program program;
  program.program = 5;
  record.steps.push_back({"keys", 0, midi::Message{program}});
  return record;
}

// Writes `value` as the next revision of `key` in `data`'s store, by `data`'s device, on the
// item's heads as the controller's edits do.
inline void put(Data& data, const std::string& key, const boost::json::value& value) {
  const auto edited = data.store.edit(key, data.actor, value, data.store.heads(key));
  if (!edited.has_value()) {
    std::fprintf(stderr, "%zu revisions, %zu bytes\n", data.store.revision_count(),
                 data.store.text_size());
  }
  check(edited.has_value(), edited.has_value() ? "" : edited.error().c_str());
}

// A store of library "shared" holding `revisions` revisions by `actor`, spread over the
// items "song:0" to "song:<songs - 1>" in turn; each names the former head, as a device's
// edits do. `value` gives song `number`'s value in its `version`-th revision (from 0).
inline sync::Store song_store(int revisions, int songs, std::string_view actor,
                              const std::function<boost::json::value(int, int)>& value) {
  sync::Store store = sync::Store::create("shared");
  for (int i = 0; i < revisions; ++i) {
    const int number = i % songs;
    const std::string key = "song:" + std::to_string(number);
    const auto edited = store.edit(key, actor, value(number, i / songs), store.heads(key));
    if (!edited.has_value()) {
      std::fprintf(stderr, "edit %d: %s\n", i, edited.error().c_str());
      std::abort();
    }
  }
  return store;
}

// --- The show library: the large band library every speed target is stated on. ---
//
// 2,000 songs, 300 setlists (10 of them smart lists), 2,000 presets and a project view with
// variants of 200 songs, in 9,000 revisions: every record's first revision, then later
// revisions of the songs, each naming the former head as a device's edits do. Its
// library.json is about 6 MB, and the store stays below both of its limits (10,000 revisions,
// 6 MiB of text) with room for a few hundred more song edits.
inline constexpr int kShowSongs = 2'000;
inline constexpr int kShowSets = 300;
inline constexpr int kShowSmartSets = 10;
inline constexpr int kShowPresets = 2'000;
inline constexpr int kShowVariants = 200;
inline constexpr int kShowRevisions = 9'000;
inline constexpr std::string_view kShowProjectId = "99999999-8888-4777-8666-555555555555";

// The song `number` of the show library in its `version`-th revision (from 0): a little
// lyrics, one preset; later revisions change the tempo and the notes.
inline Song show_song(int number, int version) {
  Song record = song(number);
  record.bpm = static_cast<std::uint16_t>(80 + (number + version) % 80);
  record.presets = {preset_id(number % kShowPresets)};
  record.lyrics = "Regel een van het couplet\nDan het refrein\n";
  record.notes = version == 0 ? "Intro twee keer." : "Versie " + std::to_string(version) + ".";
  record.time_signature = "4/4";
  return record;
}

// The body of the page's "song/edit" of the show library's song `number` in `data`, in its
// `version`-th revision with notes of its own, on the song's heads in `data`.
inline boost::json::value show_song_edit(const Data& data, int number, int version) {
  boost::json::array heads;
  for (const std::string& head : data.store.heads(std::string(kSongPrefix) + song_id(number))) {
    heads.emplace_back(head);
  }
  Song record = show_song(number, version);
  record.notes = "Bewerkt op het podium, versie " + std::to_string(version) + ".";
  return boost::json::object{{"song", record.to_json()}, {"heads", std::move(heads)}};
}

// The setlist `number` of the show library: the first `smart_sets` are smart lists on the
// title, the others play 18 songs.
inline Setlist show_setlist(int number, int smart_sets = kShowSmartSets) {
  if (number < smart_sets) {
    Setlist record = setlist(number, 0, kShowSongs);
    smartlists::Spec spec;
    spec.rules.push_back(
        {smartlists::field::kTitle, smartlists::op::kContains, std::to_string(10 + number)});
    record.source_fields.emplace(std::string(smartlists::kSpecKey), spec.to_text());
    return record;
  }
  return setlist(number, 18, kShowSongs);
}

// The root record of the show library, with the project view chosen, the last setlist
// active and a song of it current. `smart_sets`: how many of its setlists are smart lists
// (0: the same library with fixed setlists only, for a comparison).
inline Data show_library(int smart_sets = kShowSmartSets) {
  Data data = Controller::fresh_data();
  int revisions = 0;
  const auto add = [&](const std::string& key, const boost::json::value& value) {
    put(data, key, value);
    ++revisions;
  };
  for (int i = 0; i < kShowPresets; ++i) {
    add(std::string(midi::kPresetKeyPrefix) + preset_id(i), preset(i).to_json());
  }
  for (int i = 0; i < kShowSongs; ++i) {
    add(std::string(kSongPrefix) + song_id(i), show_song(i, 0).to_json());
  }
  for (int i = 0; i < kShowSets; ++i) {
    add(std::string(kSetPrefix) + set_id(i), show_setlist(i, smart_sets).to_json());
  }
  const std::string project(kShowProjectId);
  add(std::string(scopes::kProjectPrefix) + project, scopes::Definition{project, "Tour"}.to_json());
  for (int i = 0; i < kShowVariants; ++i) {
    const std::string varied = song_id(i * (kShowSongs / kShowVariants));
    const scopes::Layer layer{scopes::layer_id(scopes::kProject, project, varied),
                              varied,
                              project,
                              {{"key", "D"}, {"notes", "tour"}}};
    add(std::string(scopes::kProjectLayerPrefix) + layer.id, layer.to_json());
  }
  for (int i = 0; revisions < kShowRevisions; ++i) {
    const int number = i % kShowSongs;
    add(std::string(kSongPrefix) + song_id(number),
        show_song(number, 1 + i / kShowSongs).to_json());
  }
  data.scopes.context.project = project;
  data.active_set = set_id(kShowSets - 1);
  data.current = song_id(((kShowSets - 1) * 7 + 3) % kShowSongs);
  check(data.store.revision_count() == static_cast<std::size_t>(kShowRevisions), "revisions");
  return data;
}

// A folder for library.json in the temporary directory, named `name`-<process id>; made
// at once and removed with all in it when this goes (at the latest when the program ends).
class TempFolder {
 public:
  explicit TempFolder(std::string_view name)
      : path_(std::filesystem::temp_directory_path() /
              (std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace morvel_show_core::bench
