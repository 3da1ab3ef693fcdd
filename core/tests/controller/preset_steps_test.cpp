/*
 * Tests how the controller picks the next preset of the current song and records that pick only
 * once it is committed. Preparing a request gives a decision, a summary and a plan without moving
 * anything; committing the decision stores the step position and the on or off state of a pair.
 * The two calls are tied together: a decision commits only while its generation, the trigger
 * settings and the preset and device records still match what it was prepared against. The fixture
 * supplies one current song with plain, pinned and paired presets, and its helpers turn a whole
 * prepare and commit into one comparable string. The last tests check that the preview position is
 * kept apart from the sent position, and that selecting a song clears both.
 */
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/src/controller.h"
#include "core/src/preset_navigation.h"
#include "core/src/records.h"
#include "core/tests/controller_test_access.h"
#include "core/tests/library_fixture.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace nav = preset_navigation;
using testing_support::parsed;

std::string uuid(int n) { return testing_support::numbered_uuid(n); }

// The numbers keep the ids distinct. Tests take further numbers, such as 7, 20 and 777, for
// records the fixture does not store.
const std::string kSong = uuid(900);
const std::string kOther = uuid(901);
const std::string kA = uuid(1);
const std::string kB = uuid(2);
const std::string kC = uuid(3);
const std::string kPinned = uuid(4);
const std::string kPartner = uuid(5);
const std::string kPaired = uuid(6);

// Each preset gets the same single step, so tests tell presets apart by id and name, and by the
// trigger or source fields they set on the result before storing it.
midi::Preset preset(const std::string& id, std::string name) {
  midi::Preset result;
  result.id = id;
  result.name = std::move(name);
  result.steps = {midi::Step{"port:Drums", 0, midi::Message{midi::Raw{{0x90, 0x3C, 0x64}}}}};
  return result;
}

class PresetNavigation : public testing_support::LibraryTest {
 protected:
  PresetNavigation() : LibraryTest(42) {}

  void SetUp() override {
    LibraryTest::SetUp();
    // A failed ASSERT in the base class only returns from the base SetUp. Without this check the
    // code below would go on with a half-built library.
    if (HasFatalFailure()) {
      return;
    }
    midi::Preset pinned = preset(kPinned, "Vast");
    // A pinned preset stays in the song's preset list but gets no place among the steps, so
    // stepping passes over it while a request by id can still choose it.
    pinned.trigger.pinned = true;
    midi::Preset paired = preset(kPaired, "Aan");
    // The link to the partner lives in a source field of the paired preset. The partner is stored
    // but not listed in the song, so asking for it by its own id is refused; it takes part only as
    // the other side of the pair.
    paired.source_fields[std::string(nav::kPairedPresetField)] = kPartner;
    put_preset(preset(kA, "Intro"));
    put_preset(preset(kB, "Couplet"));
    put_preset(preset(kC, "Refrein"));
    put_preset(pinned);
    put_preset(preset(kPartner, "Uit"));
    put_preset(paired);
    // The pinned preset sits between the steps and is skipped by them.
    put_song(kSong, {kA, kPinned, kB, kC, kPaired});
    // Shares preset A with the main song but is not current, which is what the refusal and
    // selection tests need.
    put_song(kOther, {kA});
    // Requests for a song other than the current one are refused, so this has to be set before the
    // first prepare.
    data().current = kSong;
  }
  // Storing under a known id replaces the record, which is how tests rename a preset or switch one
  // off.
  void put_preset(const midi::Preset& record) { put("preset:" + record.id, record.to_json()); }
  void put_song(const std::string& id, std::vector<std::string> presets) {
    Song song;
    song.id = id;
    song.title = "Zomer";
    song.presets = std::move(presets);
    put("song:" + id, song.to_json());
  }
  // The extra text is spliced in after the id, so callers pass bare members without braces or a
  // leading comma; an empty argument leaves a request with the id alone.
  static bj::value request(std::string_view extra_json = "") {
    std::string text = "{\"id\":\"" + kSong + "\"";
    if (!extra_json.empty()) {
      text += "," + std::string(extra_json);
    }
    return parsed(text + "}");
  }
  // The generation ends up in the decision and is compared again on commit. Tests that do not care
  // about it stay on 1 throughout, so their steps follow on from each other.
  Result<nav::Prepared> prepare(std::string_view extra_json, std::uint64_t generation = 1) {
    return controller_->prepare_preset(request(extra_json), generation);
  }
  // Prepares a step and commits it as sent; the chosen preset id.
  std::string send(std::string_view extra_json, std::uint64_t generation = 1) {
    const Result<nav::Prepared> step = prepare(extra_json, generation);
    // A refusal comes back as its sentence, so one table column can hold expected ids and expected
    // errors alike.
    if (!step.has_value()) {
      return step.error();
    }
    // A prepare can succeed without choosing anything, for instance for a song without steps; then
    // there is nothing to commit.
    if (!step->decision.has_value()) {
      return "(geen keuze)";
    }
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(controller_->commit_preset(*step->decision));
    return step->decision->target_id;
  }
};

