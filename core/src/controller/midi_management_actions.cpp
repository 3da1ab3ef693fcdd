// The MIDI device and preset management actions: saving and deleting devices, deleting
// presets. A deletion is refused while a song or preset in the store still points at the
// item, so the page never shows a link to something that is gone.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/controller.h"
#include "core/src/midi.h"
#include "core/src/midi_management.h"
#include "core/src/sync.h"

namespace morvel_show_core {
namespace {

using morvel_base::Error;

constexpr std::string_view kUnknownAction = "Onbekende MIDI-beheeractie";
constexpr std::string_view kNoName = "Geef het apparaat een naam";
constexpr std::string_view kDeviceConflict = "Los eerst het apparaatconflict op";
constexpr std::string_view kStoredDeviceInvalid = "Apparaat ongeldig";
constexpr std::string_view kBadIdentity = "Identiteit ongeldig";
constexpr std::string_view kMissingOrConflict = "Item ontbreekt of heeft een conflict";
constexpr std::string_view kStoredPresetInvalid = "Preset ongeldig";
constexpr std::string_view kInUse =
    "Nog in gebruik. Verwijder eerst de koppelingen in nummers of presets.";
constexpr std::string_view kSongKeyPrefix = "song:";

// Whether `value` is an array holding `id` as a text; any other shape holds nothing.
bool array_holds(const boost::json::value* value, std::string_view id) {
  const boost::json::array* array = value != nullptr ? value->if_array() : nullptr;
  if (array == nullptr) {
    return false;
  }
  for (const boost::json::value& element : *array) {
    const boost::json::string* text = element.if_string();
    if (text != nullptr && *text == id) {
      return true;
    }
  }
  return false;
}

// The member `key` of `value` when `value` is an object; null pointer otherwise.
const boost::json::value* member_of(const boost::json::value* value, std::string_view key) {
  const boost::json::object* object = value != nullptr ? value->if_object() : nullptr;
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// Looks at stored JSON directly: a song's preset list, another preset's on/off partner or
// its attached list. Values of another shape are passed over, since they name nothing.
bool refers_to_preset(std::string_view key, const boost::json::value& value, std::string_view id) {
  if (key.starts_with(kSongKeyPrefix)) {
    return array_holds(member_of(&value, "presets"), id);
  }
  if (key.starts_with(midi::kPresetKeyPrefix)) {
    const boost::json::value* paired =
        member_of(member_of(&value, "source_fields"), "morvel.paired_preset");
    const boost::json::string* paired_text = paired != nullptr ? paired->if_string() : nullptr;
    if (paired_text != nullptr && *paired_text == id) {
      return true;
    }
    return array_holds(member_of(member_of(&value, "trigger"), "attached"), id);
  }
  return false;
}

// Devices are named by preset steps and by the OSC messages a preset sends. A preset value
// that does not read cannot be checked, so the deletion is refused rather than risked.
Result<bool> refers_to_device(std::string_view key, const boost::json::value& value,
                              std::string_view id) {
  if (!key.starts_with(midi::kPresetKeyPrefix)) {
    return false;
  }
  const Result<midi::Preset> preset = midi::Preset::from_json(value);
  if (!preset.has_value()) {
    return Error(kStoredPresetInvalid);
  }
  for (const midi::Step& step : preset->steps) {
    if (step.device == id) {
      return true;
    }
  }
  for (const trigger::Osc& osc : preset->trigger.osc) {
    if (osc.device == id) {
      return true;
    }
  }
  return false;
}

enum class Target { Device, Preset };

// Walks every live head of every other item in key order; the first reference refuses.
Result<void> check_unused(const sync::Store& store, std::string_view item_key, Target target,
                          std::string_view id) {
  for (const auto& [key, revisions] : store.revisions()) {
    (void)revisions;
    if (key == item_key) {
      continue;
    }
    for (const sync::Revision* head : store.values(key)) {
      if (!head->value.has_value()) {
        continue;
      }
      const bool used = target == Target::Preset ? refers_to_preset(key, *head->value, id)
                                                 : TRY(refers_to_device(key, *head->value, id));
      if (used) {
        return Error(kInUse);
      }
    }
  }
  return {};
}

// The device the save starts from: a fresh one where the item is new or deleted, so a
// deleted device's port and origin do not come back with it.
Result<midi::Device> device_to_edit(const sync::Store& store, std::string_view key,
                                    const std::string& id) {
  const std::vector<const sync::Revision*> heads = store.values(key);
  if (heads.size() >= 2) {
    return Error(kDeviceConflict);
  }
  if (heads.empty() || !heads.front()->value.has_value()) {
    midi::Device device;
    device.id = id;
    return device;
  }
  Result<midi::Device> stored = midi::Device::from_json(*heads.front()->value);
  if (!stored.has_value()) {
    return Error(kStoredDeviceInvalid);
  }
  return stored;
}

}  // namespace

Result<boost::json::value> Controller::midi_management(std::string_view action,
                                                       const boost::json::value& body) {
  // The one write of every action: the store refuses stale heads; the rollback is change's.
  const auto write = [this](const std::string& key, std::optional<boost::json::value> value,
                            const std::set<std::string>& heads) -> Result<void> {
    return change([&](Data& data) -> Result<void> {
      const Result<std::string> revision = data.store.edit(key, data.actor, value, heads);
      if (!revision.has_value()) {
        return Error(revision.error());
      }
      return {};
    });
  };
  if (action == "midi/device/save") {
    const Result<midi_management::Edit> read = midi_management::Edit::from_json(body);
    if (!read.has_value()) {
      return Error(midi_management::kInvalidEdit);
    }
    const midi_management::Edit& edit = *read;
    const std::string name(morvel_base::text::trim(edit.name));
    if (name.empty()) {
      return Error(kNoName);
    }
    const std::string key = std::string(midi::kDeviceKeyPrefix) + edit.id;
    midi::Device device = TRY(device_to_edit(data_.store, key, edit.id));
    device.name = name;
    device.channel = edit.channel;
    device.numbering = edit.numbering;
    device.enabled = edit.enabled;
    device.destination = edit.destination;
    TRY(device.validate());
    const boost::json::value value = device.to_json();
    TRY(write(key, value, edit.heads));
    return state();
  }

  const bool device_delete = action == "midi/device/delete";
  if (!device_delete && action != "midi/preset/delete") {
    return Error(kUnknownAction);
  }
  const Result<midi_management::Delete> read = midi_management::Delete::from_json(body);
  if (!read.has_value()) {
    return Error(midi_management::kInvalidDelete);
  }
  const midi_management::Delete& request = *read;
  if (!morvel_base::uuid::is_uuid(request.id)) {
    return Error(kBadIdentity);
  }
  const std::string key =
      std::string(device_delete ? midi::kDeviceKeyPrefix : midi::kPresetKeyPrefix) + request.id;
  const std::vector<const sync::Revision*> heads = data_.store.values(key);
  if (heads.size() != 1 || !heads.front()->value.has_value()) {
    return Error(kMissingOrConflict);
  }
  TRY(check_unused(data_.store, key, device_delete ? Target::Device : Target::Preset, request.id));
  TRY(write(key, std::nullopt, request.heads));
  return state();
}

}  // namespace morvel_show_core
