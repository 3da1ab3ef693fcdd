/*
 * Checks smart setlists, whose songs are chosen by the rules and sort order of a Spec. A Spec is
 * read from JSON, validated, and resolved against the songs, setlists, agenda events and a moment
 * in time; project puts the resulting ids into the setlist, and state_entry reports a count or an
 * error. The Spec is kept as text in the setlist's source_fields, so damaged text is covered too.
 * Resolving takes the moment as a parameter, usually kMarch9, which keeps results repeatable;
 * now() is the function that reads the clock. The last tests cover the save record and
 * from_bandhelper.
 */
#include "core/src/smartlists.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::smartlists {
namespace {

namespace bj = boost::json;
namespace json = morvel_base::json;
using testing_support::parsed;

// 2024-03-09T00:00:00Z.
constexpr std::int64_t kMarch9 = 1'709'942'400;
// In seconds, like kMarch9, so the two can be added and subtracted freely.
constexpr std::int64_t kDay = 86'400;

// The sentences the user sees, written out so that a changed constant in the module fails here.
constexpr std::string_view kBadSettings = "Ongeldige slimme-lijstinstellingen";
constexpr std::string_view kBadRule = "Ongeldig filter in slimme lijst";
constexpr std::string_view kBadDateRule =
    "Gebruik voor een datumfilter JJJJ-MM-DD of een bevestigde tijdstempel";
constexpr std::string_view kBadNumberRule = "Dit filter verwacht een geldig getal";
constexpr std::string_view kUnreadableFilters = "Ongeldige slimme-lijstfilters";
constexpr std::string_view kNeedsFixedCopy =
    "Een slimme lijst heeft filters; maak een vaste kopie voor pauzes en volgordewijzigingen";
// The answer of spec and project when the stored text cannot be read. For the same kind of damage
// validate_metadata answers with kUnreadableFilters, so the two sentences must stay distinct.
constexpr std::string_view kDamagedFilters = "Slimme-lijstfilters zijn beschadigd";
constexpr std::string_view kTooMany =
    "Meer dan 300 nummers gevonden. Verfijn de filters of gebruik Alle nummers.";

std::string id(int n) { return testing_support::numbered_uuid(n); }

Song song(int n, std::string title) {
  Song made;
  made.id = id(n);
  made.title = std::move(title);
  return made;
}

// The offset of 1000 keeps setlist ids apart from the song ids, which run to 301 in these tests.
Setlist fixed_set(int n, std::vector<std::string> songs) {
  Setlist set;
  set.id = id(1000 + n);
  set.name = "Vast " + std::to_string(n);
  set.songs = std::move(songs);
  return set;
}

// The entry under kSpecKey is what makes the setlist smart. Its own song list stays empty, because
// project computes the songs from the spec.
Setlist smart_set(int n, const Spec& spec) {
  Setlist set = fixed_set(n, {});
  set.name = "Slim " + std::to_string(n);
  set.source_fields.emplace(kSpecKey, spec.to_text());
  return set;
}

// Version and logic keep the defaults of Spec, both 1; tests that need other values build the Spec
// directly.
Spec spec_with(std::vector<Rule> rules, std::uint8_t sort_field = field::kTitle,
               bool descending = false, std::string seed = "") {
  Spec spec;
  spec.rules = std::move(rules);
  spec.sort_field = sort_field;
  spec.descending = descending;
  spec.seed = std::move(seed);
  return spec;
}

// The titles of the songs `spec` resolves to, in order; the sentence on failure.
std::vector<std::string> titles(const Spec& spec, const std::vector<Song>& songs,
                                const std::vector<Setlist>& sets = {},
                                const std::vector<agenda::Event>& events = {},
                                std::int64_t at = kMarch9) {
  const Result<std::vector<std::string>> ids = resolve(spec, songs, sets, events, at);
  if (!ids.has_value()) {
    // The leading mark keeps a sentence from passing for a title, so one expected list can stand
    // for either outcome.
    return {"! " + ids.error()};
  }
  std::vector<std::string> result;
  // The outer loop follows the resolved ids and not the songs, which keeps the order that the sort
  // tests depend on. An id without a song adds nothing and shows up as a shorter list.
  for (const std::string& found : *ids) {
    for (const Song& candidate : songs) {
      if (candidate.id == found) {
        result.push_back(candidate.title);
        break;
      }
    }
  }
  return result;
}

using Titles = std::vector<std::string>;

// ---- Reading and writing ----

TEST(SmartSpec, EmptyObjectReadsAsDefaultsAndWritesTheStoredForm) {
  // Absent keys take their defaults on reading, and writing puts them all out again in a fixed
  // order, including those that still have their default.
  const Result<Spec> spec = Spec::from_json(parsed("{}"));
  ASSERT_TRUE(spec.has_value()) << spec.error();
  EXPECT_EQ(*spec, Spec());
  EXPECT_EQ(spec->to_text(),
            R"({"version":1,"logic":1,"rules":[],"sort_field":1,"descending":false,"seed":""})");

  const Spec shuffled = spec_with({{field::kActive, op::kEqual, "1"}}, field::kShuffle);
  EXPECT_EQ(shuffled.to_text(),
            R"({"version":1,"logic":1,"rules":[{"field":16,"operator":3,"value":"1"}],)"
            R"("sort_field":20,"descending":false,"seed":""})");
  // Writing and reading must be each other's inverse, since a setlist carries its spec as text.
  const Result<Spec> back = Spec::from_text(shuffled.to_text());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, shuffled);
}

