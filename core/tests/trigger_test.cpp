/*
 * Checks how a song, its presets, a device library and settings become one timed plan of MIDI and
 * OSC events, and how that plan is written to JSON and read back. Small builders make plain
 * records, a test then changes what it is about, and build returns either a plan or a Dutch
 * sentence saying why it refused. Plans are compared event by event, in order, by time, source
 * preset, route, bytes and OSC message. Separate tests cover has_extra, the search for steps on
 * extra devices, and navigate, the choice of the next list position.
 */
#include "core/src/trigger.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::trigger {
namespace {

namespace bj = boost::json;
using Bytes = std::vector<std::uint8_t>;
using testing_support::parsed;

// A distinct version 4 UUID text for each n.
std::string uuid(std::size_t n) { return testing_support::numbered_uuid(n); }

// Channels count from 1 here but from 0 in the MIDI status byte, so the default channel 1 with
// program 5 is expected as 0xC0 0x05.
midi::Step program_step(std::string device, std::uint16_t delay_ms, std::uint8_t program,
                        std::uint8_t channel = 1) {
  midi::Program message;
  message.channel = channel;
  message.program = program;
  return midi::Step{std::move(device), delay_ms, midi::Message{message}};
}

// Channel 2, controller 7 and value 100 must come out as 0xB1 0x07 0x64: the low half of the
// status byte is the channel minus one.
midi::Step control_step(std::string device, std::uint16_t delay_ms, std::uint8_t channel,
                        std::uint8_t controller, std::uint8_t value) {
  return midi::Step{
      std::move(device), delay_ms,
      midi::Message{midi::Control{.channel = channel, .controller = controller, .value = value}}};
}

// The bytes are expected in the event exactly as given here, with no channel or status added.
midi::Step raw_step(std::string device, std::uint16_t delay_ms, Bytes bytes) {
  return midi::Step{std::move(device), delay_ms, midi::Message{midi::Raw{std::move(bytes)}}};
}

// The name must hold more than spaces, because build refuses a preset with a blank one. A preset
// without steps is valid and makes no events, which the limit tests use to spend time or
// expansions only.
midi::Preset preset(std::string id, std::vector<midi::Step> steps = {}) {
  midi::Preset result;
  result.id = std::move(id);
  result.name = "Preset";
  result.steps = std::move(steps);
  return result;
}

// An empty port is allowed and means all ports, unless the device has its own destination. The
// `enabled` switch is left as it is by default, so that tests can see when the `active` source
// field decides instead.
midi::Device device(std::string id, std::string port) {
  midi::Device result;
  result.id = std::move(id);
  result.name = "Apparaat";
  result.channel = 1;
  result.numbering = "0..127";
  result.port = std::move(port);
  return result;
}

// The id 999 lies far from the small numbers used for presets and devices, so it cannot match one
// of them. No source fields are set, so Song Select makes no event until a test adds a number.
Song song(std::vector<std::string> presets) {
  Song result;
  result.id = uuid(999);
  result.title = "Zomer";
  result.presets = std::move(presets);
  return result;
}

// Wraps the port name in the named alternative. A default Route{} stands for all ports, so the two
// must not be mixed up in the expected lists.
Route named(std::string port) { return Route{Route::Named{std::move(port)}}; }

// In a plan the OSC device name also becomes the named route of the event, and the event then has
// no MIDI bytes.
Osc osc(std::string device, std::string address, std::int32_t value) {
  return Osc{std::move(device), std::move(address), OscValue{value}, {}};
}

std::string json_text(const Plan& plan) { return morvel_base::json::record_text(plan.to_json()); }

// One expected event. `osc` comes last and defaults to none, so that the many MIDI-only rows can
// leave it out.
struct Expected {
  std::uint32_t at_ms;
  std::optional<std::string> preset_id;
  Route route;
  Bytes bytes;
  std::optional<Osc> osc = std::nullopt;
};

void expect_events(const Plan& plan, const std::vector<Expected>& expected) {
  // The sizes must match before the loop indexes plan.events, or a short plan would be read past
  // its end. A failed ASSERT leaves only this helper, not the calling test; the plan's JSON is
  // printed to show what was made instead.
  ASSERT_EQ(plan.events.size(), expected.size()) << json_text(plan);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    const Event& event = plan.events[i];
    EXPECT_EQ(event.at_ms, expected[i].at_ms);
    EXPECT_EQ(event.preset_id, expected[i].preset_id);
    EXPECT_EQ(event.route, expected[i].route);
    EXPECT_EQ(event.bytes, expected[i].bytes);
    EXPECT_EQ(event.osc, expected[i].osc);
  }
}

// A library where the first song preset sends to a port device and to a device with its own
// destination, has an OSC message, one attached preset and a paired partner that is not
// expanded; the second song preset sends a bank select to a bare port name.
struct Library {
  // The ids are declared before the lists, so they are already set when the constructor body uses
  // them to link presets and devices.
  std::string a = uuid(1), b = uuid(2), partner = uuid(3), d = uuid(4);
  std::string synth = uuid(10), rack = uuid(11);
  midi::Destination destination{uuid(20), "Rack", "rtp_midi"};
  std::vector<midi::Preset> presets;
  std::vector<midi::Device> devices;

