// The MIDI actions of the page: saving MIDI presets and this device's trigger settings, and
// dry runs of a song's presets (shown, or kept in the rehearsal history).
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/uuid.h"
#include "core/src/body.h"
#include "core/src/controller.h"
#include "core/src/midi.h"
#include "core/src/midi_management.h"
#include "core/src/records.h"
#include "core/src/simulation.h"
#include "core/src/trigger_settings.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

constexpr std::string_view kPresetInvalid = "Presetgegevens ongeldig";
constexpr std::string_view kPresetIdInvalid = "Preset-id ongeldig";
constexpr std::string_view kSettingsInvalid = "Triggerinstellingen ongeldig";
constexpr std::string_view kSongIdMissing = "Nummer-id ontbreekt";
constexpr std::string_view kSongMissing = "Nummer ontbreekt of heeft een conflict";
constexpr std::string_view kRequestMissing = "Proef-id ontbreekt";
constexpr std::string_view kRequestInvalid = "Proef-id ongeldig";
constexpr std::string_view kRequestOtherSong = "Proef-id hoort bij een ander nummer";

// The history keeps the most recent rehearsals only.
constexpr std::size_t kMaxRehearsals = 32;

}  // namespace

// Checks the preset by itself and then against the store before change() starts. The edit inside
// carries the heads the page read, so a preset changed elsewhere since then is refused rather than
// overwritten.
Result<bj::value> Controller::preset_save(const bj::value& body) {
  Result<midi::Preset> read = midi::Preset::from_json(body::member(body, "preset"));
  if (!read.has_value()) {
    return Error(kPresetInvalid);
  }
  const midi::Preset preset = std::move(read).value();
  TRY(preset.validate());
  TRY(midi_management::validate_attachments(data_.store, preset));
  if (!morvel_base::uuid::is_uuid(preset.id)) {
    return Error(kPresetIdInvalid);
  }
  const std::set<std::string> heads = TRY(body::heads(body));
  const auto edit = [&](Data& data) -> Result<void> {
    TRY(data.store.edit(std::string(midi::kPresetKeyPrefix) + preset.id, data.actor,
                        preset.to_json(), heads));
    return {};
  };
  TRY(change(edit));
  return state();
}

Result<bj::value> Controller::midi_settings(const bj::value& body) {
  Result<trigger::Settings> read = trigger::Settings::from_json(body);
  if (!read.has_value()) {
    return Error(kSettingsInvalid);
  }
  const trigger::Settings settings = std::move(read).value();
  TRY(settings.validate());
  // runtime_ is not part of Data, so change() cannot roll it back. The navigation is therefore
  // reset after the change has been saved; on failure TRY returns first, and the old settings and
  // the old navigation both stay.
  TRY(change([&](Data& data) -> Result<void> {
    data.trigger_settings = settings;
    // Replaces the origin a bundle's local profile may have recorded, as the settings no longer
    // come from there.
    data.profile_provenance = "manual_local_settings";
    return {};
  }));
  // The previewed and sent preset steps were planned under the old settings.
  runtime_.navigation.reset();
  return state();
}

// Builds a rehearsal under a fresh id and returns it without storing it, so repeated previews
// leave the history alone and answer with different ids.
Result<bj::value> Controller::midi_preview(const bj::value& body) {
  const std::string id = TRY(body::id(body, "id", kSongIdMissing));
  const std::vector<Song> all_songs = songs();
  // song points into all_songs, so that vector has to live until build is done.
  const Song* song = find_song(all_songs, id);
  if (song == nullptr) {
    return Error(kSongMissing);
  }
  const std::vector<midi::Preset> library = presets();
  const simulation::Rehearsal rehearsal =
      TRY(simulation::Rehearsal::build(morvel_base::uuid::new_v4(), *song, library));
  return rehearsal.to_json();
}

// A request id names one rehearsal: while that rehearsal is in the history, sending the id again
// returns it with duplicate set to true and changes nothing. This also keeps the ids in the
// history unique, which check_data demands when the library is opened.
Result<bj::value> Controller::midi_simulate(const bj::value& body) {
  const std::string id = TRY(body::id(body, "id", kSongIdMissing));
  const std::string request_id = TRY(body::id(body, "request_id", kRequestMissing));
  if (!morvel_base::uuid::is_uuid(request_id)) {
    return Error(kRequestInvalid);
  }
  const auto stored = std::find_if(
      data_.rehearsals.begin(), data_.rehearsals.end(),
      [&](const simulation::Rehearsal& rehearsal) { return rehearsal.request_id == request_id; });
  if (stored != data_.rehearsals.end()) {
    if (stored->song_id != id) {
      return Error(kRequestOtherSong);
    }
    bj::value snapshot = state();
    // The object takes the memory resource of snapshot so that the state can be moved in;
    // Boost.JSON copies a value moved between different resources.
    bj::object answer(snapshot.storage());
    answer.emplace("state", std::move(snapshot));
    answer.emplace("rehearsal", stored->to_json());
    answer.emplace("duplicate", true);
    return answer;
  }
  const std::vector<Song> all_songs = songs();
  const Song* song = find_song(all_songs, id);
  if (song == nullptr) {
    return Error(kSongMissing);
  }
  const std::vector<midi::Preset> library = presets();
  // build answers only rehearsals that pass Rehearsal::validate (a title over 80 characters
  // or an id the history may not hold is refused with its sentence), so what is appended
  // here never makes the library file unreadable.
  const simulation::Rehearsal rehearsal =
      TRY(simulation::Rehearsal::build(request_id, *song, library));
  TRY(change([&](Data& data) -> Result<void> {
    data.rehearsals.push_back(rehearsal);
    // With 32 rehearsals kept, the new one makes 33 and the oldest is erased, back to 32, the most
    // check_data accepts from a file. An id that has dropped out is no longer recognised, so
    // sending it again builds a new rehearsal.
    if (data.rehearsals.size() > kMaxRehearsals) {
      data.rehearsals.erase(data.rehearsals.begin());
    }
    return {};
  }));
  bj::value snapshot = state();
  bj::object answer(snapshot.storage());
  answer.emplace("state", std::move(snapshot));
  answer.emplace("rehearsal", rehearsal.to_json());
  answer.emplace("duplicate", false);
  return answer;
}

}  // namespace morvel_show_core
