/*
 * Checks how the playing time of a set is added up from song lengths, breaks, links and gaps, and
 * how the summary describes the same range. The helpers build a set together with a matching song
 * library, so a row states little more than its numbers. A walk begins at a start index and runs
 * to the end of the set or, with the block flag, to the next set break. A set break also switches
 * the songs after it in or out of the count, so a walk that begins midway must first find the
 * state that holds there.
 */
#include "core/src/playing_time.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/src/records.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::playing_time {
namespace {

namespace bj = boost::json;
using set_timing::Timing;

// Songs take the numbers from 0 upwards and the set takes 999, so their ids stay apart in these
// small sets.
std::string uuid(std::size_t n) { return testing_support::numbered_uuid(n); }

// The index names the song that the break stands in front of; an index equal to the number of
// songs puts it after the last one.
SetBreak brk(std::string_view kind, std::uint64_t before, std::uint16_t seconds,
             bool exclude = false) {
  SetBreak set_break;
  set_break.before_index = before;
  set_break.kind = std::string(kind);
  set_break.name = "Pauze";
  set_break.duration_seconds = seconds;
  set_break.exclude_duration = exclude;
  return set_break;
}

// The linked list holds the index of the later song of a pair: 2 links song 2 to song 1.
Timing timing(std::uint16_t between_songs, std::uint16_t between_linked = 0,
              std::uint16_t default_song = 0, std::vector<std::uint64_t> linked = {}) {
  return Timing{between_songs, between_linked, default_song, std::move(linked), {}};
}

// A set of songs 0..n-1 with the given lengths, and the library holding exactly those songs.
struct Fixture {
  Setlist set;
  std::vector<Song> songs;
};

Fixture fixture(const std::vector<std::optional<std::uint16_t>>& lengths,
                std::vector<SetBreak> breaks, Timing set_timing) {
  Fixture f;
  f.set.id = uuid(999);
  f.set.name = "Avond";
  f.set.breaks = std::move(breaks);
  f.set.timing = std::move(set_timing);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    Song song;
    song.id = uuid(i);
    song.title = "Nummer";
    song.duration_seconds = lengths[i];
    f.set.songs.push_back(song.id);
    f.songs.push_back(song);
  }
  return f;
}

// The set of the worked example: A 240 s, B without length, C 300 s, a pause before B.
Fixture worked_example() {
  return fixture({240, std::nullopt, 300}, {brk("pause", 1, 600)}, timing(30, 5, 200, {2}));
}

TEST(SetDuration, WorkedExample) {
  const Fixture f = worked_example();
  const morvel_base::Result<std::uint32_t> seconds = duration(f.set, f.songs, 0, false);
  ASSERT_TRUE(seconds.has_value()) << seconds.error();
  // 240 for A, 600 for the pause, the default 200 for B, 5 for the link and 300 for C make 1345.
  // The ordinary gap of 30 is absent because the pause takes its place.
  EXPECT_EQ(*seconds, 1345u);

  const morvel_base::Result<bj::value> total = summary(f.set, f.songs, 0, false);
  ASSERT_TRUE(total.has_value()) << total.error();
  EXPECT_EQ(morvel_base::json::canonical_text(*total),
            R"({"defaulted":1,"from":0,"seconds":1345,"unknown":0,"until":3})");
}