  Library() {
    midi::Preset first = preset(a, {program_step(synth, 0, 5), control_step(rack, 30, 2, 7, 100)});
    first.trigger.osc = {osc("Mixer", "/scene", 3)};
    first.trigger.attached = {b};
    // The pair is linked through source fields in both directions. If build followed that link,
    // the partner's program 9 on all ports would show up as an extra event.
    first.source_fields["morvel.paired_preset"] = partner;
    midi::Preset pair = preset(partner, {program_step("All Ports", 0, 9)});
    pair.source_fields["morvel.paired_preset"] = a;
    // Only the high bank byte is set, so the step must encode to a single controller 0 message,
    // 0xB0 0x00 0x01, with no low byte and no program change.
    midi::Bank bank;
    bank.bank_msb = 1;
    midi::Preset fourth = preset(d, {midi::Step{"Keys", 0, midi::Message{bank}}});
    presets = {first, preset(b, {raw_step("port:Drums", 5, {0x90, 0x3C, 0x64})}), pair, fourth};
    // The port stays empty on purpose: the step's route can then only come from the destination,
    // and falling back to all ports would fail the comparison.
    midi::Device with_destination = device(rack, "");
    with_destination.destination = destination;
    devices = {device(synth, "Synth"), with_destination};
  }
};

TEST(TriggerBuild, SongWithAttachedPairedAndOscPresets) {
  const Library library;
  Song the_song = song({library.a, library.d});
  // The text "12" becomes the data byte 0x0C after the Song Select status 0xF3. That event comes
  // first, at 0, goes to all ports and belongs to no preset.
  the_song.source_fields["midiSong"] = "12";
  Settings settings;
  // Without this only the first playable preset would be played, and the bank select of the second
  // would be missing.
  settings.all_presets = true;
  settings.song_select = true;
  settings.between_presets_ms = 100;
  settings.after_component_ms = 20;

  // Default order 1, 4, 6, 2, 3, 5: program at 0, control after its 30 ms delay and one
  // component gap, the OSC message one gap later, the attached preset's raw step after that.
  const std::vector<Expected> first_preset = {
      {0, std::nullopt, Route{}, {0xF3, 0x0C}},
      {0, library.a, named("Synth"), {0xC0, 0x05}},
      {50, library.a, Route{library.destination}, {0xB1, 0x07, 0x64}},
      {70, library.a, named("Mixer"), {}, osc("Mixer", "/scene", 3)},
      {95, library.b, named("Drums"), {0x90, 0x3C, 0x64}},
  };
  // Only the start of the second preset differs between the two modes. The times inside the first
  // preset are the same, so they are listed once above.
  struct Case {
    std::string_view name;
    bool serial_queue;
    std::uint32_t second_preset_ms;
  };
  // Serial: the attached preset ends at 95 (115 minus one gap), the first preset at 95 again
  // (four components: 95 + 20 - 20); the next starts 100 ms later. Parallel: each preset gives
  // back all its gaps and waits 10 ms: the first ends at 125 - 4 * 20 + 10 = 55.
  const Case cases[] = {{"serial queue", true, 195}, {"parallel", false, 155}};
  // In the parallel case the 125 builds up like this: the cursor is at 115 after the raw step and
  // its gap, the attached preset gives back 20 and waits 10, which makes 105, and the gap after
  // the attached component adds 20.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.serial_queue = c.serial_queue;
    // The empty last argument means that the song's own list is played; an id there would play
    // that one preset instead.
    const Result<Plan> plan = build(the_song, library.presets, library.devices, settings, {});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->song_id, the_song.id);
    EXPECT_EQ(plan->mode, "simulation");
    std::vector<Expected> expected = first_preset;
    expected.push_back({c.second_preset_ms, library.d, named("Keys"), {0xB0, 0x00, 0x01}});
    expect_events(*plan, expected);
  }
}

// Component 4 is the control change and 1 the program change. With 4 first, the control goes out
// at 0, then the programs at 0 + 100 = 100 and 100 + 50 = 150. In the default order the programs
// would come first and the control would follow at 150, so the result shows that the setting is
// used.
TEST(TriggerBuild, ComponentOrderAndStepDelaysAddUp) {
  const std::string id = uuid(1);
  const std::vector<midi::Preset> presets = {preset(
      id, {control_step("A", 0, 1, 7, 1), program_step("A", 100, 1), program_step("A", 50, 2)})};
  Settings settings;
  settings.component_order = {4, 1, 2, 3, 5, 6};
  const Result<Plan> plan = build(song({id}), presets, {}, settings, {});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  expect_events(*plan, {{0, id, named("A"), {0xB0, 0x07, 0x01}},
                        {100, id, named("A"), {0xC0, 0x01}},
                        {150, id, named("A"), {0xC0, 0x02}}});
}

