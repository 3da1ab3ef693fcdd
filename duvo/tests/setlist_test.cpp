// The read views and proposals against state documents of the application's form.
#include "duvo/src/setlist.h"

#include <cstdint>
#include <limits>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"

namespace morvel_duvo::setlist {
namespace {

namespace bj = boost::json;

// 2024-05-01T00:00:00Z.
constexpr std::int64_t kNow = 1'714'521'600;

// bj::parse throws on malformed text, so a typing error in a test's JSON ends that test with an
// exception.
bj::value parse(std::string_view text) { return bj::parse(text); }

// Returns a fresh document each time, so a test can change its copy freely. Some members are there
// to be left out or to be awkward: "notes" and "extra" must not reach a view, song b has a null
// "bpm", and song c has a number for a title and no "bpm" at all. Position 1 of three playback
// songs leaves a neighbour on both sides.
bj::value state() {
  return parse(R"({
    "songs": [
      {"id": "a", "title": "Alfa", "artist": "X", "bpm": 120, "notes": "weg"},
      {"id": "b", "title": "Bravo", "bpm": null},
      {"id": "c", "title": 7}
    ],
    "sets": [{"id": "s1", "name": "Zomer", "songs": ["a", "b"], "breaks": [], "extra": 1}],
    "agenda": [],
    "agenda_refreshed_at": "2024-04-30T10:00:00Z",
    "agenda_configured": true,
    "identity": {"name": "Podium links"},
    "current": "b",
    "current_index": 1,
    "active_set": null,
    "playback_songs": ["a", "b", "c"],
    "network": {"following_live": false, "private_browse": true},
    "output": {"armed": false, "eligible": true}
  })");
}

// A view that succeeds where a refusal was expected gives "(value)", so the comparison fails with
// a readable text and error() isn't called on a result that holds a value.
std::string error_of(const Result<bj::object>& result) {
  return result.has_value() ? std::string("(value)") : result.error();
}

// Two sentences are told apart. A wrong tool input, such as days outside 1 to 120 or a wrong
// number of members, gives "Onbekende Diredadi-leesfunctie"; a read_setlist input with a single
// member that names no known scope gives "Onbekende diredadiweergave". So {} and two members get
// the first, while {"scope": 3} and {"bereik": ...} get the second. For days the JSON kind counts
// as well: 7.0 is a double and is refused.
TEST(SetlistRead, InputsTheViewsRefuse) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view sentence;
  } cases[] = {
      {"app_status", R"({"detail": "status"})", "Onbekende Diredadi-leesfunctie"},
      {"app_status", "null", "Onbekende Diredadi-leesfunctie"},
      {"read_agenda", R"({"days": 0})", "Onbekende Diredadi-leesfunctie"},
      {"read_agenda", R"({"days": 121})", "Onbekende Diredadi-leesfunctie"},
      {"read_agenda", R"({"days": 1.5})", "Onbekende Diredadi-leesfunctie"},
      {"read_agenda", R"({"days": 7.0})", "Onbekende Diredadi-leesfunctie"},
      {"read_agenda", R"({"days": -3})", "Onbekende Diredadi-leesfunctie"},
      {"read_agenda", R"({"days": "7"})", "Onbekende Diredadi-leesfunctie"},
      {"read_agenda", R"({"days": 7, "extra": 1})", "Onbekende Diredadi-leesfunctie"},
      {"read_setlist", R"({})", "Onbekende Diredadi-leesfunctie"},
      {"read_setlist", R"({"scope": "huidig_nummer", "x": 1})", "Onbekende Diredadi-leesfunctie"},
      {"read_setlist", R"({"scope": "HUIDIG_NUMMER"})", "Onbekende diredadiweergave"},
      {"read_setlist", R"({"bereik": "huidig_nummer"})", "Onbekende diredadiweergave"},
      {"read_setlist", R"({"scope": 3})", "Onbekende diredadiweergave"},
      {"read_songs", R"({})", "Onbekende Diredadi-leesfunctie"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(read_at(state(), c.name, parse(c.input), kNow)), c.sentence)
        << c.name << " " << c.input;
  }
}

