/*
 * Checks how a song and a preset library become a rehearsal, a flat list of MIDI steps with
 * absolute times in milliseconds. The build tests pass numbered presets and songs to
 * Rehearsal::build; the later tests fill in a Rehearsal directly and so reach validate and
 * from_json without it. Build and validate report a refusal as a sentence that the tests compare,
 * so the order of the checks matters where an input breaks more than one rule. The reader judges
 * shape and number ranges only, and accepts ids that validate refuses.
 */
#include "core/src/simulation.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::simulation {
namespace {

namespace bj = boost::json;
using morvel_base::Result;
using testing_support::parsed;

std::string id_of(int n) { return testing_support::numbered_uuid(n); }

const std::string kRequest = id_of(900);
const std::string kSongId = id_of(901);

// A value above 127 does not fit in a MIDI data byte; the refusal test passes 200 to get a message
// that cannot be encoded.
midi::Step control_step(std::uint16_t delay_ms, std::uint8_t value = 1) {
  return midi::Step{"Rack", delay_ms,
                    midi::Message{midi::Control{.channel = 1, .controller = 7, .value = value}}};
}

midi::Step raw_step(std::vector<std::uint8_t> bytes) {
  return midi::Step{"Rack", 0, midi::Message{midi::Raw{std::move(bytes)}}};
}

// A System Exclusive message of exactly `size` bytes (at least 2).
std::vector<std::uint8_t> sysex(std::size_t size) {
  std::vector<std::uint8_t> bytes = {0xF0};
  // The start and end bytes take two of the size, so 4096 leaves 4094 filler bytes. A size below 2
  // would wrap around to a huge unsigned count.
  bytes.insert(bytes.end(), size - 2, 0x01);
  bytes.push_back(0xF7);
  return bytes;
}

midi::Preset preset(int n, std::vector<midi::Step> steps) {
  midi::Preset made;
  made.id = id_of(n);
  made.name = "Preset " + std::to_string(n);
  made.steps = std::move(steps);
  return made;
}

// A delay is the wait before its own step, so {0, 100} sends at 0 and at 100, and a single {20}
// sends at 20.
midi::Preset control_preset(int n, std::vector<std::uint16_t> delays) {
  std::vector<midi::Step> steps;
  for (const std::uint16_t delay : delays) {
    steps.push_back(control_step(delay));
  }
  return preset(n, std::move(steps));
}

// The song holds ids only, in the given order and with repeats kept; build has to find the presets
// in the library it is given.
Song song_of(std::vector<int> presets) {
  Song song;
  song.id = kSongId;
  song.title = "Zomeravond";
  for (const int n : presets) {
    song.presets.push_back(id_of(n));
  }
  return song;
}

std::vector<std::uint32_t> times_of(const Rehearsal& rehearsal) {
  std::vector<std::uint32_t> times;
  for (const PlannedStep& step : rehearsal.steps) {
    times.push_back(step.at_ms);
  }
  return times;
}

TEST(BuildRehearsal, TimeRunsOnAcrossPresets) {
  const std::vector<midi::Preset> library = {control_preset(1, {0, 100}), control_preset(2, {50}),
                                             control_preset(3, {0})};
  struct Case {
    std::string_view name;
    std::vector<midi::Preset> presets;
    std::vector<int> song;
    std::vector<std::uint32_t> times;
  };
  // Time is not reset between presets: {0, 100} followed by {50} gives 0, 100 and 100 + 50 = 150.
  // Preset 1 listed twice starts again at 100, where its delay of 0 puts a second step at the same
  // time.
  const Case cases[] = {
      {"no presets, empty library", {}, {}, {}},
      {"one step at 0", library, {3}, {0}},
      {"second preset follows the first", library, {1, 2}, {0, 100, 150}},
      {"a preset listed twice plays twice", library, {1, 1}, {0, 100, 100, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Rehearsal> rehearsal = Rehearsal::build(kRequest, song_of(c.song), c.presets);
    ASSERT_TRUE(rehearsal.has_value()) << rehearsal.error();
    EXPECT_EQ(times_of(*rehearsal), c.times);
    EXPECT_TRUE(rehearsal->validate().has_value());
  }
}

TEST(BuildRehearsal, StepsCarryTheirPresetDeviceAndBytes) {
  const Result<Rehearsal> rehearsal =
      Rehearsal::build(kRequest, song_of({1}), std::vector{control_preset(1, {20})});
  ASSERT_TRUE(rehearsal.has_value()) << rehearsal.error();
  // Channels count from 1 in Control but from 0 on the wire, so channel 1 gives status byte 0xB0,
  // which is 176, followed by controller 7 and value 1.
  EXPECT_EQ(morvel_base::json::record_text(rehearsal->to_json()),
            R"({"request_id":")" + kRequest + R"(","song_id":")" + kSongId +
                R"(","title":"Zomeravond","steps":[{"preset_id":")" + id_of(1) +
                R"(","preset_name":"Preset 1","device":"Rack","at_ms":20,"bytes":[176,7,1]}]})");
}

TEST(BuildRehearsal, AcceptsExactlyTheLimits) {
  // Presets 1 and 2 give 256 steps of three bytes, 768 bytes in all, so they meet the step limit
  // far below the byte limit. Preset 3 does the reverse: four messages of 4096 bytes make 16384
  // bytes in four steps.
  const std::vector<midi::Preset> presets = {
      control_preset(1, std::vector<std::uint16_t>(128, 0)),
      control_preset(2, std::vector<std::uint16_t>(128, 0)),
      preset(3, {raw_step(sysex(4096)), raw_step(sysex(4096)), raw_step(sysex(4096)),
                 raw_step(sysex(4096))})};
  const Result<Rehearsal> steps = Rehearsal::build(kRequest, song_of({1, 2}), presets);
  ASSERT_TRUE(steps.has_value()) << steps.error();
  EXPECT_EQ(steps->steps.size(), 256u);
  const Result<Rehearsal> bytes = Rehearsal::build(kRequest, song_of({3}), presets);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(bytes->steps.size(), 4u);
}

TEST(BuildRehearsal, RefusesWithItsSentence) {
  midi::Preset blocked = control_preset(4, {0});
  blocked.blocked_reason = "Bron onvolledig";
  // The delay is the only thing wrong here, and build must answer with the sentence for a preset's
  // step, not the one for a planned step.
  midi::Preset invalid = control_preset(5, {10'001});
  const midi::Preset bad_message = preset(6, {control_step(0, 200)});
  // Presets 1 and 2 fill the 256 steps, so the one step of preset 3 is the 257th. Preset 7 has
  // 16384 bytes in its first four messages, and the single byte 0xF8 makes 16385.
  std::vector<midi::Preset> library = {
      control_preset(1, std::vector<std::uint16_t>(128, 0)),
      control_preset(2, std::vector<std::uint16_t>(128, 0)),
      control_preset(3, {0}),
      blocked,
      invalid,
      bad_message,
      preset(7, {raw_step(sysex(4096)), raw_step(sysex(4096)), raw_step(sysex(4096)),
                 raw_step(sysex(4096)), raw_step({0xF8})})};
  // The song and the library agree on the id "p1", so the lookup succeeds and the refusal rests on
  // the form of the id, not on a missing preset.
  midi::Preset loose_id = control_preset(0, {0});
  loose_id.id = "p1";
  library.push_back(loose_id);

  Song listing_loose_id = song_of({});
  listing_loose_id.presets = {"p1"};
  Song long_title = song_of({});
  long_title.title = std::string(81, 'a');

  struct Case {
    std::string_view name;
    std::string request_id;
    Song song;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"missing after presets that planned fine", kRequest, song_of({3, 99}), kMissingPreset},
      {"preset rules", kRequest, song_of({5}), midi::kInvalidStep},
      {"blocked", kRequest, song_of({3, 4}), "Preset 'Preset 4' is geblokkeerd: Bron onvolledig"},
      {"message does not encode", kRequest, song_of({6}), midi::kBadValue},
      {"257th step", kRequest, song_of({1, 2, 3}), kTooBig},
      {"16385 bytes", kRequest, song_of({7}), kTooBig},
      // What build copies without planning must still make a storable rehearsal.
      {"request id no UUID", "proef-1", song_of({3}), kInvalidRehearsal},
      {"request id no UUID, no presets", "", song_of({}), kInvalidRehearsal},
      {"title too long for a rehearsal", kRequest, long_title, kInvalidRehearsal},
      {"preset id no UUID", kRequest, listing_loose_id, kInvalidPlannedStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Rehearsal> rehearsal = Rehearsal::build(c.request_id, c.song, library);
    // No partial rehearsal comes back: with {3, 99} the first preset is found and planned, yet the
    // result is the error alone.
    ASSERT_FALSE(rehearsal.has_value());
    EXPECT_EQ(rehearsal.error(), c.sentence);
  }
}

// 0xC0 starts a program change, which takes one data byte, so the message is complete and a test
// that alters another field is not refused for its MIDI.
PlannedStep step_at(std::uint32_t at_ms) {
  return PlannedStep{id_of(1), "Preset 1", "Rack", at_ms, {0xC0, 0x05}};
}

Rehearsal rehearsal_of(std::vector<PlannedStep> steps) {
  return Rehearsal{kRequest, kSongId, "Zomeravond", std::move(steps)};
}

TEST(ValidateRehearsal, AcceptsTheEdges) {
  Rehearsal title_80 = rehearsal_of({});
  title_80.title = std::string(80, 'a');
  Rehearsal no_break_space = rehearsal_of({step_at(0)});
  // U+00A0 comes directly after the control characters U+0080 to U+009F, so a check that refuses
  // those must stop before it.
  no_break_space.steps[0].preset_name = "Intro\u00A0A";
  std::vector<PlannedStep> many;
  // 256 steps of 64 bytes make 16384, which meets both limits at once. 0xF8 is a complete message
  // of one byte, so any number of them in a row is valid.
  for (int i = 0; i < 256; ++i) {
    many.push_back(PlannedStep{id_of(1), "P", "Rack", 0, std::vector<std::uint8_t>(64, 0xF8)});
  }

  struct Case {
    std::string_view name;
    Rehearsal rehearsal;
  };
  // The limit of 10000 ms is on the gap between steps, with the first step measured from 0. A step
  // at 20000 is therefore accepted after one at 10000.
  const Case cases[] = {
      {"no steps", rehearsal_of({})},
      {"equal times", rehearsal_of({step_at(10), step_at(10)})},
      {"first step at 10000", rehearsal_of({step_at(10'000), step_at(20'000)})},
      {"title of 80 characters", title_80},
      {"no-break space", no_break_space},
      {"256 steps of 16384 bytes", rehearsal_of(many)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> valid = c.rehearsal.validate();
    EXPECT_TRUE(valid.has_value()) << valid.error();
  }
}

TEST(ValidateRehearsal, RefusesWithItsSentence) {
  using Change = std::function<void(Rehearsal&)>;
  struct Case {
    std::string_view name;
    Change change;  // Applied to a valid rehearsal of two steps, at 0 and 100 ms.
    std::string_view sentence;
  };
  const Case cases[] = {
      {"request id", [](Rehearsal& r) { r.request_id = "1"; }, kInvalidRehearsal},
      {"song id", [](Rehearsal& r) { r.song_id = ""; }, kInvalidRehearsal},
      {"empty title", [](Rehearsal& r) { r.title = ""; }, kInvalidRehearsal},
      {"title of 81", [](Rehearsal& r) { r.title = std::string(81, 'a'); }, kInvalidRehearsal},
      {"257 steps, judged before any step",
       [](Rehearsal& r) {
         // These steps break several step rules as well, so a check that looked at them before
         // counting would answer with another sentence.
         r.steps.assign(257, PlannedStep{"x", "", "", 99'999, {}});
       },
       kInvalidRehearsal},
      {"16385 bytes", [](Rehearsal& r) { r.steps[1].bytes.assign(16'383, 0xF8); },
       kInvalidRehearsal},
      {"first step at 10001", [](Rehearsal& r) { r.steps[0].at_ms = 10'001; }, kInvalidPlannedStep},
      {"gap of 10001", [](Rehearsal& r) { r.steps[1].at_ms = 10'001; }, kInvalidPlannedStep},
      {"time goes back",
       [](Rehearsal& r) {
         // The times are unsigned, so 99 - 100 taken as a gap would wrap to 4294967295.
         r.steps[0].at_ms = 100;
         r.steps[1].at_ms = 99;
       },
       kInvalidPlannedStep},
      {"preset id", [](Rehearsal& r) { r.steps[1].preset_id = "p1"; }, kInvalidPlannedStep},
      {"tab in a preset name", [](Rehearsal& r) { r.steps[1].preset_name = "A\tB"; },
       kInvalidPlannedStep},
      {"U+0085 in a device", [](Rehearsal& r) { r.steps[1].device = "A\u0085"; },
       kInvalidPlannedStep},
      {"device of 81", [](Rehearsal& r) { r.steps[1].device = std::string(81, 'd'); },
       kInvalidPlannedStep},
      {"incomplete MIDI",
       [](Rehearsal& r) {
         // A note-on needs two data bytes, and the second one is missing.
         r.steps[1].bytes = {0x90, 0x40};
       },
       midi::kBadRaw},
      {"no bytes", [](Rehearsal& r) { r.steps[1].bytes.clear(); }, midi::kBadRaw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no change carries over into the next.
    Rehearsal rehearsal = rehearsal_of({step_at(0), step_at(100)});
    c.change(rehearsal);
    const Result<void> valid = rehearsal.validate();
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error(), c.sentence);
  }
}

TEST(ReadRehearsal, ReadsObjectsAndArraysAlike) {
  // 4294967295 is the largest at_ms, and 0 and 255 are the ends of a byte. That the two bytes form
  // no MIDI message does not matter to the reader.
  const Rehearsal expected = rehearsal_of({PlannedStep{"a", "b", "c", 4'294'967'295u, {0, 255}}});
  const Result<Rehearsal> round_trip = Rehearsal::from_json(expected.to_json());
  ASSERT_TRUE(round_trip.has_value()) << round_trip.error();
  EXPECT_EQ(*round_trip, expected);

  // Fields are taken by position in their declared order, and the steps inside may be arrays too.
  const Result<Rehearsal> positional =
      Rehearsal::from_json(parsed(R"([")" + kRequest + R"(",")" + kSongId +
                                  R"(","Zomeravond",[["a","b","c",4294967295,[0,255]]]])"));
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(*positional, expected);
}

TEST(ReadRehearsal, RefusesWhatIsNotExactlyTheRecord) {
  // A step that reads well, so the case that uses it can fail only on the extra key "note".
  const std::string kStep =
      R"({"preset_id":"a","preset_name":"b","device":"c","at_ms":0,"bytes":[1]})";
  const std::string head = R"({"request_id":"r","song_id":"s","title":"t","steps":)";
  // A rehearsal has no defaults, so a key or element left out is refused just like a surplus one.
  // 4294967296, -1 and 256 each lie just outside the range of their field.
  const std::string cases[] = {
      head + R"([{"preset_id":"a","preset_name":"b","device":"c","at_ms":0,"bytes":[1],"x":1}]})",
      head + R"([{"preset_id":"a","preset_name":"b","device":"c","at_ms":0}]})",
      head + R"([{"preset_id":"a","preset_name":"b","device":"c","at_ms":4294967296,"bytes":[]}]})",
      head + R"([{"preset_id":"a","preset_name":"b","device":"c","at_ms":-1,"bytes":[]}]})",
      head + R"([{"preset_id":"a","preset_name":"b","device":"c","at_ms":1.0,"bytes":[]}]})",
      head + R"([{"preset_id":"a","preset_name":"b","device":"c","at_ms":0,"bytes":[256]}]})",
      head + R"([["a","b","c",0]]})",
      head + "[" + kStep + R"(],"note":""})",
      head + "null}",
      R"({"request_id":"r","song_id":"s","steps":[]})",
      R"(["r","s","t"])",
      R"(["r","s","t",[],1])",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(Rehearsal::from_json(parsed(json)).has_value());
  }
}

}  // namespace
}  // namespace morvel_show_core::simulation
