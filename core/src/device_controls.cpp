/*
 * Turns another app's device fields into control bindings, and checks, writes and reads those
 * bindings and the profile around them as JSON. Controls::from_source derives every binding
 * through own_key and own_action, and validation derives both again from the stored source key and
 * id, so a stored name or action that disagrees with these tables is refused. The from_json
 * readers check shape only, so a value read that way needs validate before its contents can be
 * relied on, while from_source validates its own result. LocalProfile hands its two optional parts
 * to their own checks and readers.
 */
#include "core/src/device_controls.h"

#include <array>
#include <set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/record.h"

namespace morvel_show_core::device_controls {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

constexpr std::string_view kUnknownButtonStyle = "Onbekende MIDI-knopstijl";
constexpr std::string_view kNotAnActionId = "Toestelactie moet een actie-ID zijn";
constexpr std::string_view kInvalidControls = "Ongeldige lokale toestelacties";
constexpr std::string_view kInvalidProfile = "Lokaal bronprofiel ongeldig";
constexpr std::string_view kSelectionMidi = "Bronimport activeert geen selectie-MIDI";

// Starts with none of the input families, so from_source's loop over the bindings passes this
// field by and never reads its value as an action id.
constexpr std::string_view kButtonStyleField = "midiButtonStyle";
constexpr std::string_view kMomentary = "momentary";
constexpr std::string_view kLatch = "latch";

// Tested as prefixes. "midiInput" covers both the controller and the note prefix below, so those
// need no entry of their own.
constexpr std::array<std::string_view, 4> kInputFamilies = {"layoutInput", "bluetoothInput",
                                                            "midiInput", "flicInput"};

struct LayoutName {
  std::string_view source;
  std::string_view key;
};
// Matched on the whole name, not as prefixes: "layoutInputLeftSwipe2" finds nothing here and
// becomes "legacy:device:layoutInputLeftSwipe2".
constexpr LayoutName kLayoutNames[] = {
    {"layoutInputLeftSwipe", "gesture:swipe_left"},
    {"layoutInputRightSwipe", "gesture:swipe_right"},
    {"layoutInputSongSelection", "song:select"},
    {"layoutInputSongCompletion", "song:complete"},
    {"layoutInputSongSecondSelection", "song:second_select"},
};

constexpr std::string_view kBluetoothPrefix = "bluetoothInput";
constexpr std::string_view kControllerPrefix = "midiInputController";
constexpr std::string_view kNotePrefix = "midiInputNote";
constexpr std::string_view kLegacyPrefix = "legacy:device:";
constexpr std::uint32_t kMaxMidiNumber = 127;

// One or more ASCII digits after an optional "+", with a value of at most `maximum`
// (leading zeros allowed, however many).
std::optional<std::uint32_t> unsigned_number(std::string_view text, std::uint32_t maximum) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  // Tested after the sign is removed, so a lone "+" is refused like an empty text. Only one sign
  // is taken off: in "++5" the second one fails the digit test.
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit keeps `value` at most `maximum` before the next multiplication.
    // With 65535 the largest intermediate result is 655359, so a long row of digits cannot wrap
    // around into an acceptable number.
    if (value > maximum) {
      return std::nullopt;
    }
  }
  return value;
}

bool of_input_family(std::string_view source_key) {
  for (const std::string_view family : kInputFamilies) {
    if (source_key.starts_with(family)) {
      return true;
    }
  }
  return false;
}

// "midi:<kind>:<n>" when `source_key` is `prefix` followed by a MIDI number.
std::optional<std::string> midi_key(std::string_view source_key, std::string_view prefix,
                                    std::string_view kind) {
  // A wrong prefix and an unusable number both give no value, which own_key takes as a sign to try
  // its next rule. "midiInputController128" is therefore not an error but ends as
  // "legacy:device:midiInputController128".
  if (!source_key.starts_with(prefix)) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> number =
      unsigned_number(source_key.substr(prefix.size()), kMaxMidiNumber);
  if (!number.has_value()) {
    return std::nullopt;
  }
  std::string key = "midi:";
  key += kind;
  key += ':';
  // Printed from the parsed value, so "midiInputNote7", "midiInputNote07" and "midiInputNote+7"
  // all become "midi:note:7". Two such fields on one device collide, and Controls::validate
  // refuses the pair.
  key += std::to_string(*number);
  return key;
}