TEST(SetlistRead, TheLibraryComesFirstWhateverTheName) {
  // One document lacks "songs" and the other has "sets" of the wrong type, so both an absent and a
  // malformed library part are tried.
  bj::value no_songs = state();
  no_songs.get_object().erase("songs");
  bj::value no_sets = state();
  no_sets.get_object()["sets"] = "kapot";
  // Each name would fail or succeed differently on an empty input: app_status accepts it,
  // read_setlist refuses it and "nonsense" is no view. The equal answers show that the library is
  // checked before name and input.
  for (std::string_view name : {"app_status", "read_setlist", "nonsense"}) {
    EXPECT_EQ(error_of(read_at(no_songs, name, bj::object{}, kNow)), "Bibliotheek nog niet klaar");
    EXPECT_EQ(error_of(read_at(no_sets, name, bj::object{}, kNow)), "Diredadien nog niet klaar");
  }
}

TEST(SetlistRead, AppStatusNamesItsNineMembers) {
  const Result<bj::object> status = read_at(state(), "app_status", bj::object{}, kNow);
  ASSERT_TRUE(status.has_value()) << status.error();
  // The whole object is compared, so an extra member fails as surely as a missing one; the order
  // of members doesn't matter. The values come from nested places: "device" from identity.name,
  // "follows_live" from network.following_live, and the two output members from "output".
  EXPECT_EQ(bj::value(*status), parse(R"({"app": "Diredadi", "source": "app_state",
      "device": "Podium links", "current": "b", "active_set": null, "follows_live": false,
      "private_browse": true, "output_armed": false, "output_eligible": true})"));
}

TEST(SetlistRead, ScopesCopyOnlyTheListedFields) {
  bj::value with_set = state();
  // With an active set the view gives that set's listed fields, without "extra"; with null it
  // gives a null "set". The songs stay the whole library either way: c is listed though Zomer
  // holds only a and b.
  with_set.get_object()["active_set"] = "s1";
  struct Case {
    bj::value state;
    std::string_view scope;
    std::string_view expected;
  } cases[] = {
      {state(), "huidige_diredadi", R"({"set": null,
          "songs": [{"id": "a", "title": "Alfa", "artist": "X", "bpm": 120},
                    {"id": "b", "title": "Bravo", "bpm": null}, {"id": "c", "title": 7}],
          "playback_songs": ["a", "b", "c"], "current": "b"})"},
      {with_set, "huidige_diredadi", R"({
          "set": {"id": "s1", "name": "Zomer", "songs": ["a", "b"], "breaks": []},
          "songs": [{"id": "a", "title": "Alfa", "artist": "X", "bpm": 120},
                    {"id": "b", "title": "Bravo", "bpm": null}, {"id": "c", "title": 7}],
          "playback_songs": ["a", "b", "c"], "current": "b"})"},
      {state(), "alle_diredadien", R"({
          "sets": [{"id": "s1", "name": "Zomer", "songs": ["a", "b"], "breaks": []}],
          "songs": [{"id": "a", "title": "Alfa", "artist": "X", "bpm": 120},
                    {"id": "b", "title": "Bravo", "bpm": null}, {"id": "c", "title": 7}]})"},
      {state(), "huidig_nummer", R"({"song": {"id": "b", "title": "Bravo", "bpm": null},
          "current_index": 1, "active_set": null})"},
  };
  for (const Case& c : cases) {
    // Goes through read_at like a real request, so the scope's name is tested along with the view
    // it selects.
    const Result<bj::object> view =
        read_at(c.state, "read_setlist", bj::object{{"scope", c.scope}}, kNow);
    ASSERT_TRUE(view.has_value()) << view.error();
    EXPECT_TRUE(morvel_base::json::equal(bj::value(*view), parse(c.expected)))
        << c.scope << ": " << bj::serialize(*view);
  }
  // "bpm" absent stays absent, a null "bpm" stays null.
  const bj::value songs =
      read_at(state(), "read_setlist", bj::object{{"scope", "alle_diredadien"}}, kNow)->at("songs");
  // Positions 1 and 2 are the songs b and c, which follow the library's order.
  EXPECT_TRUE(songs.at(1).as_object().contains("bpm"));
  EXPECT_FALSE(songs.at(2).as_object().contains("bpm"));
}

