/*
 * Looks up recorded intros in a built-in JSON catalogue, links songs to them and settles how this
 * device plays them. Each lookup parses the catalogue text again through read_catalogue, so
 * nothing is cached or shared between calls. Both request and state find the current song among
 * the settled ones and then ask for_song, so they agree on its sample; request turns a missing
 * piece into an error, while state reports it as null. The route is not stored as such but derived
 * from two switches in the settings.
 */
#include "core/src/samples.h"

#include <algorithm>
#include <utility>

#include "base/src/json.h"
#include "core/src/records.h"

namespace morvel_show_core::samples {
namespace {

namespace bj = boost::json;
namespace json = morvel_base::json;
using morvel_base::Error;

// The band's recorded intros. The song references are the song ids of the other setlist app
// that imports keep in `source_id`.
constexpr std::string_view kCatalogue = R"json([
  {"recording_id": "K7T2QX", "file": "MVL_K7T2QX.wav", "label": "Nachtwacht intro",
   "songs": [{"source_id": "204817", "title": "Nachtwacht"}], "folder": "MORVEL-Samples"},
  {"recording_id": "M3P8ZD", "file": "MVL_M3P8ZD.wav", "label": "Stormvloed aftelling",
   "songs": [{"source_id": "204825", "title": "Stormvloed"}], "folder": "MORVEL-Samples"},
  {"recording_id": "R5W1LC", "file": "MVL_R5W1LC.wav", "label": "Rode Draad klokken",
   "songs": [{"source_id": "204833", "title": "Rode Draad"}], "folder": "MORVEL-Samples"},
  {"recording_id": "B9H4NV", "file": "MVL_B9H4NV.wav", "label": "Zilverzee golven",
   "songs": [{"source_id": "204841", "title": "Zilverzee"}], "folder": "MORVEL-Samples"},
  {"recording_id": "T2F6JA", "file": "MVL_T2F6JA.wav", "label": "Havenlicht misthoorn",
   "songs": [{"source_id": "204856", "title": "Havenlicht"}], "folder": "MORVEL-Samples"},
  {"recording_id": "D8Q3YE", "file": "MVL_D8Q3YE.wav", "label": "Vuurtoren synth",
   "songs": [{"source_id": "204862", "title": "Vuurtoren"}], "folder": "MORVEL-Samples"},
  {"recording_id": "G4L7SU", "file": "MVL_G4L7SU.wav", "label": "Middernacht koor",
   "songs": [{"source_id": "204879", "title": "Middernacht"}], "folder": "MORVEL-Samples"},
  {"recording_id": "P6C9RW", "file": "MVL_P6C9RW.wav", "label": "Onderstroom drone",
   "songs": [{"source_id": "204884", "title": "Onderstroom"}], "folder": "MORVEL-Samples"},
  {"recording_id": "X1N5KM", "file": "MVL_X1N5KM.wav", "label": "Laatste Trein perron",
   "songs": [{"source_id": "204890", "title": "Laatste Trein"}], "folder": "MORVEL-Samples"},
  {"recording_id": "Z3V8BT", "file": "MVL_Z3V8BT.wav", "label": "Dageraad vogels",
   "songs": [{"source_id": "204903", "title": "Dageraad"}], "folder": "MORVEL-Samples"}
])json";

// Far above the catalogue and any "morvel.sample.v1" field a valid song can hold.
constexpr std::size_t kMaxCatalogueText = 64 * 1024;
constexpr std::size_t kMaxLinkText = 16'000;

// The catalogue entries; empty if the text ever failed to parse.
bj::array read_catalogue() {
  Result<bj::value> parsed = json::parse(kCatalogue, kMaxCatalogueText);
  if (!parsed.has_value() || !parsed->is_array()) {
    return {};
  }
  return std::move(parsed->as_array());
}

std::string text_member(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  const bj::string* text = found != nullptr ? found->if_string() : nullptr;
  return text != nullptr ? std::string(*text) : std::string();
}

Sample sample_of(const bj::object& entry) {
  Sample sample;
  // Read by hand instead of through text_member because the fallback differs: a missing folder
  // takes kDefaultFolder, where text_member would give empty text.
  const bj::value* folder = entry.if_contains("folder");
  sample.folder = folder != nullptr && folder->is_string() ? std::string(folder->get_string())
                                                           : std::string(kDefaultFolder);
  sample.file = text_member(entry, "file");
  sample.label = text_member(entry, "label");
  return sample;
}

// The first entry for which `matches` holds.
template <typename Matches>
std::optional<Sample> first_entry(const bj::array& entries, Matches matches) {
  // Entries that are not objects are passed over, and the search stops at the first match, so
  // catalogue order decides when two entries fit.
  for (const bj::value& entry : entries) {
    const bj::object* object = entry.if_object();
    if (object != nullptr && matches(*object)) {
      return sample_of(*object);
    }
  }
  return std::nullopt;
}

