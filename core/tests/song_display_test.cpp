/*
 * Checks the texts and colours derived from a song, then the payloads a controller builds from
 * them. Most tests put JSON text into a song's source fields and call the helpers directly, with
 * no library involved. The last one stores songs through a controller and reads them back as the
 * local display, the recorder feed and the stamped transport. Many inputs use multi-byte
 * characters, so a limit that counted bytes would fail.
 */
#include "core/src/song_display.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/random.h"
#include "base/src/text.h"
#include "core/src/controller.h"
#include "core/tests/controller_test_access.h"
#include "test_support/temp_folder.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += unit;
  }
  return out;
}

// An empty presentation or a null guitar leaves its source field out altogether, which is a
// different input from a field holding empty JSON. Songs made here share one id, so a test that
// stores two must give one of them another id.
Song song_with(std::string key, const bj::object& presentation, const bj::value& guitar) {
  Song song;
  song.id = "5a0e8f1c-1111-4c55-9a63-000000000001";
  song.title = "Zoutelande";
  song.key = std::move(key);
  if (!presentation.empty()) {
    song.source_fields["morvel.presentation.v1"] = morvel_base::json::canonical_text(presentation);
  }
  if (!guitar.is_null()) {
    song.source_fields["morvel.guitar.v1"] = morvel_base::json::canonical_text(guitar);
  }
  return song;
}