// Each event carries a "private" member that no view may show. "end" is added only when given,
// because an event without an end is judged by its start alone.
bj::object event(std::string_view id, std::string_view start, std::string_view end = {}) {
  bj::object out{{"id", id}, {"title", "Optreden"}, {"start", start}, {"private", "weg"}};
  if (!end.empty()) {
    out["end"] = end;
  }
  return out;
}

// Puts the agenda into a fresh state, reads it and keeps only the ids in the order of the view,
// which lets a case state both selection and order in one list. A row without an id is shown as
// "-", so it still counts.
bj::array agenda_ids(const bj::array& agenda, std::int64_t days, std::int64_t now = kNow) {
  bj::value with = state();
  with.get_object()["agenda"] = agenda;
  const Result<bj::object> view = read_at(with, "read_agenda", bj::object{{"days", days}}, now);
  EXPECT_TRUE(view.has_value());
  bj::array ids;
  for (const bj::value& shown : view->at("events").as_array()) {
    ids.push_back(shown.as_object().contains("id") ? shown.at("id") : bj::value("-"));
  }
  return ids;
}

// The window runs from now to now plus days times 86,400 seconds, both ends included. For one day
// from kNow it ends at 1,714,521,600 + 86,400 = 1,714,608,000, midnight on 2 May. An event that
// began earlier stays as long as its end is not before now; without an end it is dropped.
TEST(SetlistRead, AgendaRowsAndWindowBounds) {
  struct Case {
    const char* what;
    bj::array agenda;
    std::int64_t days;
    std::string_view ids;
  } cases[] = {
      {"began before now without an end: left out", {event("x", "2024-04-30T23:00:00Z")}, 1, "[]"},
      {"began before now and still running: listed",
       {event("x", "2024-04-30T23:00:00Z", "2024-05-01T01:00:00Z")},
       1,
       R"(["x"])"},
      {"ends exactly at now and starts exactly at the end of the window: both listed",
       {event("end", "2024-04-30T22:00:00Z", "2024-05-01T00:00:00Z"),
        event("edge", "2024-05-02T00:00:00Z")},
       1,
       R"(["end", "edge"])"},
      {"one second past the window: left out", {event("late", "2024-05-02T00:00:01Z")}, 1, "[]"},
      {"all-day date: 00:00 UTC of its day (an offset moves the other)",
       {event("dag", "2024-05-03"), event("tijd", "2024-05-03T01:00:00+02:00")},
       2,
       R"(["tijd", "dag"])"},
      {"the largest window and unreadable starts",
       {event("ver", "2024-08-28T00:00:00Z"), event("kapot", "morgen"),
        event("slecht", "2024-02-30")},
       120,
       R"(["ver"])"},
      {"equal starts in the ids' byte order, a non-text id first",
       {event("b", "2024-05-01T12:00:00Z"), event("B", "2024-05-01T12:00:00Z"),
        bj::object{{"id", 5}, {"start", "2024-05-01T12:00:00Z"}},
        bj::object{{"start", "2024-05-01T12:00:00Z"}}, event("a", "2024-05-01T11:00:00Z")},
       1,
       R"(["a", 5, "-", "B", "b"])"},
  };
  // In the all-day case 01:00 at +02:00 is 23:00 UTC on 2 May, so "tijd" comes before "dag", which
  // sits exactly on the two-day limit. In the 120-day case the window ends on 29 August, so 28
  // August falls within it; "morgen" and 30 February are no times and are left out. With equal
  // starts "B" (0x42) precedes "b" (0x62), and the two rows without a text id keep their given
  // order.
  for (const Case& c : cases) {
    EXPECT_EQ(bj::value(agenda_ids(c.agenda, c.days)), parse(c.ids)) << c.what;
  }
}

