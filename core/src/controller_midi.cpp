// The preset, MIDI settings, rehearsal and device actions: saving MIDI presets and this
// device's trigger settings, dry runs of a song's presets (shown, or kept in the rehearsal
// history), and how this device names and describes itself.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/body.h"
#include "core/src/controller.h"
#include "core/src/device_identity.h"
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
constexpr std::string_view kNameMissing = "Geef dit apparaat een naam";
constexpr std::string_view kIdentityInvalid = "Apparaatgegevens ongeldig";
constexpr std::string_view kUnknownDeviceAction = "Onbekende apparaatactie";

// The history keeps the most recent rehearsals only.
constexpr std::size_t kMaxRehearsals = 32;

// The "device/rename" body: a record of the one text field "name", as an object without
// other keys or as a one-entry array.
Result<std::string> read_rename(const bj::value& body) {
  const bj::value* name = nullptr;
  if (const bj::object* object = body.if_object(); object != nullptr && object->size() == 1) {
    name = object->if_contains("name");
  } else if (const bj::array* array = body.if_array(); array != nullptr && array->size() == 1) {
    name = &array->front();
  }
  if (name == nullptr || !name->is_string()) {
    return Error(kNameMissing);
  }
  return std::string(name->get_string());
}

// The new identity a device action asks for, from the stored one.
Result<device_identity::Identity> requested_identity(std::string_view action, const bj::value& body,
                                                     const device_identity::Identity& stored) {
  device_identity::Identity identity = stored;
  if (action == "device/rename") {
    const std::string name = TRY(read_rename(body));
    identity.name = std::string(morvel_base::text::trim(name));
    return identity;
  }
  if (action == "device/initialize") {
    Result<device_identity::Identity> read = device_identity::Identity::from_json(body);
    if (!read.has_value()) {
      return Error(kIdentityInvalid);
    }
    const device_identity::Identity given = std::move(read).value();
    TRY(given.validate());
    // Initialising only completes an identity: a field once set stays as it is.
    if (identity.name.empty()) {
      identity.name = std::string(morvel_base::text::trim(given.name));
    }
    if (identity.platform.empty()) {
      identity.platform = given.platform;
    }
    if (identity.model.empty()) {
      identity.model = given.model;
    }
    return identity;
  }
  return Error(kUnknownDeviceAction);
}

}  // namespace

Result<bj::value> Controller::device_api(std::string_view action, const bj::value& body) {
  const device_identity::Identity stored = data_.identity;
  const device_identity::Identity identity = TRY(requested_identity(action, body, stored));
  TRY(identity.validate());
  if (identity.name.empty()) {
    return Error(kNameMissing);
  }
  if (identity != stored) {
    TRY(change([&](Data& data) -> Result<void> {
      data.identity = identity;
      return {};
    }));
  }
  bj::object answer;
  answer.emplace("state", state());
  return answer;
}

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
  TRY(change([&](Data& data) -> Result<void> {
    data.trigger_settings = settings;
    data.profile_provenance = "manual_local_settings";
    return {};
  }));
  // The previewed and sent preset steps were planned under the old settings.
  runtime().navigation.reset();
  return state();
}

Result<bj::value> Controller::midi_preview(const bj::value& body) {
  const std::string id = TRY(body::id(body, "id", kSongIdMissing));
  const std::vector<Song> all_songs = songs();
  const Song* song = find_song(all_songs, id);
  if (song == nullptr) {
    return Error(kSongMissing);
  }
  const std::vector<midi::Preset> library = presets();
  const simulation::Rehearsal rehearsal =
      TRY(simulation::Rehearsal::build(morvel_base::uuid::new_v4(), *song, library));
  return rehearsal.to_json();
}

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
    bj::object answer;
    answer.emplace("state", state());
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
    if (data.rehearsals.size() > kMaxRehearsals) {
      data.rehearsals.erase(data.rehearsals.begin());
    }
    return {};
  }));
  bj::object answer;
  answer.emplace("state", state());
  answer.emplace("rehearsal", rehearsal.to_json());
  answer.emplace("duplicate", false);
  return answer;
}

}  // namespace morvel_show_core