TEST_F(PresetNavigation, FirstStepOfTheSong) {
  const Result<nav::Prepared> step = prepare("");
  ASSERT_TRUE(step.has_value()) << step.error();
  ASSERT_TRUE(step->decision.has_value());
  EXPECT_EQ(step->decision->index, 0u);
  EXPECT_EQ(step->decision->preset_id, kA);
  EXPECT_EQ(step->decision->target_id, kA);
  EXPECT_EQ(step->decision->song_id, kSong);
  // Comparing the whole canonical text also catches an added or dropped key, and shows that
  // paired_on is present as null for a preset without a pair.
  EXPECT_EQ(
      morvel_base::json::canonical_text(step->summary),
      "{\"index\":0,\"paired_on\":null,\"preset_id\":\"" + kA + "\",\"preset_name\":\"Intro\"}");
  EXPECT_EQ(step->plan.song_id, kSong);

  // With this setting on, a request that names no preset still succeeds but singles none out, so
  // there is no decision and each summary field is null.
  data().trigger_settings.all_presets = true;
  const Result<nav::Prepared> whole = prepare("");
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_FALSE(whole->decision.has_value());
  EXPECT_EQ(morvel_base::json::canonical_text(whole->summary),
            "{\"index\":null,\"paired_on\":null,\"preset_id\":null,\"preset_name\":null}");
}

