// The samples catalogue (the recorded intros the band can start a song with), the link from a
// song to its sample, and this device's sample playback route with the checks of a play
// request. The audio itself is fetched, stored and played by the output engine, which takes
// its list of downloadable files from catalogue() too. Pure functions; no state of their own.
//
//   const std::optional<samples::Sample> sample = samples::for_song(song);
//   const samples::Route route = TRY(samples::parse_route(text));
//   samples::set_route(settings, route);
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/records.h"
#include "core/src/trigger_settings.h"

namespace morvel_show_core::samples {

using morvel_base::Result;

// The folder of the sample files when a catalogue entry names none.
inline constexpr std::string_view kDefaultFolder = "MORVEL-Samples";
// The song's source field that links it explicitly: a JSON object whose "file" names a
// catalogue file, or is empty to link none.
inline constexpr std::string_view kSampleField = "morvel.sample.v1";

inline constexpr std::string_view kUnknownRoute = "Onbekende sample-afspeelroute";
inline constexpr std::string_view kRouteIsMidi =
    "Kies X32-USB of Dit toestel als sample-afspeelroute";
inline constexpr std::string_view kSongChanged = "Nummer is veranderd; kies het sample opnieuw";
inline constexpr std::string_view kNoSample = "Geen audiosample gekoppeld aan dit nummer";

// The sample linked to a song, as the catalogue names it.
struct Sample {
  std::string folder;
  std::string file;  // "MVL_", the six-character recording id, ".wav".
  std::string label;

  // {"file", "folder", "label"}: the keys in ascending order, as every writer puts them.
  boost::json::value to_json() const;

  friend bool operator==(const Sample&, const Sample&) = default;
};

// The catalogue as stored in the program: a JSON array of ten entries {"recording_id",
// "file", "label", "songs": [{"source_id", "title"}], "folder"}, file names unique.
std::string_view catalogue_text();

// Every catalogue entry as a Sample, in catalogue order.
std::vector<Sample> catalogue();

// The sample linked to `song`, or nothing. While the song's source fields hold kSampleField,
// only that link counts: the first entry whose "file" equals the field's "file" (a field that
// is no JSON, or has no "file", or names no catalogue file, links nothing; an empty "file"
// switches the sample off). Without the field, the first entry that lists the song's
// `source_id` among its songs; a song without `source_id` has none.
std::optional<Sample> for_song(const Song& song);

// How this device plays samples: by an external sampler that the MIDI trigger plan starts,
// through the recorder app's sample port ("X32-USB"), or by its own audio output
// ("Dit toestel").
enum class Route { Midi, Usb, Device };

// "midi", "usb" or "device" exactly; anything else is kUnknownRoute.
Result<Route> parse_route(std::string_view text);
std::string_view route_name(Route route);

// `external_sampler` on gives Midi whatever the other switch says; else `sample_device_audio`
// on gives Device; else Usb.
Route route(const trigger::Settings& settings);
// Sets both switches for `route`: Midi (on, off), Device (off, on), Usb (off, off).
void set_route(trigger::Settings& settings, Route route);

// The sample to play now for `song_id`, which the caller believes is the current song.
// Checks in order: kRouteIsMidi while the route is Midi; kSongChanged when no song is
// current or `song_id` differs from `current` (compared exactly); kNoSample when the current
// song is not among `settled_songs` or has no sample.
Result<Sample> request(const trigger::Settings& settings, const std::optional<std::string>& current,
                       std::string_view song_id, std::span<const Song> settled_songs);

// The sample state of the current song: {"external_sampler": the switch, "route": its name,
// "sample": the current song's Sample or null, "song": `current` or null}. "sample" is null
// when the current song is not among `settled_songs` (unknown, deleted or in conflict).
boost::json::value state(const trigger::Settings& settings,
                         const std::optional<std::string>& current,
                         std::span<const Song> settled_songs);

}  // namespace morvel_show_core::samples