// Without all_presets, the first preset plays in full and later ones add only their steps for the
// devices in accompany_devices. The blocks share one Settings object, so a switch set in one stays
// set in the next until it is changed back.
TEST(TriggerBuild, OnlyFirstPlayablePresetPlaysAndExtraDevicesPlayAlong) {
  const std::string first = uuid(1), pinned = uuid(2), second = uuid(3);
  const std::string extra = uuid(10), other = uuid(11);
  std::vector<midi::Preset> presets = {
      preset(first, {program_step(other, 0, 1), program_step(extra, 0, 2)}),
      preset(pinned, {program_step(extra, 0, 3)}),
      preset(second, {program_step(other, 0, 4), program_step(extra, 0, 5)}),
  };
  presets[0].trigger.osc = {osc("Mixer", "/a", 1)};
  // This preset has a step for the extra device, yet program 3 must not appear. It must not cost a
  // wait either: the third preset starts at 40, one gap after the first, and not at 80.
  presets[1].trigger.pinned_breaks = true;
  presets[2].trigger.osc = {osc("Mixer", "/b", 2)};
  const std::vector<midi::Device> devices = {device(extra, "X"), device(other, "O")};
  Settings settings;
  // Only the device with port X plays along. From the third preset that leaves program 5; its
  // program 4 on port O and its OSC message /b are dropped.
  settings.accompany_devices = {extra};
  settings.between_presets_ms = 40;
  settings.song_select = true;
  Song the_song = song({first, pinned, second});
  the_song.source_fields["midiSong"] = "3";

  {
    SCOPED_TRACE("first preset in full, later ones only for the extra device");
    const Result<Plan> plan = build(the_song, presets, devices, settings, {});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    expect_events(*plan, {{0, std::nullopt, Route{}, {0xF3, 0x03}},
                          {0, first, named("O"), {0xC0, 0x01}},
                          {0, first, named("X"), {0xC0, 0x02}},
                          {0, first, named("Mixer"), {}, osc("Mixer", "/a", 1)},
                          {40, second, named("X"), {0xC0, 0x05}}});
  }
  {
    SCOPED_TRACE("devices only: no Song Select, no OSC, no other device");
    // Stays on for the next block too. The first preset is now also cut down to its steps for the
    // extra device, but still counts for the 40 ms wait because it has such a step.
    settings.devices_only = true;
    const Result<Plan> plan = build(the_song, presets, devices, settings, {});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    expect_events(*plan,
                  {{0, first, named("X"), {0xC0, 0x02}}, {40, second, named("X"), {0xC0, 0x05}}});
  }
  {
    SCOPED_TRACE("devices only, first preset without an extra step: nothing to wait for");
    const std::string plain = uuid(4);
    // Works on a copy, because the last block needs the original list again.
    std::vector<midi::Preset> with_plain = presets;
    with_plain.push_back(preset(plain, {program_step(other, 0, 6)}));
    // The first preset has only a step for port O, so it adds neither an event nor the 40 ms gap,
    // and the second preset's program goes out at 0.
    const Result<Plan> plan = build(song({plain, second}), with_plain, devices, settings, {});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    expect_events(*plan, {{0, second, named("X"), {0xC0, 0x05}}});
  }
  {
    SCOPED_TRACE("one preset: no extra-device pass");
    // Switched back, or the steps on port O and the OSC message would still be left out.
    settings.devices_only = false;
    // With one preset asked for by id, Song Select is left out as well, although the switch is on
    // and the song has the number 3.
    const Result<Plan> plan = build(the_song, presets, devices, settings, second);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    expect_events(*plan, {{0, second, named("O"), {0xC0, 0x04}},
                          {0, second, named("X"), {0xC0, 0x05}},
                          {0, second, named("Mixer"), {}, osc("Mixer", "/b", 2)}});
  }
}

// Each row sends a first step with a 500 ms delay to the device text under test, followed by a
// fixed step to "After". The time of the second step shows whether the first was played or
// skipped.
TEST(TriggerBuild, StepRoutes) {
  const std::string known = uuid(10), unknown = uuid(11), sampler = uuid(12);
  struct Case {
    std::string_view name;
    std::function<void(midi::Device&)> change;  // Of the library device `known`.
    std::string step_device;
    bool external_sampler;
    std::optional<Route> route;  // None: the step is skipped.
  };
  // For rows that leave the library device as the builder made it.
  const auto keep = [](midi::Device&) {};
  // A device text is read as a special name, a port with a prefix, a library id or a bare port
  // name. The prefix is cut off even when nothing follows it, which gives a named route with an
  // empty port and not all ports.
  const Case cases[] = {
      {"port:0 is skipped", keep, "port:0", true, std::nullopt},
      {"All Ports", keep, "All Ports", true, Route{}},
      {"port: prefix", keep, "port:Bass", true, named("Bass")},
      {"empty port after prefix", keep, "port:", true, named("")},
      {"bare name", keep, "Bass", true, named("Bass")},
      {"device port", keep, known, true, named("Synth")},
      {"device without port", [](midi::Device& d) { d.port.clear(); }, known, true, Route{}},
      {"device switched off", [](midi::Device& d) { d.enabled = false; }, known, true,
       std::nullopt},
      {"origin inactive", [](midi::Device& d) { d.source_fields["active"] = "0"; }, known, true,
       std::nullopt},
      {"origin 00", [](midi::Device& d) { d.source_fields["active"] = "00"; }, known, true,
       named("Synth")},
      {"origin space 0", [](midi::Device& d) { d.source_fields["active"] = " 0"; }, known, true,
       named("Synth")},
      {"switch wins over origin",
       [](midi::Device& d) {
         // An `enabled` value that is set decides alone. The `active` source field counts only
         // when the switch is not set, and then only the exact text "0" turns the device off; "00"
         // and " 0" leave it on.
         d.enabled = true;
         d.source_fields["active"] = "0";
       },
       known, true, named("Synth")},
      {"sampler with external sampler", keep, sampler, true, named("Sampler")},
      {"sampler without external sampler", keep, sampler, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that a change made by one row does not reach the next.
    midi::Device library_device = device(known, "Synth");
    c.change(library_device);
    midi::Device sampler_device = device(sampler, "Sampler");
    // This source id is what marks the device as the sampler. Its steps are played only with
    // external_sampler on; the device's own port and name do not matter for that.
    sampler_device.source_id = "VO8RuD";
    const std::string id = uuid(1);
    // A skipped step neither makes an event nor moves the cursor.
    const std::vector<midi::Preset> presets = {
        preset(id, {program_step(c.step_device, 500, 1), program_step("After", 10, 2)})};
    Settings settings;
    settings.external_sampler = c.external_sampler;
    const std::vector<midi::Device> devices = {library_device, sampler_device};
    const Result<Plan> plan = build(song({id}), presets, devices, settings, {});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    std::vector<Expected> expected;
    // Played: 500, then 500 + 10 = 510. Skipped: the 500 is not counted at all, so the second step
    // goes out at 10.
    if (c.route.has_value()) {
      expected.push_back({500, id, *c.route, {0xC0, 0x01}});
      expected.push_back({510, id, named("After"), {0xC0, 0x02}});
    } else {
      expected.push_back({10, id, named("After"), {0xC0, 0x02}});
    }
    expect_events(*plan, expected);
  }
  // A text in UUID form that no device in the library has must be refused. It must not be taken
  // for a port name, as the bare name "Bass" is.
  const std::vector<midi::Preset> presets = {preset(uuid(1), {program_step(unknown, 0, 1)})};
  const Result<Plan> plan = build(song({uuid(1)}), presets, {}, Settings{}, {});
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), "MIDI-route ontbreekt of heeft een conflict");
}

