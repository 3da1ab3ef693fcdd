/*
 * Checks which songs and sets validate_song and validate_set accept, and which error wins when a
 * set has several faults. The two table tests start each case from a fresh valid record, apply one
 * change and compare the outcome, so a refusal can be put down to that change. The two later tests
 * put several faults into one set and pin the order: smart list, timing, then the id. The starting
 * records must stay valid, or cases that expect a refusal would pass for the wrong reason.
 */
#include "core/src/validation.h"

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/src/records.h"
#include "core/src/smartlists.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core {
namespace {

using testing_support::repeated;

// Spelled out here, so it must match the text validate_set returns byte for byte.
constexpr std::string_view kTiming = "Ongeldige setposities of tijden";

// A distinct version 4 UUID text for each n.
std::string uuid(std::size_t n) { return testing_support::numbered_uuid(n); }

// Sets just an id and a title; the "plain" case proves that the remaining fields may keep their
// defaults.
Song valid_song() {
  Song song;
  song.id = uuid(1);
  song.title = "Zomer";
  return song;
}

// Holds two songs, and the break cases count on that: index 2 is the place after the last song,
// index 3 is out of range.
Setlist valid_set() {
  Setlist set;
  set.id = uuid(100);
  set.name = "Zomertour";
  set.songs = {uuid(1), uuid(2)};
  return set;
}

// Valid in itself as long as `index` is no greater than the set's song count; callers then spoil
// one field.
SetBreak pause_before(std::uint64_t index) {
  SetBreak set_break;
  set_break.before_index = index;
  set_break.kind = "pause";
  set_break.name = "Pauze";
  set_break.duration_seconds = 600;
  return set_break;
}

TEST(ValidateSong, EachFieldAtAndBeyondItsLimit) {
  struct Case {
    std::string_view name;
    std::function<void(Song&)> change;
    bool valid;
  };
  // Limits come in pairs, the last value accepted and the first refused. The title limit counts
  // characters, not bytes: 80 times "é" is 160 bytes and passes. The long lyrics are exactly 32000
  // bytes: 32000 / 6 gives 5333 repeats of six bytes, 31998, and "ab" adds two. Lyrics may hold
  // tabs and line breaks, while a title refuses a tab and a key a line feed. A properly encoded
  // U+FFFD passes, so bad UTF-8 can't be detected by looking for that character.
  const Case cases[] = {
      {"plain", [](Song&) {}, true},
      {"id braced", [](Song& s) { s.id = "{" + uuid(1) + "}"; }, true},
      {"id not a uuid", [](Song& s) { s.id = "song-1"; }, false},
      {"title of 80 two-byte characters", [](Song& s) { s.title = repeated("é", 80); }, true},
      {"title of 81", [](Song& s) { s.title = repeated("a", 81); }, false},
      {"title one space", [](Song& s) { s.title = " "; }, true},
      {"title empty", [](Song& s) { s.title = ""; }, false},
      {"title with a tab", [](Song& s) { s.title = "a\tb"; }, false},
      {"title with a stray continuation byte", [](Song& s) { s.title = "a\x80"; }, false},
      {"title cut inside a character", [](Song& s) { s.title = "caf\xC3"; }, false},
      {"artist with an overlong form", [](Song& s) { s.artist = "\xC0\xAF"; }, false},
      {"lyrics with a surrogate", [](Song& s) { s.lyrics = "a\xED\xA0\x80"; }, false},
      {"notes with a byte beyond U+10FFFF", [](Song& s) { s.notes = "\xF4\x90\x80\x80"; }, false},
      {"source field value with a bad byte",
       [](Song& s) { s.source_fields["morvel.x.v1"] = "\xFF"; }, false},
      {"title with a written U+FFFD", [](Song& s) { s.title = "\xEF\xBF\xBD"; }, true},
      {"artist of 120", [](Song& s) { s.artist = repeated("a", 120); }, true},
      {"artist of 121", [](Song& s) { s.artist = repeated("a", 121); }, false},
      {"lyrics of 32000 bytes with tabs and breaks",
       [](Song& s) { s.lyrics = repeated("ab\tc\r\n", 32000 / 6) + "ab"; }, true},
      {"lyrics of 32001 bytes", [](Song& s) { s.lyrics = repeated("a", 32001); }, false},
      {"lyrics with U+0085", [](Song& s) { s.lyrics = "a\u0085b"; }, false},
      {"chords of 16000", [](Song& s) { s.chords = repeated("a", 16000); }, true},
      {"chords of 16001", [](Song& s) { s.chords = repeated("a", 16001); }, false},
      {"notes of 8000", [](Song& s) { s.notes = repeated("a", 8000); }, true},
      {"notes of 8001", [](Song& s) { s.notes = repeated("a", 8001); }, false},
      {"key of 24", [](Song& s) { s.key = repeated("a", 24); }, true},
      {"key of 25", [](Song& s) { s.key = repeated("a", 25); }, false},
      {"key with a line feed", [](Song& s) { s.key = "A\n"; }, false},
      {"bpm 0", [](Song& s) { s.bpm = 0; }, false},
      {"bpm 1", [](Song& s) { s.bpm = 1; }, true},
      {"bpm 400", [](Song& s) { s.bpm = 400; }, true},
      {"bpm 401", [](Song& s) { s.bpm = 401; }, false},
      {"duration 0", [](Song& s) { s.duration_seconds = 0; }, true},
      {"duration 10800", [](Song& s) { s.duration_seconds = 10800; }, true},
      {"duration 10801", [](Song& s) { s.duration_seconds = 10801; }, false},
      {"time signature of 25", [](Song& s) { s.time_signature = repeated("4", 25); }, false},
      {"pre-roll 600", [](Song& s) { s.auto_scroll_pre_roll_seconds = 600; }, true},
      {"pre-roll 601", [](Song& s) { s.auto_scroll_pre_roll_seconds = 601; }, false},
      {"scroll duration 0", [](Song& s) { s.auto_scroll_duration_seconds = 0; }, false},
      {"scroll duration 10800", [](Song& s) { s.auto_scroll_duration_seconds = 10800; }, true},
      {"scroll duration 10801", [](Song& s) { s.auto_scroll_duration_seconds = 10801; }, false},
      {"64 distinct presets",
       [](Song& s) {
         // Distinct ids, so the count alone is on trial and not the rule against duplicates.
         for (std::size_t i = 0; i < 64; ++i) {
           s.presets.push_back(uuid(i));
         }
       },
       true},
      {"65 presets",
       [](Song& s) {
         // One more than the limit, again without a repeat, so the refusal can come only from the
         // count.
         for (std::size_t i = 0; i < 65; ++i) {
           s.presets.push_back(uuid(i));
         }
       },
       false},
      {"a preset twice",
       [](Song& s) {
         // The two equal ids are not neighbours, so comparing adjacent entries would not find
         // them.
         s.presets = {uuid(7), uuid(8), uuid(7)};
       },
       false},
      {"a preset not a uuid", [](Song& s) { s.presets = {"preset-7"}; }, false},
      {"source id with a dot", [](Song& s) { s.source_id = "bh.1"; }, false},
      {"source field key of 101", [](Song& s) { s.source_fields[repeated("k", 101)] = ""; }, false},
  };
  for (const Case& c : cases) {
    // The cases share the same EXPECT lines, so a failure needs this name to show which case it
    // was.
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no change leaks into the next one.
    Song song = valid_song();
    c.change(song);
    const morvel_base::Result<void> checked = validate_song(song);
    EXPECT_EQ(checked.has_value(), c.valid);
    // A refused song gives the same text whichever field is at fault, so these cases can't tell
    // one field's refusal from another's.
    if (!checked.has_value()) {
      EXPECT_EQ(checked.error(), kInvalidSong);
    }
  }
}

TEST(ValidateSet, SongsBreaksAndOriginAtTheirLimits) {
  struct Case {
    std::string_view name;
    std::function<void(Setlist&)> change;
    bool valid;
  };
  // Gives `count` well-formed, distinct ids, so that 300 against 301 tests nothing but the length.
  const auto songs = [](std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
      ids.push_back(uuid(i));
    }
    return ids;
  };
  // Breaks may share a position: 128 of them before song 0 pass, and 129 fail on the count. An
  // empty source id is refused, although a set that leaves the field untouched is valid.
  const Case cases[] = {
      {"plain", [](Setlist&) {}, true},
      {"empty songs, no breaks", [](Setlist& s) { s.songs.clear(); }, true},
      {"one song twice",
       [](Setlist& s) {
         // Unlike a song's presets, a set's songs may repeat.
         s.songs = {uuid(1), uuid(1)};
       },
       true},
      {"300 songs", [&](Setlist& s) { s.songs = songs(300); }, true},
      {"301 songs", [&](Setlist& s) { s.songs = songs(301); }, false},
      {"a song id not a uuid", [](Setlist& s) { s.songs.push_back("song"); }, false},
      {"id not a uuid", [](Setlist& s) { s.id = "set"; }, false},
      {"name of 80", [](Setlist& s) { s.name = repeated("n", 80); }, true},
      {"name of 81", [](Setlist& s) { s.name = repeated("n", 81); }, false},
      {"name empty", [](Setlist& s) { s.name.clear(); }, false},
      {"name with a bad byte", [](Setlist& s) { s.name = "Tour\xFE"; }, false},
      {"break after the last song", [](Setlist& s) { s.breaks = {pause_before(2)}; }, true},
      {"break beyond the last song", [](Setlist& s) { s.breaks = {pause_before(3)}; }, false},
      {"set break",
       [](Setlist& s) {
         // Index 1 lies between the two songs and is in range, so here and in the cases below the
         // field changed next decides the outcome.
         s.breaks = {pause_before(1)};
         s.breaks[0].kind = "set";
       },
       true},
      {"kind in capitals",
       [](Setlist& s) {
         // Kinds are compared with case: "set" passes, "Set" does not.
         s.breaks = {pause_before(1)};
         s.breaks[0].kind = "Set";
       },
       false},
      {"kind of another name",
       [](Setlist& s) {
         s.breaks = {pause_before(1)};
         s.breaks[0].kind = "break";
       },
       false},
      {"break name empty",
       [](Setlist& s) {
         s.breaks = {pause_before(1)};
         s.breaks[0].name.clear();
       },
       false},
      {"break of 10800 s",
       [](Setlist& s) {
         // The longest break equals the longest song duration, 10800 seconds or three hours.
         s.breaks = {pause_before(1)};
         s.breaks[0].duration_seconds = 10800;
       },
       true},
      {"break of 10801 s",
       [](Setlist& s) {
         s.breaks = {pause_before(1)};
         s.breaks[0].duration_seconds = 10801;
       },
       false},
      {"break with a bad source id",
       [](Setlist& s) {
         // A break's own source id is checked too, not just the set's.
         s.breaks = {pause_before(1)};
         s.breaks[0].source_id = "a b";
       },
       false},
      {"128 breaks", [](Setlist& s) { s.breaks.assign(128, pause_before(0)); }, true},
      {"129 breaks", [](Setlist& s) { s.breaks.assign(129, pause_before(0)); }, false},
      {"source id of 100", [](Setlist& s) { s.source_id = repeated("a", 100); }, true},
      {"source id of 101", [](Setlist& s) { s.source_id = repeated("a", 101); }, false},
      {"source id with a space", [](Setlist& s) { s.source_id = "bh 1"; }, false},
      {"source id of every allowed byte", [](Setlist& s) { s.source_id = "AZaz09-:_"; }, true},
      {"source id empty", [](Setlist& s) { s.source_id = ""; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setlist set = valid_set();
    c.change(set);
    const morvel_base::Result<void> checked = validate_set(set);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked.has_value()) {
      EXPECT_EQ(checked.error(), kInvalidSet);
    }
  }
}

// Gives the set a bad id and bad timing together; the timing text must win. Once the timing is
// mended, the id fault shows.
TEST(ValidateSet, TimingCheckComesFirst) {
  Setlist set = valid_set();
  set.id = "not a uuid";
  // A linked entry of 0 is refused, while 1 is accepted in this set of two songs.
  set.timing.linked = {0};
  const morvel_base::Result<void> checked = validate_set(set);
  // Stops the test here if the set was accepted, since there would be no error to read below.
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), kTiming);
  set.timing.linked = {1};
  EXPECT_EQ(validate_set(set).error(), kInvalidSet);
}

// Adds faults step by step to one set, so each expectation also depends on the lines before it.
TEST(ValidateSet, SmartListCheckComesBeforeTiming) {
  Setlist set = valid_set();
  // An import error note alone does not make the set invalid.
  set.source_fields[std::string(smartlists::kImportErrorKey)] = "Filters geweigerd";
  EXPECT_TRUE(validate_set(set).has_value());
  // From here the set has a break, bad timing and a bad id, yet the smart list error must be the
  // one reported.
  set.breaks = {pause_before(1)};
  set.timing.linked = {0};
  set.id = "not a uuid";
  EXPECT_EQ(validate_set(set).error(), smartlists::kSmartListFixed);
  // The unreadable spec joins the faults already there and takes precedence over kSmartListFixed.
  set.source_fields[std::string(smartlists::kSpecKey)] = "{niet leesbaar";
  EXPECT_EQ(validate_set(set).error(), smartlists::kUnreadableMetadata);
}

}  // namespace
}  // namespace morvel_show_core
