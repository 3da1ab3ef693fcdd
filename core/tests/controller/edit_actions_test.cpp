/*
 * Drives the song and set actions through Controller::api: editing songs and their presets,
 * saving, selecting and deleting sets, and adding up set times. Requests that write a song or set
 * carry the heads of the record they replace, and heads that no longer match are refused as stale.
 * Tests create songs before the sets that use them, because a set with an unknown song is refused.
 * Results are checked in the answer, in the controller's data and, where saving matters, in a
 * controller reopened from the file.
 */
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/json.h"
#include "core/src/controller.h"
#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/src/smartlists.h"
#include "core/tests/library_fixture.h"

namespace morvel_show_core {
namespace {

using testing_support::kNoHeads;
using testing_support::kOtherSet;
using testing_support::kSet;
using testing_support::kSongA;
using testing_support::kSongB;
using testing_support::kSongC;
using testing_support::kSongD;
using testing_support::kSongE;
using testing_support::kStale;
using testing_support::parsed;
using testing_support::setlist;
using testing_support::with;

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kPreset = "c3a1f0de-5b6a-4e7d-9f10-000000000001";

bj::value text(std::string_view value) { return bj::string(value); }

// Nothing is checked here, so tests can also build songs with an empty title, a bad id or broken
// bytes that the actions have to refuse. Without a third argument the song has no length.
Song song(std::string_view id, std::string_view title,
          std::optional<std::uint16_t> seconds = std::nullopt) {
  Song song;
  song.id = std::string(id);
  song.title = std::string(title);
  song.duration_seconds = seconds;
  return song;
}

// Adds saving a set to the shared library fixture. ControllerPlan builds on it as well, so a
// change here reaches the duration tests too.
class ControllerEdit : public testing_support::LibraryTest {
 protected:
  ControllerEdit() : LibraryTest(7) {}