// The expected sums treat the ordinary gaps as one total: songs minus one, less the links and the
// counted breaks, wherever these stand. Two songs give 100 + 100 + 30 = 230, but a pause before
// the first of them uses up that one gap: 600 + 200 = 800. The whole set has three gaps and three
// breaks, so no gap is left: 400 + 60 + 900 + 30 = 1390.
TEST(SetDuration, CountsSongsBreaksLinksAndGaps) {
  struct Case {
    std::string_view name;
    Fixture f;
    // Breaks at the start index count only when the walk starts at 0. The worked example from
    // index 1 skips its pause and gives 200 + 5 + 300 = 505. A link at the start has no earlier
    // song in the walk, so the ordinary gap applies: 100 + 10 + 100 = 210.
    std::uint64_t start;
    // When true, the walk stops at the next set break. At index 2 the pause listed before that
    // break still counts and the one after it does not: 200 + 60 = 260.
    bool block;
    std::uint32_t seconds;
  };
  // In the excluded block, A, B and E with two gaps give 320. With an earlier counted set break,
  // the one that ends the block counts as well: three songs and two breaks of 900 make 2100.
  const Case cases[] = {
      {"empty set", fixture({}, {}, timing(30)), 0, false, 0},
      {"empty set with a pause", fixture({}, {brk("pause", 0, 60)}, timing(30)), 0, false, 60},
      {"start at the end", fixture({100, 100}, {brk("pause", 2, 60)}, timing(30)), 2, false, 0},
      {"one song adds no gap", fixture({100}, {}, timing(30)), 0, false, 100},
      {"two songs, one gap", fixture({100, 100}, {}, timing(30)), 0, false, 230},
      {"pause before the first song consumes the gap",
       fixture({100, 100}, {brk("pause", 0, 600)}, timing(30)), 0, false, 800},
      {"rest of the worked example", worked_example(), 1, false, 505},
      {"link at the start is no link", fixture({100, 100, 100}, {}, timing(10, 5, 0, {1})), 1,
       false, 210},
      {"link from the top", fixture({100, 100, 100}, {}, timing(10, 5, 0, {1})), 0, false, 315},
      {"length 0 takes the default", fixture({0, 100}, {}, timing(0, 0, 200)), 0, false, 300},
      {"set break at the start of a walk inside the set",
       fixture({100, 100}, {brk("set", 1, 900)}, timing(0)), 1, false, 100},
      // A, B, then a set break that excludes C and D (with the pause and the link in that
      // block), then a set break that ends the excluded block and is not counted because no
      // set break was counted before it, then E.
      {"excluded block",
       fixture({100, 100, std::nullopt, 100, 100},
               {brk("set", 2, 900, true), brk("pause", 3, 60), brk("set", 4, 900)},
               timing(10, 5, 0, {3})),
       0, false, 320},
      {"excluded block after a counted set break",
       fixture({100, 100, 100, 100, 100},
               {brk("set", 1, 900), brk("set", 2, 900, true), brk("set", 4, 900)}, timing(0)),
       0, false, 2100},
      {"walk starting inside an excluded block",
       fixture({100, 100, 100, 100}, {brk("set", 1, 900, true), brk("set", 3, 900)}, timing(0)), 2,
       false, 100},
      {"whole set",
       fixture({100, 100, 100, 100}, {brk("pause", 2, 60), brk("set", 2, 900), brk("pause", 2, 30)},
               timing(10)),
       0, false, 1390},
      {"block ends at the set break",
       fixture({100, 100, 100, 100}, {brk("pause", 2, 60), brk("set", 2, 900), brk("pause", 2, 30)},
               timing(10)),
       0, true, 260},
      {"block after the set break",
       fixture({100, 100, 100, 100}, {brk("pause", 2, 60), brk("set", 2, 900), brk("pause", 2, 30)},
               timing(10)),
       2, true, 210},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<std::uint32_t> seconds =
        duration(c.f.set, c.f.songs, c.start, c.block);
    ASSERT_TRUE(seconds.has_value()) << seconds.error();
    EXPECT_EQ(*seconds, c.seconds);
  }
}