TEST(SetlistRead, AgendaTakesTheFirstSixtyAndAlwaysNotes) {
  bj::array agenda;
  // There are 61 events with one start, from e60 down to e00, so sorting has to come before
  // cutting. Cutting first would lose e00, the last one written; sorted first, e60 is the one that
  // falls away.
  for (int i = 60; i >= 0; --i) {  // Written backwards: the order is the view's.
    char id[8];
    std::snprintf(id, sizeof id, "e%02d", i);
    agenda.push_back(event(id, "2024-05-01T12:00:00Z"));
  }
  const bj::array ids = agenda_ids(agenda, 7);
  // Asserted before front() and back(), which need a filled array.
  ASSERT_EQ(ids.size(), 60u);
  EXPECT_EQ(ids.front(), "e00");
  EXPECT_EQ(ids.back(), "e59");

  bj::value with = state();
  with.get_object()["agenda"] = bj::array{event("e", "2024-05-01T12:00:00Z")};
  const Result<bj::object> view = read_at(with, "read_agenda", bj::object{{"days", 1}}, kNow);
  ASSERT_TRUE(view.has_value());
  // The row has neither "private" nor an "end": fields that are not listed are dropped, and a
  // listed one that is absent isn't added as null.
  EXPECT_EQ(bj::value(view->at("events")), parse(R"([{"id": "e", "title": "Optreden",
      "start": "2024-05-01T12:00:00Z"}])"));
  EXPECT_EQ(view->at("refreshed_at"), "2024-04-30T10:00:00Z");
  EXPECT_EQ(view->at("configured"), true);
  bj::value none = state();
  // An agenda of the wrong type gives an empty list and still the note, unlike "songs" and "sets",
  // whose absence or wrong type refuses the whole read.
  none.get_object()["agenda"] = "kapot";
  const Result<bj::object> empty = read_at(none, "read_agenda", bj::object{{"days", 1}}, kNow);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->at("events").as_array().empty());
  EXPECT_EQ(empty->at("note"),
            "Maximaal 60 afspraken binnen de gevraagde periode; controleer de actualiteit.");
}

TEST(SetlistRead, TheWindowSaturatesAtTheLargestTime) {
  // 120 days are 10,368,000 seconds, far more than the 10 left below the largest value. Plain
  // addition would overflow, which is undefined for signed integers, so the end of the window has
  // to stop at the maximum. The event of 2024 lies before this now and has no end, so the list is
  // empty.
  const std::int64_t late = std::numeric_limits<std::int64_t>::max() - 10;
  EXPECT_TRUE(agenda_ids(bj::array{event("x", "2024-05-01T12:00:00Z")}, 120, late).empty());
}