// The song has no presets, so the plan holds at most the Song Select event and nothing else can
// hide a mistake. It also shows that Song Select does not depend on a preset being played.
TEST(TriggerBuild, SongSelectNumber) {
  struct Case {
    std::string_view name;
    // Key and value pairs for the song's source fields. When midiSong is present it is used even
    // if it is blank, and midi_song is read only when midiSong is absent.
    std::vector<std::pair<std::string, std::string>> fields;
    bool song_select;
    std::variant<std::optional<std::uint8_t>, std::string> result;  // Data byte or sentence.
  };
  // The number is the first one found in the text, sign included: "nr 127b 3" gives 127 and "-1"
  // is refused as out of range. Text without digits gives 0 and so still sends an event, while
  // blank text sends none.
  const Case cases[] = {
      {"midiSong", {{"midiSong", "12"}}, true, std::optional<std::uint8_t>(12)},
      {"midi_song alone", {{"midi_song", "5"}}, true, std::optional<std::uint8_t>(5)},
      {"blank midiSong wins",
       {{"midiSong", "  "}, {"midi_song", "5"}},
       true,
       std::optional<std::uint8_t>()},
      {"no field", {}, true, std::optional<std::uint8_t>()},
      {"no digits read as 0", {{"midiSong", "x"}}, true, std::optional<std::uint8_t>(0)},
      {"first number in text", {{"midiSong", "nr 127b 3"}}, true, std::optional<std::uint8_t>(127)},
      {"200",
       {{"midiSong", "200"}},
       true,
       std::string("De MIDI-bronwaarde moet tussen 0 en 127 liggen.")},
      {"negative",
       {{"midiSong", "-1"}},
       true,
       std::string("De MIDI-bronwaarde moet tussen 0 en 127 liggen.")},
      {"beyond 64 bits",
       {{"midiSong", "99999999999999999999"}},
       true,
       std::string("Getal te groot")},
      {"switch off: not read", {{"midiSong", "200"}}, false, std::optional<std::uint8_t>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Song the_song = song({});
    for (const auto& [key, value] : c.fields) {
      the_song.source_fields[key] = value;
    }
    Settings settings;
    settings.song_select = c.song_select;
    const Result<Plan> plan = build(the_song, {}, {}, settings, {});
    // A row has one of three outcomes: a refusal with this sentence, one event with the data byte,
    // or a plan without events. An empty optional means the last, which is not an error.
    if (const std::string* sentence = std::get_if<std::string>(&c.result)) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), *sentence);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::optional<std::uint8_t> number = std::get<0>(c.result);
    if (number.has_value()) {
      expect_events(*plan, {{0, std::nullopt, Route{}, {0xF3, *number}}});
    } else {
      expect_events(*plan, {});
    }
  }
}

TEST(TriggerBuild, EqualTimesKeepTheOrderMade) {
  // Parallel presets give their component gaps back, so a later preset's events fall between
  // an earlier one's; events at the same time must stay in the order they were made.
  const std::string first = uuid(1), second = uuid(2);
  // Twenty events at one time give an unstable sort room to change their order; with only a few,
  // the order might be kept by luck.
  std::vector<midi::Step> programs, controls;
  for (std::uint8_t i = 0; i < 20; ++i) {
    programs.push_back(program_step("A", 0, i));
    // Program and controller numbers both follow i, so each event has its own bytes and a swap of
    // two events shows up in the comparison.
    controls.push_back(control_step("B", 0, 1, i, 0));
  }
  // A second component in the first preset. Its events are made before those of the second preset
  // but are due later, so the plan has to be sorted by time and cannot stay in the order made.
  programs.push_back(control_step("A", 0, 1, 99, 0));
  const std::vector<midi::Preset> presets = {preset(first, programs), preset(second, controls)};
  Settings settings;
  settings.all_presets = true;
  // First preset: programs at 0, its control at 100, then it gives both gaps back and the
  // second preset starts at 10, so its events come before the first preset's control.
  settings.after_component_ms = 100;
  const Result<Plan> plan = build(song({first, second}), presets, {}, settings, {});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  std::vector<Expected> expected;
  for (std::uint8_t i = 0; i < 20; ++i) {
    expected.push_back({0, first, named("A"), {0xC0, i}});
  }
  for (std::uint8_t i = 0; i < 20; ++i) {
    expected.push_back({10, second, named("B"), {0xB0, i, 0}});
  }
  // Made as event 21 but expected last, because 100 comes after the second preset's 10.
  expected.push_back({100, first, named("A"), {0xB0, 99, 0}});
  expect_events(*plan, expected);
}

// Two presets and two devices share an id but differ in program and port, so the bytes show which
// preset was used and the route shows which device. Duplicates do not make build fail.
TEST(TriggerBuild, FirstRecordWithAnIdWins) {
  const std::string id = uuid(1), device_id = uuid(10);
  const std::vector<midi::Preset> presets = {preset(id, {program_step(device_id, 0, 1)}),
                                             preset(id, {program_step(device_id, 0, 2)})};
  const std::vector<midi::Device> devices = {device(device_id, "Eerste"),
                                             device(device_id, "Tweede")};
  const Result<Plan> plan = build(song({id}), presets, devices, Settings{}, {});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  expect_events(*plan, {{0, id, named("Eerste"), {0xC0, 0x01}}});

  // Past the first few lookups the records are found through an index, which must keep the
  // same rule: a preset that attaches the preset twelve times sends the first record's step
  // each time, on the first device with the id.
  std::vector<midi::Preset> attaching = presets;
  // The new preset has no steps of its own, so every event in the plan comes from an attachment.
  attaching.insert(attaching.begin(), preset(uuid(2), {}));
  // Repeats of one id are not a cycle: each is expanded on its own, and the preset and its device
  // are looked up again each time.
  attaching.front().trigger.attached.assign(12, id);
  const Result<Plan> long_plan = build(song({uuid(2)}), attaching, devices, Settings{}, {});
  ASSERT_TRUE(long_plan.has_value()) << long_plan.error();
  ASSERT_EQ(long_plan->events.size(), 12U);
  for (const auto& event : long_plan->events) {
    EXPECT_EQ(event.route, named("Eerste"));
    EXPECT_EQ(event.bytes, (std::vector<std::uint8_t>{0xC0, 0x01}));
  }
}

