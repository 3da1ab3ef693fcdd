/*
 * Checks how a song is deleted together with its entries in the setlists. Plain tests cover the
 * two building blocks: taking a song out of one setlist in memory, and reading the preview record.
 * The fixture tests go through the controller in two steps: a preview reports the song, the
 * setlists that play it and their current heads, and that answer is sent back as the body of the
 * delete call. Deletion goes ahead only while the body still matches the stored data, so a test
 * must take its preview after preparing the library.
 */
#include "core/src/song_management.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "core/tests/library_fixture.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using song_management::Preview;
using song_management::remove_song;
using testing_support::parsed;
using testing_support::setlist;

// Errors are compared as whole sentences, so a change of wording in the controller has to be made
// here too.
constexpr std::string_view kChanged =
    "Nummer of diredadien zijn intussen gewijzigd. Controleer de verwijdering opnieuw.";
constexpr std::string_view kCheckFirst = "Controleer eerst de verwijdering";
constexpr std::string_view kSongMissing = "Nummer ontbreekt of heeft een conflict";

// kS is the song that gets removed throughout; the other three must survive. The setlist ids have
// the same form as song ids, which lets one of them stand in for an unknown song.
const std::string kS = "5a0e8f1c-1111-4c55-9a63-000000000001";
const std::string kA = "5a0e8f1c-2222-4c55-9a63-000000000002";
const std::string kB = "5a0e8f1c-3333-4c55-9a63-000000000003";
const std::string kC = "5a0e8f1c-4444-4c55-9a63-000000000004";
const std::string kSet1 = "7b000000-0000-4000-8000-000000000001";
const std::string kSet2 = "7b000000-0000-4000-8000-000000000002";
const std::string kSet3 = "7b000000-0000-4000-8000-000000000003";

// The index counts song entries from zero. An index equal to the number of songs is valid and puts
// the break after the last one, as 5 does in a list of five.
SetBreak break_before(std::uint64_t index) {
  SetBreak set_break;
  set_break.before_index = index;
  set_break.kind = "pause";
  set_break.name = "Pauze";
  return set_break;
}

std::vector<std::uint64_t> break_positions(const Setlist& set) {
  std::vector<std::uint64_t> positions;
  for (const SetBreak& set_break : set.breaks) {
    positions.push_back(set_break.before_index);
  }
  return positions;
}