TEST(SetlistText, EventTimeAndReason) {
  // A bare date stands for 00:00 UTC, so the second day of 1970 is 86,400. With an offset the
  // local time is turned into UTC: 01:00 at +01:00 is 0.
  EXPECT_EQ(event_time("1970-01-02"), 86'400);
  EXPECT_EQ(event_time("1970-01-01T01:00:00+01:00"), 0);
  // A number is refused even when it would be a valid count of seconds: only text is read. The
  // whole text has to fit as well, so single-digit months and trailing words give no time.
  EXPECT_EQ(event_time(bj::value(86'400)), std::nullopt);
  EXPECT_EQ(event_time("1970-1-2"), std::nullopt);
  EXPECT_EQ(event_time("1970-01-02 extra"), std::nullopt);

  const std::string ascii300(300, 'x');
  std::string accented300;
  // The result has 300 characters in 600 bytes. That it is accepted below shows that the limit
  // counts characters; a limit in bytes would refuse it.
  for (int i = 0; i < 300; ++i) {
    accented300 += "é";  // Two bytes, one character.
  }
  struct Case {
    bj::value reason;
    bool accepted;
  } cases[] = {
      {bj::value(ascii300), true},
      {bj::value(ascii300 + "x"), false},
      {bj::value(accented300), true},
      {bj::value("   "), false},
      {bj::value("\u3000\t"), false},
      {bj::value("regel\nbreuk"), false},
      {bj::value("c1\xc2\x85"), false},
      {bj::value(""), false},
      {bj::value(3), false},
      {bj::value(" genoeg "), true},
  };
  // A reason needs something besides white space, and the ideographic space U+3000 counts as white
  // space too. Control characters are refused anywhere in the text: the newline, and U+0085,
  // written here as its UTF-8 bytes C2 85. Spaces around real text are allowed.
  for (const Case& c : cases) {
    EXPECT_EQ(reason(bj::object{{"reason", c.reason}}), c.accepted) << bj::serialize(c.reason);
  }
  // An input that is no object is answered with a plain no, so a caller need not check its kind
  // first.
  EXPECT_FALSE(reason(bj::value("geen object")));
}

TEST(SetlistText, FieldsCopyPresentKeysOnly) {
  constexpr std::array<std::string_view, 3> names = {"b", "a", "z"};
  // "z" is asked for but absent, so it is left out and not added as null; "c" is present but not
  // asked for; "a" is present with null and keeps it.
  EXPECT_EQ(bj::value(fields(parse(R"({"a": null, "b": 2, "c": 3})"), names)),
            parse(R"({"b": 2, "a": null})"));
  // A source that is no object gives an empty object instead of an error.
  EXPECT_TRUE(fields(parse("[1, 2]"), names).empty());
}

struct ProposalCase {
  std::string tool;
  std::string input;
  std::string expected;  // {"path", "body", "title"} or the sentence.
};

// Folds both outcomes into one JSON value: a proposal becomes an object of path, body and title, a
// refusal becomes its sentence as a string. One comparison then also catches a success where a
// refusal was expected, and the other way round.
void check(const bj::value& state, const ProposalCase& c) {
  const Result<Proposal> made = proposal(state, c.tool, parse(c.input));
  const bj::value got =
      made.has_value() ? bj::value(bj::object{
                             {"path", made->path}, {"body", made->body}, {"title", made->title}})
                       : bj::value(made.error());
  // The first character decides how the expectation is read, so an expected sentence must not
  // begin with "{".
  const bj::value expected =
      c.expected.starts_with("{") ? parse(c.expected) : bj::value(bj::string(c.expected));
  EXPECT_TRUE(morvel_base::json::equal(got, expected))
      << c.tool << " " << c.input << " -> " << bj::serialize(got);
}

// The sentence tells how far an input came. One that is no object gives "Ongeldige actie"; an
// unknown tool or wrong members give "Ongeldige Diredadi-actie"; a navigation with valid members
// but an unusable action gives "Ongeldige nummerkeuze", which includes a "next" whose id isn't
// empty. An id that can't be found has its own sentence for a set and for a song.
TEST(SetlistProposal, ToolsAndTheirInputRules) {
  // One character more than the longest reason accepted.
  const std::string long_reason = std::string(301, 'r');
  const ProposalCase cases[] = {
      {"sync_now", "{}",
       R"({"path": "sync/now", "body": {}, "title": "Synchronisatie aanvragen op Diredadi"})"},
      {"sync_now", R"({"now": true})", "Ongeldige Diredadi-actie"},
      {"sync_now", R"("nu")", "Ongeldige actie"},
      {"follow_song", R"({"enabled": true, "reason": "Gitarist volgt"})",
       R"({"path": "follow_song", "body": {"enabled": true, "reason": "Gitarist volgt"},
           "title": "Nummer volgen: true"})"},
      {"follow_song", R"({"enabled": false, "reason": "Zelf"})",
       R"({"path": "follow_song", "body": {"enabled": false, "reason": "Zelf"},
           "title": "Nummer volgen: false"})"},
      {"follow_song", R"({"enabled": true, "reason": "   "})", "Ongeldige Diredadi-actie"},
      {"follow_song", R"({"enabled": true, "reason": "a\nb"})", "Ongeldige Diredadi-actie"},
      {"follow_song", R"({"enabled": 1, "reason": "ja"})", "Ongeldige Diredadi-actie"},
      {"follow_song", R"({"enabled": true})", "Ongeldige Diredadi-actie"},
      {"delete_all", "{}", "Ongeldige Diredadi-actie"},
      {"setlist_navigation", R"({"action": "set", "id": "s1", "reason": "r", "x": 1})",
       "Ongeldige Diredadi-actie"},
      {"setlist_navigation", R"({"action": "set", "id": 1, "reason": "r"})",
       "Ongeldige Diredadi-actie"},
      {"setlist_navigation", R"({"action": "set", "id": "s1", "reason": "r"})",
       R"({"path": "set/select", "body": {"id": "s1"}, "title": "Diredadi kiezen: Zomer"})"},
      {"setlist_navigation", R"({"action": "set", "id": "", "reason": "r"})",
       R"({"path": "set/select", "body": {"id": ""}, "title": "Diredadi kiezen: Alle nummers"})"},
      {"setlist_navigation", R"({"action": "set", "id": "s9", "reason": "r"})",
       "Diredadi ontbreekt"},
      {"setlist_navigation", R"({"action": "song", "id": "a", "reason": "r"})",
       R"({"path": "song/select", "body": {"id": "a"}, "title": "Nummer kiezen: Alfa"})"},
      {"setlist_navigation", R"({"action": "song", "id": "c", "reason": "r"})",
       R"({"path": "song/select", "body": {"id": "c"}, "title": "Nummer kiezen: ?"})"},
      {"setlist_navigation", R"({"action": "song", "id": "z", "reason": "r"})", "Nummer ontbreekt"},
      {"setlist_navigation", R"({"action": "next", "id": "a", "reason": "r"})",
       "Ongeldige nummerkeuze"},
      {"setlist_navigation", R"({"action": "first", "id": "", "reason": "r"})",
       "Ongeldige nummerkeuze"},
      {"setlist_navigation", R"({"actie": "next", "id": "", "reason": "r"})",
       "Ongeldige nummerkeuze"},
      {"setlist_navigation", R"({"action": "next", "id": "", "reason": "r"})",
       R"({"path": "song/select", "body": {"id": "c", "index": 2},
           "title": "Nummer kiezen: ?"})"},
      {"setlist_navigation", R"({"action": "previous", "id": "", "reason": "r"})",
       R"({"path": "song/select", "body": {"id": "a", "index": 0},
           "title": "Nummer kiezen: Alfa"})"},
  };
  // The steps start from position 1: next goes to 2, song c, whose title is a number and is shown
  // as "?"; previous goes to 0, song a. Only steps put an "index" in the body, since a choice by
  // id names no position. The reason is passed on for follow_song but is left out of the
  // navigation bodies.
  for (const ProposalCase& c : cases) {
    check(state(), c);
  }
  // Refused for its length alone: the same input with 300 letters is accepted next, and its body
  // carries the reason uncut.
  check(state(),
        {"follow_song", std::string(R"({"enabled": true, "reason": ")") + long_reason + "\"}",
         "Ongeldige Diredadi-actie"});
  check(state(), {"follow_song",
                  std::string(R"({"enabled": true, "reason": ")") + std::string(300, 'r') + "\"}",
                  std::string(R"({"path": "follow_song", "body": {"enabled": true, "reason": ")") +
                      std::string(300, 'r') + R"("}, "title": "Nummer volgen: true"})"});
}