TEST(TriggerBuild, AttachmentsAndInactivePresets) {
  const std::string root = uuid(1), child = uuid(2), inactive = uuid(3);
  std::vector<midi::Preset> presets = {
      preset(root, {program_step("R", 0, 1)}),
      preset(child, {program_step("C", 0, 2)}),
      preset(inactive, {program_step("I", 0, 3)}),
  };
  // The inactive preset sits between the two equal ones to show that it leaves no gap: the second
  // child starts at 25 and not at 50. The wait between presets applies to attached presets as
  // well.
  presets[0].trigger.attached = {child, inactive, child};
  presets[2].trigger.active = false;
  Settings settings;
  settings.between_presets_ms = 25;
  {
    SCOPED_TRACE("the same preset attached twice is expanded twice; inactive ones never");
    const Result<Plan> plan = build(song({root}), presets, {}, settings, {});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    expect_events(*plan, {{0, root, named("R"), {0xC0, 0x01}},
                          {0, child, named("C"), {0xC0, 0x02}},
                          {25, child, named("C"), {0xC0, 0x02}}});
  }
  {
    SCOPED_TRACE("an inactive preset as the one preset makes an empty plan");
    // The id given here replaces the song's own list, so the root is not played either. An
    // inactive preset is thus different from an id that is not found, which is refused.
    const Result<Plan> plan = build(song({root}), presets, {}, settings, inactive);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_TRUE(plan->events.empty());
  }
  {
    SCOPED_TRACE("a song without presets");
    const Result<Plan> plan = build(song({}), presets, {}, settings, {});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_TRUE(plan->events.empty());
    EXPECT_EQ(plan->mode, "simulation");
  }
}

// The inputs of one build.
struct Inputs {
  std::vector<midi::Preset> presets;
  std::vector<midi::Device> devices;
  Settings settings;
  // The name is qualified because inside the struct plain `song` means this member and not the
  // builder function.
  Song song = trigger::song({});
  std::optional<std::string> only;
};

// Every row breaks one rule and expects the sentence for it. A missing preset has three different
// sentences, depending on whether it was named by the song, by the caller or by another preset's
// attachments.
TEST(TriggerBuild, EachRefusalWithItsSentence) {
  const std::string a = uuid(1), b = uuid(2);
  struct Case {
    std::string_view name;
    std::function<void(Inputs&)> set_up;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"settings",
       [](Inputs& s) {
         // Half of the six component numbers are missing, so the settings are refused even though
         // there is nothing to play.
         s.settings.component_order = {1, 2, 3};
       },
       "Ongeldige triggerinstellingen"},
      {"song preset missing",
       [&](Inputs& s) {
         // The song's list is checked even when another preset is asked for: b exists and could be
         // played, but the missing a still refuses the plan.
         s.song.presets = {a};
         s.presets = {preset(b)};
         s.only = b;
       },
       "Een gekoppeld preset ontbreekt of heeft een conflict"},
      {"cycle",
       [&](Inputs& s) {
         // Following a leads to b and back to a, so the expansion would not end by itself.
         s.presets = {preset(a), preset(b)};
         s.presets[0].trigger.attached = {b};
         s.presets[1].trigger.attached = {a};
         s.song.presets = {a};
       },
       "Cyclische of te diepe presetkoppeling"},
      {"preset to expand missing",
       [&](Inputs& s) {
         s.presets = {preset(a)};
         // The song lists no presets, so only the requested id can cause this refusal.
         s.only = b;
       },
       "Preset ontbreekt of heeft een conflict"},
      {"invalid preset",
       [&](Inputs& s) {
         s.presets = {preset(a)};
         // A name of only spaces counts as blank, so testing for an empty string would not be
         // enough.
         s.presets[0].name = "   ";
         s.song.presets = {a};
       },
       "Ongeldig MIDI-preset"},
      {"blocked",
       [&](Inputs& s) {
         s.presets = {preset(a)};
         s.presets[0].blocked_reason = "Bron onvolledig";
         s.song.presets = {a};
       },
       "Preset geblokkeerd; bekijk de bronwaarschuwing"},
      {"attached missing",
       [&](Inputs& s) {
         s.presets = {preset(a)};
         s.presets[0].trigger.attached = {b};
         s.song.presets = {a};
       },
       "Gekoppelde preset ontbreekt of heeft een conflict"},
      {"message does not encode",
       [&](Inputs& s) {
         // 128 is the first value that does not fit in the seven bits of a MIDI data byte. The
         // error has the sentence about MIDI values, not the one for an invalid preset.
         s.presets = {preset(a, {program_step("A", 0, 128)})};
         s.song.presets = {a};
       },
       "MIDI-waarden moeten tussen 0 en 127 liggen."},
      {"extra device missing",
       [&](Inputs& s) {
         // The extra devices are checked before it matters whether they are used: this song has no
         // presets, yet an unknown id still refuses the plan.
         s.settings.accompany_devices = {uuid(50)};
         s.devices = {device(uuid(51), "")};
       },
       "Een extra MIDI-apparaat ontbreekt of heeft een conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs setup;
    c.set_up(setup);
    const Result<Plan> plan =
        build(setup.song, setup.presets, setup.devices, setup.settings, setup.only);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.sentence);
  }
}