TEST(RemoveSong, MovesBreaksTimingAndPositionWithTheRemainingSongs) {
  using Positions = std::vector<std::uint64_t>;
  struct Case {
    std::string_view name;
    std::vector<std::string> songs;
    Positions breaks, linked, completed;
    std::optional<std::uint64_t> position;
    std::vector<std::string> want_songs;
    Positions want_breaks, want_linked, want_completed;
    std::optional<std::uint64_t> want_position;
  };
  // Each index drops by the number of removed entries before it. In the first case kS stands at 1
  // and 3: break 3 has one of them before it and becomes 2, break 5 has both and becomes 3, and
  // position 4 becomes 2. Breaks are never dropped or merged, so in the third case 1 and 2 both
  // end at 1. Completed marks and a position on a removed entry do disappear.
  const Case cases[] = {
      {"breaks keep their place between the same songs",
       {kA, kS, kB, kS, kC},
       {3, 5},
       {},
       {},
       4,
       {kA, kB, kC},
       {2, 3},
       {},
       {},
       2},
      {"a link whose predecessor goes disappears",
       {kA, kS, kB, kC},
       {},
       {2, 3},
       {1, 3},
       3,
       {kA, kB, kC},
       {},
       {2},
       {2},
       2},
      {"position on a removed entry becomes none",
       {kA, kS, kB},
       {0, 1, 2, 3},
       {1, 2},
       {0, 1},
       1,
       {kA, kB},
       {0, 1, 1, 2},
       {},
       {0},
       std::nullopt},
      {"three entries at the edges all go",
       {kS, kA, kS, kB, kS},
       {1, 5},
       {1, 4},
       {0, 4},
       0,
       {kA, kB},
       {0, 2},
       {},
       {},
       std::nullopt},
      {"a list without the song stays as it is",
       {kA, kB},
       {1},
       {1},
       {0},
       std::nullopt,
       {kA, kB},
       {1},
       {1},
       {0},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setlist set;
    set.songs = c.songs;
    for (const std::uint64_t index : c.breaks) {
      set.breaks.push_back(break_before(index));
    }
    // A linked index names the later entry of a pair. It goes when either entry goes: in the
    // second case 2 ties kB to the removed kS and is lost, while 3 ties kC to kB and becomes 2.
    set.timing.linked = c.linked;
    set.timing.completed = c.completed;
    EXPECT_EQ(remove_song(set, kS, c.position), c.want_position);
    EXPECT_EQ(set.songs, c.want_songs);
    EXPECT_EQ(break_positions(set), c.want_breaks);
    EXPECT_EQ(set.timing.linked, c.want_linked);
    EXPECT_EQ(set.timing.completed, c.want_completed);
  }
}

// The array form holds the same fields by position: id, title, heads, sets, and within a set name,
// occurrences, heads. Reading sorts the heads and drops repeats, so b, a, b equals a, b. Writing
// gives the object form.
TEST(PreviewRecord, ReadsBothFormsAndComparesHeadsAsSets) {
  const bj::value object = parsed(
      R"({"id":"x","title":"T","heads":["b","a","b"],"sets":{"s":{"name":"N","occurrences":2,"heads":["h"]}}})");
  const bj::value array = parsed(R"(["x","T",["a","b"],{"s":["N",2,["h","h"]]}])");
  const Result<Preview> a = Preview::from_json(object);
  const Result<Preview> b = Preview::from_json(array);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(
      morvel_base::json::canonical_text(a->to_json()),
      R"({"heads":["a","b"],"id":"x","sets":{"s":{"heads":["h"],"name":"N","occurrences":2}},"title":"T"})");
  // Equal heads are not enough: a different count in one setlist already makes two previews
  // unequal.
  Preview other = *a;
  other.sets["s"].occurrences = 3;
  EXPECT_FALSE(other == *a);
}

// Every body is valid JSON, so the refusal comes from the record's own rules: no missing or extra
// fields at either level, counts that are whole and not negative, and text for the title and each
// head.
TEST(PreviewRecord, RefusesEveryMalformedBody) {
  const std::string_view bodies[] = {
      R"({"id":"x","title":"T","heads":[]})",
      R"({"id":"x","title":"T","heads":[],"sets":{},"extra":1})",
      R"({"id":"x","title":"T","heads":[],"sets":{"s":{"name":"N","occurrences":-1,"heads":[]}}})",
      R"({"id":"x","title":"T","heads":[],"sets":{"s":{"name":"N","occurrences":1.5,"heads":[]}}})",
      R"({"id":"x","title":"T","heads":[],"sets":{"s":{"name":"N","occurrences":1}}})",
      R"({"id":"x","title":"T","heads":[],"sets":{"s":{"name":"N","occurrences":1,"heads":[],"x":0}}})",
      R"({"id":"x","title":null,"heads":[],"sets":{}})",
      R"({"id":"x","title":"T","heads":[1],"sets":{}})",
      R"(["x","T",[]])",
      R"(["x","T",[],{},1])",
      R"("x")",
  };
  for (const std::string_view body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(Preview::from_json(parsed(body)).has_value());
  }
}

class SongDeletion : public testing_support::LibraryTest {
 protected:
  SongDeletion() : LibraryTest(42, std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}) {}

  void SetUp() override {
    LibraryTest::SetUp();
    // A fatal assertion only leaves the function it stands in, so a failed base SetUp returns here
    // as usual. Without this check the songs would be put into a library that may not have been
    // set up.
    if (HasFatalFailure()) {
      return;
    }
    for (const std::string& id : {kS, kA, kB, kC}) {
      Song song;
      song.id = id;
      song.title = id == kS ? "Zoutelande" : "Ander nummer";
      put(std::string(kSongPrefix) + id, song.to_json());
    }
  }

  void put_set(const Setlist& set) { put(std::string(kSetPrefix) + set.id, set.to_json()); }
  Result<bj::value> preview() { return controller_->api("song/delete_preview", {{"id", kS}}); }
  std::optional<Setlist> stored(const std::string& set_id) {
    return current_record<Setlist>(data().store, std::string(kSetPrefix) + set_id);
  }
};

TEST_F(SongDeletion, PreviewNamesEverySetlistThatPlaysTheSong) {
  put_set(setlist(kSet1, "Zomer", {kS, kA, kS, kS}));
  put_set(setlist(kSet2, "Winter", {kB, kS}));
  put_set(setlist(kSet3, "Zonder", {kA, kB}));
  const Result<bj::value> answer = preview();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The expected heads come from the store itself, so the test shows that the preview reports the
  // versions current at that moment.
  const auto heads = [&](const std::string& key) {
    bj::array array;
    for (const std::string& head : data().store.heads(key)) {
      array.emplace_back(head);
    }
    return bj::value(std::move(array));
  };
  bj::object sets;
  sets[kSet1] = bj::object{{"name", "Zomer"}, {"occurrences", 3}, {"heads", heads("set:" + kSet1)}};
  sets[kSet2] =
      bj::object{{"name", "Winter"}, {"occurrences", 1}, {"heads", heads("set:" + kSet2)}};
  const bj::object want{
      {"id", kS}, {"title", "Zoutelande"}, {"heads", heads("song:" + kS)}, {"sets", sets}};
  EXPECT_EQ(morvel_base::json::canonical_text(*answer),
            morvel_base::json::canonical_text(bj::value(want)));
}