// In the second case 47 signs, a space and two letters make 50 characters; the cut leaves 48, the
// last a space, and trimming brings it to 47. Trimming before the cut would leave that space at
// the end.
TEST(BassSetup, CutsKeyAndLabelAt48CharactersThenTrims) {
  struct Case {
    std::string_view name;
    std::string key, label, want;
  };
  const std::string e48 = repeat("\u00e9", 48);  // Two bytes each.
  const Case cases[] = {
      {"multi-byte label cut at a character", "", e48 + "\u00e9\u00e9", e48},
      {"space at 48 is trimmed", repeat("\u266f", 47) + " xx", "", repeat("\u266f", 47)},
      {"key and label joined", "E", "\u00bd", "E \u00b7 \u00bd"},
      {"nothing gives nothing", " ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Song song = song_with(c.key, {{"tuning", "custom"}, {"tuningLabel", c.label}}, nullptr);
    EXPECT_EQ(song_display::bass_setup(song), c.want);
  }
}

TEST(GuitarLabel, CutsTheJoinedLineAt240Characters) {
  const std::string notes = repeat("\u00f6", 300);
  const Song song = song_with(
      "", {}, bj::object{{"member", "Jan"}, {"tuning", "Eb"}, {"pedal", "ja"}, {"notes", notes}});
  const std::string line = guitar_import::label(song);
  const std::string head = "Jan \u00b7 Eb \u00b7 Drop-pedaal: ja \u00b7 ";
  EXPECT_EQ(morvel_base::text::scalar_count(line), 240u);
  // The head is 29 characters, so 211 of the 300 in the notes fit: the limit covers the whole
  // joined line with its separators, not each part.
  EXPECT_EQ(line, head + repeat("\u00f6", 240 - morvel_base::text::scalar_count(head)));
}

TEST(GuitarPlayers, CutsPedalsAt100AndLabelsAt240Characters) {
  const std::string pedal = repeat("\u20ac", 150);  // Three bytes each.
  const bj::object drop{{"instrument", "Strat"},
                        {"base_tuning", "E"},
                        {"target_tuning", "D"},
                        {"pedal", pedal},
                        {"notes", repeat("\u00e4", 300)}};
  // The outer record fills "switch" and the nested one fills "drop". Both carry the same
  // 150-character pedal, so both cuts are checked, and the pedal stays a field of its own instead
  // of joining the label.
  const bj::object record{
      {"instrument", "Les Paul"}, {"tuning", "E"}, {"pedal", pedal}, {"notes", ""}, {"drop", drop}};
  const Song song = song_with("", {}, bj::object{{"players", bj::object{{"Jan", record}}}});
  const bj::object players = guitar_import::players(song);
  ASSERT_TRUE(players.contains("Jan")) << morvel_base::json::canonical_text(bj::value(players));
  const bj::value& jan = players.at("Jan");
  EXPECT_EQ(jan.at("switch").at("label").as_string(), "Les Paul \u00b7 E");
  EXPECT_EQ(jan.at("switch").at("pedal").as_string(), repeat("\u20ac", 100));
  EXPECT_EQ(jan.at("drop").at("pedal").as_string(), repeat("\u20ac", 100));
  const std::string drop_label(jan.at("drop").at("label").as_string());
  EXPECT_EQ(morvel_base::text::scalar_count(drop_label), 240u);
  EXPECT_TRUE(drop_label.starts_with("Strat \u00b7 Basis: E \u00b7 Naar: D \u00b7 \u00e4"));
}

TEST(GuitarPlayers, LeavesOutRefusedPlayersAndMoreThanTwo) {
  const bj::object good{{"instrument", "A"}, {"tuning", "B\nC"}, {"pedal", ""}, {"notes", ""}};
  bj::object extra = good;
  extra["intro"] = true;
  bj::object long_notes = good;
  long_notes["notes"] = repeat("x", 1601);
  const bj::object players{{"Piet", good}, {repeat("n", 81), good}, {"Ta\tb", good}};
  // A refused record costs only its own player: Anna has an extra key and goes, Piet stays. Piet's
  // record has no drop, yet the result still carries one with empty texts.
  EXPECT_EQ(
      morvel_base::json::canonical_text(bj::value(guitar_import::players(song_with(
          "", {}, bj::object{{"players", bj::object{{"Piet", good}, {"Anna", extra}}}})))),
      R"({"Piet":{"drop":{"label":"","pedal":""},"switch":{"label":"A · B\nC","pedal":""}}})");
  // Three entries empty the whole result, Piet included, although the same record was accepted
  // above.
  EXPECT_TRUE(guitar_import::players(song_with("", {}, bj::object{{"players", players}})).empty());
  EXPECT_FALSE(guitar_import::valid_player(long_notes));
  // With a single entry the count cannot be the cause, so the 81-character name alone gets this
  // player refused.
  EXPECT_TRUE(guitar_import::players(
                  song_with("", {}, bj::object{{"players", bj::object{{repeat("n", 81), good}}}}))
                  .empty());
}

TEST(SongColor, DerivesFromTheTuningModeUnlessChosen) {
  struct Case {
    std::string_view name;
    std::string presentation, ui, want;
  };
  // A title colour of none settles the answer, while auto or a value that is not text falls
  // through to the tuning, where half gives orange. A tuning that is present but null settles it
  // too, and the colour code beside it has no effect. Codes match in capitals as well, but are not
  // trimmed: a leading space gives no colour.
  const Case cases[] = {
      {"none wins over half", R"({"titleColor":"none","tuning":"half"})", "", ""},
      {"auto derives", R"({"titleColor":"auto","tuning":"half"})", "", "orange"},
      {"number derives", R"({"titleColor":3,"tuning":"half"})", "", "orange"},
      {"null tuning is the empty mode", R"({"tuning":null})", R"({"Kleur":["oranje"]})", ""},
      {"colour code in capitals", "", R"({"Kleur":["PAARS"]})", "pink"},
      {"colour code with a space", "", R"({"Kleur":[" paars"]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Song song;
    if (!c.presentation.empty()) {
      song.source_fields["morvel.presentation.v1"] = c.presentation;
    }
    if (!c.ui.empty()) {
      song.source_fields["ui_fields"] = c.ui;
    }
    EXPECT_EQ(song_display::color(song), c.want);
  }
}

TEST(SongDisplayPayloads, NextSongWrapsAndTheFeedCountsFromOne) {
  const morvel_base::clock::ScopedWallClock clock{
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
  const morvel_base::random::ScopedRandomOverride random{7};
  const morvel_test_support::TempFolder temp("song-display");
  const fs::path& folder = temp.path();
  Result<Controller> controller = Controller::create(folder / "library.json");
  ASSERT_TRUE(controller.has_value()) << controller.error();
  // Without songs the display still yields its full set of keys with empty values, while the
  // recorder gets no payload at all.
  EXPECT_EQ(morvel_base::json::canonical_text(controller->local_song_display()),
            R"({"bass_setup":"","color":"","guitar_color":"","guitar_players":{},)"
            R"("guitar_setup":"","next_color":"","next_guitar_color":"","next_title":""})");
  EXPECT_FALSE(controller->recorder_song().has_value());
  Data& data = ControllerTestAccess::data(*controller);
  Song a = song_with("", {{"titleColor", "pink"}}, nullptr);
  a.id = "5a0e8f1c-2222-4c55-9a63-000000000002";
  a.title = "alpha";
  Song b = song_with("", {}, nullptr);
  b.title = "Beta";
  b.duration_seconds = 200;
  for (const Song& song : {a, b}) {
    ASSERT_TRUE(data.store.edit("song:" + song.id, data.actor, song.to_json(), {}).has_value());
  }
  data.current = b.id;
  // Beta is the last of the two songs, so its next song wraps round to alpha.
  const bj::value shown = controller->local_song_display();
  EXPECT_EQ(shown.at("next_title").as_string(), "alpha");
  EXPECT_EQ(shown.at("next_color").as_string(), "pink");
  const std::optional<bj::value> feed = controller->recorder_song();
  ASSERT_TRUE(feed.has_value());
  EXPECT_EQ(feed->at("index").as_uint64(), 2u);  // "alpha" before "Beta": case is ignored.
  EXPECT_EQ(feed->at("duration_s").as_uint64(), 200u);
  EXPECT_EQ(feed->at("event").as_uint64(), 0u);

  following::StampedPosition stamped;
  stamped.session = "leider";
  stamped.sequence = 9;
  stamped.position.current = a.id;
  stamped.position.index = 1;  // Points at another song: found by searching.
  const std::optional<bj::value> transport = controller->transport_song(stamped);
  ASSERT_TRUE(transport.has_value());
  // This 1 means that alpha comes first, counted from one; it does not echo the index sent above.
  EXPECT_EQ(transport->at("recorder").at("index").as_uint64(), 1u);
  EXPECT_EQ(transport->at("recorder").at("event").as_uint64(), 9u);
  EXPECT_EQ(transport->at("display").at("next_title").as_string(), "Beta");
  // No setlist was stored in this test, so a position that names one gives no payload instead of
  // falling back to the library order.
  stamped.position.set = "7b000000-0000-4000-8000-000000000001";
  EXPECT_FALSE(controller->transport_song(stamped).has_value());
}

}  // namespace
}  // namespace morvel_show_core
