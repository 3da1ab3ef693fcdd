/*
 * Checks how songs, setlists and breaks are read from JSON and written back, and which stored
 * records count as current. Each from_json takes either an object with named keys or an array with
 * the values in declaration order, and refuses input that does not fit. The reading tests compare
 * the result with exact text or with the original record. The last test fills a sync store with
 * edits, a deletion and a conflict, then reads it through current_songs, current_sets and
 * current_record, which leave out what is unsettled or unreadable.
 */
#include "core/src/records.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace json = morvel_base::json;
using testing_support::parsed;

// The two ids differ only in their last digit, so the key of A sorts before that of B; the order
// test at the end relies on this. They are separate from the constants of the same name in
// testing_support, of which only parsed is imported.
constexpr std::string_view kSongA = "00000000-0000-4000-8000-00000000000a";
constexpr std::string_view kSongB = "00000000-0000-4000-8000-00000000000b";

TEST(ReadSong, MinimalObjectWritesEveryKeyWithItsDefault) {
  const morvel_base::Result<Song> song = Song::from_json(parsed(R"({"title":"Intro","id":"s1"})"));
  ASSERT_TRUE(song.has_value()) << song.error();
  // Canonical text sorts the keys, so this comparison does not depend on the order of the input or
  // of the fields. It also fixes which defaults are null and which are real values: the pre-roll
  // starts at 0, the scroll duration at null.
  EXPECT_EQ(json::canonical_text(song->to_json()),
            R"({"active":true,"artist":"","auto_scroll_duration_seconds":null,)"
            R"("auto_scroll_pre_roll_seconds":0,"bpm":null,"chords":"","duration_seconds":null,)"
            R"("id":"s1","key":"","lyrics":"","notes":"","presets":[],"source_fields":{},)"
            R"("source_id":null,"time_signature":"","title":"Intro"})");
  // Written straight as a record, the declaration order stays.
  EXPECT_TRUE(json::record_text(song->to_json()).starts_with(R"({"id":"s1","title":"Intro",)"));
}

TEST(ReadSong, FullRecordRoundTripsInBothForms) {
  Song song;
  song.id = std::string(kSongA);
  song.title = "Zomer";
  song.artist = "De Band";
  song.active = false;
  song.presets = {"p1", "p2"};
  song.lyrics = "regel 1\nregel 2";
  song.chords = "C G";
  song.notes = "let op";
  song.key = "Am";
  song.bpm = 120;
  // Zero is a real value here and must come back as 0, not as an absent duration.
  song.duration_seconds = 0;
  song.time_signature = "4/4";
  // The largest value that fits in 16 bits.
  song.auto_scroll_pre_roll_seconds = 65535;
  song.auto_scroll_duration_seconds = 200;
  song.source_id = "bh:1";
  song.source_fields = {{"morvel.guitar.v1", "{}"}, {"a", "b"}};

  const morvel_base::Result<Song> from_object = Song::from_json(song.to_json());
  ASSERT_TRUE(from_object.has_value()) << from_object.error();
  EXPECT_EQ(*from_object, song);

  const bj::value written = song.to_json();
  // Builds the array form from the object form: to_json writes its members in declaration order,
  // and Boost.JSON iterates an object in insertion order, so each value lands in the position the
  // array reader expects.
  bj::array positional;
  for (const bj::key_value_pair& member : written.as_object()) {
    positional.push_back(member.value());
  }
  // One position per field of Song. A new field changes this number and also the "array of
  // seventeen" case further down.
  ASSERT_EQ(positional.size(), 16u);
  const morvel_base::Result<Song> from_array = Song::from_json(positional);
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(*from_array, song);
}

TEST(ReadSong, NullOptionalsReadAsAbsentAndShortArraysTakeDefaults) {
  const morvel_base::Result<Song> song = Song::from_json(
      parsed(R"({"id":"s","title":"t","bpm":null,"duration_seconds":null,"source_id":null,)"
             R"("auto_scroll_duration_seconds":null})"));
  ASSERT_TRUE(song.has_value()) << song.error();
  EXPECT_FALSE(song->bpm.has_value());
  EXPECT_FALSE(song->source_id.has_value());

  // The values fill id, title and artist in turn; fields past the end of the array keep their
  // defaults, so active is true.
  const morvel_base::Result<Song> short_array = Song::from_json(parsed(R"(["s","t","a"])"));
  ASSERT_TRUE(short_array.has_value()) << short_array.error();
  EXPECT_EQ(short_array->artist, "a");
  EXPECT_TRUE(short_array->active);
}

