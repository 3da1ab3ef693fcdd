/*
 * Tests how a device's imported settings become local bindings. `own_key` turns a source field
 * name into a key and `own_action` turns a numeric id into an action; `Controls::from_source`
 * applies both to a set of text fields, and `validate` holds every binding to the same two
 * mappings. A `LocalProfile` joins optional trigger settings and optional controls with a
 * provenance text. The JSON readers check shape and types only, so several texts they accept would
 * fail `validate`.
 */
#include "core/src/device_controls.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::device_controls {
namespace {

namespace bj = boost::json;
using testing_support::error_of;
using testing_support::parsed;
using testing_support::repeated;

// The import has its own sentences for a bad button style and a bad action id. Broken rules in
// `Controls::validate` share kInvalidControls, so a failing row does not say which rule refused
// it; that is why the cases below try to break one rule at a time.
constexpr std::string_view kUnknownButtonStyle = "Onbekende MIDI-knopstijl";
constexpr std::string_view kNotAnActionId = "Toestelactie moet een actie-ID zijn";
constexpr std::string_view kInvalidControls = "Ongeldige lokale toestelacties";
constexpr std::string_view kInvalidProfile = "Lokaal bronprofiel ongeldig";
constexpr std::string_view kSelectionMidi = "Bronimport activeert geen selectie-MIDI";

// A valid binding of the Bluetooth key with `suffix` to action id `id`.
Binding key_binding(const std::string& suffix, std::uint16_t id = 6) {
  // The action is derived from the id, so another id still gives a matching pair: 6 gives
  // "song:next", and 7 gives no action.
  return Binding{"keyboard:" + suffix, "bluetoothInput" + suffix, id, own_action(id)};
}

Controls with_bindings(std::size_t count) {
  Controls controls;
  for (std::size_t i = 0; i < count; ++i) {
    // The index is the suffix, which keeps the keys distinct; a repeated key would make the
    // controls invalid whatever their count.
    controls.bindings.push_back(key_binding(std::to_string(i)));
  }
  return controls;
}

TEST(OwnKey, MapsEverySourceNameToOneKey) {
  struct Case {
    std::string_view source;
    std::string_view key;
  };
  // Fixed names must match whole and in letter case: a trailing 2 or a lower-case i sends them to
  // the fallback, "legacy:device:" plus the full source name. Note and controller numbers may have
  // one plus sign and leading zeros and must end up in 0 to 127, so "+007" becomes 7, while 128, a
  // minus sign, a space or a number too large falls back. A Bluetooth suffix is copied as it is,
  // even when empty.
  const Case cases[] = {
      {"layoutInputLeftSwipe", "gesture:swipe_left"},
      {"layoutInputRightSwipe", "gesture:swipe_right"},
      {"layoutInputSongSelection", "song:select"},
      {"layoutInputSongCompletion", "song:complete"},
      {"layoutInputSongSecondSelection", "song:second_select"},
      {"layoutInputLeftSwipe2", "legacy:device:layoutInputLeftSwipe2"},
      {"layoutinputLeftSwipe", "legacy:device:layoutinputLeftSwipe"},
      {"bluetoothInput", "keyboard:"},
      {"bluetoothInput32", "keyboard:32"},
      {"bluetoothInput Pijl links", "keyboard: Pijl links"},
      {"midiInputNote+007", "midi:note:7"},
      {"midiInputNote127", "midi:note:127"},
      {"midiInputNote0000000000000000000060", "midi:note:60"},
      {"midiInputNote128", "legacy:device:midiInputNote128"},
      {"midiInputNote", "legacy:device:midiInputNote"},
      {"midiInputNote+", "legacy:device:midiInputNote+"},
      {"midiInputNote-1", "legacy:device:midiInputNote-1"},
      {"midiInputNote++1", "legacy:device:midiInputNote++1"},
      {"midiInputNote 1", "legacy:device:midiInputNote 1"},
      {"midiInputNote99999999999", "legacy:device:midiInputNote99999999999"},
      {"midiInputController0", "midi:cc:0"},
      {"midiInputController64", "midi:cc:64"},
      {"midiInputController128", "legacy:device:midiInputController128"},
      {"midiInputPedal", "legacy:device:midiInputPedal"},
      {"flicInput3", "legacy:device:flicInput3"},
      {"", "legacy:device:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(own_key(c.source), c.key);
  }
}

TEST(OwnAction, KnowsThreeActions) {
  EXPECT_EQ(own_action(5), "song:previous");
  EXPECT_EQ(own_action(6), "song:next");
  EXPECT_EQ(own_action(98), "midi:send");
  // Neighbours of the three known ids and both ends of the 16-bit range. An unknown id is not an
  // error here: it gives no action.
  for (const std::uint16_t id : {0, 1, 4, 7, 97, 99, 65535}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(own_action(id), std::nullopt);
  }
}

TEST(ControlsFromSource, BindsTheInputFieldsInByteOrder) {
  // Holds one field of each kind: the button style, an unrelated field, an input with value 0, an
  // input whose id has a sign and zeros, and one whose id has no action.
  const SourceFields fields = {
      {"midiButtonStyle", "2"},      {"midiInputNote60", "6"}, {"bluetoothInput32", "5"},
      {"midiInputNote61", "0"},      {"displayTheme", "3"},    {"flicInput3", "+0098"},
      {"layoutInputLeftSwipe", "7"},
  };
  const morvel_base::Result<Controls> controls = Controls::from_source("iPad Toetsen", fields);
  ASSERT_TRUE(controls.has_value()) << controls.error();
  EXPECT_EQ(controls->source_device, "iPad Toetsen");
  EXPECT_EQ(controls->button_style, "latch");
  // Four of the seven fields become bindings. The style goes to `button_style`, the theme is
  // ignored, and note 61 is dropped because id 0 binds nothing. "+0098" is read as 98, and id 7 is
  // kept without an action. The order follows the source names; ordered by key,
  // "gesture:swipe_left" would come first.
  const std::vector<Binding> expected = {
      {"keyboard:32", "bluetoothInput32", 5, "song:previous"},
      {"legacy:device:flicInput3", "flicInput3", 98, "midi:send"},
      {"gesture:swipe_left", "layoutInputLeftSwipe", 7, std::nullopt},
      {"midi:note:60", "midiInputNote60", 6, "song:next"},
  };
  EXPECT_EQ(controls->bindings, expected);
}

TEST(ControlsFromSource, ReadsTheButtonStyleAndNothingElseFromAnEmptyDevice) {
  struct Case {
    std::string_view name;
    SourceFields fields;
    std::optional<std::string> style;
  };
  // "MidiInputNote60" with a capital M is not an input field, so its value "abc" is never judged
  // as an action id. An empty device name is accepted.
  const Case cases[] = {
      {"no fields", {}, std::nullopt},
      {"momentary", {{"midiButtonStyle", "1"}}, "momentary"},
      {"latch", {{"midiButtonStyle", "2"}}, "latch"},
      {"only unrelated fields", {{"name", "x"}, {"MidiInputNote60", "abc"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<Controls> controls = Controls::from_source("", c.fields);
    ASSERT_TRUE(controls.has_value()) << controls.error();
    EXPECT_EQ(*controls, (Controls{"", c.style, {}}));
  }
}

TEST(ControlsFromSource, TakesActionIdsUpTo65535) {
  struct Case {
    std::string_view value;
    std::uint16_t id;
  };
  // An id may have one plus sign and leading zeros, so the length of the text is no limit; the
  // value is. 65535 is the largest that fits the 16-bit field.
  const Case cases[] = {{"1", 1}, {"+5", 5}, {"0006", 6}, {"65535", 65535}, {"+065535", 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const morvel_base::Result<Controls> controls =
        Controls::from_source("", {{"bluetoothInputA", std::string(c.value)}});
    ASSERT_TRUE(controls.has_value()) << controls.error();
    ASSERT_EQ(controls->bindings.size(), 1u);
    EXPECT_EQ(controls->bindings[0].source_action_id, c.id);
  }
}

TEST(ControlsFromSource, RefusesWithTheRightSentence) {
  struct Case {
    std::string_view name;
    SourceFields fields;
    std::string_view sentence;
  };
  // The style is matched as text, so "01" is refused although an action id may have leading zeros.
  // The twenty digits are 2^64 + 5, which a wrapping 64-bit parse would take for the valid id 5.
  // One bad value refuses the whole import. Notes "60" and "060" give the same key, and the import
  // reports that with the sentence of `validate`.
  const Case cases[] = {
      {"button style by name", {{"midiButtonStyle", "momentary"}}, kUnknownButtonStyle},
      {"button style 0", {{"midiButtonStyle", "0"}}, kUnknownButtonStyle},
      {"button style 01", {{"midiButtonStyle", "01"}}, kUnknownButtonStyle},
      {"empty", {{"bluetoothInput1", ""}}, kNotAnActionId},
      {"a lone sign", {{"bluetoothInput1", "+"}}, kNotAnActionId},
      {"a minus sign", {{"bluetoothInput1", "-5"}}, kNotAnActionId},
      {"a space", {{"bluetoothInput1", " 5"}}, kNotAnActionId},
      {"a decimal point", {{"bluetoothInput1", "1.5"}}, kNotAnActionId},
      {"65536", {{"bluetoothInput1", "65536"}}, kNotAnActionId},
      {"twenty digits", {{"bluetoothInput1", "18446744073709551621"}}, kNotAnActionId},
      {"a bad value even when another is fine",
       {{"flicInput1", "6"}, {"midiInputX", "x"}},
       kNotAnActionId},
      {"the note 60 twice",
       {{"midiInputNote60", "5"}, {"midiInputNote060", "6"}},
       kInvalidControls},
      {"a source device of 81 characters", {}, kInvalidControls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name selects the long device name. Rename that row and it runs with an empty
    // device and no fields, which is valid, so the test would fail.
    const std::string device = c.name.starts_with("a source device") ? std::string(81, 'd') : "";
    const morvel_base::Result<Controls> controls = Controls::from_source(device, c.fields);
    ASSERT_FALSE(controls.has_value());
    EXPECT_EQ(controls.error(), c.sentence);
  }
}

TEST(ControlsValidate, ChecksEveryRule) {
  Controls note_as_060 = with_bindings(0);
  // One binding whose source name has a leading zero. `own_key` reads it as note 60, so the key
  // matches although the two spellings differ.
  note_as_060.bindings = {{"midi:note:60", "midiInputNote060", 5, "song:previous"}};
  Controls same_key_twice = with_bindings(2);
  same_key_twice.bindings[1] = same_key_twice.bindings[0];
  Controls wrong_action = with_bindings(1);
  // The id is 6, which stands for "song:next", so this action contradicts it.
  wrong_action.bindings[0].action = "song:previous";
  Controls missing_action = with_bindings(1);
  // An absent action is right only for an id that has none. Id 6 has one, so leaving it out is
  // refused.
  missing_action.bindings[0].action.reset();
  Controls wrong_key = with_bindings(1);
  // The source key is still "bluetoothInput0", for which the key must be "keyboard:0".
  wrong_key.bindings[0].key = "keyboard:x";
  Controls zero_id = with_bindings(0);
  // Id 0 has no action and the binding carries none, so the id itself is the only thing wrong.
  // Compare id 7 below, which also has no action but is valid.
  zero_id.bindings = {key_binding("1", 0)};
  Controls no_action_id = with_bindings(0);
  no_action_id.bindings = {key_binding("1", 7)};
  Controls other_family = with_bindings(0);
  // The key has the fallback form and the action fits id 5, so only the source name is wrong:
  // "pedalInput" is not an input family. The fallback key alone does not make a source key
  // acceptable.
  other_family.bindings = {{"legacy:device:pedalInput1", "pedalInput1", 5, "song:previous"}};
  Controls long_source_key = with_bindings(0);
  // "bluetoothInput" has 14 characters, so 87 more make 101, one over the limit; the 86 used below
  // reach exactly 100.
  long_source_key.bindings = {key_binding(std::string(87, 'k'))};
  Controls longest_source_key = with_bindings(0);
  longest_source_key.bindings = {key_binding(std::string(86, 'k'))};
  Controls control_in_source_key = with_bindings(0);
  // The tab ends up in both the key and the source key, so the two still match and the control
  // character is what gets refused.
  control_in_source_key.bindings = {key_binding("\t")};
  struct Case {
    std::string_view name;
    Controls controls;
    std::string_view sentence;  // Empty: valid.
  };
  // The limits are 256 bindings, 80 characters for the device name and 100 for a source key.
  // Length is counted in characters, not bytes: 80 times "é" takes 160 bytes in UTF-8 and passes.
  // A style that is absent is valid, while an empty one is not.
  const Case cases[] = {
      {"empty", Controls{}, ""},
      {"256 bindings", with_bindings(256), ""},
      {"257 bindings", with_bindings(257), kInvalidControls},
      {"source device of 80 characters", Controls{std::string(80, 'd'), std::nullopt, {}}, ""},
      {"source device of 80 two-byte characters", Controls{repeated("é", 80), std::nullopt, {}},
       ""},
      {"source device of 81 characters", Controls{std::string(81, 'd'), std::nullopt, {}},
       kInvalidControls},
      {"control character in the source device", Controls{"iPad\n", std::nullopt, {}},
       kInvalidControls},
      {"momentary", Controls{"", "momentary", {}}, ""},
      {"latch", Controls{"", "latch", {}}, ""},
      {"Latch", Controls{"", "Latch", {}}, kInvalidControls},
      {"empty button style", Controls{"", "", {}}, kInvalidControls},
      {"two source keys for one key", note_as_060, ""},
      {"one key twice", same_key_twice, kInvalidControls},
      {"action not matching the id", wrong_action, kInvalidControls},
      {"action missing for its id", missing_action, kInvalidControls},
      {"key not matching the source key", wrong_key, kInvalidControls},
      {"action id 0", zero_id, kInvalidControls},
      {"an id without action", no_action_id, ""},
      {"source key of no input family", other_family, kInvalidControls},
      {"source key of 100 characters", longest_source_key, ""},
      {"source key of 101 characters", long_source_key, kInvalidControls},
      {"control character in the source key", control_in_source_key, kInvalidControls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.controls.validate()), c.sentence);
  }
}

TEST(LocalProfileValidate, ChecksProvenanceSettingsThenControls) {
  // The defaults pass the settings' own check, so each copy below fails only through the fields
  // changed on it.
  trigger::Settings plain = trigger::Settings::default_();
  trigger::Settings selecting = plain;
  selecting.selection_action = true;
  trigger::Settings broken = plain;
  // Either switch narrows or widens the choice of presets, and the two together are what the
  // settings' own check refuses.
  broken.devices_only = true;
  broken.all_presets = true;
  // Breaks both the settings' own rule and the ban on selection MIDI, to show which of the two is
  // reported.
  trigger::Settings broken_and_selecting = broken;
  broken_and_selecting.selection_action = true;
  Controls bad_controls;
  bad_controls.button_style = "toggle";
  struct Case {
    std::string_view name;
    LocalProfile profile;
    std::string_view sentence;  // Empty: valid.
  };
  // Provenance comes first, then the settings' own check, then the ban on selection MIDI.
  // Provenance takes 1 to 160 characters. U+0085 is a control character that UTF-8 stores as two
  // bytes, both above 0x7F, so a test for bytes below 0x20 would miss it. At least one of settings
  // and controls must be there.
  const Case cases[] = {
      {"settings only", {plain, std::nullopt, "BandHelper"}, ""},
      {"controls only", {std::nullopt, Controls{}, "BandHelper"}, ""},
      {"both", {plain, with_bindings(3), std::string(160, 'p')}, ""},
      {"neither", {std::nullopt, std::nullopt, "BandHelper"}, kInvalidProfile},
      {"empty provenance", {plain, std::nullopt, ""}, kInvalidProfile},
      {"provenance of 161 characters",
       {plain, std::nullopt, std::string(161, 'p')},
       kInvalidProfile},
      {"control character in the provenance",
       {plain, std::nullopt, "Band\u0085Helper"},
       kInvalidProfile},
      {"bad provenance before bad settings", {broken, std::nullopt, ""}, kInvalidProfile},
      {"settings that switch selection MIDI on",
       {selecting, Controls{}, "BandHelper"},
       kSelectionMidi},
      {"settings that fail their own check",
       {broken, std::nullopt, "BandHelper"},
       "Ongeldige triggerinstellingen"},
      {"the settings' own check first",
       {broken_and_selecting, std::nullopt, "BandHelper"},
       "Ongeldige triggerinstellingen"},
      {"bad controls", {plain, bad_controls, "BandHelper"}, kInvalidControls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.profile.validate()), c.sentence);
  }
}

TEST(DeviceControlsJson, WritesEveryKeyInOrder) {
  // Covers both states of the optional action: id 7 has none, id 5 has one.
  const Controls controls{"iPad",
                          std::nullopt,
                          {{"gesture:swipe_left", "layoutInputLeftSwipe", 7, std::nullopt},
                           {"keyboard:32", "bluetoothInput32", 5, "song:previous"}}};
  const std::string text = morvel_base::json::record_text(controls.to_json());
  // Absent options are written as null and not left out, unlike the conflict flag of a cue chain.
  // Comparing the whole text also fixes the key order.
  EXPECT_EQ(text, R"({"source_device":"iPad","button_style":null,"bindings":[)"
                  R"({"key":"gesture:swipe_left","source_key":"layoutInputLeftSwipe",)"
                  R"("source_action_id":7,"action":null},)"
                  R"({"key":"keyboard:32","source_key":"bluetoothInput32","source_action_id":5,)"
                  R"("action":"song:previous"}]})");
  const morvel_base::Result<Controls> read = Controls::from_json(parsed(text));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, controls);

  const LocalProfile profile{std::nullopt, Controls{"", "latch", {}}, "BandHelper"};
  const std::string profile_text = morvel_base::json::record_text(profile.to_json());
  EXPECT_EQ(profile_text,
            R"({"settings":null,"controls":{"source_device":"","button_style":"latch",)"
            R"("bindings":[]},"provenance":"BandHelper"})");
  const morvel_base::Result<LocalProfile> read_profile =
      LocalProfile::from_json(parsed(profile_text));
  ASSERT_TRUE(read_profile.has_value()) << read_profile.error();
  EXPECT_EQ(*read_profile, profile);

  // Only the round trip is checked here: the settings must come back equal, whatever their text
  // looks like.
  const LocalProfile with_settings{trigger::Settings::default_(), std::nullopt, "x"};
  const morvel_base::Result<LocalProfile> read_settings =
      LocalProfile::from_json(parsed(morvel_base::json::record_text(with_settings.to_json())));
  ASSERT_TRUE(read_settings.has_value()) << read_settings.error();
  EXPECT_EQ(*read_settings, with_settings);
}

TEST(DeviceControlsJson, BindingReaderAcceptsItsFormsOnly) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<Binding> expected;  // None: refused.
  };
  const Binding next{"k", "s", 6, "song:next"};
  const Binding none{"k", "s", 6, std::nullopt};
  // In an object a missing action reads the same as null, but the array form needs all four
  // positions, so three values are refused. The id must be a JSON integer from 0 to 65535; 5.0 and
  // "5" are not converted. Empty keys, id 0 and the action "x" are read as they are, because
  // content is left to `validate`.
  const Case cases[] = {
      {"object", R"({"key":"k","source_key":"s","source_action_id":6,"action":"song:next"})", next},
      {"no action", R"({"key":"k","source_key":"s","source_action_id":6})", none},
      {"action null", R"({"key":"k","source_key":"s","source_action_id":6,"action":null})", none},
      {"content left to the check",
       R"({"key":"","source_key":"","source_action_id":0,"action":"x"})", Binding{"", "", 0, "x"}},
      {"id 65535", R"({"key":"k","source_key":"s","source_action_id":65535})",
       Binding{"k", "s", 65535, std::nullopt}},
      {"array of four", R"(["k","s",6,"song:next"])", next},
      {"array of four with null", R"(["k","s",6,null])", none},
      {"array of three", R"(["k","s",6])", std::nullopt},
      {"array of five", R"(["k","s",6,null,1])", std::nullopt},
      {"no source_action_id", R"({"key":"k","source_key":"s"})", std::nullopt},
      {"no key", R"({"source_key":"s","source_action_id":6})", std::nullopt},
      {"key null", R"({"key":null,"source_key":"s","source_action_id":6})", std::nullopt},
      {"id 65536", R"({"key":"k","source_key":"s","source_action_id":65536})", std::nullopt},
      {"id -1", R"({"key":"k","source_key":"s","source_action_id":-1})", std::nullopt},
      {"id 5.0", R"({"key":"k","source_key":"s","source_action_id":5.0})", std::nullopt},
      {"id as a string", R"({"key":"k","source_key":"s","source_action_id":"5"})", std::nullopt},
      {"action a number", R"({"key":"k","source_key":"s","source_action_id":6,"action":6})",
       std::nullopt},
      {"extra key", R"({"key":"k","source_key":"s","source_action_id":6,"label":"x"})",
       std::nullopt},
      {"a string", R"("k")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<Binding> read = Binding::from_json(parsed(c.text));
    // Both sides must agree on whether there is a value before either is dereferenced; ASSERT ends
    // the test here if they do not.
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << (read ? "" : read.error());
    if (c.expected.has_value()) {
      EXPECT_EQ(*read, *c.expected);
    }
  }
}

TEST(DeviceControlsJson, ControlsReaderAcceptsItsFormsOnly) {
  const Binding next{"k", "s", 6, "song:next"};
  const std::string_view binding =
      R"({"key":"k","source_key":"s","source_action_id":6,"action":"song:next"})";
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<Controls> expected;  // None: refused.
  };
  // Each key may be left out, and a short array leaves the remaining positions at their defaults.
  // Null is taken for the two texts, where a null device name becomes an empty one, but not for
  // `bindings`, which must be an array when present. One unreadable binding refuses the whole
  // text.
  const Case cases[] = {
      {"empty object", "{}", Controls{}},
      {"empty bindings", R"({"bindings":[]})", Controls{}},
      {"source device null", R"({"source_device":null})", Controls{}},
      {"button style null", R"({"button_style":null})", Controls{}},
      {"all keys",
       R"({"source_device":"iPad","button_style":"latch","bindings":[)" + std::string(binding) +
           "]}",
       Controls{"iPad", "latch", {next}}},
      {"empty array", "[]", Controls{}},
      {"array of one", R"(["iPad"])", Controls{"iPad", std::nullopt, {}}},
      {"array of three", R"(["iPad","momentary",[["k","s",6,"song:next"]]])",
       Controls{"iPad", "momentary", {next}}},
      {"array of four", R"(["iPad",null,[],1])", std::nullopt},
      {"extra key", R"({"source_device":"iPad","profile":1})", std::nullopt},
      {"source device a number", R"({"source_device":5})", std::nullopt},
      {"button style a number", R"({"button_style":2})", std::nullopt},
      {"bindings null", R"({"bindings":null})", std::nullopt},
      {"bindings an object", R"({"bindings":{}})", std::nullopt},
      {"a binding without source_action_id", R"({"bindings":[{"key":"k","source_key":"s"}]})",
       std::nullopt},
      {"a binding with an extra key",
       R"({"bindings":[{"key":"k","source_key":"s","source_action_id":6,"x":1}]})", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<Controls> read = Controls::from_json(parsed(c.text));
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << (read ? "" : read.error());
    if (c.expected.has_value()) {
      EXPECT_EQ(*read, *c.expected);
    }
  }
}

TEST(DeviceControlsJson, LocalProfileReaderAcceptsItsFormsOnly) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // When this is false the next two flags are not looked at, since there is no profile to
    // inspect.
    bool accepted;
    bool settings;
    bool controls;
  };
  // Only provenance is required. An empty object gives settings or controls that are present with
  // defaults, while null or a missing key gives none. A profile with neither is read here, yet
  // `validate` refuses it, so reading alone does not show that a profile can be used. Unknown keys
  // are refused at the top level and inside both nested objects.
  const Case cases[] = {
      {"provenance only", R"({"provenance":"p"})", true, false, false},
      {"nulls", R"({"settings":null,"controls":null,"provenance":"p"})", true, false, false},
      {"empty settings and controls", R"({"settings":{},"controls":{},"provenance":"p"})", true,
       true, true},
      {"array of three", R"([{},null,"p"])", true, true, false},
      {"array of two", R"([{},{}])", false, false, false},
      {"no provenance", R"({"settings":{}})", false, false, false},
      {"provenance null", R"({"settings":{},"provenance":null})", false, false, false},
      {"extra key", R"({"provenance":"p","origin":"x"})", false, false, false},
      {"controls with an extra key", R"({"controls":{"x":1},"provenance":"p"})", false, false,
       false},
      {"settings a string", R"({"settings":"standaard","provenance":"p"})", false, false, false},
      {"settings with an unknown key", R"({"settings":{"x":true},"provenance":"p"})", false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<LocalProfile> read = LocalProfile::from_json(parsed(c.text));
    ASSERT_EQ(read.has_value(), c.accepted) << (read ? "" : read.error());
    if (c.accepted) {
      EXPECT_EQ(read->provenance, "p");
      EXPECT_EQ(read->settings.has_value(), c.settings);
      EXPECT_EQ(read->controls.has_value(), c.controls);
    }
  }
}

}  // namespace
}  // namespace morvel_show_core::device_controls