// Recomputes the key and action instead of trusting the stored ones. Changing a result of own_key
// or own_action therefore makes library files that hold the former result fail validation. The
// action comparison includes "none": id 7 passes only when no action is stored.
bool valid_binding(const Binding& binding) {
  return valid_text(binding.source_key, 1, kMaxSourceKey) && of_input_family(binding.source_key) &&
         binding.key == own_key(binding.source_key) && binding.source_action_id != 0 &&
         binding.action == own_action(binding.source_action_id);
}

}  // namespace

std::string own_key(std::string_view source_key) {
  for (const LayoutName& layout : kLayoutNames) {
    if (source_key == layout.source) {
      return std::string(layout.key);
    }
  }
  // The suffix is kept exactly as written, without a check of its own: "bluetoothInput" alone
  // gives "keyboard:".
  if (source_key.starts_with(kBluetoothPrefix)) {
    return "keyboard:" + std::string(source_key.substr(kBluetoothPrefix.size()));
  }
  if (std::optional<std::string> key = midi_key(source_key, kControllerPrefix, "cc")) {
    return *std::move(key);
  }
  if (std::optional<std::string> key = midi_key(source_key, kNotePrefix, "note")) {
    return *std::move(key);
  }
  // Keeping the whole source key lets a control without a rule of its own, such as "flicInput1",
  // still have a distinct key.
  return std::string(kLegacyPrefix) + std::string(source_key);
}

std::optional<std::string> own_action(std::uint16_t source_action_id) {
  switch (source_action_id) {
    case 5:
      return "song:previous";
    case 6:
      return "song:next";
    case 98:
      return "midi:send";
    // An id without an action here is not a failure: from_source keeps the binding with its source
    // id and an empty action.
    default:
      return std::nullopt;
  }
}

// --- Binding ---

bj::value Binding::to_json() const {
  bj::object object;
  object.emplace("key", key);
  object.emplace("source_key", source_key);
  object.emplace("source_action_id", source_action_id);
  object.emplace("action", action.has_value() ? bj::value(*action) : bj::value(nullptr));
  return object;
}

Result<Binding> Binding::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"key", "source_key", "source_action_id", "action"};
  // These values are indexes into kFields, so both lists must keep the same order. The other
  // readers below pair their lists in the same way.
  enum Field : std::size_t { kKey, kSourceKey, kSourceActionId, kAction };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
  Binding read;
  read.key = TRY(fields.text(kKey));
  read.source_key = TRY(fields.text(kSourceKey));
  read.source_action_id = TRY(fields.integer<std::uint16_t>(kSourceActionId));
  read.action = TRY(fields.optional_text(kAction));
  return read;
}

// --- Controls ---