TEST(SmartSpec, ReadsTheArrayForms) {
  // The array stops after the rules, so sort_field, descending and seed keep 1, false and the
  // empty string. The rule is an array as well: field 6, operator 5, value "100".
  const Result<Spec> short_array = Spec::from_json(parsed(R"([1, 2, [[6, 5, "100"]]])"));
  ASSERT_TRUE(short_array.has_value()) << short_array.error();
  EXPECT_EQ(*short_array, (Spec{1, 2, {{6, 5, "100"}}, 1, false, ""}));
  const Result<Spec> full = Spec::from_json(parsed(R"([1, 1, [], 20, true, "x"])"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, (Spec{1, 1, {}, 20, true, "x"}));
}

TEST(SmartSpec, ReadingRefusesWrongShapes) {
  // A rule needs its three parts in both forms, while the keys of the spec itself may be left out.
  // Codes must be written as whole numbers from 0 to 255, so 1.0, -1 and 256 fail here. A code in
  // that range but without a meaning, such as field 25, is read and left to validate.
  const std::string_view cases[] = {
      R"({"colour":1})",
      R"({"rules":[{"field":1,"operator":1}]})",
      R"({"rules":[{"field":1,"operator":1,"value":"a","extra":1}]})",
      R"({"rules":[[1,1]]})",
      R"({"rules":[[1,1,"a","b"]]})",
      R"({"rules":[{"field":1.0,"operator":1,"value":"a"}]})",
      R"({"rules":[{"field":1,"operator":256,"value":"a"}]})",
      R"({"rules":[{"field":-1,"operator":1,"value":"a"}]})",
      R"({"rules":[{"field":1,"operator":1,"value":5}]})",
      R"({"version":1.0})",
      R"({"sort_field":"1"})",
      R"({"descending":null})",
      R"({"descending":0})",
      R"({"seed":7})",
      R"({"rules":{}})",
      R"([1,1,[],1,false,"",7])",
      R"("spec")",
  };
  for (const std::string_view c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(Spec::from_json(parsed(c)).has_value());
  }
  // A repeated key is refused, instead of letting one of the two values win unnoticed.
  EXPECT_FALSE(Spec::from_text(R"({"logic":1,"logic":2})").has_value());
  EXPECT_FALSE(Spec::from_text("{").has_value());
}

// ---- Validation ----

TEST(SmartSpec, ValidateAcceptsEveryLimit) {
  // Sixteen rules and 500 characters are the highest that pass; the next test refuses 17 and 501.
  std::vector<Rule> sixteen(16, Rule{field::kTitle, op::kContains, std::string(500, 'a')});
  // Date fields need a readable value even under contains and one of, unlike the number fields,
  // where contains takes plain text. A number may have a sign, an exponent, and a point at either
  // end as long as there is a digit.
  const Spec cases[] = {
      Spec{1, 2, sixteen, field::kRating, true, std::string(80, 's')},
      spec_with({{field::kDateAdded, op::kContains, "2024-03-09"}}),
      spec_with({{field::kLastPerformed, op::kGreater, "2024-03-09T20:30:00+01:00"}}),
      spec_with({{field::kDateUpdated, op::kOneOf, "1710000000000"}}),
      spec_with({{field::kBpm, op::kEqual, "-1.5e2"}}),
      spec_with({{field::kBpm, op::kEqual, ".5"}}),
      spec_with({{field::kBpm, op::kEqual, "5."}}),
      spec_with({{field::kBpm, op::kEqual, "+5"}}),
      spec_with({{field::kBpm, op::kEqual, "1E3"}}),
      spec_with({{field::kBpm, op::kEqual, "1e-400"}}),  // Underflows to 0, which is finite.
      spec_with({{field::kBpm, op::kContains, "abc"}}),  // Only comparisons need a number.
      spec_with({{field::kActive, op::kEqual, "abc"}}),  // Not a number field.
      spec_with({{field::kNotes, op::kContains, "\u00e9\u00e9"}}),
  };
  // Sort fields and rule fields are different sets. 4, 17 and 22 are missing here and the next
  // test refuses them for sorting, while 20, the shuffle, can be sorted on but is refused as the
  // field of a rule.
  for (std::uint8_t sortable :
       {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 21, 23, 24}) {
    SCOPED_TRACE(sortable);
    EXPECT_TRUE(spec_with({}, sortable).validate().has_value());
  }
  for (const Spec& spec : cases) {
    SCOPED_TRACE(spec.to_text());
    const Result<void> checked = spec.validate();
    EXPECT_TRUE(checked.has_value()) << checked.error();
  }
  // 500 characters of two bytes each are still 500 characters.
  std::string wide;
  for (int i = 0; i < 500; ++i) {
    wide += "\u00e9";
  }
  EXPECT_TRUE(spec_with({{field::kTitle, op::kContains, wide}}).validate().has_value());
}

TEST(SmartSpec, ValidateRefusesWithItsSentence) {
  // A valid rule, so that 17 copies of it fail on their number alone, and a faulty rule behind it
  // shows that checking goes on past the first.
  const Rule ok{field::kTitle, op::kContains, "a"};
  struct Case {
    std::string_view name;
    Spec spec;
    std::string_view sentence;
  };
  // Settings are judged before rules: "settings first" has both a bad version and a bad rule, and
  // gets kBadSettings. A field, operator or value out of bounds gives kBadRule, while a value that
  // is no date or no number has its own sentence. 1e400 is refused because it overflows to
  // infinity, which is not finite.
  const Case cases[] = {
      {"version 2", Spec{2, 1, {}, 1, false, ""}, kBadSettings},
      {"logic 0", Spec{1, 0, {}, 1, false, ""}, kBadSettings},
      {"logic 3", Spec{1, 3, {}, 1, false, ""}, kBadSettings},
      {"17 rules", Spec{1, 1, std::vector<Rule>(17, ok), 1, false, ""}, kBadSettings},
      {"sort 0", spec_with({}, 0), kBadSettings},
      {"sort 4", spec_with({}, 4), kBadSettings},
      {"sort 17", spec_with({}, 17), kBadSettings},
      {"sort 22", spec_with({}, 22), kBadSettings},
      {"sort 25", spec_with({}, 25), kBadSettings},
      {"seed 81", spec_with({}, 1, false, std::string(81, 's')), kBadSettings},
      {"seed control", spec_with({}, 1, false, "a\u0085"), kBadSettings},
      {"settings first", Spec{2, 1, {{0, 0, ""}}, 1, false, ""}, kBadSettings},
      {"field 0", spec_with({{0, 1, "a"}}), kBadRule},
      {"field 20", spec_with({{20, 1, "a"}}), kBadRule},
      {"field 25", spec_with({{25, 1, "a"}}), kBadRule},
      {"operator 0", spec_with({{1, 0, "a"}}), kBadRule},
      {"operator 9", spec_with({{1, 9, "a"}}), kBadRule},
      {"value 501", spec_with({{1, 1, std::string(501, 'a')}}), kBadRule},
      {"value tab", spec_with({{1, 1, "a\tb"}}), kBadRule},
      {"later rule", spec_with({ok, ok, {1, 9, "a"}}), kBadRule},
      {"date dmy", spec_with({{10, 3, "09-03-2024"}}), kBadDateRule},
      {"date contains", spec_with({{11, 1, "09-03-2024"}}), kBadDateRule},
      {"date one of", spec_with({{21, 7, "gisteren"}}), kBadDateRule},
      {"date small stamp", spec_with({{10, 5, "99999999"}}), kBadDateRule},
      {"number word", spec_with({{6, 3, "abc"}}), kBadNumberRule},
      {"number space", spec_with({{7, 5, " 5"}}), kBadNumberRule},
      {"number inf", spec_with({{24, 6, "inf"}}), kBadNumberRule},
      {"number nan", spec_with({{12, 4, "NaN"}}), kBadNumberRule},
      {"number overflow", spec_with({{15, 5, "1e400"}}), kBadNumberRule},
      {"number empty", spec_with({{13, 3, ""}}), kBadNumberRule},
      {"number dot", spec_with({{14, 3, "."}}), kBadNumberRule},
      {"number comma", spec_with({{8, 3, "1,5"}}), kBadNumberRule},
      {"number hex", spec_with({{9, 3, "0x10"}}), kBadNumberRule},
      {"number bare exponent", spec_with({{9, 3, "1e"}}), kBadNumberRule},
      {"number no mantissa", spec_with({{9, 3, "e5"}}), kBadNumberRule},
      {"number two signs", spec_with({{9, 3, "--1"}}), kBadNumberRule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> checked = c.spec.validate();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.sentence);
  }
}

// ---- Dates, numbers and cells ----

TEST(SmartDate, ReadsEachFormAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    // Seconds since 1970 in UTC, or no value when the text is no date. A plain day stands for
    // midnight, and an offset is taken off: 20:30 at +01:00 is 19:30, which is 19 * 3600 + 30 * 60
    // seconds after kMarch9. A time without a zone is refused, since its moment is not fixed.
    std::optional<std::int64_t> seconds;
  };
  // A bare number is a time stamp from 100000000 on. Up to and including 100000000000 it counts as
  // seconds, and above that as milliseconds with the remainder cut off: 100000000001 / 1000 gives
  // 100000000. The unit thus depends on the size alone, and a small change at that border moves
  // the date by millennia.
  const Case cases[] = {
      {"2024-03-09", kMarch9},
      {"2024-3-9", kMarch9},
      {"1970-01-01", 0},
      {"2024-02-29", kMarch9 - 9 * kDay},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"09-03-2024", std::nullopt},
      {"2024-03-09 ", std::nullopt},
      {"2024/03/09", std::nullopt},
      {"2024-03-09T20:30:00+01:00", kMarch9 + 19 * 3600 + 30 * 60},
      {"2024-03-09T20:30:00.999Z", kMarch9 + 20 * 3600 + 30 * 60},
      {"2024-03-09T20:30:00", std::nullopt},
      {"100000000", 100'000'000},
      {"+100000000", 100'000'000},
      {"99999999", std::nullopt},
      {"-1710000000", std::nullopt},
      {"100000000000", 100'000'000'000},
      {"100000000001", 100'000'000},
      {"1710028800000", kMarch9 + kDay},
      {"1710028800999", kMarch9 + kDay},
      {"253402300799000", 253'402'300'799},  // 9999-12-31T23:59:59Z, the last date.
      {"253402300800000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1.7e9", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(date(c.text), c.seconds);
  }
}

TEST(SmartCell, TextFormIsLowerCaseOrShortestPlainNumber) {
  struct Case {
    std::string_view name;
    Cell cell;
    std::string_view text;
  };
  // Numbers are written without an exponent, even 1e21 and 1e-7. A contains rule on a number field
  // searches this text, so "12" is found in a bpm of 120, and another notation would change which
  // songs match. Folding goes beyond ASCII: À becomes à, while ß stays as it is.
  const Case cases[] = {
      {"text", Cell::of_text("ÀBC Straße"), "àbc straße"},
      {"whole", Cell::of_number(120), "120"},
      {"half", Cell::of_number(1.5), "1.5"},
      {"negative", Cell::of_number(-0.25), "-0.25"},
      {"large", Cell::of_number(1e21), "1000000000000000000000"},
      {"small", Cell::of_number(1e-7), "0.0000001"},
      {"tenth", Cell::of_number(0.1), "0.1"},
      {"empty", Cell::empty(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cell.text(), c.text);
  }
}

TEST(SmartCell, ReadsTheSongAndItsSourceFields) {
  Song full = song(1, "Titel");
  full.bpm = 120;
  full.presets = {"p1", "p2", "p3"};
  full.active = false;
  // A field may be stored under a camel case or a snake case key, and the values are text even
  // where the cell is a number. "NaN" and "gisteren" are here to show that an unreadable value
  // gives an empty cell and not 0.
  full.source_fields = {
      {"morvel.midi_song", "7"}, {"midi_song", "8"},          {"midiSong", "9"},  // Prefixed wins.
      {"midiProgram", "1.5"},    {"rating", "NaN"},           {"documents", "a,,b, "},
      {"recordings", ""},        {"dateAdded", "2024-03-09"}, {"date_updated", "gisteren"},
  };
  const Song bare = song(2, "Kaal");
  struct Case {
    std::string_view name;
    // Refers to full or bare above, which must stay alive and unchanged while the cases run.
    const Song& song;
    std::uint8_t field;
    Cell cell;
  };
  // Absence takes three forms. A measurement such as bpm is an empty cell, a count such as
  // documents is 0, and color is an empty text. Rules treat these differently: an empty text
  // passes "not contains" and an empty cell does not. In "a,,b, " the piece between the two commas
  // is skipped, so the count is 3 and not 4.
  const Case cases[] = {
      {"bpm", full, field::kBpm, Cell::of_number(120)},
      {"bpm unset", bare, field::kBpm, Cell::empty()},
      {"duration unset", bare, field::kDuration, Cell::empty()},
      {"midi song", full, field::kMidiSong, Cell::of_number(7)},
      {"midi program camel", full, field::kMidiProgram, Cell::of_number(1.5)},
      {"rating NaN", full, field::kRating, Cell::empty()},
      {"documents", full, field::kDocuments, Cell::of_number(3)},  // " " counts.
      {"recordings empty", full, field::kRecordings, Cell::of_number(0)},
      {"documents absent", bare, field::kDocuments, Cell::of_number(0)},
      {"date added", full, field::kDateAdded, Cell::of_number(kMarch9)},
      {"date updated no date", full, field::kDateUpdated, Cell::empty()},
      {"color absent", bare, field::kColor, Cell::of_text("")},
      {"presets", full, field::kPresets, Cell::of_number(3)},
      {"inactive", full, field::kActive, Cell::of_number(0)},
      {"active", bare, field::kActive, Cell::of_number(1)},
      {"times performed none", bare, field::kTimesPerformed, Cell::of_number(0)},
      {"last performed none", bare, field::kLastPerformed, Cell::empty()},
      {"id", full, field::kId, Cell::of_text(id(1))},
      {"shuffle", full, field::kShuffle,
       Cell::of_text("be910b2415dbccf023afcc18b12ba949ae1a85af9b604814dd1688134030b17b")},
      {"unknown", full, 25, Cell::empty()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed "a" matters to the shuffle case: its cell is the SHA-256, in hexadecimal, of the
    // seed, a colon and the song id.
    EXPECT_EQ(cell(c.song, c.field, {}, {}, kMarch9, "a"), c.cell);
  }
  // The prefixed key is found although neither argument spells out the prefix, and the value comes
  // back as the stored text. A field that is absent gives no value, which differs from one stored
  // as an empty text.
  EXPECT_EQ(source(full, "midiSong", "midi_song"), "7");
  EXPECT_EQ(source(bare, "midiSong", "midi_song"), std::nullopt);
}

TEST(SmartCell, CountsOnlyPastPerformancesOfFixedSetlists) {
  const Song played = song(1, "Gespeeld");
  Setlist fixed = fixed_set(1, {played.id, played.id});  // Twice in one set: one performance.
  Setlist smart = smart_set(2, Spec());
  // The song is listed here too, so the event of this setlist is passed over because the set is
  // smart and not because the song is missing from it.
  smart.songs = {played.id};
  const std::vector<Setlist> sets = {fixed, smart};
  // Gives an event that meets the other conditions for a performance and leaves the start and the
  // setlist to the case.
  const auto event = [](std::string start, const Setlist& set) {
    agenda::Event made;
    made.start = std::move(start);
    made.set_id = set.id;
    made.source_present = true;
    return made;
  };
  struct Case {
    std::string_view name;
    agenda::Event event;
    bool counts;
  };
  // This copy and the three after it differ from the first case in one property each, so that
  // property alone explains why nothing is counted.
  agenda::Event cancelled = event("2024-03-01", fixed);
  cancelled.cancelled = true;
  agenda::Event gone = event("2024-03-01", fixed);
  gone.source_present = false;
  agenda::Event unlinked = event("2024-03-01", fixed);
  unlinked.set_id.reset();
  agenda::Event other_set = event("2024-03-01", fixed);
  other_set.set_id = id(1999);
  // A performance counts from the second it starts: at kMarch9 exactly it does, and one second
  // later it does not yet.
  const Case cases[] = {
      {"all-day before now", event("2024-03-01", fixed), true},
      {"exactly now", event("2024-03-09T00:00:00Z", fixed), true},
      {"one second after now", event("2024-03-09T00:00:01Z", fixed), false},
      {"cancelled", cancelled, false},
      {"gone from the feed", gone, false},
      {"no setlist", unlinked, false},
      {"unknown setlist", other_set, false},
      {"smart setlist", event("2024-03-01", smart), false},
      {"start no date", event("binnenkort", fixed), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<agenda::Event> events = {c.event};
    EXPECT_EQ(cell(played, field::kTimesPerformed, sets, events, kMarch9, ""),
              Cell::of_number(c.counts ? 1 : 0));
  }
  const std::vector<agenda::Event> two = {event("2024-03-01", fixed),
                                          event("2024-02-01T21:00:00+01:00", fixed)};
  EXPECT_EQ(cell(played, field::kTimesPerformed, sets, two, kMarch9, ""), Cell::of_number(2));
  // 2024-03-01 is 8 days before kMarch9. It comes first in the list of events, so the cell must
  // hold the latest start and not the one read last.
  EXPECT_EQ(cell(played, field::kLastPerformed, sets, two, kMarch9, ""),
            Cell::of_number(kMarch9 - 8 * kDay));
}

// ---- Rules ----

TEST(SmartRule, EachOperatorOnTextNumberDateAndEmptyCells) {
  Song rock = song(1, "Rock and Roll");
  rock.bpm = 120;
  // Rock and POP hold the same day under different keys and in different forms, so a date rule has
  // to match both or neither.
  rock.source_fields = {{"color", "Red"}, {"dateAdded", "2024-03-10"}};
  Song pop = song(2, "POP");
  pop.bpm = 90;
  pop.source_fields = {{"date_added", "1710028800000"}};  // 2024-03-10 in milliseconds.
  Song jazz = song(3, "Jazz");
  // One below the smallest time stamp, so the stored value is no date. Jazz has no bpm either,
  // which makes it the song with empty cells under both number and date rules.
  jazz.source_fields = {{"dateAdded", "99999999"}};
  Song pop_rock = song(4, "Pop Rock");
  pop_rock.bpm = 100;
  const std::vector<Song> songs = {rock, pop, jazz, pop_rock};
  struct Case {
    std::string_view name;
    // Written as field, operator and value. Operators 1 to 8 are contains, not contains, equal,
    // unequal, greater, less, one of and none of.
    Rule rule;
    Titles matches;
  };
  // An empty cell fails the negative operators too: Jazz, without a bpm, is not among the songs
  // whose bpm is unequal to 100. One of splits its value at semicolons, trims the entries and
  // compares them whole, so "Rock; Pop ;jazz" finds POP and Jazz but not Pop Rock, and blank
  // entries match nothing. Matches are listed by title without regard to case, which is the
  // default sort.
  const Case cases[] = {
      {"contains folds case", {1, 1, "ROCK"}, {"Pop Rock", "Rock and Roll"}},
      {"contains empty value", {1, 1, ""}, {"Jazz", "POP", "Pop Rock", "Rock and Roll"}},
      {"not contains", {1, 2, "rock"}, {"Jazz", "POP"}},
      {"not contains on absent color", {3, 2, "red"}, {"Jazz", "POP", "Pop Rock"}},
      {"equal whole text", {1, 3, "pop"}, {"POP"}},
      {"equal is not contains", {1, 3, "rock"}, {}},
      {"unequal", {1, 4, "pop"}, {"Jazz", "Pop Rock", "Rock and Roll"}},
      {"text greater", {1, 5, "pop"}, {"Pop Rock", "Rock and Roll"}},
      {"text less, prefix first", {1, 6, "pop rock"}, {"Jazz", "POP"}},
      {"one of trims entries", {1, 7, "Rock; Pop ;jazz"}, {"Jazz", "POP"}},
      {"none of", {1, 8, "Rock; Pop ;jazz"}, {"Pop Rock", "Rock and Roll"}},
      {"one of empty entries", {1, 7, " ; ;"}, {}},
      {"none of on absent color", {3, 8, "red"}, {"Jazz", "POP", "Pop Rock"}},
      {"one of color folds case", {3, 7, "RED;blue"}, {"Rock and Roll"}},
      {"number greater", {6, 5, "100"}, {"Rock and Roll"}},
      {"number less exponent", {6, 6, "1e2"}, {"POP"}},
      {"number equal", {6, 3, "100.0"}, {"Pop Rock"}},
      {"number unequal skips unset", {6, 4, "100"}, {"POP", "Rock and Roll"}},
      {"number contains text form", {6, 1, "12"}, {"Rock and Roll"}},
      {"number not contains skips unset", {6, 2, "12"}, {"POP", "Pop Rock"}},
      {"number none of skips unset", {6, 8, "1"}, {"POP", "Pop Rock", "Rock and Roll"}},
      {"date greater", {10, 5, "2024-03-09"}, {"POP", "Rock and Roll"}},
      {"date equal across forms", {10, 3, "1710028800"}, {"POP", "Rock and Roll"}},
      {"date less", {10, 6, "2024-03-10T00:00:01Z"}, {"POP", "Rock and Roll"}},
      {"active equal", {16, 3, "1"}, {"Jazz", "POP", "Pop Rock", "Rock and Roll"}},
      {"active compared with a word", {16, 3, "abc"}, {}},
      {"active compared with NaN", {16, 4, "nan"}, {}},
      {"active less than infinity", {16, 6, "inf"}, {"Jazz", "POP", "Pop Rock", "Rock and Roll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The active field is not validated as a number, so "abc" and "nan" get as far as the
    // comparison. There they match nothing, not even under unequal, while "inf" does compare and 1
    // is less than it.
    EXPECT_EQ(titles(spec_with({c.rule}), songs), c.matches);
  }
}

TEST(SmartResolve, LogicCombinesRulesAndNoRulesMatchEverySong) {
  Song inactive = song(1, "Uit");
  inactive.active = false;
  inactive.bpm = 80;
  Song fast = song(2, "Snel");
  fast.bpm = 160;
  const Song slow = song(3, "Traag");
  const std::vector<Song> songs = {inactive, fast, slow};
  // The two rules leave out different songs: active drops Uit, and has_bpm drops Traag, which has
  // no bpm. Together they keep Snel alone, while under "any" each song passes at least one.
  const Rule active{field::kActive, op::kEqual, "1"};
  const Rule has_bpm{field::kBpm, op::kGreater, "0"};
  struct Case {
    std::string_view name;
    // Logic 1 asks for all rules and 2 for any. Without rules both must match, although "any" over
    // an empty list would normally be false, so resolve has to treat that case apart.
    Spec spec;
    Titles matches;
  };
  const Case cases[] = {
      {"no rules, all", Spec{1, 1, {}, 1, false, ""}, {"Snel", "Traag", "Uit"}},
      {"no rules, any", Spec{1, 2, {}, 1, false, ""}, {"Snel", "Traag", "Uit"}},
      {"all", Spec{1, 1, {active, has_bpm}, 1, false, ""}, {"Snel"}},
      {"any", Spec{1, 2, {active, has_bpm}, 1, false, ""}, {"Snel", "Traag", "Uit"}},
      {"invalid", Spec{1, 3, {}, 1, false, ""}, {"! " + std::string(kBadSettings)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(titles(c.spec, songs), c.matches);
  }
}

TEST(SmartResolve, AllowsThreeHundredMatchesAndRefusesMore) {
  std::vector<Song> songs;
  for (int n = 1; n <= 301; ++n) {
    songs.push_back(song(n, "Nummer " + std::to_string(n)));
  }
  // One match too many fails the whole resolution; the list is not cut down to its first 300.
  const Result<std::vector<std::string>> too_many = resolve(Spec(), songs, {}, {}, kMarch9);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), kTooMany);
  songs.pop_back();
  const Result<std::vector<std::string>> all = resolve(Spec(), songs, {}, {}, kMarch9);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->size(), 300u);
  // 301 songs of which 300 match a rule are fine.
  songs.push_back(song(301, "Anders"));
  // Case is folded, so "nummer" finds "Nummer 1" and the others, and "Anders" drops out. The limit
  // therefore has to be applied after filtering.
  const Spec numbered = spec_with({{field::kTitle, op::kContains, "nummer"}});
  const Result<std::vector<std::string>> filtered = resolve(numbered, songs, {}, {}, kMarch9);
  ASSERT_TRUE(filtered.has_value()) << filtered.error();
  EXPECT_EQ(filtered->size(), 300u);
}

// ---- Sort orders ----

TEST(SmartSort, EachKeyDirectionAndTieBreak) {
  Song a = song(1, "alpha");
  a.bpm = 120;
  a.artist = "Zeta";
  // "x" is no number, so this midi song cell is empty, as it is for d and e, which have none.
  // Sorted on that field the three come last, by title: alpha, Bravo, Delta.
  a.source_fields = {{"midiSong", "x"}, {"dateAdded", "2024-01-01"}};
  Song b = song(2, "Bravo");
  b.bpm = 90;
  b.artist = "eta";
  b.source_fields = {{"midiSong", "10"}, {"dateAdded", "2023-06-01"}};
  Song c = song(3, "charlie");
  c.artist = "Eta";
  c.source_fields = {{"midiSong", "9"}};
  Song d = song(4, "Delta");
  d.bpm = 120;
  d.artist = "";
  Song e = song(5, "Bravo");  // Same title as b: the id decides.
  e.bpm = 90;
  e.artist = "eta";
  const std::vector<Song> songs = {a, b, c, d, e};
  struct Case {
    std::string_view name;
    std::uint8_t sort_field;
    bool descending;
    std::vector<int> order;  // Song numbers.
  };
  // Ties are settled by title without regard to case and then by id, both ascending even when the
  // key descends. By descending bpm, 120 gives alpha before Delta, and 90 gives Bravo 2 before
  // Bravo 5. Empty cells stay last in both directions. An empty artist is a text and not an empty
  // cell, so it sorts first.
  const Case cases[] = {
      {"title", field::kTitle, false, {1, 2, 5, 3, 4}},
      {"title descending, ids still ascending", field::kTitle, true, {4, 3, 2, 5, 1}},
      {"artist folds case, empty text first", field::kArtist, false, {4, 2, 5, 3, 1}},
      {"bpm numeric, unset last", field::kBpm, false, {2, 5, 1, 4, 3}},
      {"bpm descending, unset still last, ties by title", field::kBpm, true, {1, 4, 2, 5, 3}},
      {"midi song, not a number last", field::kMidiSong, false, {3, 2, 1, 5, 4}},
      {"date added, absent last", field::kDateAdded, false, {2, 1, 5, 3, 4}},
      {"date added descending", field::kDateAdded, true, {1, 2, 5, 3, 4}},
      {"active ties everything", field::kActive, true, {1, 2, 5, 3, 4}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Spec spec = spec_with({}, row.sort_field, row.descending);
    std::vector<std::string> expected;
    for (const int n : row.order) {
      expected.push_back(id(n));
    }
    EXPECT_EQ(resolve(spec, songs, {}, {}, kMarch9).value(), expected);
    // The same songs back to front must give the same list: the comparison may leave no tie for
    // the order of the input to decide.
    const std::vector<Song> reversed(songs.rbegin(), songs.rend());
    EXPECT_EQ(resolve(spec, reversed, {}, {}, kMarch9).value(), expected);
  }
}

TEST(SmartSort, ShuffleOrderIsFixedBySeed) {
  std::vector<Song> songs;
  for (int n = 1; n <= 5; ++n) {
    // Equal titles take the title out of play, so the order has to come from the hash, or from the
    // id if hashes were equal.
    songs.push_back(song(n, "Zelfde"));
  }
  // SHA-256 of seed ":" id, the same on every device.
  struct Case {
    std::string seed;
    bool descending;
    std::vector<int> order;
  };
  // Descending is the exact reverse for seed "a", because the hashes are compared like any other
  // key and do not tie. Seed "b" swaps songs 1 and 3 for these ids. A change in how the seed and
  // the id are joined would alter these orders, and with them the order users see on their lists.
  const Case cases[] = {
      {"a", false, {5, 4, 2, 3, 1}},
      {"a", true, {1, 3, 2, 4, 5}},
      {"b", false, {5, 4, 2, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    std::vector<std::string> expected;
    for (const int n : c.order) {
      expected.push_back(id(n));
    }
    const Spec spec = spec_with({}, field::kShuffle, c.descending, c.seed);
    EXPECT_EQ(resolve(spec, songs, {}, {}, kMarch9).value(), expected);
    const std::vector<Song> reversed(songs.rbegin(), songs.rend());
    EXPECT_EQ(resolve(spec, reversed, {}, {}, kMarch9).value(), expected);
  }
}

TEST(SmartSort, PerformancesSortLastPlayedAndCount) {
  const Song never = song(1, "Nooit");
  const Song once = song(2, "Eens");
  const Song twice = song(3, "Twee keer");
  const Setlist early = fixed_set(1, {once.id, twice.id});
  const Setlist late = fixed_set(2, {twice.id});
  agenda::Event first;
  first.start = "2024-01-01";
  first.set_id = early.id;
  first.source_present = true;
  // Copied from first, so that source_present stays set; without it the event would not count.
  agenda::Event second = first;
  second.start = "2024-02-01";
  second.set_id = late.id;
  const std::vector<Song> songs = {never, once, twice};
  const std::vector<Setlist> sets = {early, late};
  const std::vector<agenda::Event> events = {first, second};
  // Twee keer was last played on 1 February and Eens on 1 January. Nooit has an empty cell, which
  // stays last even though the order is descending.
  EXPECT_EQ(titles(spec_with({}, field::kLastPerformed, true), songs, sets, events),
            (Titles{"Twee keer", "Eens", "Nooit"}));
  // A song never played has a count of 0, which is a real number, so here it takes its place at
  // the front.
  EXPECT_EQ(titles(spec_with({}, field::kTimesPerformed), songs, sets, events),
            (Titles{"Nooit", "Eens", "Twee keer"}));
  // Twee keer was played on 1 January as well, but its last performance is the one in February, so
  // the rule does not match. Nooit has no date to compare.
  EXPECT_EQ(
      titles(spec_with({{field::kLastPerformed, op::kLess, "2024-01-15"}}), songs, sets, events),
      (Titles{"Eens"}));
}

// ---- Setlists ----

TEST(SmartMetadata, SmartSetlistsMayHaveNoBreaksOrPositions) {
  // With twelve songs the break at 3 and the positions 2 and 0 fit easily, so a refusal is due to
  // the setlist being smart and not to a position out of range.
  std::vector<std::string> twelve;
  for (int n = 1; n <= 12; ++n) {
    twelve.push_back(id(n));
  }
  const Setlist smart = [&] {
    Setlist set = smart_set(1, Spec());
    set.songs = twelve;
    return set;
  }();
  Setlist with_break = smart;
  with_break.breaks.push_back(SetBreak{3, "pause", "Pauze", 600, false, {}, {}});
  Setlist linked = smart;
  linked.timing.linked = {2};
  Setlist completed = smart;
  completed.timing.completed = {0};
  // Has an import error and no spec, which is enough to bring it under the rules for smart
  // setlists.
  Setlist import_error = fixed_set(2, twelve);
  import_error.source_fields.emplace(kImportErrorKey, "Kapot");
  Setlist import_error_break = import_error;
  import_error_break.breaks = with_break.breaks;
  Setlist fixed_with_break = fixed_set(3, twelve);
  // The same break that is refused on the two smart setlists is accepted here, as is an unrelated
  // key in source_fields.
  fixed_with_break.breaks = with_break.breaks;
  fixed_with_break.source_fields.emplace("bandhelper.id", "7");
  Setlist unreadable = fixed_set(4, {});
  // Cut off in the middle of the object, so it is no JSON at all. The next one is sound JSON with
  // an unknown key, and both are reported as unreadable.
  unreadable.source_fields.emplace(kSpecKey, "{\"version\":1,");
  Setlist wrong_key = fixed_set(5, {});
  wrong_key.source_fields.emplace(kSpecKey, R"({"colour":1})");
  Setlist invalid = fixed_set(6, {});
  // This spec and the next one can be read, so the failure is told in the words of Spec::validate:
  // kBadSettings for sort field 4 and kBadDateRule for the date.
  invalid.source_fields.emplace(kSpecKey, R"({"sort_field":4})");
  Setlist invalid_rule = fixed_set(7, {});
  invalid_rule.source_fields.emplace(kSpecKey, R"({"rules":[[10,3,"09-03-2024"]]})");
  struct Case {
    std::string_view name;
    const Setlist& set;
    std::string_view sentence;  // Empty: accepted.
  };
  const Case cases[] = {
      {"smart, 12 songs", smart, ""},
      {"import error, no breaks", import_error, ""},
      {"fixed with break and other fields", fixed_with_break, ""},
      {"smart with break", with_break, kNeedsFixedCopy},
      {"smart with linked", linked, kNeedsFixedCopy},
      {"smart with completed", completed, kNeedsFixedCopy},
      {"import error with break", import_error_break, kNeedsFixedCopy},
      {"unreadable spec", unreadable, kUnreadableFilters},
      {"unknown spec key", wrong_key, kUnreadableFilters},
      {"invalid spec", invalid, kBadSettings},
      {"invalid date rule", invalid_rule, kBadDateRule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> checked = validate_metadata(c.set);
    if (c.sentence.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.sentence);
    }
  }
}

TEST(SmartSpecOfSetlist, ImportErrorWinsThenDamageThenValidation) {
  const Spec shuffled = spec_with({}, field::kShuffle, false, "x");
  Setlist both = smart_set(1, shuffled);
  // The setlist also has a valid spec, which must not be used while an import error is present.
  // The stored error text is itself the answer.
  both.source_fields.emplace(kImportErrorKey, "Filter niet omgezet");
  Setlist damaged = fixed_set(2, {});
  // Seven elements, one more than a spec has fields.
  damaged.source_fields.emplace(kSpecKey, "[1,1,[],1,false,\"\",0]");
  Setlist invalid = fixed_set(3, {});
  // Can be read, unlike the one above, and fails only in validation because of its version.
  invalid.source_fields.emplace(kSpecKey, R"({"version":2})");

  EXPECT_FALSE(is_smart(fixed_set(4, {})));
  EXPECT_TRUE(is_smart(both));
  // A fixed setlist is no error: the result holds a value, and that value is an empty optional.
  // Callers have to tell the two levels apart.
  EXPECT_EQ(spec(fixed_set(4, {})).value(), std::nullopt);
  EXPECT_EQ(spec(smart_set(1, shuffled)).value(), shuffled);
  struct Case {
    std::string_view name;
    const Setlist& set;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"import error", both, "Filter niet omgezet"},
      {"damaged", damaged, kDamagedFilters},
      {"invalid", invalid, kBadSettings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::optional<Spec>> read = spec(c.set);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.sentence);
    // project must hand on the sentence from spec unchanged. It fails here even though there are
    // no songs to resolve.
    const Result<Setlist> projected = project(c.set, {}, {}, {}, kMarch9);
    ASSERT_FALSE(projected.has_value());
    EXPECT_EQ(projected.error(), c.sentence);
  }
}

TEST(SmartProject, ReplacesOnlyTheSongsOfASmartSetlist) {
  const std::vector<Song> songs = {song(1, "B"), song(2, "A")};
  Setlist fixed = fixed_set(1, {id(1), id(1)});
  fixed.source_fields.emplace("bandhelper.id", "9");
  // A fixed setlist comes back as it was, with its repeated song and its extra source field.
  EXPECT_EQ(project(fixed, songs, {}, {}, kMarch9).value(), fixed);

  Setlist smart = smart_set(2, Spec());
  smart.songs = {id(7)};  // The saved resolution, now stale.
  smart.timing.between_songs = 30;
  smart.source_id = "bh:2";
  Setlist expected = smart;
  // By title A comes before B, so song 2 is first. The name, timing, source_id and stored spec
  // must survive, which the comparison of the whole setlist checks.
  expected.songs = {id(2), id(1)};
  EXPECT_EQ(project(smart, songs, {}, {}, kMarch9).value(), expected);
}

TEST(SmartProject, StateEntriesCountNoSongsForAFailedProjection) {
  std::vector<Song> songs;
  // 301 songs are one over the limit, so a spec without rules fails on them while one that filters
  // can still succeed.
  for (int n = 1; n <= 301; ++n) {
    songs.push_back(song(n, "Nummer"));
  }
  Setlist fixed = fixed_set(1, {id(3)});
  // Its two stored songs must not show in the count, which is 0 for a failed projection. The same
  // holds for the one stored song of too_many.
  Setlist failed = fixed_set(2, {id(1), id(2)});
  failed.source_fields.emplace(kImportErrorKey, "Niet omgezet");
  Setlist too_many = smart_set(3, Spec());
  too_many.songs = {id(4)};
  // A rule on the id narrows the 301 songs to one, so this projection succeeds beside the one that
  // fails.
  const Spec one = spec_with({{field::kId, op::kEqual, id(5)}});
  Setlist works = smart_set(4, one);
  const std::vector<Setlist> sets = {fixed, failed, too_many, works};

  bj::array entries;
  for (const Setlist& set : sets) {
    // Fixed setlists get no entry. The one with only an import error does pass is_smart, and
    // having no spec it is written with null in that place.
    if (is_smart(set)) {
      entries.push_back(state_entry(set, project(set, songs, sets, {}, kMarch9)));
    }
  }
  // The keys of an entry stand in alphabetical order in the canonical text. The nested spec goes
  // through canonical_text as well, and not through to_text, which writes version and logic first.
  EXPECT_EQ(json::canonical_text(entries),
            R"([{"count":0,"error":"Niet omgezet","id":")" + failed.id + R"(","spec":null},)" +
                R"({"count":0,"error":")" + std::string(kTooMany) + R"(","id":")" + too_many.id +
                R"(","spec":)" + json::canonical_text(Spec().to_json()) + "}," +
                R"({"count":1,"error":null,"id":")" + works.id + R"(","spec":)" +
                json::canonical_text(one.to_json()) + "}]");
}

TEST(SmartAlikeAt, TimeMattersOnlyAcrossTheStartOfACountedPerformance) {
  const Song played = song(1, "Gespeeld");
  const Song other = song(2, "Ander");
  const std::vector<Song> songs = {played, other};
  const Setlist fixed = fixed_set(1, {played.id});
  // This list reads performances in a rule and the next one in its sort field. Either use makes
  // the songs depend on the moment, while by_title uses neither.
  const Setlist by_count = smart_set(2, spec_with({{field::kTimesPerformed, op::kGreater, "0"}}));
  const Setlist by_last = smart_set(3, spec_with({}, field::kLastPerformed, true));
  const Setlist by_title = smart_set(4, spec_with({{field::kTitle, op::kContains, "e"}}));
  Setlist damaged = fixed_set(5, {});
  // This text cannot be read, so the setlist fails with the same error at both moments and gives
  // no reason to tell them apart.
  damaged.source_fields.emplace(kSpecKey, "{");
  agenda::Event show;
  show.start = "2024-03-05";
  show.set_id = fixed.id;
  show.source_present = true;
  agenda::Event cancelled = show;
  cancelled.cancelled = true;
  // The start of the show: midnight on 5 March, four days before kMarch9.
  const std::int64_t kMarch5 = kMarch9 - 4 * kDay;
  struct Case {
    std::string_view name;
    std::vector<Setlist> sets;
    agenda::Event event;
    // Two moments in seconds, in either order. They differ when the show starts after the earlier
    // one but not after the later one: from kMarch5 - 1 to kMarch5 it becomes a performance, while
    // at kMarch5 it already is one and nothing changes up to kMarch9.
    std::int64_t a, b;
    bool alike;
  };
  const Case cases[] = {
      {"same instant", {fixed, by_count}, show, kMarch9, kMarch9, true},
      {"across the start", {fixed, by_count}, show, kMarch5 - 1, kMarch9, false},
      {"across it backwards", {fixed, by_last}, show, kMarch9, kMarch5 - 1, false},
      {"later one at the start", {fixed, by_count}, show, kMarch5 - 1, kMarch5, false},
      {"earlier one at the start", {fixed, by_count}, show, kMarch5, kMarch9, true},
      {"both before it", {fixed, by_count}, show, kMarch5 - kDay, kMarch5 - 1, true},
      {"cancelled show", {fixed, by_count}, cancelled, kMarch5 - 1, kMarch9, true},
      {"no list reads performances", {fixed, by_title}, show, kMarch5 - 1, kMarch9, true},
      {"damaged spec", {fixed, damaged}, show, kMarch5 - 1, kMarch9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<agenda::Event> events = {c.event};
    EXPECT_EQ(alike_at(c.sets, events, c.a, c.b), c.alike);
    // An answer of "alike" promises that projecting again would give the same result, so it is
    // tested against real projections of the sets at both moments. The opposite answer is not
    // tested further.
    if (c.alike) {
      for (const Setlist& set : c.sets) {
        const Result<Setlist> at_a = project(set, songs, c.sets, events, c.a);
        const Result<Setlist> at_b = project(set, songs, c.sets, events, c.b);
        // A damaged setlist fails at both moments; then the state entries are still compared, but
        // there are no songs to look at.
        ASSERT_EQ(at_a.has_value(), at_b.has_value());
        EXPECT_EQ(json::canonical_text(state_entry(set, at_a)),
                  json::canonical_text(state_entry(set, at_b)));
        if (at_a.has_value()) {
          EXPECT_EQ(at_a->songs, at_b->songs);
        }
      }
    }
  }
}

TEST(SmartNow, WholeSecondsAndZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  // 1234999 ms is one millisecond short of 1235 seconds, so now() has to cut off the remainder and
  // not round.
  morvel_base::clock::ScopedWallClock fixed(
      system_clock::time_point(std::chrono::milliseconds(1'234'999)));
  EXPECT_EQ(now(), 1234);
  // A clock set before 1970 gives 0, not a negative number of seconds.
  fixed.set(system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(now(), 0);
}

// ---- The controller's records ----

TEST(SmartSave, ReadsObjectAndArrayAndRefusesOtherShapes) {
  // The keys may come in any order. "h2" is given twice and merged, because heads is a set, and
  // the spec names one key and takes defaults for the rest.
  const Result<smart_api::Save> object = smart_api::Save::from_text(
      R"({"heads":["h2","h1","h2"],"spec":{"sort_field":20},"name":"Slim","id":"s1"})", 4096);
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(object->id, "s1");
  EXPECT_EQ(object->name, "Slim");
  EXPECT_EQ(object->spec, spec_with({}, field::kShuffle));
  EXPECT_EQ(object->heads, (std::set<std::string>{"h1", "h2"}));
  // The nested spec may be an array too: [1,2] sets version and logic and leaves the rest at the
  // defaults.
  const Result<smart_api::Save> array =
      smart_api::Save::from_json(parsed(R"(["s1","Slim",[1,2],[]])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->spec.logic, 2);
  EXPECT_TRUE(array->heads.empty());

  // heads cannot be left out in either form, even when there is nothing to list, and a null spec
  // is not taken for an empty one. An unknown key inside the spec makes the whole record fail.
  const std::string_view refused[] = {
      R"({"id":"s","name":"n","spec":{},"heads":[],"extra":1})",
      R"({"id":"s","name":"n","spec":{}})",
      R"({"id":"s","name":"n","spec":{"colour":1},"heads":[]})",
      R"({"id":"s","name":"n","spec":{},"heads":[1]})",
      R"({"id":"s","name":"n","spec":null,"heads":[]})",
      R"(["s","n",{}])",
      R"(["s","n",{},[],1])",
  };
  for (const std::string_view c : refused) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(smart_api::Save::from_json(parsed(c)).has_value());
  }
  EXPECT_FALSE(
      smart_api::Save::from_text(R"({"id":"a","id":"b","name":"n","spec":{},"heads":[]})", 4096)
          .has_value());
}

TEST(SmartBandhelper, ConvertsRowsAndRefusesWithItsSentence) {
  struct Case {
    std::string_view name;
    // Column names and their values, both as text; numbers are parsed during the conversion.
    BandhelperRow row;
    // Set when the conversion must succeed; otherwise the sentence below it is the expected error.
    std::optional<Spec> spec;
    std::string_view sentence;
  };
  // Filters are parted by commas and written as field|operator|value, so "1|1|love" gives {1, 1,
  // "love"}. A code may have a plus sign or leading zeros, as in "+6" and "01", but no space, and
  // must not exceed 255. An empty column keeps the default, while an empty code inside a filter
  // counts as 0, which validation then refuses. Direction 1 is ascending and 2 descending.
  const Case cases[] = {
      {"no columns", {{"name", "Alles"}}, Spec(), ""},
      {"empty columns", {{"logic", ""}, {"sort_field", ""}, {"sort_direction", ""}}, Spec(), ""},
      {"two rules, empty piece skipped",
       {{"filters", "1|1|love,,2|3|abba"}, {"logic", "2"}},
       Spec{1, 2, {{1, 1, "love"}, {2, 3, "abba"}}, 1, false, ""},
       ""},
      {"value kept as written", {{"filters", "19|1| Hé "}}, spec_with({{19, 1, " Hé "}}), ""},
      {"camel columns",
       {{"sortField", "+6"}, {"sortDirection", "2"}},
       spec_with({}, field::kBpm, true),
       ""},
      {"snake column wins", {{"sort_field", "2"}, {"sortField", "6"}}, spec_with({}, 2), ""},
      {"direction 1", {{"sort_direction", "01"}}, Spec(), ""},
      {"missing part", {{"filters", "1|1"}}, std::nullopt, kUnknownFilterLayout},
      {"extra part", {{"filters", "1|1|a|b"}}, std::nullopt, kUnknownFilterLayout},
      {"included in", {{"filters", "5|7|x"}}, std::nullopt, kIncludedInUnconfirmed},
      {"not included in", {{"filters", "5|8|x"}}, std::nullopt, kIncludedInUnconfirmed},
      {"frequency performed", {{"filters", "12|5|3"}}, std::nullopt, kFrequencyUnconfirmed},
      {"operator checked before field",
       {{"filters", "12|7|3"}},
       std::nullopt,
       kIncludedInUnconfirmed},
      {"first piece fails first", {{"filters", "1|1,12|5|3"}}, std::nullopt, kUnknownFilterLayout},
      {"direction 0", {{"sort_direction", "0"}}, std::nullopt, kUnknownDirection},
      {"direction 3", {{"sortDirection", "3"}}, std::nullopt, kUnknownDirection},
      {"logic leading space", {{"logic", " 1"}}, std::nullopt, kInvalidCode},
      {"lone plus", {{"logic", "+"}}, std::nullopt, kInvalidCode},
      {"minus", {{"sort_field", "-1"}}, std::nullopt, kInvalidCode},
      {"above 255", {{"sort_field", "256"}}, std::nullopt, kInvalidCode},
      {"code in filter", {{"filters", "1x|1|a"}}, std::nullopt, kInvalidCode},
      {"logic before direction",
       {{"logic", "x"}, {"sort_direction", "9"}},
       std::nullopt,
       kInvalidCode},
      {"direction before rules",
       {{"sort_direction", "9"}, {"filters", "1|1"}},
       std::nullopt,
       kUnknownDirection},
      {"empty field is 0", {{"filters", "|1|x"}}, std::nullopt, kBadRule},
      {"logic 3 fails validation", {{"logic", "3"}}, std::nullopt, kBadSettings},
      {"sort 255 fails validation", {{"sort_field", "255"}}, std::nullopt, kBadSettings},
      {"number rule fails validation", {{"filters", "6|5|snel"}}, std::nullopt, kBadNumberRule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first failure decides the sentence: logic goes before direction, direction before the
    // filters, and the filters run from left to right. Within a filter the operator goes before
    // the field, so "12|7|3" is refused for operator 7 and not for field 12. A spec that converts
    // is still validated, which is where logic 3 and the word "snel" as a number are stopped.
    const Result<Spec> converted = from_bandhelper(c.row);
    if (c.spec.has_value()) {
      ASSERT_TRUE(converted.has_value()) << converted.error();
      EXPECT_EQ(*converted, *c.spec);
    } else {
      ASSERT_FALSE(converted.has_value());
      EXPECT_EQ(converted.error(), c.sentence);
    }
  }
}

}  // namespace
}  // namespace morvel_show_core::smartlists