// The target is the position plus or minus one, wrapped over the three playback songs: 2 + 1
// becomes 0 and 0 - 1 becomes 2. Without a usable position, next starts at the first song and
// previous at the last.
TEST(SetlistProposal, NavigationStepsWrapFromAnyIndex) {
  const std::string next = R"({"action": "next", "id": "", "reason": "r"})";
  const std::string previous = R"({"action": "previous", "id": "", "reason": "r"})";
  struct Case {
    bj::value index;
    std::string_view input;
    std::uint64_t target;
  } cases[] = {
      {bj::value(2), next, 0},
      {bj::value(0), previous, 2},
      {bj::value(nullptr), next, 0},
      {bj::value(nullptr), previous, 2},
      {bj::value(1.0), next, 0},  // A float is no position.
      {bj::value("1"), previous, 2},
      // 9223372036854775807 + 1 = 2^63 ≡ 2 (mod 3); 2^63 - 2 ≡ 0.
      {bj::value(std::numeric_limits<std::int64_t>::max()), next, 2},
      {bj::value(std::numeric_limits<std::int64_t>::max()), previous, 0},
      {bj::value(std::numeric_limits<std::int64_t>::min()), previous, 0},  // -2^63 - 1 ≡ 0.
      {bj::value(std::uint64_t{1} << 63), next, 0},  // Beyond signed 64 bits: no position.
      {bj::value(-7), next, 0},                      // -6 ≡ 0.
  };
  // The extreme values show that the step must not be taken in plain signed 64-bit arithmetic: the
  // largest value plus one and the smallest minus one both overflow. The remainder must not come
  // out negative either: -7 + 1 = -6 has to give 0.
  for (const Case& c : cases) {
    bj::value with = state();
    with.get_object()["current_index"] = c.index;
    const Result<Proposal> made = proposal(with, "setlist_navigation", parse(c.input));
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->body.at("index"), bj::value(c.target)) << bj::serialize(c.index) << c.input;
    // Boost.JSON treats a signed and an unsigned integer of the same value as equal, so the
    // comparison above would accept either; the stored kind needs a check of its own.
    EXPECT_TRUE(made->body.at("index").is_uint64());
  }
}

