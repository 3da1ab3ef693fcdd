// The band-mixer app's song-control view and the proof its choices must repeat.
#include "duvo/src/song_control.h"

#include <functional>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"

namespace morvel_duvo::song_control {
namespace {

namespace bj = boost::json;

// The one device id that may lead in these tests: leading_state() uses it both as the network's
// "id" and as the leader, and that match is what enables the view. kOther stands for a different
// device.
constexpr std::string_view kMe = "0b9c2d4e-1111-4a2b-8c3d-000000000001";
constexpr std::string_view kOther = "0b9c2d4e-2222-4a2b-8c3d-000000000002";

// Builds the lease record that view() copies whole into the proof. Changing nothing but
// milliseconds keeps the same leader yet gives a different record, which is how a renewal is told
// from the lease a choice was made under.
bj::object leadership(std::string_view leader, int milliseconds = 1000) {
  return bj::object{{"version", 1},
                    {"leader", leader},
                    {"milliseconds", milliseconds},
                    {"counter", 0},
                    {"choice", "9f0e8d7c-3333-4b5a-9c8d-000000000003"}};
}

// The base state that the tests start from. In playback_songs "a" stands at positions 0 and 3,
// "weg" at 1 has no entry in the library, and "c" has no title, so gaps, repeats and missing
// titles all occur in five positions. The current song is "b" at position 2.
bj::value leading_state() {
  bj::value state = bj::parse(R"J({
    "songs": [{"id": "a", "title": "Alfa"}, {"id": "b", "title": "Bravo"}, {"id": "c"}],
    "display_songs": [{"id": "a", "title": "Alfa (podium)"}, {"id": "b", "title": "Bravo"},
                      {"id": "c"}],
    "playback_songs": ["a", "weg", "b", "a", "c"],
    "current": "b", "current_index": 2, "active_set": "s1"
  })J");
  // Each value here meets its condition for leading, so a test that changes one key shows the
  // effect of that key alone.
  state.as_object()["network"] = bj::object{{"configured", true},
                                            {"enabled", true},
                                            {"publish", true},
                                            {"follow", nullptr},
                                            {"auto_follow", false},
                                            {"following_live", false},
                                            {"id", kMe},
                                            {"leadership", leadership(kMe)},
                                            {"digest", std::string(64, 'a')}};
  return state;
}

// Returns a fresh leading state with one network key changed. The text "(weg)" is a marker that
// erases the key, so an absent key can be tested apart from a null one, which is stored as given.
bj::value with_network(std::string_view key, bj::value value) {
  bj::value state = leading_state();
  bj::object& network = state.as_object()["network"].as_object();
  // get_string() requires a value that holds a string, so the kind is checked first; booleans,
  // objects and null skip the marker test.
  if (value.is_string() && value.get_string() == "(weg)") {
    network.erase(key);
  } else {
    network[key] = std::move(value);
  }
  return state;
}

// An index is the position in playback_songs, not a count of the songs shown: "weg" at 1 drops out
// and the rest keep 0, 2, 3 and 4. Renumbering them would make a choice point at the wrong
// position.
TEST(SongControlView, TheLeaderSeesThePlayingOrderWithGapsAndRepeats) {
  const bj::object shown = view(leading_state());
  EXPECT_TRUE(morvel_base::json::equal(bj::value(shown), bj::parse(R"J({
    "enabled": true,
    "songs": [{"id": "a", "index": 0, "title": "Alfa (podium)"},
              {"id": "b", "index": 2, "title": "Bravo"},
              {"id": "a", "index": 3, "title": "Alfa (podium)"},
              {"id": "c", "index": 4, "title": null}],
    "current": "b", "current_index": 2,
    "proof": {"digest": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
              "leader": {"version": 1, "leader": "0b9c2d4e-1111-4a2b-8c3d-000000000001",
                         "milliseconds": 1000, "counter": 0,
                         "choice": "9f0e8d7c-3333-4b5a-9c8d-000000000003"},
              "set": "s1", "current": "b", "index": 2}})J")))
      << bj::serialize(shown);
  // Without the display list the titles come from "songs", so the first entry falls back from
  // "Alfa (podium)" to "Alfa".
  bj::value no_display = leading_state();
  no_display.as_object().erase("display_songs");
  EXPECT_EQ(view(no_display).at("songs").at(0).at("title"), "Alfa");
}

// Each row breaks one condition of leading. The view then turns off and lists no songs, but still
// reports the current song and the set, so a device that follows can show what is playing. The
// text "true" for "enabled" counts as not enabled.
TEST(SongControlView, OnlyTheLeadingDeviceIsEnabled) {
  struct Case {
    const char* what;
    bj::value state;
  } cases[] = {
      {"follows another device", with_network("follow", bj::value(kOther))},
      {"does not publish", with_network("publish", bj::value(false))},
      {"auto-follow on", with_network("auto_follow", bj::value(true))},
      {"follows live", with_network("following_live", bj::value(true))},
      {"another device leads", with_network("leadership", leadership(kOther))},
      {"nobody leads", with_network("leadership", bj::value(nullptr))},
      {"not configured", with_network("configured", bj::value(false))},
      {"not enabled", with_network("enabled", bj::value("true"))},
      {"no id", with_network("id", bj::value("(weg)"))},
  };
  const bj::value step = bj::parse(R"({"action": "next", "id": "", "index": null})");
  for (const Case& c : cases) {
    const bj::object shown = view(c.state);
    EXPECT_EQ(shown.at("enabled"), false) << c.what;
    EXPECT_TRUE(shown.at("songs").as_array().empty()) << c.what;
    EXPECT_EQ(shown.at("current"), "b") << c.what;
    EXPECT_EQ(shown.at("current_index"), 2) << c.what;
    EXPECT_EQ(shown.at("proof").at("set"), "s1") << c.what;
    // Neither input is a valid choice: one is an array, the other lacks a proof. Both get the
    // leadership refusal, which shows that leadership is checked before the shape of the input.
    for (const bj::value& input : {bj::value(bj::array{}), step}) {
      EXPECT_EQ(proposal(c.state, input).error(),
                "Alleen het leidende toestel kan hier nummers kiezen")
          << c.what;
    }
  }
  // Auto-follow or following live that is no boolean does not block.
  EXPECT_EQ(view(with_network("auto_follow", bj::value("ja"))).at("enabled"), true);
  // An absent key is treated like text here. The two kinds of condition thus fail in opposite
  // directions: text in "enabled" turns the view off, text in "auto_follow" leaves it on.
  EXPECT_EQ(view(with_network("following_live", bj::value("(weg)"))).at("enabled"), true);
}

// Takes the proof from the view of the given state, as a client would send it back. Pass the state
// as it was shown, not as changed since, to get an outdated proof. The id and index are plain JSON
// values so that wrong kinds can be sent.
bj::value choice(const bj::value& state, bj::value action, bj::value id, bj::value index) {
  return bj::object{{"action", std::move(action)},
                    {"id", std::move(id)},
                    {"index", std::move(index)},
                    {"proof", view(state).at("proof")}};
}

// Flattens a result to one string, either the error or "path body title", so a single expected
// text covers both. The body is compared as serialised, so the order of its keys counts.
std::string outcome(const Result<setlist::Proposal>& made) {
  if (!made.has_value()) {
    return made.error();
  }
  return made->path + " " + bj::serialize(made->body) + " " + made->title;
}

// The proof holds the digest, the whole lease, the set and the current position; a change in any
// of them after the view was shown refuses the choice, even if the chosen song still stands at its
// place.
TEST(SongControlProposal, ChoicesAgainstTheProof) {
  const bj::value shown_state = leading_state();
  // Position 3 is the second "a", so a correct answer must keep the index as well as the id.
  const bj::value input = choice(shown_state, "song", "a", 3);
  using Change = std::function<void(bj::object&)>;
  struct Case {
    const char* what;
    Change change;  // Applied to the state after the view was shown.
    bj::value input;
    std::string expected;
  } cases[] = {
      {"unchanged", [](bj::object&) {}, input,
       R"J(song/select {"id":"a","index":3} Nummer kiezen: Alfa (podium))J"},
      {"digest changed", [](bj::object& s) { s["network"].as_object()["digest"] = "b"; }, input,
       "Nummerlijst of leider veranderd; kies opnieuw"},
      {"leadership renewed, still this device",
       [](bj::object& s) { s["network"].as_object()["leadership"] = leadership(kMe, 2000); }, input,
       "Nummerlijst of leider veranderd; kies opnieuw"},
      {"another leader first",
       [](bj::object& s) { s["network"].as_object()["leadership"] = leadership(kOther, 2000); },
       input, "Alleen het leidende toestel kan hier nummers kiezen"},
      {"index 2.0 in the proof against 2", [](bj::object&) {},
       [&] {
         // The view gives the index as the integer 2. As a double it is the same number but
         // another JSON kind, and the proof comparison keeps the two apart.
         bj::value changed = input;
         changed.as_object()["proof"].as_object()["index"] = 2.0;
         return changed;
       }(),
       "Nummerlijst of leider veranderd; kies opnieuw"},
      {"current song moved", [](bj::object& s) { s["current_index"] = 3; }, input,
       "Nummerlijst of leider veranderd; kies opnieuw"},
      {"other set", [](bj::object& s) { s["active_set"] = nullptr; }, input,
       "Nummerlijst of leider veranderd; kies opnieuw"},
      {"a fifth key", [](bj::object&) {},
       [&] {
         bj::value changed = input;
         // The proof itself is still right here. A choice must have exactly its four keys, and an
         // extra one gets the same refusal as an outdated proof.
         changed.as_object()["reason"] = "x";
         return changed;
       }(),
       "Nummerlijst of leider veranderd; kies opnieuw"},
      {"no proof", [](bj::object&) {}, bj::parse(R"({"action": "song", "id": "a", "index": 3,
           "bewijs": {}})"),
       "Nummerlijst of leider veranderd; kies opnieuw"},
      {"an array", [](bj::object&) {}, bj::array{}, "Ongeldige nummerkeuze"},
      {"the right id at another index", [](bj::object&) {}, choice(shown_state, "song", "a", 1),
       "Nummer staat niet op deze plek in de actieve diredadi"},
      {"index as text", [](bj::object&) {}, choice(shown_state, "song", "a", "3"),
       "Nummer staat niet op deze plek in de actieve diredadi"},
      {"a song without a text title", [](bj::object&) {}, choice(shown_state, "song", "c", 4),
       R"(song/select {"id":"c","index":4} Nummer kiezen: Nummer)"},
      {"next with an id", [](bj::object&) {}, choice(shown_state, "next", "a", nullptr),
       "Ongeldige nummerstap"},
      {"next with an index", [](bj::object&) {}, choice(shown_state, "next", "", 0),
       "Ongeldige nummerstap"},
      {"first", [](bj::object&) {}, choice(shown_state, "first", "", nullptr),
       "Ongeldige nummerstap"},
      {"next", [](bj::object&) {}, choice(shown_state, "next", "", nullptr),
       R"(song/select {"id":"a","index":3} Nummer kiezen: Alfa)"},
      {"previous", [](bj::object&) {}, choice(shown_state, "previous", "", nullptr),
       "Volgend nummer ontbreekt"},  // Position 1 names a song outside the library.
  };
  for (const Case& c : cases) {
    // A copy for each row, so one row's change cannot reach the next; the inputs keep their proof
    // from the unchanged state.
    bj::value state = shown_state;
    c.change(state.as_object());
    EXPECT_EQ(outcome(proposal(state, c.input)), c.expected) << c.what;
  }
}

TEST(SongControlProposal, NextOnTheLastPositionWrapsToTheFirst) {
  bj::value state = leading_state();
  // Of the five positions, 0 to 4, this is the last: (4 + 1) mod 5 = 0. The proof is taken from
  // the changed state, so it still matches.
  state.as_object()["current_index"] = 4;
  EXPECT_EQ(outcome(proposal(state, choice(state, "next", "", nullptr))),
            R"(song/select {"id":"a","index":0} Nummer kiezen: Alfa)");
  // The largest signed 64-bit number, to which 1 cannot be added without overflow. The step must
  // still come out as if computed without a limit.
  state.as_object()["current_index"] = 9223372036854775807LL;
  EXPECT_EQ(outcome(proposal(state, choice(state, "next", "", nullptr))),
            // 2^63 mod 5 = 3.
            R"(song/select {"id":"a","index":3} Nummer kiezen: Alfa)");
}

}  // namespace
}  // namespace morvel_duvo::song_control
