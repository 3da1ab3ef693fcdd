/*
 * Sends JSON bodies through the controller's api() for the preset, MIDI settings, preview and
 * simulate actions, and compares the answers with the library in memory and with what saved()
 * returns. Tests first store the presets and songs an action depends on; order counts there,
 * because a preset is refused when one it attaches is not stored yet. Refused requests run from
 * tables that pair a body with its exact sentence, and a snapshot of the navigation preview is
 * taken along with them. The last test blocks the library file to see that a failed write undoes
 * the change in memory too.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/uuid.h"
#include "core/src/controller.h"
#include "core/src/midi.h"
#include "core/src/midi_management.h"
#include "core/src/records.h"
#include "core/src/simulation.h"
#include "core/src/trigger_settings.h"
#include "core/tests/library_fixture.h"

namespace morvel_show_core {
namespace {

using testing_support::kNoHeads;
using testing_support::kSongA;
using testing_support::kSongB;
using testing_support::kStale;
using testing_support::numbered_uuid;
using testing_support::song;
using testing_support::with;

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kRequest = "0b1f6a2c-3d4e-4f50-8a61-000000000001";

// The prefix differs from the one in request_id, so a preset and a request with the same number
// still have different ids.
std::string preset_id(int n) { return numbered_uuid(n, "c3a1f0de-5b6a-4e7d-9f10-"); }
std::string request_id(int n) { return numbered_uuid(n, "0b1f6a2c-3d4e-4f50-8a61-"); }

bj::value text(std::string_view value) { return bj::string(value); }

// Builds a preset with one control step, so that two presets differ only in id, attachments and
// name. The name ends in the last two characters of the id: "niet-een-uuid" gives "Preset id". The
// id needs at least two characters; with fewer, size() - 2 wraps round and substr throws.
midi::Preset preset(const std::string& id, std::vector<std::string> attached = {}) {
  midi::Preset made;
  made.id = id;
  made.name = "Preset " + id.substr(id.size() - 2);
  made.steps.push_back(midi::Step{
      "Rack", 100, midi::Message{midi::Control{.channel = 1, .controller = 7, .value = 9}}});
  made.trigger.attached = std::move(attached);
  return made;
}

class ControllerMidi : public testing_support::LibraryTest {
 protected:
  ControllerMidi() : LibraryTest(11) {}
  // Reads the heads at the moment of the call. A value kept from before a save of the same preset
  // would be refused as stale.
  bj::value preset_heads(const std::string& id) {
    return heads(std::string(midi::kPresetKeyPrefix) + id);
  }

  // Because the heads are fetched here, the same call serves a first save and a replacement. A
  // body with wrong or absent heads has to be written out by hand, as the refusal table does.
  Result<bj::value> save_preset(const midi::Preset& record) {
    return controller().api(
        "preset/save", with({{"preset", record.to_json()}, {"heads", preset_heads(record.id)}}));
  }
  // Each body is refused with its sentence; the library and the navigation stay as they were.
  void expect_refusals(const std::vector<Refusal>& cases) {
    // The callback puts the preview into words, so that a refused action which moves it is noticed
    // even when the library is unchanged. Preview 0 and no preview give different texts.
    LibraryTest::expect_refusals(cases, [this] {
      const std::optional<std::size_t> preview = runtime().navigation.preview;
      return preview.has_value() ? "preview " + std::to_string(*preview) : "no preview";
    });
  }
};

TEST_F(ControllerMidi, PresetSaveStoresAPresetWithItsAttachments) {
  // Presets 1 and 2 go in first, since preset 3 attaches them and a missing attachment is refused.
  ASSERT_TRUE(save_preset(preset(preset_id(1))).has_value());
  ASSERT_TRUE(save_preset(preset(preset_id(2))).has_value());
  const midi::Preset main = preset(preset_id(3), {preset_id(1), preset_id(2)});
  const Result<bj::value> answer = save_preset(main);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->is_object());

  const std::vector<midi::Preset> stored = controller().presets();
  ASSERT_EQ(stored.size(), 3u);
  // Compares whole records, and searches for them so that the test does not depend on the order in
  // which presets() lists them.
  EXPECT_NE(std::find(stored.begin(), stored.end(), main), stored.end());
  const std::string key = std::string(midi::kPresetKeyPrefix) + main.id;
  // Equal heads on both sides show that the edit was written out as well as applied in memory.
  EXPECT_EQ(saved().store.heads(key), controller().data().store.heads(key));

  // A second save of the same item with its heads replaces it.
  midi::Preset changed = main;
  // Dropping preset 1 makes this record unequal to main, so finding it afterwards proves that the
  // new content was stored.
  changed.trigger.attached = {preset_id(2)};
  ASSERT_TRUE(save_preset(changed).has_value());
  // A single head means that the second save took the place of the first instead of standing
  // beside it as a conflict.
  EXPECT_EQ(controller().data().store.heads(key).size(), 1u);
  const std::vector<midi::Preset> after = controller().presets();
  EXPECT_NE(std::find(after.begin(), after.end(), changed), after.end());
}

TEST_F(ControllerMidi, PresetSaveRefusesBadPresetsWithTheirSentences) {
  // Presets 1 and 2 are stored for the link cases; 5 and 9 never are. Preset 5 is the new one
  // being refused, and 9 is the attachment that cannot be found.
  ASSERT_TRUE(save_preset(preset(preset_id(1))).has_value());
  ASSERT_TRUE(save_preset(preset(preset_id(2), {preset_id(1)})).has_value());
  midi::Preset blank_name = preset(preset_id(5));
  blank_name.name = "  ";
  midi::Preset loose_id = preset("niet-een-uuid");
  const bj::value empty = bj::array();
  // The bodies are wrong in one place each, apart from the one that tests the order of checks. The
  // cycle case lets stored preset 1 attach preset 2, which already attaches 1, so the chain runs
  // 1, 2, 1; it sends current heads so that only the cycle can cause the refusal. The stale case
  // sends an empty list for preset 1, which already has a head.
  const std::vector<Refusal> cases = {
      {"no preset", "preset/save", with({{"heads", empty}}), "Presetgegevens ongeldig"},
      {"unknown key", "preset/save",
       with({{"preset", with({{"id", text(preset_id(5))}, {"extra", 1}})}, {"heads", empty}}),
       "Presetgegevens ongeldig"},
      {"blank name", "preset/save", with({{"preset", blank_name.to_json()}, {"heads", empty}}),
       std::string(midi::kInvalidPreset)},
      {"attached missing", "preset/save",
       with({{"preset", preset(preset_id(5), {preset_id(9)}).to_json()}, {"heads", empty}}),
       std::string(midi_management::kMissingAttached)},
      {"attached twice", "preset/save",
       with({{"preset", preset(preset_id(5), {preset_id(1), preset_id(1)}).to_json()},
             {"heads", empty}}),
       std::string(midi_management::kAttachedTwice)},
      {"cycle", "preset/save",
       with({{"preset", preset(preset_id(1), {preset_id(2)}).to_json()},
             {"heads", preset_heads(preset_id(1))}}),
       std::string(midi_management::kCyclicOrDeep)},
      // The links are looked at before the id.
      {"loose id, missing link", "preset/save",
       with({{"preset", preset("niet-een-uuid", {preset_id(9)}).to_json()}, {"heads", empty}}),
       std::string(midi_management::kMissingAttached)},
      {"loose id", "preset/save", with({{"preset", loose_id.to_json()}, {"heads", empty}}),
       "Preset-id ongeldig"},
      {"no heads", "preset/save", with({{"preset", preset(preset_id(5)).to_json()}}),
       std::string(kNoHeads)},
      {"heads not texts", "preset/save",
       with({{"preset", preset(preset_id(5)).to_json()}, {"heads", bj::array{1}}}),
       std::string(kNoHeads)},
      {"stale heads", "preset/save",
       with({{"preset", preset(preset_id(1)).to_json()}, {"heads", empty}}), std::string(kStale)},
  };
  expect_refusals(cases);
}

TEST_F(ControllerMidi, MidiSettingsReplacesTheSettingsAndResetsNavigation) {
  // A reference, so the checks after the call read the runtime's own state and not a copy from
  // before it.
  preset_navigation::State& navigation = runtime().navigation;
  // All three fields checked at the end get a value first; otherwise they could be empty without
  // the action having reset them.
  navigation.preview = 2;
  navigation.index = 1;
  navigation.pairs[preset_id(1)] = true;

  const Result<bj::value> answer =
      controller().api("midi/settings", with({{"wrap", true}, {"between_presets_ms", 250}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The expected record is the defaults with just the two sent values changed, compared in full,
  // so a change to some other setting would show as well.
  trigger::Settings expected = trigger::Settings::default_();
  expected.wrap = true;
  expected.between_presets_ms = 250;
  EXPECT_EQ(controller().data().trigger_settings.to_json(), expected.to_json());
  EXPECT_EQ(controller().data().profile_provenance, "manual_local_settings");
  EXPECT_EQ(saved().trigger_settings.to_json(), expected.to_json());
  EXPECT_EQ(saved().profile_provenance, "manual_local_settings");
  EXPECT_FALSE(navigation.preview.has_value());
  EXPECT_FALSE(navigation.index.has_value());
  EXPECT_TRUE(navigation.pairs.empty());
}

TEST_F(ControllerMidi, MidiSettingsRefusesBadSettingsAndKeepsNavigation) {
  // A successful settings call clears the preview. Setting it beforehand shows that a refusal
  // stops before that reset.
  runtime().navigation.preview = 1;
  // The first three fail while the body is read: not an object, an unknown key, and 1.0 where an
  // integer is required. The last two can be read but break the rules for the values: two modes at
  // once, and a wait of 10001 ms.
  const std::vector<Refusal> cases = {
      {"not a record", "midi/settings", text("aan"), "Triggerinstellingen ongeldig"},
      {"unknown key", "midi/settings", with({{"loop", true}}), "Triggerinstellingen ongeldig"},
      {"float wait", "midi/settings", with({{"between_presets_ms", 1.0}}),
       "Triggerinstellingen ongeldig"},
      {"both modes", "midi/settings", with({{"all_presets", true}, {"devices_only", true}}),
       std::string(trigger::kInvalidSettings)},
      {"long wait", "midi/settings", with({{"after_component_ms", 10'001}}),
       std::string(trigger::kInvalidSettings)},
  };
  expect_refusals(cases);
}

TEST_F(ControllerMidi, MidiPreviewAnswersARehearsalAndKeepsNothing) {
  ASSERT_TRUE(save_preset(preset(preset_id(1))).has_value());
  ASSERT_TRUE(save_preset(preset(preset_id(2))).has_value());
  // The song names preset 2 before preset 1, the reverse of the order of saving, so preset 2 in
  // the first step shows that the rehearsal follows the song.
  edit_song(song(kSongA, "Zoutelande", {preset_id(2), preset_id(1)}));
  const std::string before = controller().data().to_text();

  const Result<bj::value> answer = controller().api("midi/preview", with({{"id", text(kSongA)}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Here the whole answer is the rehearsal. The simulate action instead puts it under a
  // "rehearsal" key, next to "duplicate" and "state".
  const Result<simulation::Rehearsal> rehearsal = simulation::Rehearsal::from_json(*answer);
  ASSERT_TRUE(rehearsal.has_value()) << rehearsal.error();
  EXPECT_EQ(rehearsal->song_id, kSongA);
  EXPECT_EQ(rehearsal->title, "Zoutelande");
  ASSERT_EQ(rehearsal->steps.size(), 2u);
  EXPECT_EQ(rehearsal->steps[0].preset_id, preset_id(2));
  EXPECT_EQ(rehearsal->steps[1].at_ms, 200u);
  // The body carries no request id, yet the rehearsal must have a well-formed one.
  EXPECT_TRUE(morvel_base::uuid::is_uuid(rehearsal->request_id));
  EXPECT_TRUE(rehearsal->validate().has_value());
  EXPECT_EQ(controller().data().to_text(), before);

  expect_refusals({
      {"no id", "midi/preview", with({}), "Nummer-id ontbreekt"},
      {"numeric id", "midi/preview", with({{"id", 5}}), "Nummer-id ontbreekt"},
      {"unknown song", "midi/preview", with({{"id", text(kSongB)}}),
       "Nummer ontbreekt of heeft een conflict"},
  });
}

// The request id makes the action repeatable: a first call stores a rehearsal, a repeat returns
// that same one marked as duplicate, and the id stays tied to its song.
TEST_F(ControllerMidi, MidiSimulateStoresOneRehearsalPerRequestId) {
  ASSERT_TRUE(save_preset(preset(preset_id(1))).has_value());
  edit_song(song(kSongA, "Zoutelande", {preset_id(1)}));
  edit_song(song(kSongB, "Liefde van later"));
  const bj::value body = with({{"id", text(kSongA)}, {"request_id", text(kRequest)}});

  const Result<bj::value> first = controller().api("midi/simulate", body);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->at("duplicate"), bj::value(false));
  EXPECT_TRUE(first->at("state").is_object());
  ASSERT_EQ(controller().data().rehearsals.size(), 1u);
  // Points into the history vector, so it is read only before the next call that may change that
  // vector.
  const simulation::Rehearsal& stored = controller().data().rehearsals.front();
  EXPECT_EQ(stored.request_id, kRequest);
  EXPECT_EQ(first->at("rehearsal"), stored.to_json());
  ASSERT_EQ(saved().rehearsals.size(), 1u);

  // Sent again, even after the song's presets changed: answered from the history.
  edit_song(song(kSongA, "Zoutelande"));
  // Taken after the song edit, so that a difference can only come from the repeated request.
  const std::string before = controller().data().to_text();
  const Result<bj::value> again = controller().api("midi/simulate", body);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->at("duplicate"), bj::value(true));
  // The song has no presets by now, so a rehearsal worked out anew would differ from the first.
  // Equality shows that the stored one was returned.
  EXPECT_EQ(again->at("rehearsal"), first->at("rehearsal"));
  EXPECT_TRUE(again->at("state").is_object());
  EXPECT_EQ(controller().data().to_text(), before);

  // Song B is stored, so the refusal is about the request id and not about an unknown song.
  expect_refusals({
      {"other song", "midi/simulate", with({{"id", text(kSongB)}, {"request_id", text(kRequest)}}),
       "Proef-id hoort bij een ander nummer"},
  });
}

TEST_F(ControllerMidi, MidiSimulateKeepsTheNewest32) {
  edit_song(song(kSongA, "Zoutelande"));
  for (int n = 1; n <= 33; ++n) {
    const Result<bj::value> answer = controller().api(
        "midi/simulate", with({{"id", text(kSongA)}, {"request_id", text(request_id(n))}}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The history grows by one up to 32 and then stays there: n = 31 gives 31, while n = 32 and n
    // = 33 both give 32.
    ASSERT_EQ(controller().data().rehearsals.size(), static_cast<std::size_t>(n < 32 ? n : 32));
  }
  // This reference is used again after the next call, so the test needs the controller to keep
  // updating the same vector object.
  const std::vector<simulation::Rehearsal>& history = controller().data().rehearsals;
  // With 33 requests for 32 places, request 1 has dropped out: the front is 2 and the back 33.
  EXPECT_EQ(history.front().request_id, request_id(2));
  EXPECT_EQ(history.back().request_id, request_id(33));
  EXPECT_EQ(saved().rehearsals.size(), 32u);

  // The oldest left the history, so its id is new again and goes in at the end.
  const Result<bj::value> answer = controller().api(
      "midi/simulate", with({{"id", text(kSongA)}, {"request_id", text(request_id(1))}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->at("duplicate"), bj::value(false));
  EXPECT_EQ(history.size(), 32u);
  // Storing request 1 again pushed out request 2, so the front has moved on to 3.
  EXPECT_EQ(history.front().request_id, request_id(3));
  EXPECT_EQ(history.back().request_id, request_id(1));
}

TEST_F(ControllerMidi, MidiSimulateRefusesWhatTheHistoryMayNotHold) {
  // Preset 7 is never stored; the song may still name it, and the simulation is where the gap is
  // refused.
  edit_song(song(kSongA, "Zoutelande", {preset_id(7)}));
  // A title no song edit accepts, as a merge from an older peer could bring in; stored in the
  // history it would make the library file unreadable at the next start.
  const std::string long_title(81, 'x');
  Data& data = this->data();
  const std::string key = std::string(kSongPrefix) + std::string(kSongB);
  ASSERT_TRUE(data.store.edit(key, data.actor, song(kSongB, long_title).to_json(), {}));
  // Both songs must be listed, so that the long title is later refused by the rehearsal check and
  // not because its song cannot be found.
  ASSERT_EQ(controller().songs().size(), 2u);

  // The cases go deeper one after the other: absent ids, the form of the request id, the song, its
  // presets, and at last the rehearsal itself. One adds a lone closing brace to a valid id, which
  // must be refused and not trimmed into shape.
  const std::vector<Refusal> cases = {
      {"no id", "midi/simulate", with({{"request_id", text(kRequest)}}), "Nummer-id ontbreekt"},
      {"no request id", "midi/simulate", with({{"id", text(kSongA)}}), "Proef-id ontbreekt"},
      {"numeric request id", "midi/simulate", with({{"id", text(kSongA)}, {"request_id", 1}}),
       "Proef-id ontbreekt"},
      {"request id no uuid", "midi/simulate",
       with({{"id", text(kSongA)}, {"request_id", text("proef-1")}}), "Proef-id ongeldig"},
      {"request id with braces cut", "midi/simulate",
       with({{"id", text(kSongA)}, {"request_id", text(std::string(kRequest) + "}")}}),
       "Proef-id ongeldig"},
      {"unknown song", "midi/simulate",
       with({{"id", text("6f1c2a4e-0b7d-4c55-9a63-0000000000ff")}, {"request_id", text(kRequest)}}),
       "Nummer ontbreekt of heeft een conflict"},
      {"missing preset", "midi/simulate",
       with({{"id", text(kSongA)}, {"request_id", text(kRequest)}}),
       std::string(simulation::kMissingPreset)},
      {"title over 80", "midi/simulate",
       with({{"id", text(kSongB)}, {"request_id", text(kRequest)}}),
       std::string(simulation::kInvalidRehearsal)},
  };
  expect_refusals(cases);
  EXPECT_TRUE(controller().data().rehearsals.empty());
}

TEST_F(ControllerMidi, AFailingSaveAnswersItsSentenceAndPutsTheLibraryBack) {
  ASSERT_TRUE(save_preset(preset(preset_id(1))).has_value());
  edit_song(song(kSongA, "Zoutelande", {preset_id(1)}));
  // A successful settings call would clear this preview, so its survival shows that a failed write
  // leaves the navigation alone too.
  runtime().navigation.preview = 0;
  // A non-empty folder where the library file belongs: the final rename cannot replace it.
  fs::remove(path_);
  fs::create_directories(path_ / "bezet");
  // Renaming a file onto a directory fails with EISDIR, so the expected answer is the text for
  // that error.
  const std::string sentence = morvel_base::files::os_error_text(EISDIR);

  // These requests are valid in themselves, so they get as far as the write, and the blocked path
  // is the only reason for failure.
  const std::vector<Refusal> cases = {
      {"preset/save", "preset/save",
       with({{"preset", preset(preset_id(2)).to_json()}, {"heads", bj::array()}}), sentence},
      {"midi/settings", "midi/settings", with({{"wrap", true}}), sentence},
      {"midi/simulate", "midi/simulate",
       with({{"id", text(kSongA)}, {"request_id", text(kRequest)}}), sentence},
  };
  expect_refusals(cases);
  // The failed saves must not have cleared away the folder that was in their path.
  EXPECT_TRUE(fs::is_directory(path_ / "bezet"));
}

}  // namespace
}  // namespace morvel_show_core