// Four limits are tested: number of events, total bytes, length in time and number of expansions.
// For each, one row lies exactly on the limit and one just past it, so a comparison that is off by
// one fails in one of the two.
TEST(TriggerBuild, LimitsPassAtTheEdgeAndRefuseOneBeyond) {
  const std::string full = uuid(1), empty = uuid(2);
  std::vector<midi::Step> steps_128;
  for (int i = 0; i < 128; ++i) {
    steps_128.push_back(program_step("All Ports", 0, 1));
  }
  // 233 empty presets 10 s apart bring the cursor to 2,330,000 ms; a preset whose 127 further
  // steps wait 10 s each then ends exactly at 3,600,000 ms when its first step waits 0.
  const auto one_hour = [&](std::uint16_t first_delay) {
    // A first delay of 1 moves all later steps by 1 ms, so the last event falls at 3,600,001. The
    // 127 waits add 1,270,000 ms to the 2,330,000 ms spent on the empty presets.
    Inputs s;
    std::vector<midi::Step> steps = {program_step("A", first_delay, 1)};
    for (int i = 0; i < 127; ++i) {
      steps.push_back(program_step("A", 10'000, 1));
    }
    s.presets = {preset(empty), preset(full, steps)};
    s.song.presets.assign(233, empty);
    s.song.presets.push_back(full);
    s.settings.all_presets = true;
    s.settings.between_presets_ms = 10'000;
    return s;
  };
  // The preset of 128 steps is played twice, which makes 256 events. Song Select adds one more, so
  // it counts towards the limit too; the number is set in both rows and only the switch differs.
  const auto events = [&](bool song_select) {
    Inputs s;
    s.presets = {preset(full, steps_128)};
    s.song.presets = {full, full};
    s.settings.all_presets = true;
    s.settings.song_select = song_select;
    s.song.source_fields["midiSong"] = "1";
    return s;
  };
  // Four steps of 4,096 bytes make 16,384 with only four events, so the limit on events stays far
  // away. A fifth step with one byte goes past the total.
  const auto bytes = [&](std::vector<std::size_t> sizes) {
    Inputs s;
    std::vector<midi::Step> steps;
    for (const std::size_t size : sizes) {
      // The parentheses matter: they make `size` copies of 0xF8, where braces would make a list of
      // two values. 0xF8 is a complete one-byte MIDI message, so a run of any length still
      // consists of whole messages.
      steps.push_back(raw_step("A", 0, Bytes(size, 0xF8)));
    }
    s.presets = {preset(full, steps)};
    s.song.presets = {full};
    return s;
  };
  // Empty presets make no events, bytes or waits, so only the count of expansions can refuse the
  // plan. It uses the same sentence as a cycle.
  const auto expansions = [&](std::size_t count) {
    Inputs s;
    s.presets = {preset(empty)};
    s.song.presets.assign(count, empty);
    s.settings.all_presets = true;
    return s;
  };
  struct Case {
    std::string_view name;
    Inputs setup;
    // None means that the plan must be accepted.
    std::optional<std::string_view> sentence;
  };
  const Case cases[] = {
      {"256 events", events(false), std::nullopt},
      {"257 events", events(true), "Triggerplan is te groot"},
      {"16,384 bytes", bytes({4096, 4096, 4096, 4096}), std::nullopt},
      {"16,385 bytes", bytes({4096, 4096, 4096, 4096, 1}), "Triggerplan is te groot"},
      {"3,600,000 ms", one_hour(0), std::nullopt},
      {"3,600,001 ms", one_hour(1), "Triggerplan duurt te lang"},
      {"256 expansions", expansions(256), std::nullopt},
      {"257 expansions", expansions(257), "Cyclische of te diepe presetkoppeling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Inputs& s = c.setup;
    const Result<Plan> plan = build(s.song, s.presets, s.devices, s.settings, s.only);
    if (c.sentence.has_value()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), *c.sentence);
    } else {
      EXPECT_TRUE(plan.has_value()) << plan.error();
    }
  }
  // The table shows only that this plan is accepted. Checking the time of the last event proves
  // that the row really reaches the limit and does not stop short of it.
  const Inputs edge = one_hour(0);
  const Result<Plan> plan = build(edge.song, edge.presets, edge.devices, edge.settings, {});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->events.back().at_ms, 3'600'000U);
}

