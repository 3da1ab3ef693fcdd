/*
 * Sends the library import actions to the controller as JSON bodies and checks what they store,
 * what they answer and what they refuse. Song and title imports match existing songs by title,
 * while a bundle addresses records by id and must carry the current heads of items that already
 * exist. run() expects success and hands back the answer; expect_refusals() expects an error
 * sentence with the library and its file unchanged. The total number of revisions is the usual
 * measure: a value that stays the same must add none. Setup written with edit_song or
 * conflict_song therefore has to come before a count is taken.
 */
#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/uuid.h"
#include "core/src/controller.h"
#include "core/src/library_import.h"
#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/src/validation.h"
#include "core/tests/library_fixture.h"

namespace morvel_show_core {
namespace {

using library_import::Bundle;
using testing_support::kSet;
using testing_support::kSongA;
using testing_support::kSongB;
using testing_support::kSongC;
using testing_support::kStale;
using testing_support::parsed;
using testing_support::setlist;
using testing_support::song;
using testing_support::with;

namespace bj = boost::json;

// The refusal sentences are compared whole, so these must match the wording the controller gives
// to the letter.
constexpr std::string_view kBundleInvalid = "Bibliotheekimport ongeldig";
constexpr std::string_view kTooLarge = "Import is te groot";
constexpr std::string_view kBrokenReference =
    "Import verwijst naar ontbrekende of conflicterende gegevens";
constexpr std::string_view kSongsShape = "Gebruik nummers met title, artist en lyrics";
constexpr std::string_view kSongCount = "Importeer 1 tot en met 2000 nummers tegelijk.";
constexpr std::string_view kTitleCount = "Gebruik1..300 titels";
constexpr std::string_view kTitlesNotUnique = "Titels moeten geldig en uniek zijn";

constexpr std::string_view kPresetA = "c3a1f0de-5b6a-4e7d-9f10-00000000000a";
// No bundle here contains this preset and no test stores it, so it serves as the missing target of
// a reference.
constexpr std::string_view kPresetB = "c3a1f0de-5b6a-4e7d-9f10-00000000000b";
constexpr std::string_view kDevice = "d4b2e1f0-6c7b-4f8e-8a21-000000000001";
constexpr std::string_view kLayout = "e5c3f2a1-7d8c-4a9f-9b32-000000000001";

std::string key(std::string_view prefix, std::string_view id) {
  return std::string(prefix) + std::string(id);
}

// `attached` holds preset ids, and each must lead to a preset that exists; BundleRefusals covers
// the one that does not.
midi::Preset preset(std::string_view id, std::vector<std::string> attached = {}) {
  midi::Preset record;
  record.id = std::string(id);
  record.name = "Klank";
  record.trigger.attached = std::move(attached);
  return record;
}

// Channel 1 passes the device check. BundleRefusals uses 0 and 17, on either side of the MIDI
// range 1 to 16, for devices that fail it.
midi::Device device(std::string_view id, std::uint8_t channel = 1) {
  midi::Device record;
  record.id = std::string(id);
  record.name = "Keys";
  record.channel = channel;
  record.numbering = "0..127";
  return record;
}

SourceLayout layout(std::string_view id) {
  SourceLayout record;
  record.id = std::string(id);
  return record;
}

// A bundle of one record of every kind, the song calling the preset and the set the song.
Bundle full_bundle() {
  Bundle bundle;
  bundle.songs = {song(kSongA, "Intro", {std::string(kPresetA)})};
  bundle.sets = {setlist(kSet, "Zaterdag", {std::string(kSongA)})};
  // The preset attaches its own id, so each successful import of this bundle also shows that a
  // preset may refer to itself. All references are met inside the bundle, which lets it go into an
  // empty library.
  bundle.presets = {preset(kPresetA, {std::string(kPresetA)})};
  bundle.devices = {device(kDevice)};
  bundle.source_layouts = {layout(kLayout)};
  return bundle;
}

// Builds song entries with nothing but a title, the one member an entry cannot leave out.
bj::value entries(std::initializer_list<std::string_view> titles) {
  bj::array list;
  for (const std::string_view title : titles) {
    list.push_back(with({{"title", bj::string(title)}}));
  }
  return list;
}

class ControllerImports : public testing_support::LibraryTest {
 protected:
  // Counts revisions over the whole store, not per item. Tests compare the count before and after
  // an action to see how many items were really written.
  std::size_t revisions() { return controller().data().store.revision_count(); }