TEST_F(PresetNavigation, NextAndPreviousWithAndWithoutWrap) {
  struct Case {
    bool wrap;
    std::vector<std::pair<std::string, std::string>> steps;  // Request, expected answer.
  };
  const std::string next = "\"direction\":1";
  const std::string previous = "\"direction\":-1";
  // The steps are A, B, C and the paired preset, at positions 0 to 3. Without wrap, next from a
  // fresh start gives 0, and the refused next at 3 leaves the position there, so previous then
  // gives C at 2. With wrap, previous from a fresh start or from 0 goes to 3, and next from 3 goes
  // to 0.
  const std::vector<Case> cases = {
      {false,
       {{previous, "Er is nog geen vorig verstuurd preset"},
        {next, kA},
        {previous, "Einde van prediredadi"},
        {next, kB},
        {next, kC},
        {next, kPaired},
        {next, "Einde van prediredadi"},
        {previous, kC}}},
      {true,
       {{previous, kPaired},
        {next, kA},
        {previous, kPaired},
        {previous, kC},
        {next, kPaired},
        {next, kA}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wrap ? "wrap" : "no wrap");
    data().trigger_settings.wrap = c.wrap;
    // Clears the position left by the case before, since both lists begin from a state in which
    // nothing was sent.
    runtime().navigation = nav::State{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      // Each successful send commits, so an entry depends on the ones before it and the order
      // within a case cannot be changed freely.
      EXPECT_EQ(send(c.steps[i].first), c.steps[i].second);
    }
  }
}

TEST_F(PresetNavigation, UncommittedStepsLeaveNoTrace) {
  ASSERT_EQ(send(""), kA);
  // Two prepares in a row both give B at position 1, because only a commit moves the position. A
  // step that was never sent can therefore be asked for again.
  for (int i = 0; i < 2; ++i) {
    const Result<nav::Prepared> step = prepare("\"direction\":1");
    ASSERT_TRUE(step.has_value()) << step.error();
    EXPECT_EQ(step->decision->index, 1u);
    EXPECT_EQ(step->decision->preset_id, kB);
  }
  EXPECT_EQ(runtime().navigation.index, 0u);
}

TEST_F(PresetNavigation, EmptyStepList) {
  // Replaces the song's list with the pinned preset alone, which leaves a song that has a preset
  // but no steps.
  put_song(kSong, {kPinned});
  EXPECT_EQ(send("\"direction\":1"), "Geen volgende/vorige preset");
  // Wrapping has no last step to go to here, so previous gives the same sentence as a fresh start
  // without wrap.
  data().trigger_settings.wrap = true;
  EXPECT_EQ(send("\"direction\":-1"), "Er is nog geen vorig verstuurd preset");
  // The first step of a song without steps chooses nothing.
  EXPECT_EQ(send(""), "(geen keuze)");
}

TEST_F(PresetNavigation, Refusals) {
  struct Case {
    std::string request;
    std::string sentence;
  };
  // The direction must be the integer 1 or -1: 1.0, the string and null are refused just like 0
  // and 2. A preset_id beside a direction is refused even when it is null, so the presence of the
  // key counts and not its value. An id that is not a string gives the same sentence as an unknown
  // song.
  const std::vector<Case> cases = {
      {"{\"id\":\"" + uuid(777) + "\"}", "Nummer ontbreekt"},
      {"{\"id\":5}", "Nummer ontbreekt"},
      {"{\"id\":\"" + kOther + "\"}", "Kies dit nummer eerst"},
      {"{\"id\":\"" + kSong + "\",\"direction\":1.0}", "Presetstap ongeldig"},
      {"{\"id\":\"" + kSong + "\",\"direction\":0}", "Presetstap ongeldig"},
      {"{\"id\":\"" + kSong + "\",\"direction\":2}", "Presetstap ongeldig"},
      {"{\"id\":\"" + kSong + "\",\"direction\":\"1\"}", "Presetstap ongeldig"},
      {"{\"id\":\"" + kSong + "\",\"direction\":null}", "Presetstap ongeldig"},
      {"{\"id\":\"" + kSong + "\",\"direction\":1,\"preset_id\":null}",
       "Kies een preset of gebruik vorige/volgende"},
      {"{\"id\":\"" + kSong + "\",\"preset_id\":\"" + kPartner + "\"}",
       "Preset hoort niet bij dit nummer"},
      {"{\"id\":\"" + kSong + "\",\"preset_id\":\"" + kA + "\",\"pair_action\":1}",
       "Gepaarde keuze ongeldig"},
      {"{\"id\":\"" + kSong + "\",\"preset_id\":\"" + kA + "\",\"pair_action\":\"on\"}",
       "Dit preset heeft geen aan/uit-paar"},
      {"{\"id\":\"" + kSong + "\",\"preset_id\":\"" + kPaired + "\",\"pair_action\":\"half\"}",
       "Kies aan, uit of wisselen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Result<nav::Prepared> step = controller_->prepare_preset(parsed(c.request), 1);
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error(), c.sentence);
  }
  // While all presets go together and none is named, a pair action has no single preset to switch.
  data().trigger_settings.all_presets = true;
  const Result<nav::Prepared> step = prepare("\"pair_action\":\"on\"");
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error(), "Kies één gepaard preset");
}

TEST_F(PresetNavigation, ToggleAlternatesBetweenThePairAfterEachCommit) {
  const std::string toggle = "\"preset_id\":\"" + kPaired + "\",\"pair_action\":\"toggle\"";
  // No side is recorded yet, so the first toggle means on and sends the paired preset itself.
  EXPECT_EQ(send(toggle), kPaired);
  EXPECT_EQ(runtime().navigation.pairs.at(kPaired), true);
  // On is now recorded, so the same request prepares off, and the summary carries the partner's
  // name instead of the paired preset's.
  const Result<nav::Prepared> off = prepare(toggle);
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_EQ(off->decision->paired_on, nav::PairedOn::Off);
  EXPECT_EQ(off->summary.at("paired_on"), bj::value(false));
  EXPECT_EQ(off->summary.at("preset_name"), bj::value("Uit"));
  // Only this commit records off; without it the next toggle would prepare off once more.
  ASSERT_TRUE(controller_->commit_preset(*off->decision));
  EXPECT_EQ(send(toggle), kPaired);
  // The recorded status belongs to the generation it was committed under. Asked for generation 2,
  // the controller answers with an empty status.
  EXPECT_EQ(morvel_base::json::canonical_text(controller_->sent_preset_status(1)),
            "{\"index\":3,\"pairs\":{\"" + kPaired + "\":true}}");
  EXPECT_EQ(morvel_base::json::canonical_text(controller_->sent_preset_status(2)),
            "{\"index\":null,\"pairs\":{}}");
  // Choosing a pair side does not move the step position: the paired preset is step 3.
  EXPECT_EQ(runtime().navigation.index, 3u);
}

