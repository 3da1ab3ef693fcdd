/*
 * Checks how setlists() turns the set_list table of a JSON export into Setlist values, and with
 * which Dutch sentence it refuses bad input. Most tests build one row with row_with_songs(), add
 * the cells under test and hand it to convert_row(), which wraps it with export_with() and calls
 * setlists() with a context and the song_ids() mapping. A refusal comes back as the error of the
 * Result, while a tolerated problem lands in the warnings vector and the set is still made. Tests
 * that need several rows or a malformed table call setlists() themselves.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/src/uuid.h"
#include "core/src/bandhelper.h"

namespace morvel_show_core::bandhelper {
namespace {

namespace bj = boost::json;
using morvel_base::uuid::stable_id;

constexpr std::string_view kA = "00000000-0000-4000-8000-00000000000a";
constexpr std::string_view kB = "00000000-0000-4000-8000-00000000000b";
constexpr std::string_view kC = "00000000-0000-4000-8000-00000000000c";
constexpr std::string_view kUnmapped =
    "Diredadi verwijst naar een nummer zonder bevestigde bron-ID-mapping";
// Unlike kUnmapped, which is an error, this sentence is expected as a warning beside a converted
// set.
constexpr std::string_view kCompletion =
    "Onbekende voltooiingscodering behouden in diredadi-bronvelden";

using SongIds = std::map<std::string, std::string, std::less<>>;

// The five durations all differ, so an expected value shows which default was used: 600 can only
// be the break default, 300 the pause default.
Context tour() {
  Context context;
  context.project = "Tour";
  context.user = "anna";
  context.default_break_seconds = 600;
  context.default_pause_seconds = 300;
  context.default_song_seconds = 240;
  context.between_songs_seconds = 5;
  context.between_linked_seconds = 1;
  return context;
}

// Song number 15 is left out on purpose of the refusal test, which needs a number without a
// mapping.
const SongIds& song_ids() {
  static const SongIds ids = {
      {"12", std::string(kA)}, {"13", std::string(kB)}, {"14", std::string(kC)}};
  return ids;
}

// An export with the set row "1" of the given cells beside the named breaks and pauses.
bj::value export_with(const bj::object& set_row) {
  // Row ids do not overlap between the two name tables: 4 and 5 name set breaks, 7 names a pause.
  // A lookup in the wrong table therefore finds nothing. Row 5 has an empty name and a zero
  // duration, to exercise the fallbacks for both.
  bj::value export_ = bj::parse(R"({
    "set_list_set_name": {"4": {"name": "Tweede set", "breakDuration": "1200"},
                          "5": {"name": "", "breakDuration": "0"}},
    "set_list_pause_name": {"7": {"name": "Buffet", "duration": "600", "excludeDuration": "1"}}
  })");
  bj::object rows;
  rows.emplace("1", set_row);
  export_.as_object().emplace("set_list", std::move(rows));
  return export_;
}

bj::object row_with_songs(std::string_view songs) {
  bj::object row;
  row.emplace("name", "Avond");
  row.emplace("songs", songs);
  return row;
}

struct SetsResult {
  Result<std::vector<Setlist>> sets;
  std::vector<std::string> warnings;
};

// The warnings are moved into the result only after setlists() has returned, since it fills them
// through a reference while it converts.
SetsResult convert_row(const bj::object& row, const Context& context = tour()) {
  std::vector<std::string> warnings;
  Result<std::vector<Setlist>> sets = setlists(export_with(row), context, song_ids(), warnings);
  return {std::move(sets), std::move(warnings)};
}

TEST(BandhelperSetlists, TokensGiveSongsAndLinks) {
  struct Case {
    std::string_view name, songs;
    std::vector<std::string_view> expected;
    std::vector<std::uint64_t> linked;
  };
  // A linked entry is the zero-based index of the song after the "/" token, counted in songs and
  // not in tokens. For "12,-,13,/,14" the songs are 12, 13 and 14, the break takes no index, and
  // the link before 14 gives 2. An empty piece between commas takes no index either.
  const Case cases[] = {
      {"link", "12,/,13", {kA, kB}, {1}},
      {"link later", "12,13,/,14", {kA, kB, kC}, {2}},
      {"empty piece ignored", "12,,13", {kA, kB}, {}},
      {"repeat", "12,12", {kA, kA}, {}},
      {"two links", "12,/,13,/,14", {kA, kB, kC}, {1, 2}},
      {"link after a break's song", "12,-,13,/,14", {kA, kB, kC}, {2}},
      {"nothing", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SetsResult converted = convert_row(row_with_songs(c.songs));
    // The streamed error() is evaluated only when the assertion fails, so it is not read from a
    // successful result.
    ASSERT_TRUE(converted.sets.has_value()) << converted.sets.error();
    ASSERT_EQ(converted.sets->size(), 1u);
    const Setlist& set = converted.sets->front();
    EXPECT_EQ(set.songs, std::vector<std::string>(c.expected.begin(), c.expected.end()));
    EXPECT_EQ(set.timing.linked, c.linked);
    EXPECT_TRUE(converted.warnings.empty());
  }
}

TEST(BandhelperSetlists, RefusesBrokenTokensWithTheirSentence) {
  struct Case {
    std::string_view name, songs, sentence;
  };
  // A link needs a song directly before it and one directly after it. A break, a pause or a second
  // "/" in between refuses the whole row. "-" looks its number up in the set names and "~" in the
  // pause names, so "-7" and "~4" fail although both ids exist in the other table. Pieces are not
  // trimmed: " 13" is not the mapped number "13".
  const Case cases[] = {
      {"link first", "/,12", "Los of dubbel koppel-token"},
      {"link after break only", "-,/,12", "Los of dubbel koppel-token"},
      {"double link", "12,/,/,13", "Los of dubbel koppel-token"},
      {"link at end", "12,/", "Koppeling zonder volgend nummer"},
      {"link across a set break", "12,/,-,13", "Koppeling mag geen pauze/set kruisen"},
      {"link across a pause", "12,/,~7,13", "Koppeling mag geen pauze/set kruisen"},
      {"missing pause name", "12,~99", "Pauze-/setnaam ontbreekt"},
      {"pause name is not a set name", "12,-7", "Pauze-/setnaam ontbreekt"},
      {"set name is not a pause name", "12,~4", "Pauze-/setnaam ontbreekt"},
      {"space before a song", "12, 13", kUnmapped},
      {"unknown song", "15", kUnmapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SetsResult converted = convert_row(row_with_songs(c.songs));
    ASSERT_FALSE(converted.sets.has_value());
    EXPECT_EQ(converted.sets.error(), c.sentence);
  }
}

TEST(BandhelperSetlists, BreaksAndPausesTakeNamesAndDurations) {
  struct Case {
    std::string_view name, songs, during_breaks;
    SetBreak expected;
  };
  // The first number is the count of songs before the break, so "-,12" gives 0 and "12,~" gives 1.
  // A set break takes its duration from the name row, then from the row's timeDuringBreaks, then
  // from the context, skipping zero or empty values. With 900 in the row, "-4" keeps its own 1200,
  // while "-5" has "0" and gets 900. An unnamed pause uses 300. The name row's id and cells stay
  // with the break even when its values are not used.
  const Case cases[] = {
      {"plain set break, context default", "12,-,13", "", {1, "set", "Set", 600, false, {}, {}}},
      {"plain set break, row duration", "12,-,13", "900", {1, "set", "Set", 900, false, {}, {}}},
      {"zero row duration keeps the default",
       "12,-,13",
       "0",
       {1, "set", "Set", 600, false, {}, {}}},
      {"break first", "-,12", "", {0, "set", "Set", 600, false, {}, {}}},
      {"pause at the end", "12,~", "", {1, "pause", "Pauze", 300, false, {}, {}}},
      {"named pause",
       "12,~7,13",
       "",
       {1,
        "pause",
        "Buffet",
        600,
        true,
        "7",
        {{"duration", "600"}, {"excludeDuration", "1"}, {"name", "Buffet"}}}},
      {"named set break",
       "12,-4,13",
       "900",
       {1,
        "set",
        "Tweede set",
        1200,
        false,
        "4",
        {{"breakDuration", "1200"}, {"name", "Tweede set"}}}},
      {"name row without name or duration",
       "12,-5",
       "900",
       {1, "set", "Set", 900, false, "5", {{"breakDuration", "0"}, {"name", ""}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object row = row_with_songs(c.songs);
    row.emplace("timeDuringBreaks", c.during_breaks);
    const SetsResult converted = convert_row(row);
    ASSERT_TRUE(converted.sets.has_value()) << converted.sets.error();
    const Setlist& set = converted.sets->front();
    ASSERT_EQ(set.breaks.size(), 1u);
    EXPECT_EQ(set.breaks.front(), c.expected);
  }
}

TEST(BandhelperSetlists, CompletedSongsOrAWarning) {
  struct Case {
    std::string_view name, cell;
    std::vector<std::uint64_t> completed;
    bool warned;
  };
  // There is one mark per song, and the result holds zero-based song indexes: "1,0,1" gives 0 and
  // 2. Empty marks hold their place, so ",1," gives 1. An entirely empty cell means no completed
  // songs and no warning. A wrong count or an unknown mark drops all marks of the cell, not just
  // the bad one.
  const Case cases[] = {
      {"marks per song", "1,0,1", {0, 2}, false},
      {"empty marks count", ",1,", {1}, false},
      {"empty cell", "", {}, false},
      {"too few marks", "1,0", {}, true},
      {"unknown mark", "1,x,0", {}, true},
      {"a mark with a space", "1, 0,1", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object row = row_with_songs("12,13,14");
    row.emplace("completedSongs", c.cell);
    const SetsResult converted = convert_row(row);
    ASSERT_TRUE(converted.sets.has_value()) << converted.sets.error();
    const Setlist& set = converted.sets->front();
    EXPECT_EQ(set.timing.completed, c.completed);
    EXPECT_EQ(converted.warnings, c.warned ? std::vector<std::string>{std::string(kCompletion)}
                                           : std::vector<std::string>{});
    // The original cell text must survive even when its marks could not be read.
    EXPECT_EQ(set.source_fields.at("completedSongs"), c.cell);
  }
}

TEST(BandhelperSetlists, TimingCellsWithTheirDefaults) {
  struct Case {
    std::string_view name, song_duration, between_songs, between_linked;
    std::uint16_t default_song, between, linked;
  };
  // Zero is treated differently per column: a zero song duration falls back to 240, but zero
  // seconds between songs is a real value and stays 0. 10800 is the highest accepted value.
  const Case cases[] = {
      {"all empty", "", "", "", 240, 5, 1},
      {"zeros", "0", "0", "0", 240, 0, 0},
      {"blank song duration", "  ", "", "", 240, 5, 1},
      {"values", "200", "12", "3", 200, 12, 3},
      {"limit", "10800", "10800", "10800", 10800, 10800, 10800},
      {"text around the number", "ca. 180 s", "", "", 180, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object row = row_with_songs("12");
    row.emplace("songDuration", c.song_duration);
    row.emplace("timeBetweenSongs", c.between_songs);
    // This column is given in snake case here and in camel case in the refusal test below; both
    // spellings are read.
    row.emplace("time_between_linked_songs", c.between_linked);
    const SetsResult converted = convert_row(row);
    ASSERT_TRUE(converted.sets.has_value()) << converted.sets.error();
    const set_timing::Timing& timing = converted.sets->front().timing;
    EXPECT_EQ(timing.default_song, c.default_song);
    EXPECT_EQ(timing.between_songs, c.between);
    EXPECT_EQ(timing.between_linked, c.linked);
  }
}

TEST(BandhelperSetlists, RefusesBadDurationsAndInvalidSets) {
  struct Case {
    std::string_view name, column, cell, sentence;
  };
  // 10801 is one above the limit. A number with too many digits gets its own sentence instead of
  // the duration one.
  const Case cases[] = {
      {"between songs", "timeBetweenSongs", "10801", "Ongeldige duur in bron"},
      {"song duration", "songDuration", "-5", "Ongeldige duur in bron"},
      {"huge number", "timeBetweenLinkedSongs", "99999999999999999999", "Getal te groot"},
      {"break duration", "timeDuringBreaks", "20000", "Ongeldige duur in bron"},
      {"empty name", "name", "", "Diredadigegevens ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row needs its "-" token, because timeDuringBreaks is checked only when there is a break
    // to use it.
    bj::object row = row_with_songs("12,-,13");
    // operator[] replaces the "name" cell already in the row; emplace() would leave "Avond" in
    // place.
    row[c.column] = c.cell;
    const SetsResult converted = convert_row(row);
    ASSERT_FALSE(converted.sets.has_value());
    EXPECT_EQ(converted.sets.error(), c.sentence);
  }
}

TEST(BandhelperSetlists, BreakDurationsAreReadOnlyForBreaks) {
  bj::object row = row_with_songs("12,13");
  // The same 20000 that is refused above for a row with a break.
  row.emplace("timeDuringBreaks", "20000");
  const SetsResult converted = convert_row(row);
  ASSERT_TRUE(converted.sets.has_value()) << converted.sets.error();
  EXPECT_TRUE(converted.sets->front().breaks.empty());
}

TEST(BandhelperSetlists, IdsAndOriginOfTheSet) {
  bj::object row = row_with_songs("12");
  row.emplace("projects", "Tour");
  Context context = tour();
  SetsResult converted = convert_row(row, context);
  ASSERT_TRUE(converted.sets.has_value()) << converted.sets.error();
  // This reference points into `converted`, so it must not be used after the second conversion is
  // assigned below.
  const Setlist& fresh = converted.sets->front();
  EXPECT_EQ(fresh.id, stable_id("set", "1"));
  EXPECT_EQ(fresh.name, "Avond");
  EXPECT_EQ(fresh.source_id, "1");
  EXPECT_EQ(fresh.source_fields,
            (SourceFields{{"name", "Avond"}, {"projects", "Tour"}, {"songs", "12"}}));

  // An id known for the source row replaces the derived one and is taken over exactly, braces and
  // letter case included.
  context.existing_set_ids = {{"1", "{6F1C2A4E-0B7D-4C55-9A63-1234567890AB}"}};
  converted = convert_row(row, context);
  ASSERT_TRUE(converted.sets.has_value()) << converted.sets.error();
  EXPECT_EQ(converted.sets->front().id, "{6F1C2A4E-0B7D-4C55-9A63-1234567890AB}");
}

TEST(BandhelperSetlists, OnlyRowsInScopeInRowIdOrder) {
  // Row ids sort as text, so "10" comes before "9" although the export lists 9 first. Rows 11, 12
  // and 13 each fail one scope check: project, active flag and user.
  const bj::value export_ = bj::parse(R"({"set_list": {
    "9": {"name": "Negen", "songs": "12"},
    "10": {"name": "Tien", "songs": "13"},
    "11": {"name": "Studio", "songs": "14", "projects": "Studio"},
    "12": {"name": "Uit", "songs": "14", "active": "0"},
    "13": {"name": "Ander", "songs": "14", "users": "bert"}
  }})");
  Context context = tour();
  std::vector<std::string> warnings;
  Result<std::vector<Setlist>> sets = setlists(export_, context, song_ids(), warnings);
  ASSERT_TRUE(sets.has_value()) << sets.error();
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_EQ((*sets)[0].name, "Tien");
  EXPECT_EQ((*sets)[1].name, "Negen");

  // This lifts only the active check: row 12 joins between 10 and 9, while 11 and 13 stay out.
  context.include_inactive = true;
  sets = setlists(export_, context, song_ids(), warnings);
  ASSERT_TRUE(sets.has_value()) << sets.error();
  ASSERT_EQ(sets->size(), 3u);
  EXPECT_EQ((*sets)[1].name, "Uit");
}

TEST(BandhelperSetlists, RefusesMalformedTablesBeforeAnySet) {
  for (const std::string_view table_name :
       {"set_list_set_name", "set_list_pause_name", "set_list"}) {
    SCOPED_TRACE(table_name);
    bj::value export_ = export_with(row_with_songs("12"));
    // The number 5 stands where a string cell is required. The only set uses no named break or
    // pause, so the first two rounds show that the name tables are checked even when nothing
    // refers to them.
    export_.as_object()[table_name] = bj::parse(R"({"1": {"name": 5}})");
    std::vector<std::string> warnings;
    const Result<std::vector<Setlist>> sets = setlists(export_, tour(), song_ids(), warnings);
    ASSERT_FALSE(sets.has_value());
    EXPECT_EQ(sets.error(),
              "Ongeldige exporttabel " + std::string(table_name) + ": stringvelden verwacht");
  }
}

}  // namespace
}  // namespace morvel_show_core::bandhelper