  // Sends the heads the store holds at this moment, so the same call works for a first save and
  // for a later one over the same id. The ASSERT returns from this helper only: after a failed
  // save the calling test runs on with the failure recorded.
  void save_set(const Setlist& set) {
    const std::string key = std::string(kSetPrefix) + set.id;
    const Result<bj::value> answer =
        controller().api("set/save", with({{"set", set.to_json()}, {"heads", heads(key)}}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }
};

TEST_F(ControllerEdit, SongEditWritesTheSongAndSavesTheLibrary) {
  // The song does not exist yet, so an empty list of heads is the correct one. Once it exists, the
  // same empty list is stale.
  const Result<bj::value> answer = controller().api(
      "song/edit", with({{"song", song(kSongA, "Zoutelande").to_json()}, {"heads", bj::array()}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, controller().state());

  const std::string key = std::string(kSongPrefix) + std::string(kSongA);
  edit_song(song(kSongA, "Zoutelande", 200));
  Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  // The first call stored the song without a length and edit_song then added 200 seconds. The
  // later version must be the current one, and the file must keep both revisions, which gives the
  // count of 2.
  EXPECT_EQ(current_record<Song>(reopened->data().store, key), song(kSongA, "Zoutelande", 200));
  EXPECT_EQ(reopened->data().store.revision_count(), 2u);
}

TEST_F(ControllerEdit, SongEditRefusesBadBodies) {
  edit_song(song(kSongA, "Zoutelande"));
  // A sound song for the heads cases, so that only the heads can be the reason for their refusal.
  const bj::value valid = song(kSongA, "Nieuw").to_json();
  bj::value unknown_key = valid;
  unknown_key.as_object()["tempo"] = 120;
  const std::string key = std::string(kSongPrefix) + std::string(kSongA);
  Song with_bad_lyrics = song(kSongA, "Nieuw");
  // The byte 0x80 can only continue a UTF-8 character. After a line feed there is nothing to
  // continue, so the text is not valid UTF-8. The title case below has the opposite fault: 0xC3
  // starts a two-byte character that never ends.
  with_bad_lyrics.lyrics = "Regel\n\x80";
  const bj::value bad_lyrics = with_bad_lyrics.to_json();
  // Several of the bad songs are sent with empty heads, although song A already exists and such
  // heads are stale. They still get the sentence about the song, which fixes the order: the song
  // is checked before its heads.
  expect_refusals({
      {"no song", "song/edit", with({{"heads", bj::array()}}), "Nummergegevens ongeldig"},
      {"unknown song key", "song/edit", with({{"song", unknown_key}, {"heads", bj::array()}}),
       "Nummergegevens ongeldig"},
      {"empty title", "song/edit",
       with({{"song", song(kSongA, "").to_json()}, {"heads", bj::array()}}),
       "Nummergegevens ongeldig"},
      {"id not a uuid", "song/edit",
       with({{"song", song("nummer-1", "Titel").to_json()}, {"heads", bj::array()}}),
       "Nummergegevens ongeldig"},
      {"title cut inside a character", "song/edit",
       with({{"song", song(kSongA, "Caf\xC3").to_json()}, {"heads", heads(key)}}),
       "Nummergegevens ongeldig"},
      {"lyrics with a stray byte", "song/edit", with({{"song", bad_lyrics}, {"heads", heads(key)}}),
       "Nummergegevens ongeldig"},
      {"no heads", "song/edit", with({{"song", valid}}), std::string(kNoHeads)},
      {"heads not texts", "song/edit", with({{"song", valid}, {"heads", parsed("[1]")}}),
       std::string(kNoHeads)},
      {"heads as one text", "song/edit", with({{"song", valid}, {"heads", "abc"}}),
       std::string(kNoHeads)},
      {"stale heads", "song/edit", with({{"song", valid}, {"heads", bj::array()}}),
       std::string(kStale)},
  });
}

// Even a text that bypassed every check must not make the library unopenable: the writer
// never writes bytes that the reader refuses.
TEST_F(ControllerEdit, ALibraryHoldingBadBytesStillReopens) {
  put(std::string(kSongPrefix) + std::string(kSongA), song(kSongA, "Caf\xC3").to_json());
  ASSERT_TRUE(controller().save().has_value());
  Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  const std::optional<Song> read =
      current_record<Song>(reopened->data().store, std::string(kSongPrefix) + std::string(kSongA));
  ASSERT_TRUE(read.has_value());
  // The lone 0xC3 comes back as the bytes EF BF BD, the UTF-8 form of the replacement character
  // U+FFFD. The text in front of it is unharmed.
  EXPECT_EQ(read->title, "Caf\xEF\xBF\xBD");
}

TEST_F(ControllerEdit, SongPresetsReplacesTheListThroughSongEdit) {
  edit_song(song(kSongA, "Zoutelande"));
  midi::Preset preset;
  preset.id = std::string(kPreset);
  preset.name = "Intro";
  Data& data = this->data();
  // The preset is written straight into the store under its own key. It has to exist before the
  // song can refer to it, since an unknown preset id is refused. The heads are empty because the
  // key is new.
  ASSERT_TRUE(data.store.edit(std::string(midi::kPresetKeyPrefix) + preset.id, data.actor,
                              preset.to_json(), {}));
  const std::string key = std::string(kSongPrefix) + std::string(kSongA);
  const std::string other_preset = "c3a1f0de-5b6a-4e7d-9f10-000000000002";

  // Looks up the heads each time it is called, so a body built later in the test carries the heads
  // of that moment. The stale case cannot use it and spells out its own body.
  const auto body = [&](bj::value presets) {
    return with({{"id", text(kSongA)}, {"presets", presets}, {"heads", heads(key)}});
  };
  bj::value no_heads = body(parsed("[]"));
  no_heads.as_object().erase("heads");
  // The first body has no heads and still gets the sentence about the id, so the id is looked at
  // before the heads. A preset id that is malformed or listed twice makes the song itself invalid,
  // while a well-formed id without a preset has a sentence of its own.
  expect_refusals({
      {"id not a text", "song/presets", with({{"id", 1}, {"presets", bj::array()}}),
       "Nummer-id ontbreekt"},
      {"unknown song", "song/presets",
       with({{"id", text(kSongB)}, {"presets", bj::array()}, {"heads", heads(key)}}),
       "Nummer ontbreekt of heeft een conflict"},
      {"presets not a list", "song/presets", body(bj::value(std::string(kPreset))),
       "Presetkeuze ongeldig"},
      {"presets not texts", "song/presets", body(parsed("[1]")), "Presetkeuze ongeldig"},
      {"preset id not a uuid", "song/presets", body(parsed(R"(["intro"])")),
       "Nummergegevens ongeldig"},
      {"preset twice", "song/presets", body(bj::array{std::string(kPreset), std::string(kPreset)}),
       "Nummergegevens ongeldig"},
      {"unknown preset", "song/presets", body(bj::array{other_preset}),
       "Preset ontbreekt of heeft een conflict"},
      {"no heads", "song/presets", no_heads, std::string(kNoHeads)},
      {"stale heads", "song/presets",
       with({{"id", text(kSongA)}, {"presets", bj::array()}, {"heads", bj::array()}}),
       std::string(kStale)},
  });

  const Result<bj::value> answer =
      controller().api("song/presets", body(bj::array{std::string(kPreset)}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const std::optional<Song> stored = current_record<Song>(controller().data().store, key);
  ASSERT_TRUE(stored.has_value());
  // The request named only an id and a list of presets. The title must come from the stored song,
  // so the action may replace the list but not build a new song from the body.
  EXPECT_EQ(stored->presets, std::vector<std::string>{std::string(kPreset)});
  EXPECT_EQ(stored->title, "Zoutelande");
}

TEST_F(ControllerEdit, SongPresetsRefusesASongInConflict) {
  edit_song(song(kSongA, "Zoutelande"));
  // A song in conflict has no single current version to put the presets in. It is refused with the
  // same sentence as a missing song, before the empty heads can be called stale.
  conflict_song(kSongA);
  expect_refusals({{"song in conflict", "song/presets",
                    with({{"id", text(kSongA)}, {"presets", bj::array()}, {"heads", bj::array()}}),
                    "Nummer ontbreekt of heeft een conflict"}});
}

TEST_F(ControllerEdit, SetSaveRefusesBadBodies) {
  edit_song(song(kSongA, "Zoutelande"));
  edit_song(song(kSongB, "Ik hou van jou"));
  conflict_song(kSongB);
  const Setlist valid = setlist(kSet, "Zomer", {std::string(kSongA)});
  Setlist bad_timing = valid;
  // The set has one song, at position 0, so a link at position 5 points outside it.
  bad_timing.timing.linked = {5};
  bad_timing.id = "niet-een-uuid";  // The timing check answers first.
  Setlist bad_name = valid;
  bad_name.name = "";
  Setlist bad_break = valid;
  // With one song, position 2 lies past the end of the set. The break is otherwise filled in
  // normally, so its position is what gets it refused.
  bad_break.breaks.push_back(SetBreak{2, "set", "Pauze", 600, false, std::nullopt, {}});
  const auto body = [](const Setlist& set) {
    return with({{"set", set.to_json()}, {"heads", bj::array()}});
  };
  // The set is not in the store yet, so the empty heads in these bodies are correct and cannot
  // cause a refusal. A set is also refused when just one of its songs is in conflict, as with song
  // B beside the sound song A.
  expect_refusals({
      {"no set", "set/save", with({{"heads", bj::array()}}), "Diredadigegevens ongeldig"},
      {"set without songs", "set/save",
       with({{"set", parsed(R"({"id":"9b2d7e10-3c4f-4a1b-8e2d-000000000001","name":"Zomer"})")},
             {"heads", bj::array()}}),
       "Diredadigegevens ongeldig"},
      {"bad timing", "set/save", body(bad_timing), "Ongeldige setposities of tijden"},
      {"empty name", "set/save", body(bad_name), "Diredadigegevens ongeldig"},
      {"break beyond the end", "set/save", body(bad_break), "Diredadigegevens ongeldig"},
      {"unknown song", "set/save", body(setlist(kSet, "Zomer", {std::string(kSongC)})),
       "Een nummer ontbreekt of heeft een conflict"},
      {"song in conflict", "set/save",
       body(setlist(kSet, "Zomer", {std::string(kSongA), std::string(kSongB)})),
       "Een nummer ontbreekt of heeft een conflict"},
      {"no heads", "set/save", with({{"set", valid.to_json()}}), std::string(kNoHeads)},
      {"heads not texts", "set/save", with({{"set", valid.to_json()}, {"heads", parsed("[null]")}}),
       std::string(kNoHeads)},
  });
  // After this save the same body, still with empty heads, must be refused as stale. The set
  // itself is as valid as before.
  save_set(valid);
  expect_refusals({{"stale heads", "set/save", body(valid), std::string(kStale)}});
}

TEST_F(ControllerEdit, SavingTheActiveSetClearsThePositionOnlyWhenItsSongsChange) {
  edit_song(song(kSongA, "Zoutelande"));
  edit_song(song(kSongB, "Ik hou van jou"));
  save_set(setlist(kSet, "Zomer", {std::string(kSongA), std::string(kSongB)}));
  save_set(setlist(kOtherSet, "Winter", {std::string(kSongA)}));
  ASSERT_TRUE(controller().api("set/select", with({{"id", text(kSet)}})).has_value());
  // Puts the position directly into the data: song B, second in the set and so at index 1. It is
  // called once, so the checks below also show that the first two saves left the position alone.
  const auto place = [&] {
    data().current = std::string(kSongB);
    data().current_index = 1;
  };

  place();
  save_set(setlist(kSet, "Zomer 2025", {std::string(kSongA), std::string(kSongB)}));
  EXPECT_EQ(controller().data().current_index, 1u) << "a new name keeps the position";
  save_set(setlist(kOtherSet, "Winter", {std::string(kSongB)}));
  EXPECT_EQ(controller().data().current_index, 1u) << "another set leaves it alone";
  // With the songs swapped, index 1 would point at song A while the current song is still B. The
  // save therefore drops the index, but keeps the current song and the active set.
  save_set(setlist(kSet, "Zomer 2025", {std::string(kSongB), std::string(kSongA)}));
  EXPECT_EQ(controller().data().current_index, std::nullopt) << "a new order clears it";
  EXPECT_EQ(controller().data().current, std::string(kSongB));
  EXPECT_EQ(controller().data().active_set, std::string(kSet));
}

TEST_F(ControllerEdit, SetSelectChoosesTheActiveSet) {
  edit_song(song(kSongA, "Zoutelande"));
  edit_song(song(kSongB, "Ik hou van jou"));
  save_set(setlist(kSet, "Zomer", {std::string(kSongA), std::string(kSongB)}));
  save_set(setlist(kOtherSet, "Winter", {std::string(kSongA)}));
  Setlist smart = setlist("9b2d7e10-3c4f-4a1b-8e2d-000000000003", "Slim", {});
  // The import error is stored with the set. Saving such a set is allowed, but selecting it fails,
  // and the stored text itself becomes the sentence of the refusal.
  smart.source_fields[std::string(smartlists::kImportErrorKey)] = "Filter niet ondersteund";
  save_set(smart);
  expect_refusals({
      {"id not a text", "set/select", with({{"id", nullptr}}), "Diredadi ontbreekt"},
      {"no id", "set/select", bj::object(), "Diredadi ontbreekt"},
      {"unknown set", "set/select", with({{"id", "9b2d7e10-3c4f-4a1b-8e2d-00000000000f"}}),
       "Diredadi ontbreekt of heeft een conflict"},
      {"smart list that does not resolve", "set/select", with({{"id", text(smart.id)}}),
       "Filter niet ondersteund"},
  });

  Data& data = this->data();
  data.current = std::string(kSongB);
  data.current_index = 1;
  Result<bj::value> answer = controller().api("set/select", with({{"id", text(kSet)}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, controller().state());
  EXPECT_EQ(controller().data().active_set, std::string(kSet));
  EXPECT_EQ(controller().data().current, std::string(kSongB)) << "the song is in the set";
  // Selecting clears the index even though song B stands at index 1 of this set. Only the current
  // song survives the selection, not its place.
  EXPECT_EQ(controller().data().current_index, std::nullopt);

  // The index is set again because the selection above cleared it. Without this the check after
  // the next call would pass by itself.
  data.current_index = 1;
  ASSERT_TRUE(controller().api("set/select", with({{"id", ""}})).has_value());
  EXPECT_EQ(controller().data().active_set, std::nullopt);
  EXPECT_EQ(controller().data().current_index, std::nullopt);
  EXPECT_EQ(controller().data().current, std::string(kSongB)) << "no set keeps the song";

  // The other set holds only song A. Song B is the current song at this point, so it has to be
  // dropped here.
  ASSERT_TRUE(controller().api("set/select", with({{"id", text(kOtherSet)}})));
  EXPECT_EQ(controller().data().active_set, std::string(kOtherSet));
  EXPECT_EQ(controller().data().current, std::nullopt) << "the song is not in this set";
  // The choice of the active set belongs to the saved library, so it must still be there after
  // reopening.
  Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->data().active_set, std::string(kOtherSet));
}

TEST_F(ControllerEdit, SetDeleteRemovesTheSetAndClearsItWhenActive) {
  edit_song(song(kSongA, "Zoutelande"));
  save_set(setlist(kSet, "Zomer", {std::string(kSongA)}));
  const std::string key = std::string(kSetPrefix) + std::string(kSet);
  // Each of these bodies has one thing wrong. The set is still there afterwards, which the
  // selection below depends on.
  expect_refusals({
      {"id not a text", "set/delete", with({{"id", 3}, {"heads", heads(key)}}),
       "Diredadi ontbreekt"},
      {"unknown set", "set/delete", with({{"id", text(kOtherSet)}, {"heads", bj::array()}}),
       "Diredadi ontbreekt of heeft een conflict"},
      {"no heads", "set/delete", with({{"id", text(kSet)}}), std::string(kNoHeads)},
      {"stale heads", "set/delete", with({{"id", text(kSet)}, {"heads", bj::array()}}),
       std::string(kStale)},
  });

  // Makes the set active with a position in it, so that the deletion has something to clear.
  ASSERT_TRUE(controller().api("set/select", with({{"id", text(kSet)}})).has_value());
  data().current = std::string(kSongA);
  data().current_index = 0;
  const Result<bj::value> answer =
      controller().api("set/delete", with({{"id", text(kSet)}, {"heads", heads(key)}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, controller().state());
  EXPECT_EQ(current_record<Setlist>(controller().data().store, key), std::nullopt);
  // Deleting does not erase the key from the store. It adds a revision that marks the set as gone,
  // so the key still has one head while no current record can be read from it.
  EXPECT_EQ(controller().data().store.heads(key).size(), 1u) << "a deletion revision";
  EXPECT_EQ(controller().data().active_set, std::nullopt);
  EXPECT_EQ(controller().data().current_index, std::nullopt);
  EXPECT_EQ(controller().data().current, std::string(kSongA));
  // These heads are the current ones, those of the deletion, so the refusal comes from the missing
  // set and not from stale heads.
  expect_refusals({{"deleted set", "set/delete", with({{"id", text(kSet)}, {"heads", heads(key)}}),
                    "Diredadi ontbreekt of heeft een conflict"}});
}

// Songs A 240 s, B without a length, C 300 s, D 180 s, E 120 s; a pause of 600 s before B,
// a "set" break of 900 s before D; default song 200 s, 30 s between songs, 5 s into the
// linked C.
class ControllerPlan : public ControllerEdit {
 protected:
  // The parent's SetUp comes first, since edit_song and save_set need the library it prepares. The
  // songs come before the set because saving a set refuses unknown songs.
  void SetUp() override {
    ControllerEdit::SetUp();
    edit_song(song(kSongA, "A", 240));
    edit_song(song(kSongB, "B"));
    edit_song(song(kSongC, "C", 300));
    edit_song(song(kSongD, "D", 180));
    edit_song(song(kSongE, "E", 120));
    set_ = setlist(kSet, "Avond",
                   {std::string(kSongA), std::string(kSongB), std::string(kSongC),
                    std::string(kSongD), std::string(kSongE)});
    set_.breaks = {SetBreak{1, "pause", "Praatje", 600, false, std::nullopt, {}},
                   SetBreak{3, "set", "Pauze", 900, false, std::nullopt, {}}};
    set_.timing.default_song = 200;
    set_.timing.between_songs = 30;
    set_.timing.between_linked = 5;
    set_.timing.linked = {2};
    save_set(set_);
  }
  Setlist set_;
};

TEST_F(ControllerPlan, PlanAnswersThreeSummaries) {
  // A break replaces the gap between songs. The total is 240 + 600 + 200 + 5 + 300 + 900 + 180 +
  // 30 + 120 = 2575. From position 1 the pause before B no longer counts, which leaves 1735. The
  // block stops at the "set" break before D: 200 + 5 + 300 = 505. B is the one song that takes the
  // default length, hence "defaulted" is 1 in all three.
  const std::string expected =
      R"({"block":{"defaulted":1,"from":1,"seconds":505,"unknown":0,"until":3},)"
      R"("remaining":{"defaulted":1,"from":1,"seconds":1735,"unknown":0,"until":5},)"
      R"("total":{"defaulted":1,"from":0,"seconds":2575,"unknown":0,"until":5}})";
  const std::string before = controller().data().to_text();
  const Result<bj::value> stored =
      controller().api("set/plan", with({{"id", text(kSet)}, {"from", 1}}));
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(morvel_base::json::canonical_text(*stored), expected);

  // A setlist being edited on the page is planned as sent, without saving it.
  Setlist edited = set_;
  // A new name and another id make this set differ from the stored one without touching its times,
  // so the same answer is expected. The comparison with the earlier text of the data shows that
  // planning changes nothing.
  edited.name = "Nog niet bewaard";
  edited.id = std::string(kOtherSet);
  const Result<bj::value> sent =
      controller().api("set/plan", with({{"set", edited.to_json()}, {"from", 1}}));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(morvel_base::json::canonical_text(*sent), expected);
  EXPECT_EQ(controller().data().to_text(), before);

  // Without "from" the plan starts at 0. The block then holds 240 + 600 + 200 + 5 + 300 = 1345
  // seconds: an ordinary pause is counted and does not end the block, only the "set" break does.
  const Result<bj::value> from_start = controller().api("set/plan", with({{"id", text(set_.id)}}));
  ASSERT_TRUE(from_start.has_value()) << from_start.error();
  EXPECT_EQ(morvel_base::json::canonical_text(from_start->at("block")),
            R"({"defaulted":1,"from":0,"seconds":1345,"unknown":0,"until":3})");
}

TEST_F(ControllerPlan, PlanRefusesBadBodies) {
  const bj::value id = text(kSet);
  Setlist missing_song = set_;
  missing_song.songs.back() = "6f1c2a4e-0b7d-4c55-9a63-0000000000ff";
  // A set in the body goes before the id: the second case has a valid id and is refused all the
  // same. A start of the wrong type and a start past the end have different sentences. The missing
  // song is refused too, since the default length serves only songs that exist but have no length.
  expect_refusals({
      {"set null", "set/plan", with({{"set", nullptr}}), "Setconcept ongeldig"},
      {"set not a setlist", "set/plan", with({{"set", parsed(R"({"id":"x"})")}, {"id", id}}),
       "Setconcept ongeldig"},
      {"neither set nor id", "set/plan", bj::object(), "Diredadi ontbreekt of heeft een conflict"},
      {"id not a text", "set/plan", with({{"id", 1}}), "Diredadi ontbreekt of heeft een conflict"},
      {"unknown id", "set/plan", with({{"id", text(kOtherSet)}}),
       "Diredadi ontbreekt of heeft een conflict"},
      {"from null", "set/plan", with({{"id", id}, {"from", nullptr}}), "Startpositie ongeldig"},
      {"from a float", "set/plan", with({{"id", id}, {"from", 1.0}}), "Startpositie ongeldig"},
      {"from negative", "set/plan", with({{"id", id}, {"from", -1}}), "Startpositie ongeldig"},
      {"from a text", "set/plan", with({{"id", id}, {"from", "1"}}), "Startpositie ongeldig"},
      {"from beyond the end", "set/plan", with({{"id", id}, {"from", 6}}),
       "Ongeldige startpositie"},
      {"a song that is missing", "set/plan", with({{"set", missing_song.to_json()}}),
       "Duur onbekend: nummer ontbreekt of heeft een conflict"},
  });
}

TEST_F(ControllerPlan, DurationReadsItsStartLeniently) {
  const bj::value id = text(kSet);
  struct Case {
    const char* name;
    bj::value body;
    std::uint64_t seconds;
  };
  // Unlike set/plan, this action reads a start that is null or a float as 0 and does not refuse
  // it. "until_break" works only as a real boolean, so the text "true" gives the rest of the set,
  // 1735, and not the block, 505. Position 5 equals the number of songs and leaves 0 seconds,
  // while 6 is refused below.
  const std::vector<Case> cases = {
      {"whole set", with({{"id", id}}), 2575},
      {"from null counts from 0", with({{"id", id}, {"from", nullptr}}), 2575},
      {"from a float counts from 0", with({{"id", id}, {"from", 1.0}}), 2575},
      {"rest of the set", with({{"id", id}, {"from", 1}}), 1735},
      {"rest of the block", with({{"id", id}, {"from", 1}, {"until_break", true}}), 505},
      {"switch not a boolean", with({{"id", id}, {"from", 1}, {"until_break", "true"}}), 1735},
      {"at the end", with({{"id", id}, {"from", 5}}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = controller().api("set/duration", c.body);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(morvel_base::json::canonical_text(*answer),
              R"({"seconds":)" + std::to_string(c.seconds) + "}");
  }
  expect_refusals({
      {"id not a text", "set/duration", with({{"id", 1}}), "Diredadi ontbreekt"},
      {"unknown id", "set/duration", with({{"id", text(kOtherSet)}}), "Diredadi ontbreekt"},
      {"from beyond the end", "set/duration", with({{"id", id}, {"from", 6}}),
       "Ongeldige startpositie"},
  });
}

TEST_F(ControllerEdit, AFailingSaveAnswersItsSentenceAndPutsTheLibraryBack) {
  edit_song(song(kSongA, "Zoutelande"));
  save_set(setlist(kSet, "Zomer", {std::string(kSongA)}));
  data().current = std::string(kSongA);
  const std::string song_key = std::string(kSongPrefix) + std::string(kSongA);
  const std::string set_key = std::string(kSetPrefix) + std::string(kSet);
  // A non-empty folder where the library file belongs: the final rename cannot replace it.
  fs::remove(path_);
  fs::create_directories(path_ / "bezet");
  const std::string sentence = morvel_base::files::os_error_text(EISDIR);

  // The heads are read once, while this list is built. A failed set/save that left its revision in
  // the store would make the heads of the later set/delete stale, and that case would answer with
  // another sentence. The list thus also checks that each failed save is undone.
  const std::vector<Refusal> cases = {
      {"song/edit", "song/edit",
       with({{"song", song(kSongB, "Nieuw").to_json()}, {"heads", bj::array()}}), sentence},
      {"song/presets", "song/presets",
       with({{"id", text(kSongA)}, {"presets", bj::array()}, {"heads", heads(song_key)}}),
       sentence},
      {"set/save", "set/save",
       with({{"set", setlist(kSet, "Herfst", {}).to_json()}, {"heads", heads(set_key)}}), sentence},
      {"set/select", "set/select", with({{"id", text(kSet)}}), sentence},
      {"set/select none", "set/select", with({{"id", ""}}), sentence},
      {"set/delete", "set/delete", with({{"id", text(kSet)}, {"heads", heads(set_key)}}), sentence},
  };
  expect_refusals(cases);
  EXPECT_TRUE(fs::is_directory(path_ / "bezet"));
}

TEST_F(ControllerEdit, PrivateModeKeepsTheChangeInMemoryOnly) {
  Result<Controller> made =
      Controller::from_data(path_, Controller::fresh_data(), Persistence::Private);
  ASSERT_TRUE(made.has_value()) << made.error();
  // Takes the place of the fixture's own controller, so that the helpers edit_song and save_set
  // work on the private one.
  controller_.emplace(std::move(made).value());
  edit_song(song(kSongA, "Zoutelande"));
  save_set(setlist(kSet, "Zomer", {std::string(kSongA)}));
  ASSERT_TRUE(controller().api("set/select", with({{"id", text(kSet)}})).has_value());
  EXPECT_TRUE(current_record<Song>(controller().data().store,
                                   std::string(kSongPrefix) + std::string(kSongA)));
  EXPECT_EQ(controller().data().active_set, std::string(kSet));
  // The private controller was given the same path as the fixture's, yet after a song, a set and a
  // selection there is still no file.
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace morvel_show_core