bool lists_song(const bj::object& entry, std::string_view source_id) {
  const bj::value* songs = entry.if_contains("songs");
  if (songs == nullptr || !songs->is_array()) {
    return false;
  }
  return std::any_of(
      songs->get_array().begin(), songs->get_array().end(), [&](const bj::value& song) {
        const bj::object* object = song.if_object();
        const bj::value* id = object != nullptr ? object->if_contains("source_id") : nullptr;
        // Compares text with text, byte for byte: "204817" finds the first catalogue entry, but a
        // JSON number 204817 in the catalogue would not match.
        return id != nullptr && id->is_string() && id->get_string() == source_id;
      });
}

}  // namespace

bj::value Sample::to_json() const {
  bj::object object;
  object.emplace("file", file);
  object.emplace("folder", folder);
  object.emplace("label", label);
  return object;
}

std::string_view catalogue_text() { return kCatalogue; }

std::vector<Sample> catalogue() {
  std::vector<Sample> samples;
  for (const bj::value& entry : read_catalogue()) {
    if (const bj::object* object = entry.if_object()) {
      samples.push_back(sample_of(*object));
    }
  }
  return samples;
}

std::optional<Sample> for_song(const Song& song) {
  const bj::array entries = read_catalogue();
  const auto link = song.source_fields.find(kSampleField);
  if (link != song.source_fields.end()) {
    // An explicit link replaces the automatic one, even when it links nothing.
    const Result<bj::value> chosen = json::parse(link->second, kMaxLinkText);
    // Text that does not parse and JSON that is not an object both end as a null file below, so
    // the function returns there without falling back to source_id. A song with source_id "204817"
    // and the link {"file": "MVL_M3P8ZD.wav"} gets "Stormvloed aftelling", not "Nachtwacht intro".
    const bj::object* object = chosen.has_value() ? chosen->if_object() : nullptr;
    const bj::value* file = object != nullptr ? object->if_contains("file") : nullptr;
    if (file == nullptr) {
      return std::nullopt;
    }
    return first_entry(entries, [&](const bj::object& entry) {
      const bj::value* entry_file = entry.if_contains("file");
      return entry_file != nullptr && json::equal(*entry_file, *file);
    });
  }
  // Must come before the lambda below, which dereferences source_id without a check.
  if (!song.source_id.has_value()) {
    return std::nullopt;
  }
  return first_entry(entries,
                     [&](const bj::object& entry) { return lists_song(entry, *song.source_id); });
}

// These texts must stay equal to those in route_name, so that a name written by state can be read
// back here. Case counts: "USB" is an error.
Result<Route> parse_route(std::string_view text) {
  if (text == "midi") {
    return Route::Midi;
  }
  if (text == "usb") {
    return Route::Usb;
  }
  if (text == "device") {
    return Route::Device;
  }
  return Error(kUnknownRoute);
}

std::string_view route_name(Route route) {
  switch (route) {
    case Route::Midi:
      return "midi";
    case Route::Usb:
      return "usb";
    case Route::Device:
      return "device";
  }
  // Reached only for a value outside the enum. With no default label in the switch, a compiler can
  // warn when a new route is left unhandled.
  return "midi";
}

Route route(const trigger::Settings& settings) {
  // Tested first because both switches can be on at once, and that combination has to come out as
  // Midi.
  if (settings.external_sampler) {
    return Route::Midi;
  }
  return settings.sample_device_audio ? Route::Device : Route::Usb;
}

// Writes both switches each time, so going from Device to Midi also clears sample_device_audio,
// and route then returns the value just set.
void set_route(trigger::Settings& settings, Route route) {
  settings.external_sampler = route == Route::Midi;
  settings.sample_device_audio = route == Route::Device;
}

Result<Sample> request(const trigger::Settings& settings, const std::optional<std::string>& current,
                       std::string_view song_id, std::span<const Song> settled_songs) {
  if (route(settings) == Route::Midi) {
    return Error(kRouteIsMidi);
  }
  // Stops a play request that was made for one song from starting the sample of the song that
  // replaced it. The has_value test comes first because *current needs a value.
  if (!current.has_value() || *current != song_id) {
    return Error(kSongChanged);
  }
  // An unsettled current song and a settled one without a sample both leave the optional empty, so
  // they share the kNoSample answer.
  const Song* song = find_song(settled_songs, *current);
  std::optional<Sample> sample = song != nullptr ? for_song(*song) : std::nullopt;
  if (!sample.has_value()) {
    return Error(kNoSample);
  }
  return std::move(*sample);
}

bj::value state(const trigger::Settings& settings, const std::optional<std::string>& current,
                std::span<const Song> settled_songs) {
  // Unlike request, this does not look at the route: under Midi the linked sample is still shown.
  // "song" repeats current even when it is not settled, so a filled "song" beside a null "sample"
  // can mean an unlinked or an unsettled song.
  const Song* song = current.has_value() ? find_song(settled_songs, *current) : nullptr;
  const std::optional<Sample> sample = song != nullptr ? for_song(*song) : std::nullopt;
  bj::object object;
  object.emplace("external_sampler", settings.external_sampler);
  object.emplace("route", route_name(route(settings)));
  object.emplace("sample", sample.has_value() ? sample->to_json() : bj::value(nullptr));
  object.emplace("song", current.has_value() ? bj::value(*current) : bj::value(nullptr));
  return object;
}

}  // namespace morvel_show_core::samples