// The presets form a chain from root through middle to leaf, and only the leaf has a step. A true
// result thus needs the walk to pass two attachments.
TEST(TriggerHasExtra, FollowsActiveAttachmentsToAnEnabledExtraDevice) {
  const std::string root = uuid(1), middle = uuid(2), leaf = uuid(3);
  const std::string extra = uuid(10), off = uuid(11);
  struct Case {
    std::string_view name;
    std::function<void(std::vector<midi::Preset>&)> change;
    bool result;
  };
  const Case cases[] = {
      {"through two attachments", [](std::vector<midi::Preset>&) {}, true},
      {"inactive middle stops the walk",
       [](std::vector<midi::Preset>& p) { p[1].trigger.active = false; }, false},
      {"step for a disabled device",
       [&](std::vector<midi::Preset>& p) { p[2].steps = {program_step(off, 0, 1)}; }, false},
      {"inactive root", [](std::vector<midi::Preset>& p) { p[0].trigger.active = false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<midi::Preset> presets = {preset(root), preset(middle),
                                         preset(leaf, {program_step(extra, 0, 1)})};
    presets[0].trigger.attached = {middle};
    // The middle preset also points back to the root. When the leaf gives no match, as in the row
    // with the disabled device, the walk comes back to the start and has to end there.
    presets[1].trigger.attached = {leaf, root};
    c.change(presets);
    midi::Device disabled = device(off, "");
    disabled.enabled = false;
    const std::vector<midi::Device> devices = {disabled, device(extra, "")};
    // Both devices are listed as extra, so only the `enabled` switch can make the difference
    // between them.
    const std::vector<std::string> extra_ids = {extra, off};
    // The walk records the presets it has seen here, so each row needs an empty set; one kept from
    // an earlier row could hide presets from the search.
    std::set<std::string> visited;
    EXPECT_EQ(has_extra(presets[0], presets, devices, extra_ids, visited), c.result);
  }
}

// The results fit simple arithmetic in which no position counts as -1. With three entries, going
// back gives -2, which wraps to 1, and going forward gives 0. Without wrapping, a target outside
// the list is refused as the end.
TEST(TriggerNavigate, StepsWrapsAndRefuses) {
  constexpr std::string_view kEnd = "Einde van prediredadi";
  constexpr std::string_view kNone = "Geen volgende/vorige preset";
  struct Case {
    std::optional<std::size_t> current;
    std::int64_t direction;
    std::size_t count;
    bool wrap;
    // The rows write std::size_t out in full because a variant does not take a plain int for an
    // unsigned alternative. A string_view here is the expected refusal.
    std::variant<std::size_t, std::string_view> result;
  };
  // A direction other than 1 or -1, or an empty list, gets the other sentence even with wrapping
  // on. A position past the end is still usable: 5 + 1 = 6 wraps to 0 in a list of three, and 3 -
  // 1 = 2 needs no wrapping.
  const Case cases[] = {
      {0, 1, 3, false, std::size_t{1}},
      {2, -1, 3, false, std::size_t{1}},
      {2, 1, 3, false, kEnd},
      {2, 1, 3, true, std::size_t{0}},
      {0, -1, 3, false, kEnd},
      {0, -1, 3, true, std::size_t{2}},
      {std::nullopt, 1, 3, false, std::size_t{0}},
      {std::nullopt, -1, 3, false, kEnd},
      {std::nullopt, -1, 3, true, std::size_t{1}},
      {std::nullopt, -1, 1, true, std::size_t{0}},
      {std::nullopt, -1, 2, true, std::size_t{0}},
      {0, 1, 1, true, std::size_t{0}},
      {5, 1, 3, false, kEnd},  // A position beyond a list that shrank.
      {5, 1, 3, true, std::size_t{0}},
      {3, -1, 3, false, std::size_t{2}},
      {0, 0, 3, true, kNone},
      {0, 2, 3, true, kNone},
      {std::nullopt, 1, 0, true, kNone},
  };
  for (const Case& c : cases) {
    // 999 only stands for "no position" in the failure text.
    SCOPED_TRACE(std::to_string(c.current.value_or(999)) + " " + std::to_string(c.direction) +
                 " of " + std::to_string(c.count) + (c.wrap ? " wrap" : ""));
    const Result<std::size_t> target = navigate(c.current, c.direction, c.count, c.wrap);
    if (const std::size_t* index = std::get_if<std::size_t>(&c.result)) {
      ASSERT_TRUE(target.has_value()) << target.error();
      EXPECT_EQ(*target, *index);
    } else {
      ASSERT_FALSE(target.has_value());
      EXPECT_EQ(target.error(), std::get<std::string_view>(c.result));
    }
  }
}

// The song's events use all three kinds of route and include one OSC message, so reading the plan
// back covers each of these forms.
TEST(TriggerPlanJson, WritesEveryEventKeyAndReadsItBack) {
  const Library library;
  Settings settings;
  settings.song_select = true;
  Song the_song = song({library.a});
  the_song.source_fields["midiSong"] = "1";
  const Result<Plan> plan = build(the_song, library.presets, library.devices, settings, {});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::string text = json_text(*plan);
  // Cuts the text after the first event: the search finds the brace that closes it and the one
  // that opens the next, and + 1 keeps the closing brace. Empty values are written as null and not
  // left out, and the bytes are decimal, so 0xF3 appears as 243.
  EXPECT_EQ(text.substr(0, text.find("},{") + 1),
            "{\"song_id\":\"" + the_song.id +
                "\",\"events\":[{\"at_ms\":0,\"preset_id\":null,\"route\":{\"kind\":"
                "\"all_ports\"},\"bytes\":[243,1],\"osc\":null}");
  const bj::value parsed = *morvel_base::json::parse(text, 1 << 20);
  const Result<Plan> read = Plan::from_json(parsed);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Compares the whole plan, so the later events, whose text is not checked above, must also
  // survive the round trip.
  EXPECT_EQ(*read, *plan);
}

// Objects may have their keys in any order. Arrays go by position: song id, events and mode for a
// plan; time, preset id, route, bytes and OSC message for an event.
TEST(TriggerPlanJson, ReadsObjectAndArrayFormsAndSkipsUnknownKeys) {
  const std::string destination = R"({"id":"d","name":"n","transport":"t"})";
  struct Case {
    std::string_view name;
    std::string json;
    Plan plan;
  };
  // Puts one event into a plan with the same song id and mode as the JSON texts that hold a single
  // event.
  const auto one = [](Event event) { return Plan{"s", {std::move(event)}, "simulation"}; };
  // A missing preset_id or osc key is read as none, just like null. Unknown keys are skipped in a
  // plan, an event and beside a route's kind. 4294967295 is the largest time that fits in 32 bits,
  // and an OSC float accepts the whole number 3.
  const Case cases[] = {
      {"array plan", R"(["s", [], "simulation"])", Plan{"s", {}, "simulation"}},
      {"any mode, unknown plan key", R"({"mode":"x","note":1,"events":[],"song_id":"s"})",
       Plan{"s", {}, "x"}},
      {"minimal event, unknown key",
       R"({"song_id":"s","mode":"simulation","events":[{"at_ms":4294967295,"bytes":[],)"
       R"("route":{"kind":"all_ports","port":"A"},"zz":[1]}]})",
       one(Event{4294967295U, std::nullopt, Route{}, {}, std::nullopt})},
      {"array event and routes",
       R"(["s",[[0,null,["named","P"],[0,255],null],)"
       R"([1,"p",["destination",["d","n","t"]],[],["D","/a",{"value":3,"type":"integer"}]]],)"
       R"("simulation"])",
       Plan{"s",
            {Event{0, std::nullopt, named("P"), {0, 255}, std::nullopt},
             Event{1,
                   "p",
                   Route{midi::Destination{"d", "n", "t"}},
                   {},
                   Osc{"D", "/a", OscValue{3}, {}}}},
            "simulation"}},
      {"destination with a key beside kind",
       R"({"song_id":"s","mode":"simulation","events":[{"at_ms":0,"bytes":[],)"
       R"("preset_id":null,"osc":null,"route":{"x":1,"kind":"destination","destination":)" +
           destination + "}}]}",
       one(Event{0, std::nullopt, Route{midi::Destination{"d", "n", "t"}}, {}, std::nullopt})},
      {"osc float and string",
       R"({"song_id":"s","mode":"simulation","events":[{"at_ms":0,"bytes":[],)"
       R"("route":{"kind":"named","port":"M"},"osc":{"device":"M","address":"/f",)"
       R"("value":{"type":"float","value":3},"extra":[{"type":"string","value":"x"}]}}]})",
       one(Event{0,
                 std::nullopt,
                 named("M"),
                 {},
                 Osc{"M", "/f", OscValue{3.0F}, {OscValue{std::string("x")}}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Plan> plan = Plan::from_json(parsed(c.json));
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(*plan, c.plan);
  }
}

TEST(TriggerPlanJson, RefusesBadFormsAnywhereInThePlan) {
  // Each event text is placed into an otherwise valid plan.
  const auto with_event = [](std::string_view event) {
    // An event with only a time, bytes and a route is valid, as the test above shows. The refusal
    // must therefore come from the part that a row puts in.
    return R"({"song_id":"s","mode":"simulation","events":[)" + std::string(event) + "]}";
  };
  const auto with_route = [&](std::string_view route) {
    return with_event(R"({"at_ms":0,"bytes":[],"route":)" + std::string(route) + "}");
  };
  // The text may close its own object only; the brace added after it closes the event.
  const auto with_osc = [&](std::string_view osc_text) {
    return with_event(R"({"at_ms":0,"bytes":[],"route":{"kind":"all_ports"},"osc":)" +
                      std::string(osc_text) + "}");
  };
  // Takes JSON text and not a number, so that rows can try forms a C++ integer cannot hold, such
  // as 1.0 or a quoted "5".
  const auto with_at = [&](std::string_view at) {
    return with_event(R"({"at_ms":)" + std::string(at) +
                      R"(,"bytes":[],"route":{"kind":"all_ports"}})");
  };
  const auto with_bytes = [&](std::string_view bytes) {
    return with_event(R"({"at_ms":0,"bytes":)" + std::string(bytes) +
                      R"(,"route":{"kind":"all_ports"}})");
  };
  struct Case {
    std::string_view name;
    std::string json;
  };
  // Several rows lie one past an accepted value: 4294967296 for the time, 256 for a byte and
  // 2147483648 for an OSC integer. A time of 1.0 is refused although its value is whole. Unlike
  // plans and events, a destination or an OSC message may not have unknown keys.
  const Case cases[] = {
      {"short array plan", R"(["s", []])"},
      {"plan without mode", R"({"song_id":"s","events":[]})"},
      {"null events", R"({"song_id":"s","events":null,"mode":"m"})"},
      {"string plan", R"("plan")"},
      {"at_ms -1", with_at("-1")},
      {"at_ms 2^32", with_at("4294967296")},
      {"at_ms 1.0", with_at("1.0")},
      {"at_ms text", with_at(R"("5")")},
      {"byte 256", with_bytes("[256]")},
      {"byte -1", with_bytes("[-1]")},
      {"byte 0.5", with_bytes("[0.5]")},
      {"bytes missing", with_event(R"({"at_ms":0,"route":{"kind":"all_ports"}})")},
      {"route missing", with_event(R"({"at_ms":0,"bytes":[]})")},
      {"preset_id number",
       with_event(R"({"at_ms":0,"bytes":[],"route":{"kind":"all_ports"},"preset_id":7})")},
      {"named without port", with_route(R"({"kind":"named"})")},
      {"kind with capital", with_route(R"({"kind":"Named","port":"A"})")},
      {"no kind", with_route(R"({"port":"A"})")},
      {"kind not a text", with_route(R"({"kind":1})")},
      {"null route", with_route("null")},
      {"array route too long", with_route(R"(["all_ports","A"])")},
      {"unknown key in destination",
       with_route(R"({"kind":"destination","destination":{"id":"d","name":"n","transport":"t",)"
                  R"("x":1}})")},
      {"unknown key in osc", with_osc(R"({"device":"D","address":"/a","x":1})")},
      {"osc extra null", with_osc(R"({"device":"D","address":"/a","extra":null})")},
      {"osc extra [null]",
       with_osc(R"({"device":"D","address":"/a","value":null,"extra":[null]})")},
      {"integer beyond 32 bits",
       with_osc(R"({"device":"D","address":"/a","value":{"type":"integer","value":2147483648}})")},
      {"integer 3.5",
       with_osc(R"({"device":"D","address":"/a","value":{"type":"integer","value":3.5}})")},
      {"string as number",
       with_osc(R"({"device":"D","address":"/a","value":{"type":"string","value":5}})")},
      {"type without value",
       with_osc(R"({"device":"D","address":"/a","value":{"type":"integer"}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The texts are all well-formed JSON, so it is from_json that must refuse them. Only the
    // refusal is checked here, not its wording.
    EXPECT_FALSE(Plan::from_json(parsed(c.json)).has_value());
  }
}

}  // namespace
}  // namespace morvel_show_core::trigger