TEST(ReadSong, RefusesWhatTheShapeDoesNotAllow) {
  // The first sixteen values are each valid for their position, so only the extra one can cause
  // the refusal. With a seventeenth field in Song, this array would no longer be too long.
  const std::string seventeen =
      R"(["s","t","",true,[],"","","","",null,null,"",0,null,null,{},"extra"])";
  struct Case {
    std::string_view name;
    std::string json;
  };
  // Every text is valid JSON, so the refusal must come from from_json and not from the parser.
  // Leaving a key out is not the same as giving null: the pre-roll, artist and presets may be
  // missing but not null, while bpm may be both. Numbers must be written as integers from 0 to
  // 65535, so 120.0 fails although it is whole, and 65536 fails by one.
  const Case cases[] = {
      {"no title", R"({"id":"s"})"},
      {"no id", R"({"title":"t"})"},
      {"unknown key", R"({"id":"s","title":"t","colour":"red"})"},
      {"bpm as float", R"({"id":"s","title":"t","bpm":120.0})"},
      {"bpm negative", R"({"id":"s","title":"t","bpm":-1})"},
      {"bpm beyond 16 bits", R"({"id":"s","title":"t","bpm":70000})"},
      {"duration 65536", R"({"id":"s","title":"t","duration_seconds":65536})"},
      {"pre-roll null", R"({"id":"s","title":"t","auto_scroll_pre_roll_seconds":null})"},
      {"title null", R"({"id":"s","title":null})"},
      {"artist null", R"({"id":"s","title":"t","artist":null})"},
      {"active as text", R"({"id":"s","title":"t","active":"ja"})"},
      {"preset not a text", R"({"id":"s","title":"t","presets":["p",1]})"},
      {"presets null", R"({"id":"s","title":"t","presets":null})"},
      {"source field not a text", R"({"id":"s","title":"t","source_fields":{"a":1}})"},
      {"source fields as array", R"({"id":"s","title":"t","source_fields":[]})"},
      {"array of one", R"(["s"])"},
      {"array of seventeen", seventeen},
      {"a number", "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Song::from_json(parsed(c.json)).has_value());
  }
}

TEST(ReadSetlist, DefaultsAndRefusals) {
  const morvel_base::Result<Setlist> bare =
      Setlist::from_json(parsed(R"({"id":"x","name":"Zomer","songs":["a","a"]})"));
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_TRUE(bare->breaks.empty());
  EXPECT_EQ(bare->timing, set_timing::Timing{});
  // A song may occur twice in a setlist; the duplicate is kept.
  EXPECT_EQ(bare->songs.size(), 2u);
  EXPECT_EQ(json::canonical_text(bare->to_json()),
            R"({"breaks":[],"id":"x","name":"Zomer","songs":["a","a"],"source_fields":{},)"
            R"("source_id":null,"timing":{"between_linked":0,"between_songs":0,)"
            R"("completed":[],"default_song":0,"linked":[]}})");

  // The array form nests: the break and the timing inside the setlist are positional too. The
  // break stops after its duration, so its flag takes the default false. In the timing, the third
  // value goes to default_song and the fifth to completed.
  const morvel_base::Result<Setlist> positional = Setlist::from_json(
      parsed(R"(["x","Zomer",["a"],[[1,"pause","Pauze",600]],[30,5,200,[],[0]]])"));
  ASSERT_TRUE(positional.has_value()) << positional.error();
  ASSERT_EQ(positional->breaks.size(), 1u);
  EXPECT_FALSE(positional->breaks[0].exclude_duration);
  EXPECT_EQ(positional->timing.default_song, 200);
  EXPECT_EQ(positional->timing.completed, std::vector<std::uint64_t>{0});

  struct Case {
    std::string_view name, json;
  };
  // Strictness reaches into the nested records: an unknown key or a surplus value in a timing or a
  // break refuses the whole setlist. Songs has no default, so an array of two is too short, and
  // with seven fields an array of eight is too long.
  const Case cases[] = {
      {"no songs", R"({"id":"x","name":"n"})"},
      {"unknown key", R"({"id":"x","name":"n","songs":[],"notes":""})"},
      {"timing with a sixth key", R"({"id":"x","name":"n","songs":[],"timing":{"pace":1}})"},
      {"timing null", R"({"id":"x","name":"n","songs":[],"timing":null})"},
      {"timing array of six", R"({"id":"x","name":"n","songs":[],"timing":[0,0,0,[],[],0]})"},
      {"linked entry negative", R"({"id":"x","name":"n","songs":[],"timing":{"linked":[-1]}})"},
      {"break without duration",
       R"({"id":"x","name":"n","songs":[],"breaks":[{"before_index":0,"kind":"set","name":"P"}]})"},
      {"break with unknown key",
       R"({"id":"x","name":"n","songs":[],"breaks":[{"before_index":0,"kind":"set",)"
       R"("name":"P","duration_seconds":1,"colour":""}]})"},
      {"array of two", R"(["x","n"])"},
      {"array of eight", R"(["x","n",[],[],{},null,{},1])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Setlist::from_json(parsed(c.json)).has_value());
  }
}

TEST(ReadSetBreak, OmittedFlagReadsFalseAndRoundTrips) {
  const morvel_base::Result<SetBreak> set_break = SetBreak::from_json(
      parsed(R"({"before_index":3,"kind":"set","name":"Pauze","duration_seconds":900})"));
  ASSERT_TRUE(set_break.has_value()) << set_break.error();
  EXPECT_FALSE(set_break->exclude_duration);
  EXPECT_EQ(json::canonical_text(set_break->to_json()),
            R"({"before_index":3,"duration_seconds":900,"exclude_duration":false,)"
            R"("kind":"set","name":"Pauze","source_fields":{},"source_id":null})");
  // What was written holds the flag explicitly, so this reads it from its key instead of from the
  // default.
  EXPECT_EQ(*SetBreak::from_json(set_break->to_json()), *set_break);
}

TEST(CurrentRecords, KeepOnlySettledReadableItemsInKeyOrder) {
  const std::string key_a = std::string(kSongPrefix) + std::string(kSongA);
  const std::string key_b = std::string(kSongPrefix) + std::string(kSongB);
  sync::Store store = sync::Store::create("lib");
  const auto song = [](std::string_view id, std::string_view title) {
    Song record;
    record.id = std::string(id);
    record.title = std::string(title);
    return record.to_json();
  };
  // Written in reverse order: the lists follow the keys, not the order of writing.
  ASSERT_TRUE(store.edit(key_b, "dev", song(kSongB, "Bravo"), {}).has_value());
  ASSERT_TRUE(store.edit(key_a, "dev", song(kSongA, "Alfa"), {}).has_value());
  // The store accepts this value although it has no title; it drops out only when it is read as a
  // Song.
  ASSERT_TRUE(store.edit("song:no-title", "dev", parsed(R"({"id":"no-title"})"), {}).has_value());
  // The id that edit returns names this version; the next edit passes it as its base, and a value
  // of nullopt deletes the record.
  const std::string deleted = *store.edit("song:deleted", "dev", song("deleted", "Weg"), {});
  ASSERT_TRUE(store.edit("song:deleted", "dev", std::nullopt, {deleted}).has_value());
  const std::string base = *store.edit("song:split", "dev", song("split", "Oud"), {});
  // Copied after the shared base is written and before either side changes it. Both edits then
  // build on the same version without knowing of each other, so the merge keeps two heads instead
  // of letting one replace the other.
  sync::Store other = store;
  ASSERT_TRUE(store.edit("song:split", "one", song("split", "Een"), {base}).has_value());
  ASSERT_TRUE(other.edit("song:split", "two", song("split", "Twee"), {base}).has_value());
  ASSERT_TRUE(store.merge(other).has_value());
  ASSERT_EQ(store.heads("song:split").size(), 2u);
  Setlist set;
  set.id = "x";
  set.name = "Zomer";
  // Names one song in conflict and one deleted song, to show that a set is returned as stored,
  // whatever became of its songs.
  set.songs = {"split", "deleted"};
  ASSERT_TRUE(store.edit("set:x", "dev", set.to_json(), {}).has_value());
  // A key that only starts like a song key is no song.
  ASSERT_TRUE(store.edit("songbook:y", "dev", song("y", "Boek"), {}).has_value());

  const std::vector<Song> songs = current_songs(store);
  // Five keys start with "song:", but the untitled, the deleted and the split one are left out.
  ASSERT_EQ(songs.size(), 2u);
  EXPECT_EQ(songs[0].title, "Alfa");
  EXPECT_EQ(songs[1].title, "Bravo");
  // Looking up a single key follows the same rules as the list: conflict, deletion, unreadable
  // value and unknown key all give nothing.
  EXPECT_FALSE(current_record<Song>(store, "song:split").has_value());
  EXPECT_FALSE(current_record<Song>(store, "song:deleted").has_value());
  EXPECT_FALSE(current_record<Song>(store, "song:no-title").has_value());
  EXPECT_FALSE(current_record<Song>(store, "song:unknown").has_value());

  const std::vector<Setlist> sets = current_sets(store);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0], set);  // The set still names the songs that are missing from the list.
}

}  // namespace
}  // namespace morvel_show_core