TEST_F(SongDeletion, PreviewRefusals) {
  struct Case {
    std::string_view name;
    bj::value body;
    std::string_view sentence;
  };
  // The checks run from shape to content: first exactly one text id, then its form, then the
  // lookup. The last case passes the first two because a setlist id is well formed, and fails only
  // because no song has it.
  const Case cases[] = {
      {"no id", bj::object{}, "Verwijderkeuze ongeldig"},
      {"id as number", {{"id", 5}}, "Verwijderkeuze ongeldig"},
      {"extra key", {{"id", kS}, {"x", 1}}, "Verwijderkeuze ongeldig"},
      {"not a uuid", {{"id", "zoutelande"}}, "Nummeridentiteit ongeldig"},
      {"unknown song", {{"id", kSet1}}, kSongMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = controller_->api("song/delete_preview", c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
  }
}

TEST_F(SongDeletion, ASetlistInConflictBlocksOnlyWhenAVersionPlaysTheSong) {
  // Two heads of one setlist item: this device's version and a merged one from another.
  const auto conflict = [&](const std::string& id, std::vector<std::string> other_songs) {
    put_set(setlist(id, "Hier", {kA}));
    // The second store belongs to the same library but has never seen the first version. Its edit
    // therefore does not replace that version, and merging leaves both as heads.
    sync::Store other = sync::Store::create(data().store.library());
    const Setlist theirs = setlist(id, "Daar", std::move(other_songs));
    ASSERT_TRUE(
        other.edit("set:" + id, "5f1c2a4e-0b7d-4c55-9a63-1234567890ab", theirs.to_json(), {})
            .has_value());
    ASSERT_TRUE(data().store.merge(other).has_value());
    ASSERT_EQ(data().store.heads("set:" + id).size(), 2u);
  };
  conflict(kSet1, {kB});
  Result<bj::value> answer = preview();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->at("sets").as_object().empty());
  // Only the merged version plays the song here, and that is enough to block the preview. The
  // sentence names that version, Daar, and not this device's Hier. The first setlist is still in
  // conflict but does not matter, as neither of its versions plays the song.
  conflict(kSet2, {kB, kS});
  answer = preview();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Los eerst het conflict in diredadi \u2018Daar\u2019 op");
}

TEST_F(SongDeletion, AConfirmationThatNoLongerMatchesChangesNothing) {
  put_set(setlist(kSet1, "Zomer", {kA, kS}));
  put_set(setlist(kSet2, "Winter", {kB}));
  const Result<bj::value> confirmed = preview();
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
  // Saving first gives a file to compare with. It must still hold this text after each refusal,
  // although some cases change the data in memory in between.
  ASSERT_TRUE(controller_->save().has_value());
  const std::string before_text = file_text();

  struct Case {
    std::string_view name;
    std::function<void()> meanwhile;
    std::function<bj::value(bj::value)> edit_body;
    std::string_view sentence;
  };
  const auto same = [](bj::value body) { return body; };
  // The first two cases leave the library alone and alter only the body: an extra key makes it no
  // valid preview at all, while a wrong count is well formed but no longer matches. The other
  // cases send the body untouched after the library has changed.
  const Case cases[] = {
      {"extra key", [] {},
       [](bj::value body) {
         body.as_object()["x"] = 1;
         return body;
       },
       kCheckFirst},
      {"changed count", [] {},
       [&](bj::value body) {
         body.at("sets").at(kSet1).as_object()["occurrences"] = 2;
         return body;
       },
       kChanged},
      {"setlist edited in between",
       [&] {
         put_set(setlist(kSet1, "Zomer!", {kA, kS}));
       },
       same, kChanged},
      {"song added to another setlist",
       [&] {
         put_set(setlist(kSet2, "Winter", {kB, kS}));
       },
       same, kChanged},
      {"song edited in between",
       [&] {
         // The title stays the same and only the key is new, so the preview would read alike; the
         // song's changed head is what gives the edit away.
         Song song;
         song.id = kS;
         song.title = "Zoutelande";
         song.key = "E";
         put("song:" + kS, song.to_json());
       },
       same, kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.meanwhile();
    // Taken after the case's own edit, so the comparison below isolates what the refused call
    // does.
    const Data before = controller_->data();
    const Result<bj::value> answer = controller_->api("song/delete", c.edit_body(*confirmed));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
    EXPECT_EQ(controller_->data().to_text(), before.to_text());
    EXPECT_EQ(file_text(), before_text);
  }
}

TEST_F(SongDeletion, DeletesTheSongAndRewritesTheActiveSetlist) {
  // Entries 1 and 4 are the ones to go. Break 3 becomes 2 and break 5 becomes 3, link 2 is lost
  // with its predecessor and link 3 becomes 2, and of the completed entries only 0 is left. The
  // current song moves from index 3 to 2.
  Setlist active = setlist(kSet1, "Zomer", {kA, kS, kB, kC, kS});
  active.breaks = {break_before(3), break_before(5)};
  active.timing.linked = {2, 3};
  active.timing.completed = {0, 1, 4};
  put_set(active);
  put_set(setlist(kSet2, "Winter", {kS, kB}));
  data().active_set = kSet1;
  data().current = kC;
  data().current_index = 3;

  Result<bj::value> confirmed = preview();
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
  // Heads in another order and repeated still confirm the same preview.
  bj::array& heads = confirmed->at("heads").as_array();
  heads.push_back(heads.front());
  // Points at the last entry of the old list, which no longer exists afterwards; the deletion has
  // to clear it.
  runtime().navigation.preview = 4;
  const Result<bj::value> answer = controller_->api("song/delete", *confirmed);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(runtime().navigation.preview, std::nullopt);

  const std::optional<Setlist> rewritten = stored(kSet1);
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(rewritten->songs, (std::vector<std::string>{kA, kB, kC}));
  EXPECT_EQ(break_positions(*rewritten), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(rewritten->timing.linked, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(rewritten->timing.completed, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(stored(kSet2)->songs, (std::vector<std::string>{kB}));
  EXPECT_EQ(controller_->data().current, kC);
  EXPECT_EQ(controller_->data().current_index, std::optional<std::uint64_t>(2));
  const std::vector<const sync::Revision*> song = data().store.values("song:" + kS);
  ASSERT_EQ(song.size(), 1u);
  // The song's key stays in the store with a single head that has no value: a deletion is recorded
  // as a revision of its own.
  EXPECT_FALSE(song.front()->value.has_value());

  // Saved in one write: a reopened library holds the same data.
  const Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->data().to_text(), controller_->data().to_text());

  // The same body now fails because the song is gone, not because the preview changed, so the song
  // is looked up before the two are compared.
  const Result<bj::value> again = controller_->api("song/delete", *confirmed);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kSongMissing);
}

TEST_F(SongDeletion, ClearsThePositionOrTheCurrentSongWhenTheirEntryGoes) {
  struct Case {
    std::string_view name;
    std::string current;
    std::uint64_t index;
    std::optional<std::string> want_current;
  };
  // The setlist is kA, kS, kB. With kS current at 1 both the song and the index are cleared; with
  // kA current at 0 nothing before it is removed and both stay.
  const Case cases[] = {
      {"current position on a removed entry", kS, 1, std::nullopt},
      {"current song kept before the removed one", kA, 0, kA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs SetUp once per test, not per round. Calling it here stores the songs
    // again, including the one deleted in the round before.
    SetUp();
    put_set(setlist(kSet1, "Zomer", {kA, kS, kB}));
    data().active_set = kSet1;
    data().current = c.current;
    data().current_index = c.index;
    const Result<bj::value> confirmed = preview();
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
    const Result<bj::value> answer = controller_->api("song/delete", *confirmed);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(controller_->data().current, c.want_current);
    EXPECT_EQ(controller_->data().current_index,
              c.want_current.has_value() ? std::optional<std::uint64_t>(0) : std::nullopt);
  }
}

// No setlist is active, so the current song must be cleared because it is the deleted one, not
// because its entry went. The index 7 is cleared with it.
TEST_F(SongDeletion, DeletingTheCurrentSongInNoSetlistClearsCurrent) {
  data().current = kS;
  data().current_index = 7;
  const Result<bj::value> confirmed = preview();
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
  EXPECT_TRUE(confirmed->at("sets").as_object().empty());
  const std::size_t revisions = data().store.revision_count();
  ASSERT_TRUE(controller_->api("song/delete", *confirmed).has_value());
  // One new revision, the song's own deletion: with no setlist playing it, nothing else is
  // rewritten.
  EXPECT_EQ(data().store.revision_count(), revisions + 1);
  EXPECT_EQ(controller_->data().current, std::nullopt);
  EXPECT_EQ(controller_->data().current_index, std::nullopt);
}

}  // namespace
}  // namespace morvel_show_core