TEST_F(PresetNavigation, PartnerSwitchedOffRefusesEveryChoiceOfThePreset) {
  midi::Preset partner = preset(kPartner, "Uit");
  // The partner has to be usable whichever side is meant: the plain choice of the paired preset
  // fails just like the explicit off.
  partner.trigger.active = false;
  put_preset(partner);
  for (const std::string& extra : {"\"preset_id\":\"" + kPaired + "\"",
                                   "\"preset_id\":\"" + kPaired + "\",\"pair_action\":\"off\""}) {
    SCOPED_TRACE(extra);
    const Result<nav::Prepared> step = prepare(extra);
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error(), "Het gepaarde preset ontbreekt, staat uit of heeft een conflict");
  }
}

TEST_F(PresetNavigation, StaleDecisionsAreNotRecorded) {
  ASSERT_EQ(send(""), kA);
  const Result<nav::Prepared> step = prepare("\"direction\":1");
  ASSERT_TRUE(step.has_value()) << step.error();

  Controller& controller = *controller_;
  nav::Decision older = *step->decision;
  // A copy that differs in the generation alone is already refused.
  older.generation = 0;
  EXPECT_FALSE(controller.commit_preset(older));
  nav::Decision forged = *step->decision;
  // The prepared decision has position 1. Changing just that field is enough for a refusal, so the
  // commit does not take a position on the caller's word.
  forged.index = 2;
  EXPECT_FALSE(controller.commit_preset(forged));

  // Any edit of the trigger settings makes the outstanding decision stale.
  data().trigger_settings.between_presets_ms = 50;
  EXPECT_FALSE(controller.commit_preset(*step->decision));
  // The refused commit leaves the stored position at 0, yet the status below is empty, because
  // that position was recorded under the old settings.
  EXPECT_EQ(ControllerTestAccess::runtime(controller).navigation.index, 0u);
  EXPECT_EQ(morvel_base::json::canonical_text(controller.sent_preset_status(1)),
            "{\"index\":null,\"pairs\":{}}");
  // The next prepare rebinds and starts afresh.
  EXPECT_EQ(send("\"direction\":1"), kA);
}