Result<Controls> Controls::from_source(std::string source_device,
                                       const SourceFields& source_fields) {
  Controls controls;
  controls.source_device = std::move(source_device);
  if (const auto style = source_fields.find(kButtonStyleField); style != source_fields.end()) {
    // Compared as text, so "01" or "+1" is an unknown style, although the same spellings are
    // accepted for an action id. Without the field, `button_style` stays empty.
    if (style->second == "1") {
      controls.button_style = std::string(kMomentary);
    } else if (style->second == "2") {
      controls.button_style = std::string(kLatch);
    } else {
      return Error(kUnknownButtonStyle);
    }
  }
  // SourceFields is ordered by std::string, which compares bytes as unsigned values.
  for (const auto& [source_key, value] : source_fields) {
    if (!of_input_family(source_key)) {
      continue;
    }
    // The limit is the largest std::uint16_t, which is why the narrowing cast below cannot change
    // the id.
    const std::optional<std::uint32_t> id = unsigned_number(value, 65'535);
    if (!id.has_value()) {
      // One unreadable value in an input family fails the whole import; no partial set of controls
      // is returned.
      return Error(kNotAnActionId);
    }
    // Must be skipped here, because valid_binding refuses id 0 and a single such entry would fail
    // the whole result.
    if (*id == 0) {
      continue;
    }
    const auto action_id = static_cast<std::uint16_t>(*id);
    controls.bindings.push_back(
        Binding{own_key(source_key), source_key, action_id, own_action(action_id)});
  }
  // Catches what the loop does not look at: source keys that are too long, too many bindings, and
  // different source names that led to the same key.
  TRY(controls.validate());
  return controls;
}

Result<void> Controls::validate() const {
  const bool style_known =
      !button_style.has_value() || *button_style == kMomentary || *button_style == kLatch;
  if (!valid_text(source_device, 0, kMaxSourceDevice) || !style_known ||
      bindings.size() > kMaxBindings) {
    return Error(kInvalidControls);
  }
  // The views point into the bindings' own strings, which stay unchanged while this check runs.
  // The set compares contents, so equal keys in different bindings are found.
  std::set<std::string_view> keys;
  for (const Binding& binding : bindings) {
    if (!keys.insert(binding.key).second || !valid_binding(binding)) {
      return Error(kInvalidControls);
    }
  }
  return {};
}

bj::value Controls::to_json() const {
  bj::array list;
  list.reserve(bindings.size());
  for (const Binding& binding : bindings) {
    list.push_back(binding.to_json());
  }
  bj::object object;
  object.emplace("source_device", source_device);
  object.emplace("button_style",
                 button_style.has_value() ? bj::value(*button_style) : bj::value(nullptr));
  object.emplace("bindings", std::move(list));
  return object;
}

Result<Controls> Controls::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"source_device", "button_style", "bindings"};
  enum Field : std::size_t { kSourceDevice, kButtonStyle, kBindings };
  const record::Fields fields = TRY(record::Fields::read(
      json, kFields, {record::UnknownKeys::Refuse, record::ArrayLength::UpToFields}));
  Controls read;
  // Older library files may hold null here; it reads as the empty name it always meant.
  read.source_device = TRY(fields.optional_text(kSourceDevice)).value_or("");
  read.button_style = TRY(fields.optional_text(kButtonStyle));
  // Only a missing key leaves the list empty; a JSON null goes on to the array reader and is
  // refused.
  if (fields.find(kBindings) != nullptr) {
    const bj::array* list = TRY(fields.array(kBindings));
    // The number of bindings is not limited here; kMaxBindings is applied by validate. One
    // malformed binding makes the whole read fail.
    read.bindings.reserve(list->size());
    for (const bj::value& binding : *list) {
      Binding read_binding = TRY(Binding::from_json(binding));
      read.bindings.push_back(std::move(read_binding));
    }
  }
  return read;
}

// --- LocalProfile ---

Result<void> LocalProfile::validate() const {
  if (!valid_text(provenance, 1, kMaxProvenance)) {
    return Error(kInvalidProfile);
  }
  if (settings.has_value()) {
    TRY(settings->validate());
    // Refused even when the settings passed their own check just above, so a profile that
    // validates cannot switch this on.
    if (settings->selection_action) {
      return Error(kSelectionMidi);
    }
  }
  // A provenance alone is not a profile. Controls that are present but empty do count, since only
  // their presence is tested.
  if (!settings.has_value() && !controls.has_value()) {
    return Error(kInvalidProfile);
  }
  if (controls.has_value()) {
    return controls->validate();
  }
  return {};
}

bj::value LocalProfile::to_json() const {
  bj::object object;
  object.emplace("settings", settings.has_value() ? settings->to_json() : bj::value(nullptr));
  object.emplace("controls", controls.has_value() ? controls->to_json() : bj::value(nullptr));
  object.emplace("provenance", provenance);
  return object;
}

Result<LocalProfile> LocalProfile::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"settings", "controls", "provenance"};
  enum Field : std::size_t { kSettings, kControls, kProvenance };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
  LocalProfile read;
  // Tested before the dereference, because find gives a null pointer for a missing key. Missing
  // and null both leave the part empty, which matches the nulls that to_json writes.
  if (!fields.absent(kSettings)) {
    read.settings = TRY(trigger::Settings::from_json(*fields.find(kSettings)));
  }
  if (!fields.absent(kControls)) {
    read.controls = TRY(Controls::from_json(*fields.find(kControls)));
  }
  read.provenance = TRY(fields.text(kProvenance));
  return read;
}

}  // namespace morvel_show_core::device_controls
