// The request records of the library import actions: `Bundle`, the complete set of library
// records that "library/import_bundle" writes under their own ids, and `Entry`, one song of
// "library/import_songs" given by title. Plain values with strict readers; the actions apply
// the list limits and record checks themselves. No state, file or thread.
//
//   const library_import::Bundle bundle = TRY(library_import::Bundle::from_json(body));
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/body.h"
#include "core/src/device_controls.h"
#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/src/source_layout.h"

namespace morvel_show_core::library_import {

using morvel_base::Result;

// The list limits of a bundle, and the sentence of a bundle beyond any of them.
inline constexpr std::size_t kMaxSongs = 2'000;
inline constexpr std::size_t kMaxSets = 300;
inline constexpr std::size_t kMaxPresets = 2'000;
inline constexpr std::size_t kMaxDevices = 128;
inline constexpr std::size_t kMaxLayouts = 1'000;
inline constexpr std::string_view kTooLarge = "Import is te groot";

// Item key to the head revision ids the sender read for it; repeated ids count once.
using Heads = body::HeadsByItem;

// Reading (both records): an object whose every key is one of the record's keys (any other
// key refuses the whole record), each value of its type, required keys present, null only
// for the members that allow it; or an array of exactly all the members in declaration
// order. Every other JSON type is refused. A record inside a list reads by its own reader and
// one failure anywhere refuses the whole record. Reading does not validate; the failure is
// the reader's neutral text, which the actions replace by their own sentence.

struct Bundle {
  std::vector<Song> songs;                                     // Required.
  std::vector<Setlist> sets;                                   // Required.
  std::vector<midi::Preset> presets;                           // Required.
  std::vector<midi::Device> devices;                           // Required.
  std::vector<SourceLayout> source_layouts;                    // Absent: empty; null is refused.
  std::optional<device_controls::LocalProfile> local_profile;  // Absent or null: none.
  Heads heads;                                                 // Required, also when empty.

  // All seven keys in declaration order; no local profile as null.
  boost::json::value to_json() const;
  static Result<Bundle> from_json(const boost::json::value& json);
};

struct Entry {
  std::string title;                  // Required.
  std::optional<std::string> artist;  // Absent or null: the song keeps its artist.
  std::optional<std::string> lyrics;  // Absent or null: the song keeps its lyrics.

  // All three keys in declaration order; none as null.
  boost::json::value to_json() const;
  static Result<Entry> from_json(const boost::json::value& json);
};

}  // namespace morvel_show_core::library_import