TEST(SetDuration, UnorderedBreaksCountAsTheirSortedList) {
  // The nearest set break at or before the start decides whether the walk begins excluded;
  // in an unsorted list that is not the last one listed.
  struct Case {
    std::string_view name;
    std::vector<SetBreak> breaks;
    std::uint32_t seconds;
  };
  // Nearest means the highest index, not the last place in the list. In the second row the
  // excluding break at 1 is listed last, but the break at 2 is nearer to the start and includes,
  // so songs 3 and 4 give 200.
  const Case cases[] = {
      {"sorted", {brk("set", 1, 900, true), brk("set", 2, 900)}, 200},
      {"unsorted", {brk("set", 2, 900), brk("set", 1, 900, true)}, 200},
      {"sorted, excluding", {brk("set", 1, 900), brk("set", 2, 900, true)}, 0},
      {"unsorted, excluding", {brk("set", 2, 900, true), brk("set", 1, 900)}, 0},
      // Two set breaks at one position: the last listed sets the state, as in a walk.
      {"tie, last includes", {brk("set", 2, 900, true), brk("set", 2, 900)}, 200},
      {"tie, last excludes", {brk("set", 2, 900), brk("set", 2, 900, true)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture f = fixture({100, 100, 100, 100, 100}, c.breaks, timing(0));
    // Starting at 3 puts both breaks behind the walk, so their 900 seconds are in no sum and only
    // the state they leave behind shows.
    const morvel_base::Result<std::uint32_t> seconds = duration(f.set, f.songs, 3, false);
    ASSERT_TRUE(seconds.has_value()) << seconds.error();
    EXPECT_EQ(*seconds, c.seconds);
  }
}

TEST(SetDuration, Refusals) {
  Fixture f = worked_example();
  // The set has three songs: start 3 would still be a valid, empty walk, and 4 is the first index
  // refused.
  EXPECT_EQ(duration(f.set, f.songs, 4, false).error(), kInvalidStart);
  EXPECT_EQ(summary(f.set, f.songs, 4, false).error(), kInvalidStart);
  EXPECT_EQ(duration(f.set, {}, 0, false).error(), kDurationMissingSong);

  std::vector<Song> without_b = f.songs;
  // Removes B from the library only; the set still lists its id, which is what makes the song
  // missing.
  without_b.erase(without_b.begin() + 1);
  EXPECT_EQ(duration(f.set, without_b, 0, false).error(), kDurationMissingSong);
  EXPECT_EQ(summary(f.set, without_b, 0, false).error(), kDurationMissingSong);
  // Only songs that are counted must be known.
  EXPECT_EQ(*duration(f.set, without_b, 2, false), 300u);

  // Song indexes run from 0 to 2 here, so a link to 3 points past the last song.
  f.set.timing.linked = {3};
  EXPECT_EQ(duration(f.set, f.songs, 0, false).error(), set_timing::kInvalidTiming);
  // Restores the valid link first, so that the empty name is the one fault left for the next
  // check.
  f.set.timing.linked = {2};
  f.set.name.clear();
  EXPECT_EQ(duration(f.set, f.songs, 0, false).error(), "Diredadigegevens ongeldig");
}

TEST(SetSummary, CountsLengthlessSongsOfTheRangeOnly) {
  // C has no length but stands in an excluded block; E has none and counts as unknown.
  const Fixture f =
      fixture({100, 100, std::nullopt, 100, std::nullopt},
              {brk("set", 2, 900, true), brk("pause", 3, 60), brk("set", 4, 900)}, timing(10));
  struct Case {
    std::uint64_t start;
    bool block;
    std::string_view text;
  };
  // From 0, the songs A, B and E count with two gaps: 200 + 20 = 220, so a song of unknown length
  // still brings its gap. The block from 0 ends at 2 with one gap, 210. From 4, E stands alone and
  // gives 0 seconds with one unknown, which tells it apart from the empty range at 5.
  const Case cases[] = {
      {0, false, R"({"defaulted":0,"from":0,"seconds":220,"unknown":1,"until":5})"},
      {0, true, R"({"defaulted":0,"from":0,"seconds":210,"unknown":0,"until":2})"},
      {4, true, R"({"defaulted":0,"from":4,"seconds":0,"unknown":1,"until":5})"},
      {5, false, R"({"defaulted":0,"from":5,"seconds":0,"unknown":0,"until":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const morvel_base::Result<bj::value> total = summary(f.set, f.songs, c.start, c.block);
    ASSERT_TRUE(total.has_value()) << total.error();
    EXPECT_EQ(morvel_base::json::canonical_text(*total), c.text);
  }
}

}  // namespace
}  // namespace morvel_show_core::playing_time