TEST(SetlistProposal, NavigationRefusals) {
  const bj::value next = parse(R"({"action": "next", "id": "", "reason": "r"})");
  bj::value following = state();
  // Both a choice by id and a step are refused while the device follows live, although each input
  // is accepted in the unchanged state.
  following.get_object()["network"].as_object()["following_live"] = true;
  for (std::string_view input : {R"({"action": "set", "id": "s1", "reason": "r"})",
                                 R"({"action": "next", "id": "", "reason": "r"})"}) {
    EXPECT_EQ(proposal(following, "setlist_navigation", parse(input)).error(),
              "Dit toestel volgt live; stop eerst volgen met een apart bevestigd voorstel");
  }
  bj::value empty = state();
  // With no songs there is no position to wrap to, since a remainder by a length of 0 is
  // undefined, so the empty list has to be refused before the step is worked out.
  empty.get_object()["playback_songs"] = bj::array{};
  EXPECT_EQ(proposal(empty, "setlist_navigation", next).error(), "Deze lijst is leeg");
  bj::value unknown = state();
  unknown.get_object()["playback_songs"] = bj::array{"a", "weg"};
  // From position 0 the step goes to 1, "weg", which is in the playback list but not in the
  // library. The sentence differs from "Nummer ontbreekt", which a direct choice by id gives.
  unknown.get_object()["current_index"] = 0;
  EXPECT_EQ(proposal(unknown, "setlist_navigation", next).error(), "Volgend nummer ontbreekt");
  bj::value numeric = state();  // 3 and 3.0 are different ids.
  numeric.get_object()["songs"] = parse(R"([{"id": 3, "title": "Drie"}])");
  // The state's position 1 lies outside this list of one. The step wraps it: 1 + 1 = 2, and 2
  // modulo 1 is 0, so the single entry is the target and only the comparison of ids decides the
  // outcome.
  numeric.get_object()["playback_songs"] = parse("[3.0]");
  EXPECT_EQ(proposal(numeric, "setlist_navigation", next).error(), "Volgend nummer ontbreekt");
  numeric.get_object()["playback_songs"] = parse("[3]");
  EXPECT_EQ(proposal(numeric, "setlist_navigation", next)->title, "Nummer kiezen: Drie");
  bj::value no_sets = state();
  no_sets.get_object().erase("sets");
  // The empty id stands for all songs and needs no search, so it works without "sets".
  EXPECT_EQ(proposal(no_sets, "setlist_navigation",
                     parse(R"({"action": "set", "id": "", "reason": "r"})"))
                ->title,
            "Diredadi kiezen: Alle nummers");
  // A named set can't be found then, and the answer is the ordinary sentence for a missing set,
  // not the "Diredadien nog niet klaar" with which the read views refuse.
  EXPECT_EQ(proposal(no_sets, "setlist_navigation",
                     parse(R"({"action": "set", "id": "s1", "reason": "r"})"))
                .error(),
            "Diredadi ontbreekt");
}

}  // namespace
}  // namespace morvel_duvo::setlist