  bj::value run(std::string_view action, const bj::value& body) {
    const Result<bj::value> answer = controller().api(action, body);
    // An EXPECT, since a function that returns a value cannot use ASSERT. After a failure the
    // caller gets a null value and goes on, so later checks may fail as a consequence.
    EXPECT_TRUE(answer.has_value()) << action << ": " << answer.error();
    return answer.has_value() ? *answer : bj::value();
  }

  // The current heads of every item `bundle` writes, as the page would send them.
  void read_heads(Bundle& bundle) {
    // Goes through all items in the store. That equals the bundle's items for its caller,
    // ReimportingABundleWritesNoRevisionForUnchangedItems, where the store holds the imported
    // bundle and nothing else.
    for (const auto& [item, history] : controller().data().store.revisions()) {
      bundle.heads[item] = controller().data().store.heads(item);
    }
  }

  // Each body is refused with its sentence; the library and library.json stay as they were.
  void expect_refusals(const std::vector<Refusal>& cases) {
    // The qualifier is needed because this member hides the base function of the same name. The
    // lambda lets the base compare library.json as well.
    LibraryTest::expect_refusals(cases, [this] { return file_text(); });
  }
};

// --- "library/import_songs" ---

TEST_F(ControllerImports, ImportSongsUpdatesMatchesAndCreatesTheRest) {
  // The stored song has an artist and lyrics, so that a member left out of an entry can be told
  // apart from one given as empty.
  Song intro = song(kSongA, "Intro");
  intro.artist = "Oud";
  intro.lyrics = "La la";
  edit_song(intro);
  // An entry may be an object or a list of exactly three, in the order title, artist, lyrics.
  // "Intro" and "intro" count as different titles, so the body is no duplicate.
  const bj::value body = with({{"songs", parsed(R"([{"title":"Intro","lyrics":""},
      {"title":"intro","artist":"Nieuw"}, ["Outro", "Band", null]])")}});
  const bj::value answer = run("library/import_songs", body);
  EXPECT_EQ(answer, controller().state());

  const std::vector<Song> songs = controller().songs();
  ASSERT_EQ(songs.size(), 3u);
  // New songs get new ids, so the test looks songs up by title and not by their place in the list.
  std::map<std::string, Song> by_title;
  for (const Song& record : songs) {
    by_title.emplace(record.title, record);
  }
  EXPECT_EQ(by_title.at("Intro").id, kSongA);
  EXPECT_EQ(by_title.at("Intro").artist, "Oud");  // No "artist" in the entry: kept.
  EXPECT_EQ(by_title.at("Intro").lyrics, "");     // An empty "lyrics" empties them.
  // Titles match exactly: a different case is a new song, with the defaults of a new song.
  Song expected = song(by_title.at("intro").id, "intro");
  expected.artist = "Nieuw";
  EXPECT_EQ(by_title.at("intro"), expected);
  EXPECT_TRUE(morvel_base::uuid::is_uuid(expected.id));
  EXPECT_EQ(by_title.at("Outro").artist, "Band");

  // Opening the file again shows that the action saved its result without a separate save().
  Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->songs(), songs);
}

TEST_F(ControllerImports, ImportSongsTakesUpTo2000Entries) {
  bj::array list;
  for (int i = 0; i < 2'000; ++i) {
    list.push_back(with({{"title", bj::string("Nummer " + std::to_string(i))}}));
  }
  run("library/import_songs", with({{"songs", list}}));
  // 2,000 is the last count that passes; ImportSongsRefusals sends 2,001.
  EXPECT_EQ(controller().songs().size(), 2'000u);
}

TEST_F(ControllerImports, ImportSongsRefusals) {
  // Two songs with one title make a match ambiguous, and a conflicted song cannot be updated. Both
  // must exist before the cases run, as expect_refusals compares against the library as it stands
  // then.
  edit_song(song(kSongA, "Dubbel"));
  edit_song(song(kSongB, "Dubbel"));
  conflict_song(kSongC);
  bj::array too_many;
  for (int i = 0; i < 2'001; ++i) {
    too_many.push_back(with({{"title", bj::string("Nummer " + std::to_string(i))}}));
  }
  const std::string action = "library/import_songs";
  // Three of the lists open with "Nieuw", which alone would be a good entry. The import must
  // refuse as a whole, so no new song may be left behind when a later entry fails. The artist of
  // 121 characters passes the shape check and is refused by the check on the song itself.
  expect_refusals({
      {"no songs", action, with({}), std::string(kSongsShape)},
      {"songs as an object", action, with({{"songs", with({})}}), std::string(kSongsShape)},
      {"an entry with bpm", action, with({{"songs", parsed(R"([{"title":"A","bpm":120}])")}}),
       std::string(kSongsShape)},
      {"an entry of two", action, with({{"songs", parsed(R"([["A","B"]])")}}),
       std::string(kSongsShape)},
      {"an entry without title", action, with({{"songs", parsed(R"([{"artist":"B"}])")}}),
       std::string(kSongsShape)},
      {"empty list", action, with({{"songs", bj::array()}}), std::string(kSongCount)},
      {"2001 entries", action, with({{"songs", too_many}}), std::string(kSongCount)},
      {"the same title twice", action, with({{"songs", entries({"Nieuw", "Intro", "Nieuw"})}}),
       "Dubbele titel in import; kies aparte namen"},
      {"two songs with the title", action, with({{"songs", entries({"Nieuw", "Dubbel"})}}),
       "Titel past bij meerdere nummers; bewerk die apart"},
      {"a song in conflict has the title", action, with({{"songs", entries({"Nieuw", "Elders"})}}),
       "Een importnummer heeft een conflict; los dat eerst op"},
      {"an artist too long", action,
       with({{"songs",
              bj::array{with({{"title", "A"}, {"artist", bj::string(std::string(121, 'x'))}})}}}),
       std::string(kInvalidSong)},
  });
}

TEST_F(ControllerImports, ReimportingSongsWritesNoRevisionForUnchangedSongs) {
  const bj::value body =
      with({{"songs", parsed(R"([{"title":"Intro","artist":"Band"},{"title":"Outro"}])")}});
  run("library/import_songs", body);
  // Counted after the first import, which creates both songs. Sending the same body again must
  // find both by title and write nothing.
  const std::size_t written = revisions();
  const std::vector<Song> songs = controller().songs();

  run("library/import_songs", body);
  EXPECT_EQ(revisions(), written);
  EXPECT_EQ(controller().songs(), songs);

  run("library/import_songs", with({{"songs", parsed(R"([{"title":"Intro","artist":"Ander"},
      {"title":"Outro"}])")}}));
  // The artist of "Intro" changes and "Outro" does not, so exactly one revision is added.
  EXPECT_EQ(revisions(), written + 1);
}

// --- "library/import_titles" ---

TEST_F(ControllerImports, ImportTitlesMakesTheActiveSetlist) {
  // kSongB is written before kSongA on purpose: the setlist must still pick kSongA, which shows
  // that the order of writing does not decide between equal titles.
  edit_song(song(kSongB, "Dubbel"));
  edit_song(song(kSongA, "Dubbel"));
  edit_song(song(kSongC, "Intro"));
  // Set directly, to see what the import does with a selection that is already there.
  data().current = std::string(kSongC);
  data().current_index = 4;
  const std::size_t before = revisions();

  run("library/import_titles",
      with({{"songs", parsed(R"(["  Intro\t", "Dubbel", "Nieuw"])")}, {"name", 7}}));
  const Data& data = controller().data();
  ASSERT_TRUE(data.active_set.has_value());
  const std::optional<Setlist> set =
      current_record<Setlist>(data.store, key(kSetPrefix, *data.active_set));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->name, "Mijn diredadi");  // "name" that is not a text: the default.
  ASSERT_EQ(set->songs.size(), 3u);
  EXPECT_EQ(set->songs[0], kSongC);  // Trimmed, it matches.
  EXPECT_EQ(set->songs[1], kSongA);  // The first of two in item-key order.
  const std::optional<Song> created =
      current_record<Song>(data.store, key(kSongPrefix, set->songs[2]));
  ASSERT_TRUE(created.has_value());
  // The title that matches nothing becomes a song with just that title and the defaults.
  EXPECT_EQ(*created, song(set->songs[2], "Nieuw"));
  EXPECT_EQ(set->breaks, std::vector<SetBreak>());
  EXPECT_EQ(set->timing, set_timing::Timing());
  // The current song survives a new setlist that contains it, but the index into the old one is
  // dropped in any case.
  EXPECT_EQ(data.current, std::string(kSongC));  // It is in the new setlist.
  EXPECT_EQ(data.current_index, std::nullopt);
  // The new song and the setlist; matched songs whose value does not change get nothing.
  EXPECT_EQ(revisions(), before + 2);

  // "Dubbel" matches an existing song, so this import adds one revision, the setlist, and the
  // total goes from before + 2 to before + 3. The name is trimmed like the titles.
  run("library/import_titles", with({{"songs", parsed(R"(["Dubbel"])")}, {"name", " Zondag "}}));
  const std::optional<Setlist> second = current_record<Setlist>(
      controller().data().store, key(kSetPrefix, *controller().data().active_set));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->name, "Zondag");
  EXPECT_EQ(controller().data().current, std::nullopt);  // Not in the new setlist.
  EXPECT_EQ(revisions(), before + 3);
}

TEST_F(ControllerImports, ImportTitlesRefusals) {
  edit_song(song(kSongA, "Intro"));
  bj::array too_many;
  for (int i = 0; i < 301; ++i) {
    too_many.emplace_back("Nummer " + std::to_string(i));
  }
  const std::string action = "library/import_titles";
  const auto titles = [](std::string_view json) { return with({{"songs", parsed(json)}}); };
  // A name that is a text but blank is refused, while one of another type falls back to the
  // default. The blank one includes a no-break space, so trimming covers more than ASCII. Titles
  // are judged in list order: [A, 3, empty] gives the sentence for a non-text and [A, empty, 3]
  // the one for a bad title. Uniqueness is tested after trimming, so "Intro" and " Intro " clash.
  expect_refusals({
      {"no songs", action, with({}), std::string(kTitleCount)},
      {"empty list", action, titles("[]"), std::string(kTitleCount)},
      {"301 titles", action, with({{"songs", too_many}}), std::string(kTitleCount)},
      {"blank name", action, with({{"songs", parsed(R"(["A"])")}, {"name", " \u00a0 "}}),
       "Diredadinaam ongeldig"},
      {"81-character name", action,
       with({{"songs", parsed(R"(["A"])")}, {"name", bj::string(std::string(81, 'n'))}}),
       "Diredadinaam ongeldig"},
      {"a title that is no text", action, titles(R"(["A", 3, ""])"), "Titel ongeldig"},
      {"the first failing title decides", action, titles(R"(["A", "", 3])"),
       std::string(kTitlesNotUnique)},
      {"a blank title", action, titles(R"(["A", "   "])"), std::string(kTitlesNotUnique)},
      {"an 81-character title", action,
       with({{"songs", bj::array{bj::string(std::string(81, 't'))}}}),
       std::string(kTitlesNotUnique)},
      {"a control character", action, titles(R"(["A\u0007B"])"), std::string(kTitlesNotUnique)},
      {"equal once trimmed", action, titles(R"(["Intro", " Intro "])"),
       std::string(kTitlesNotUnique)},
  });
}

// --- "library/import_bundle" and "library/preview_bundle" ---

TEST_F(ControllerImports, BundleImportWritesEveryRecordAndTheLocalProfile) {
  Bundle bundle = full_bundle();
  device_controls::LocalProfile profile;
  profile.settings = trigger::Settings::default_();
  // Moves one setting away from its default, so that the comparison below fails if the profile is
  // not applied.
  profile.settings->all_presets = true;
  profile.provenance = "device_preferences_only";
  bundle.local_profile = profile;

  const bj::value answer = run("library/import_bundle", bundle.to_json());
  EXPECT_EQ(answer, controller().state());
  const Data& data = controller().data();
  EXPECT_EQ(current_record<Song>(data.store, key(kSongPrefix, kSongA)), bundle.songs[0]);
  EXPECT_EQ(current_record<Setlist>(data.store, key(kSetPrefix, kSet)), bundle.sets[0]);
  EXPECT_EQ(current_record<midi::Preset>(data.store, key(midi::kPresetKeyPrefix, kPresetA)),
            bundle.presets[0]);
  EXPECT_EQ(current_record<midi::Device>(data.store, key(midi::kDeviceKeyPrefix, kDevice)),
            bundle.devices[0]);
  EXPECT_EQ(current_record<SourceLayout>(data.store, key(kSourceLayoutPrefix, kLayout)),
            bundle.source_layouts[0]);
  EXPECT_EQ(data.trigger_settings, *profile.settings);
  EXPECT_EQ(data.profile_provenance, "device_preferences_only");
  // One revision for each of the five records. The local profile adds none, because it goes into
  // fields of Data outside the store.
  EXPECT_EQ(revisions(), 5u);

  Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->data().to_text(), data.to_text());
}

TEST_F(ControllerImports, BundlePreviewCountsTheItemsAndChangesNothing) {
  // A song that is already in the library must not enter the preview's count, which covers just
  // the bundle's five items.
  edit_song(song(kSongB, "Al"));
  const std::string file_before = file_text();
  const std::string data_before = controller().data().to_text();
  EXPECT_EQ(run("library/preview_bundle", full_bundle().to_json()),
            parsed(R"({"validated":true,"items":5})"));
  EXPECT_EQ(file_text(), file_before);
  EXPECT_EQ(controller().data().to_text(), data_before);
}

TEST_F(ControllerImports, BundleAtEveryLimitPasses) {
  Bundle bundle;
  for (int i = 0; i < 2'000; ++i) {
    char id[40];
    // The 24 fixed characters and 12 zero-padded digits make a 36-character UUID, and with the
    // closing zero byte it fits the 40. The first character is then swapped for each kind, and the
    // next pass writes it anew.
    std::snprintf(id, sizeof id, "6f1c2a4e-0b7d-4c55-9a63-%012d", i);
    // All 2,000 songs share one title. A bundle allows that, since its records are told apart by
    // id.
    bundle.songs.push_back(song(id, "Nummer"));
    id[0] = 'c';
    bundle.presets.push_back(preset(id));
    if (i < 300) {
      id[0] = '9';
      bundle.sets.push_back(setlist(id, "Set", {}));
    }
    if (i < 128) {
      id[0] = 'd';
      bundle.devices.push_back(device(id));
    }
    if (i < 1'000) {
      id[0] = 'e';
      bundle.source_layouts.push_back(layout(id));
    }
  }
  // 2,000 songs, 2,000 presets, 300 setlists, 128 devices and 1,000 layouts make 5,428.
  EXPECT_EQ(run("library/preview_bundle", bundle.to_json()),
            parsed(R"({"validated":true,"items":5428})"));
}

TEST_F(ControllerImports, BundleRefusals) {
  // kSongB exists, so a bundle that writes it needs its heads; kSongC is in conflict, so a setlist
  // may not refer to it.
  edit_song(song(kSongB, "Al"));
  conflict_song(kSongC);
  const auto body = [](const Bundle& bundle) { return bundle.to_json(); };
  // Applies one change to a bundle that would pass, so the sentence belongs to that change.
  const auto changed = [&](auto change) {
    Bundle bundle = full_bundle();
    change(bundle);
    return bundle.to_json();
  };
  bj::value eighth_key = full_bundle().to_json();
  eighth_key.as_object()["smart_lists"] = bj::array();
  bj::value no_heads = full_bundle().to_json();
  no_heads.as_object().erase("heads");
  bj::value unreadable_song = full_bundle().to_json();
  // A member the song format does not know makes the whole bundle unreadable, not just that song.
  unreadable_song.as_object()["songs"].as_array()[0].as_object()["tempo"] = 120;
  // Over a limit with records that would each fail their check: the limit is tested first.
  const auto over = [](auto fill) {
    Bundle bundle;
    fill(bundle);
    return bundle.to_json();
  };
  // The profile itself is acceptable, but it does not count as an item, so a bundle with nothing
  // else is empty.
  Bundle profile_only;
  profile_only.local_profile = device_controls::LocalProfile{
      trigger::Settings::default_(), std::nullopt, "device_preferences_only"};

  // The action stays empty here and is filled in by the loop below. Some cases also pin the order
  // of checks: the untitled kSongB has no heads either, yet it is answered with the invalid song
  // and not with the stale sentence.
  std::vector<Refusal> cases = {
      {"an eighth key", "", eighth_key, std::string(kBundleInvalid)},
      {"no heads", "", no_heads, std::string(kBundleInvalid)},
      {"a song that does not read", "", unreadable_song, std::string(kBundleInvalid)},
      {"2001 songs", "", over([](Bundle& b) { b.songs.assign(2'001, song("kapot", "")); }),
       std::string(kTooLarge)},
      {"301 setlists", "", over([](Bundle& b) { b.sets.assign(301, setlist("kapot", "", {})); }),
       std::string(kTooLarge)},
      {"2001 presets", "", over([](Bundle& b) { b.presets.assign(2'001, preset("kapot")); }),
       std::string(kTooLarge)},
      {"129 devices", "", over([](Bundle& b) { b.devices.assign(129, device("kapot", 0)); }),
       std::string(kTooLarge)},
      {"1001 layouts", "", over([](Bundle& b) { b.source_layouts.assign(1'001, layout("kapot")); }),
       std::string(kTooLarge)},
      {"a song failing its check", "",
       changed([](Bundle& b) { b.songs.push_back(song(kSongB, "")); }), std::string(kInvalidSong)},
      {"a setlist failing its check", "", changed([](Bundle& b) { b.sets[0].name.clear(); }),
       std::string(kInvalidSet)},
      {"a device failing its check", "", changed([](Bundle& b) { b.devices[0].channel = 17; }),
       std::string(midi::kInvalidDevice)},
      {"a layout failing its check", "",
       changed([](Bundle& b) { b.source_layouts[0].id = "laag"; }), "Bronlayout ongeldig"},
      {"two songs with one id", "",
       changed([](Bundle& b) { b.songs.push_back(song(kSongA, "Ander")); }), "Dubbel nummer-id"},
      {"two setlists with one id", "", changed([](Bundle& b) { b.sets.push_back(b.sets[0]); }),
       "Dubbel diredadi-id"},
      {"two presets with one id", "", changed([](Bundle& b) { b.presets.push_back(b.presets[0]); }),
       "Dubbel preset-id"},
      {"two devices with one id", "", changed([](Bundle& b) { b.devices.push_back(b.devices[0]); }),
       "Dubbel apparaat-id"},
      {"two layouts with one id", "",
       changed([](Bundle& b) { b.source_layouts.push_back(b.source_layouts[0]); }),
       "Dubbel bronlayout-id"},
      {"a preset id that is no UUID", "",
       changed([](Bundle& b) { b.presets.push_back(preset("preset-1")); }), "Preset-id ongeldig"},
      {"nothing", "", body(Bundle()), "Import is leeg"},
      {"only a local profile", "", body(profile_only), "Import is leeg"},
      {"a local profile failing its check", "", changed([](Bundle& b) {
         b.local_profile = device_controls::LocalProfile{std::nullopt, std::nullopt, "bron"};
       }),
       "Lokaal bronprofiel ongeldig"},
      {"a song calling a missing preset", "",
       changed([](Bundle& b) { b.songs[0].presets.emplace_back(kPresetB); }),
       std::string(kBrokenReference)},
      {"a setlist playing a missing song", "", changed([](Bundle& b) { b.songs.clear(); }),
       std::string(kBrokenReference)},
      {"a setlist playing a song in conflict", "",
       changed([](Bundle& b) { b.sets[0].songs.emplace_back(kSongC); }),
       std::string(kBrokenReference)},
      {"a preset attaching a missing preset", "",
       changed([](Bundle& b) { b.presets[0].trigger.attached.emplace_back(kPresetB); }),
       std::string(kBrokenReference)},
      {"an existing song without its heads", "",
       changed([](Bundle& b) { b.songs.push_back(song(kSongB, "Nieuw")); }), std::string(kStale)},
      {"an existing song with stale heads", "", changed([](Bundle& b) {
         b.songs.push_back(song(kSongB, "Nieuw"));
         b.heads[key(kSongPrefix, kSongB)] = {"0000"};
       }),
       std::string(kStale)},
  };
  // The check and the write run the same steps: both refuse each bundle alike.
  std::vector<Refusal> both;
  for (const std::string action : {"library/preview_bundle", "library/import_bundle"}) {
    // Taken by value, because each case is used once per action and the copy is changed and then
    // moved.
    for (Refusal refusal : cases) {
      refusal.action = action;
      both.push_back(std::move(refusal));
    }
  }
  expect_refusals(both);
}

TEST_F(ControllerImports, ReimportingABundleWritesNoRevisionForUnchangedItems) {
  Bundle bundle = full_bundle();
  run("library/import_bundle", bundle.to_json());
  ASSERT_EQ(revisions(), 5u);

  // The sender's read of the unchanged items is still checked.
  expect_refusals({{"unchanged items with stale heads", "library/import_bundle", bundle.to_json(),
                    std::string(kStale)}});

  read_heads(bundle);
  EXPECT_EQ(run("library/preview_bundle", bundle.to_json()),
            parsed(R"({"validated":true,"items":5})"));
  run("library/import_bundle", bundle.to_json());
  EXPECT_EQ(revisions(), 5u);

  // The heads read above are still current, because the import in between wrote nothing. Only the
  // song differs now, so the count goes from 5 to 6.
  bundle.songs[0].artist = "Band";
  run("library/import_bundle", bundle.to_json());
  EXPECT_EQ(revisions(), 6u);
  EXPECT_EQ(current_record<Song>(controller().data().store, key(kSongPrefix, kSongA)),
            bundle.songs[0]);
}

// --- The rest of "library/" ---

TEST_F(ControllerImports, OtherLibraryTextsAndUnreadableBandHelperBodies) {
  edit_song(song(kSongA, "Intro"));
  std::vector<Refusal> cases;
  // Action names match exactly: a bare prefix, a shortened name, a trailing slash and a capital
  // letter are all unknown.
  for (const std::string action :
       {"library/", "library/import", "library/import_songs/", "library/Import_songs"}) {
    cases.push_back({action, action, with({}), "Onbekende diredadiactie"});
  }
  // Preview and import refuse an unreadable body with the same sentence, both for a body that is
  // no object and for one with a member too many.
  for (const std::string action : {"library/preview_bandhelper", "library/import_bandhelper"}) {
    cases.push_back({"text body", action, bj::string("export"), "BandHelper-import ongeldig"});
    cases.push_back(
        {"unknown member", action,
         with({{"export", with({})}, {"songs", bj::array()}, {"context", with({})}, {"extra", 1}}),
         "BandHelper-import ongeldig"});
  }
  expect_refusals(cases);
}

}  // namespace
}  // namespace morvel_show_core