TEST_F(PresetNavigation, AnEditOfAnyPresetOrDeviceMakesTheDecisionStale) {
  midi::Device drums;
  drums.id = uuid(20);
  drums.name = "Drums";
  drums.numbering = "0..127";
  struct Case {
    std::string_view name;
    std::function<void()> edit;
    bool still_current;
  };
  // The cases share one library and run in order: the device added in one is renamed in the next,
  // and the preset numbered 7 has to be added before it can be deleted.
  const Case cases[] = {
      {"nothing edited", [] {}, true},
      {"a preset of the song renamed", [&] { put_preset(preset(kB, "Brug")); }, false},
      {"a preset of another song added", [&] { put_preset(preset(uuid(7), "Nieuw")); }, false},
      {"a device added", [&] { put("device:" + drums.id, drums.to_json()); }, false},
      {"that device renamed",
       [&] {
         midi::Device renamed = drums;
         renamed.name = "Slagwerk";
         put("device:" + drums.id, renamed.to_json());
       },
       false},
      {"a preset deleted", [&] { put("preset:" + uuid(7), std::nullopt); }, false},
      {"a preset renamed and named back",
       [&] {
         // The comparison goes by content and not by the number of writes. After the second write
         // C reads as it did at the prepare, so the decision still commits.
         put_preset(preset(kC, "Brug"));
         put_preset(preset(kC, "Refrein"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<nav::Prepared> step = prepare("\"direction\":1");
    ASSERT_TRUE(step.has_value()) << step.error();
    ASSERT_TRUE(step->decision.has_value());
    // The edit has to fall between prepare and commit; made earlier, it would be part of what the
    // decision is bound to.
    c.edit();
    EXPECT_EQ(controller_->commit_preset(*step->decision), c.still_current);
  }
}

TEST_F(PresetNavigation, NamedStepOutsideTheStepListKeepsThePosition) {
  ASSERT_EQ(send("\"direction\":1"), kA);
  const Result<nav::Prepared> pinned = prepare("\"preset_id\":\"" + kPinned + "\"");
  ASSERT_TRUE(pinned.has_value()) << pinned.error();
  // A pinned preset has no step position. The commit then leaves the stored one at 0, so the next
  // step below is B and not A again.
  EXPECT_FALSE(pinned->decision->index.has_value());
  EXPECT_TRUE(controller_->commit_preset(*pinned->decision));
  EXPECT_EQ(send("\"direction\":1"), kB);
}

TEST_F(PresetNavigation, PreviewActionsMoveOnlyThePreview) {
  const bj::value next = parsed("{\"id\":\"" + kSong + "\",\"direction\":1}");
  // The preview walks all five presets of the song, 0 to 4 with the pinned one at 1, whereas the
  // sent steps number four.
  for (const std::uint64_t expected : {0u, 1u, 2u, 3u, 4u}) {
    const Result<bj::value> answer = controller_->api("midi/navigate_preview", next);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->at("preset_index"), bj::value(expected));
  }
  // Every known preset of the song counts here, the pinned one too.
  const Result<bj::value> end = controller_->api("midi/navigate_preview", next);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), "Einde van prediredadi");
  // The refused step past the end leaves the preview on the last preset.
  EXPECT_EQ(controller_->state().at("preset_index"), bj::value(4u));
  // Nothing was committed, so the sent position is still empty after five preview steps.
  EXPECT_FALSE(runtime().navigation.index.has_value());

  // A null preset_id is accepted here, and the answer still reports the preview position 4.
  const Result<bj::value> plan = controller_->api(
      "midi/trigger_preview", parsed("{\"id\":\"" + kSong + "\",\"preset_id\":null}"));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->at("preset_index"), bj::value(4u));
  EXPECT_EQ(plan->at("plan").at("song_id"), bj::value(kSong));

  struct Case {
    std::string action;
    std::string body;
    std::string sentence;
  };
  // The request for the other song also has a direction out of range, but gets the sentence about
  // the song: that check comes first.
  const std::vector<Case> cases = {
      {"midi/trigger_preview", "{\"id\":\"" + kSong + "\",\"preset_id\":\"" + kPartner + "\"}",
       "Preset hoort niet bij dit nummer"},
      {"midi/trigger_preview", "{}", "Nummer ontbreekt"},
      {"midi/navigate_preview", "{\"id\":\"" + kOther + "\",\"direction\":7}",
       "Kies dit nummer eerst"},
      {"midi/navigate_preview", "{\"id\":\"" + kSong + "\",\"direction\":1.0}",
       "Presetstap ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body);
    const Result<bj::value> answer = controller_->api(c.action, parsed(c.body));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
  }
}

TEST_F(PresetNavigation, SelectingASongResetsTheNavigation) {
  // Fills the preview, and then the sent position and a pair state, so that the selection below
  // has something to clear.
  ASSERT_TRUE(controller_->api("midi/navigate_preview",
                               parsed("{\"id\":\"" + kSong + "\",\"direction\":1}")));
  const std::string toggle = "\"preset_id\":\"" + kPaired + "\",\"pair_action\":\"toggle\"";
  ASSERT_EQ(send(toggle), kPaired);
  ASSERT_TRUE(runtime().navigation.index.has_value());

  const Result<bj::value> selected = controller_->select(kOther, std::nullopt);
  ASSERT_TRUE(selected.has_value()) << selected.error();
  const nav::State& state = runtime().navigation;
  EXPECT_FALSE(state.preview.has_value());
  EXPECT_FALSE(state.index.has_value());
  EXPECT_TRUE(state.pairs.empty());
  // The state reports the preview position under this key, so clearing the preview shows up here
  // as null.
  EXPECT_EQ(controller_->state().at("preset_index"), bj::value(nullptr));
}

}  // namespace
}  // namespace morvel_show_core
