/*
 * Tests what the controller reads back from its stores: item lists, playing order, current
 * position, agenda, output context, title link, and a song as seen through a chosen profile and
 * project. The tests write records straight into the stores, some of them deleted, unreadable or
 * forked into two versions, and then compare the accessors' answers. Lists leave out records that
 * are not settled, while a chosen profile, project or variant that cannot be used makes the lookup
 * fail with a sentence. The second fixture builds on the first with a base song and one definition
 * of each kind; project records live in the library store and personal ones in the separate scopes
 * store, and variants are laid over the base song in that order.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/src/controller.h"
#include "core/src/following.h"
#include "core/src/records.h"
#include "core/src/scopes.h"
#include "core/src/smartlists.h"
#include "core/tests/library_fixture.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using testing_support::id_of;
using testing_support::set_id;
using testing_support::song;
using testing_support::song_id;

// One sentence covers an unknown, a deleted and a conflicted choice, so callers cannot tell from
// it which of these it was.
constexpr std::string_view kChosenViewGone =
    "Gekozen profiel/project ontbreekt of heeft verschillende versies. Kies opnieuw of los de "
    "versies op.";

// Items are written as another device's sync would bring them in.
class ReadAccessors : public testing_support::LibraryTest {
 protected:
  ReadAccessors() : LibraryTest(7) {}

  // The key is built from the record's own id, so writing a song again replaces it.
  void put_song(const Song& record) {
    put(data().store, std::string(kSongPrefix) + record.id, record.to_json());
  }
  void put_set(const Setlist& record) {
    put(data().store, std::string(kSetPrefix) + record.id, record.to_json());
  }

  // Reduces the list to ids, so that one comparison checks both which songs are listed and in what
  // order.
  std::vector<std::string> song_ids() const {
    std::vector<std::string> ids;
    for (const Song& record : controller().songs()) {
      ids.push_back(record.id);
    }
    return ids;
  }
};

TEST_F(ReadAccessors, ItemListsHoldOnlySettledReadableItemsInKeyOrder) {
  // Written in the order 3, 1, 2, so a list in order of writing would not pass for one in key
  // order.
  put_song(song(3, "Drie"));
  put_song(song(1, "Een"));
  put_song(song(2, "Twee"));
  put_song(song(4, "Vier"));
  put(data().store, std::string(kSongPrefix) + song_id(4), std::nullopt);  // Deleted.
  put(data().store, std::string(kSongPrefix) + song_id(5),
      bj::value{{"title", "x"}});  // Does not read.
  // Two versions under one key put the song in conflict. Neither title is picked; the song is
  // missing from the list until the conflict is settled.
  fork(std::string(kSongPrefix) + song_id(2), song(2, "Twee a").to_json(),
       song(2, "Twee b").to_json());
  EXPECT_EQ(song_ids(), (std::vector<std::string>{song_id(1), song_id(3)}));

  midi::Device device;
  device.id = id_of(4, 1);
  device.name = "Keys";
  device.numbering = "one";
  put(data().store, std::string(midi::kDeviceKeyPrefix) + device.id, device.to_json());
  // A plain string cannot be read as a device. The item is skipped and does not make the whole
  // list fail.
  put(data().store, std::string(midi::kDeviceKeyPrefix) + id_of(4, 2), bj::value("geen apparaat"));
  midi::Preset preset;
  preset.id = id_of(5, 1);
  preset.name = "Piano";
  put(data().store, std::string(midi::kPresetKeyPrefix) + preset.id, preset.to_json());
  // Puts a second preset key in conflict, so the list below must hold the first preset alone.
  fork(std::string(midi::kPresetKeyPrefix) + id_of(5, 2), preset.to_json(), preset.to_json());
  ASSERT_EQ(controller().devices().size(), 1u);
  EXPECT_EQ(controller().devices().front(), device);
  ASSERT_EQ(controller().presets().size(), 1u);
  EXPECT_EQ(controller().presets().front(), preset);

  // A conflicted song drops out of the whole-library playing order too.
  EXPECT_EQ(controller().playback_songs(), (std::vector<std::string>{song_id(3), song_id(1)}));
}

TEST_F(ReadAccessors, WholeLibraryPlaysInLowerCasedTitleOrderThenById) {
  put_song(song(5, "Zoutelande"));
  put_song(song(4, "appel"));
  put_song(song(3, "Appel"));  // Differs only in case: the ids decide.
  put_song(song(2, "Ölmütze"));
  put_song(song(1, "öde"));  // Unicode lower-casing: "öde" before "ölmütze".
  put_song(song(6, "Éclair"));
  // The lower-cased titles compare by character value and not by a language's alphabet, so é and ö
  // come after z and Zoutelande precedes Éclair. If only ASCII letters were lowered, the capital Ö
  // would sort before the small ö and song 2 would come before song 1.
  EXPECT_EQ(controller().playback_songs(),
            (std::vector<std::string>{song_id(3), song_id(4), song_id(5), song_id(6), song_id(1),
                                      song_id(2)}));
}

TEST_F(ReadAccessors, ActiveSetGivesItsSongsAndAnUnknownSetNothing) {
  put_song(song(1, "Een"));
  put_song(song(2, "Twee"));
  Setlist set;
  set.id = set_id(1);
  set.name = "Vrijdag";
  // Song 2 is in the set twice and out of id order; the playing order must keep both the repeat
  // and the sequence.
  set.songs = {song_id(2), song_id(1), song_id(2)};
  put_set(set);
  data().active_set = set.id;
  EXPECT_EQ(controller().playback_songs(), set.songs);

  // An active set that is not stored gives an empty playing order. It does not fall back to the
  // whole library, although two songs are present.
  data().active_set = set_id(9);
  EXPECT_TRUE(controller().playback_songs().empty());

  // Both versions are identical, and the set still counts as conflicted: having two versions
  // decides it, not a difference between them.
  fork(std::string(kSetPrefix) + set.id, set.to_json(), set.to_json());
  data().active_set = set.id;  // In conflict: not listed, so nothing plays.
  EXPECT_TRUE(controller().playback_songs().empty());
}

TEST_F(ReadAccessors, CurrentIndexPrefersTheStoredPositionOnlyWhenItHoldsTheSong) {
  // Stores songs 0 to 3. Song 3 stays out of the set below, for the case of a current song that is
  // not in the list.
  for (int i = 0; i < 4; ++i) {
    put_song(song(i, "Nummer"));
  }
  Setlist set;
  set.id = set_id(1);
  set.name = "Zaterdag";
  // Song 1 stands at positions 1 and 3, so the song alone does not tell which of the two is
  // playing.
  set.songs = {song_id(0), song_id(1), song_id(2), song_id(1)};
  put_set(set);
  data().active_set = set.id;
  struct Case {
    std::string_view name;
    std::optional<std::string> current;
    std::optional<std::uint64_t> stored;
    std::optional<std::uint64_t> expected;
  };
  // A stored position counts only if it lies within the list and holds the current song; otherwise
  // the first place of the song is used. For song 1, a stored 3 stays 3, while a stored 0 holds
  // song 0 and gives 1. The set has four entries, so 4 is just past the end and has to be caught
  // before the list is read at that position.
  const Case cases[] = {
      {"no current song, stored position", std::nullopt, 1, std::nullopt},
      {"stored position holds another song", song_id(1), 0, 1},
      {"stored position holds the repeat", song_id(1), 3, 3},
      {"no stored position", song_id(1), std::nullopt, 1},
      {"stored position at the end", song_id(2), 4, 2},
      {"stored position far beyond the end", song_id(2), 1'000'000, 2},
      {"song not in the list", song_id(3), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data().current = c.current;
    data().current_index = c.stored;
    EXPECT_EQ(controller().current_index(), c.expected);
  }
}

// A smart list that cannot be resolved now (an import error, more than 300 matches) lists
// no songs, as its sentence in the state says, until it resolves again; the stored songs stay
// in the library.
TEST_F(ReadAccessors, SmartListsResolveAndListNoSongsWhenTheyCannot) {
  put_song(song(1, "B"));
  put_song(song(2, "A"));
  smartlists::Spec spec;  // No rules: every song, by title.
  Setlist smart;
  smart.id = set_id(1);
  smart.name = "Alles";
  // The stored songs differ on purpose from what the rules give, which is both songs, so the test
  // can tell a resolved list from a stored one.
  smart.songs = {song_id(1)};
  // The rules travel as text in a source field; this is what makes the set a smart list.
  smart.source_fields.emplace(std::string(smartlists::kSpecKey), spec.to_text());
  Setlist broken = smart;
  broken.id = set_id(2);
  // Assigning the whole map also removes the rules copied from the first list, leaving only the
  // import error.
  broken.source_fields = {{std::string(smartlists::kImportErrorKey), "Niet omgezet"}};
  Setlist fixed;
  fixed.id = set_id(3);
  fixed.name = "Vast";
  fixed.songs = {song_id(2)};
  put_set(smart);
  put_set(broken);
  put_set(fixed);

  // stored_sets returns the records as written, unresolved, while sets returns the same records
  // with the songs of smart lists worked out.
  const std::vector<Setlist> stored = controller().stored_sets();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], smart);
  EXPECT_EQ(stored[1], broken);
  const std::vector<Setlist> listed = controller().sets();
  ASSERT_EQ(listed.size(), 3u);
  // The titles are B for song 1 and A for song 2, so order by title puts song 2 first.
  EXPECT_EQ(listed[0].songs, (std::vector<std::string>{song_id(2), song_id(1)}));
  EXPECT_EQ(listed[0].source_fields, smart.source_fields);
  // Only the songs are emptied when a list cannot be resolved; its name and the import error stay
  // readable.
  Setlist unresolved = broken;
  unresolved.songs.clear();
  EXPECT_EQ(listed[1], unresolved);
  // A set without rules or import error passes through with its stored songs.
  EXPECT_EQ(listed[2], fixed);

  data().active_set = smart.id;
  EXPECT_EQ(controller().playback_songs(), (std::vector<std::string>{song_id(2), song_id(1)}));

  // Grown past 300 matches, the list that resolved before lists nothing, in the set list, the
  // state and the playing order alike, and shows why.
  for (int i = 3; i <= 301; ++i) {
    // Numbers 3 to 301 add 299 songs to the two already there. That makes 301 matches, one more
    // than the limit.
    put_song(song(i, "Nummer " + std::to_string(i)));
  }
  const std::vector<Setlist> grown = controller().sets();
  ASSERT_EQ(grown.size(), 3u);
  EXPECT_TRUE(grown[0].songs.empty());
  EXPECT_EQ(grown[0].name, smart.name);
  // Resolving does not write back: the record still holds song 1, though the listed set was first
  // resolved to two songs and then emptied.
  EXPECT_EQ(controller().stored_sets()[0].songs, smart.songs);
  EXPECT_TRUE(controller().playback_songs().empty());
  const boost::json::value state = controller().state();
  // The first entry belongs to the set with the lowest id, the list that has just outgrown the
  // limit.
  const boost::json::object& entry = state.at("smart_lists").at(0).as_object();
  EXPECT_EQ(entry.at("count"), 0);
  EXPECT_EQ(entry.at("error"),
            "Meer dan 300 nummers gevonden. Verfijn de filters of gebruik Alle nummers.");
  for (const boost::json::value& listed_set : state.at("sets").as_array()) {
    if (listed_set.at("id") == smart.id.c_str()) {
      EXPECT_TRUE(listed_set.at("songs").as_array().empty());
    }
  }
}

// The second argument is derived from the id, so two events made with the same id differ in their
// title alone. That lets the test stand one in for the feed's version of the other.
agenda::Event event(const std::string& id, std::string title) {
  return testing_support::all_day_event(id, id + "@feed", std::move(title));
}

TEST_F(ReadAccessors, AgendaMergesTheCachedFeedOverTheStoredEvents) {
  agenda::Event linked = event(id_of(6, 1), "Oud");
  // Only the stored event has this link; the feed's version of the same event further down comes
  // without one.
  linked.set_id = set_id(1);
  const agenda::Event local_only = event(id_of(6, 2), "Alleen hier");
  const agenda::Event conflicted = event(id_of(6, 3), "Twee versies");
  const agenda::Event deleted = event(id_of(6, 4), "Weg");
  for (const agenda::Event& record : {linked, local_only, deleted}) {
    put(data().store, std::string(agenda::kItemPrefix) + record.id, record.to_json());
  }
  // Written first and then deleted, so the key holds a deletion, which is not the same as an id
  // that was never stored.
  put(data().store, std::string(agenda::kItemPrefix) + deleted.id, std::nullopt);
  // One side of the fork carries another title, which leaves this event without a settled version.
  fork(std::string(agenda::kItemPrefix) + conflicted.id, conflicted.to_json(),
       event(conflicted.id, "Andere").to_json());

  // Without a cached feed the stored events are listed as they are.
  std::vector<agenda::Event> listed = controller().agenda_events();
  // The conflicted and the deleted event are both left out.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], linked);
  EXPECT_EQ(listed[1], local_only);

  agenda::Cache cache;
  cache.fetched_at = "2024-04-30T12:00:00Z";
  // The feed lists the new event first and the linked one last, so the merged order shows which
  // side sets it.
  cache.events = {event(id_of(6, 9), "Nieuw"), event(conflicted.id, "Uit de feed"),
                  event(deleted.id, "Weer terug"), event(linked.id, "Nieuwe titel")};
  data().online_agenda = cache;
  listed = controller().agenda_events();
  // The stored events come first in key order, 1 and 2, followed by the feed's remaining events in
  // feed order, 9 and 4. Event 3 is missing although the feed has it: a conflict in the store
  // keeps it out, whereas a deletion does not.
  ASSERT_EQ(listed.size(), 4u);
  agenda::Event relinked = cache.events[3];
  relinked.set_id = linked.set_id;
  EXPECT_EQ(listed[0], relinked);  // The feed's texts, this device's link.
  agenda::Event gone = local_only;
  // A stored event that the feed no longer has stays in the list and is only marked as absent from
  // its source.
  gone.source_present = false;
  EXPECT_EQ(listed[1], gone);
  EXPECT_EQ(listed[2], cache.events[0]);
  EXPECT_EQ(listed[3], cache.events[2]);  // Deleted here, still in the feed: shown again.
}

TEST_F(ReadAccessors, OutputContextOfAFreshLibraryAndOfAPlayingOne) {
  bj::value context = controller().output_context();
  ASSERT_TRUE(context.is_array());
  // The context is a positional array: store digest, current song, stored position, active set,
  // trigger settings and the last selection event. Entries that are not set are null, so the
  // places never shift.
  ASSERT_EQ(context.as_array().size(), 6u);
  EXPECT_EQ(context.as_array()[0], bj::value(following::revision_digest(data().store)));
  EXPECT_TRUE(context.as_array()[1].is_null());
  EXPECT_TRUE(context.as_array()[2].is_null());
  EXPECT_TRUE(context.as_array()[3].is_null());
  EXPECT_TRUE(morvel_base::json::equal(context.as_array()[4], data().trigger_settings.to_json()));
  EXPECT_TRUE(context.as_array()[5].is_null());

  put_song(song(1, "Een"));
  data().current = song_id(1);
  data().current_index = 7;  // Stored as it is, not the derived position.
  // No set with this id is stored; the context passes the id on without looking it up.
  data().active_set = set_id(1);
  // Two entries, so that the expected event-2 shows the newest one is taken.
  runtime().selection_log.push_back({"event-1", song_id(1), "Een"});
  runtime().selection_log.push_back({"event-2", song_id(1), "Een"});
  context = controller().output_context();
  // The digest is computed again here because a song was stored after the first comparison.
  EXPECT_EQ(morvel_base::json::canonical_text(context),
            "[\"" + following::revision_digest(data().store) + "\",\"" + song_id(1) + "\",7,\"" +
                set_id(1) + "\"," +
                morvel_base::json::canonical_text(data().trigger_settings.to_json()) +
                ",\"event-2\"]");
}

TEST_F(ReadAccessors, TitleLinkIsOnUntilSwitchedOffAndNamesOnlyASettledCurrentSong) {
  // Without a current song the link is on but has no title to show.
  EXPECT_EQ(controller().local_title_link(), std::make_pair(true, std::optional<std::string>()));
  put_song(song(1, "Zoutelande"));
  data().current = song_id(1);
  EXPECT_EQ(controller().local_title_link(),
            std::make_pair(true, std::optional<std::string>("Zoutelande")));
  // Switching the link off changes the flag alone; the title is still reported.
  data().local_title_link = false;
  EXPECT_EQ(controller().local_title_link(),
            std::make_pair(false, std::optional<std::string>("Zoutelande")));
  // Song 2 is not stored, so a current id by itself is not enough to give a title.
  data().current = song_id(2);
  EXPECT_EQ(controller().local_title_link(), std::make_pair(false, std::optional<std::string>()));
}

// --- Views ---

class Views : public ReadAccessors {
 protected:
  static constexpr std::string_view kProfile = "11111111-2222-4333-8444-555555555555";
  static constexpr std::string_view kProject = "99999999-8888-4777-8666-555555555555";

  void SetUp() override {
    ReadAccessors::SetUp();
    base_ = song(1, "Zoutelande");
    base_.key = "C";
    base_.bpm = 90;
    base_.notes = "eigen";
    put_song(base_);
    // The project goes into the library store and the profile into the scopes store. A definition
    // written to the other one would not be where its lookup expects it.
    put_definition(data().store, scopes::kProjectPrefix, kProject, "Tour");
    put_definition(data().scopes.store, scopes::kUserPrefix, kProfile, "Anna");
  }

  static void put_definition(sync::Store& store, std::string_view prefix, std::string_view id,
                             std::string name) {
    const scopes::Definition definition{std::string(id), std::move(name)};
    put(store, std::string(prefix) + definition.id, definition.to_json());
  }
  // Writes the variant of `kind` for the base song (absent fields: deletes it).
  void put_variant(std::string_view kind, std::optional<scopes::LayerFields> fields) {
    const bool project = kind == scopes::kProject;
    const std::string owner(project ? kProject : kProfile);
    // The layer id follows from kind, owner and song, so a second call for the same three reaches
    // the same key. That is what lets a call without fields delete an earlier variant.
    scopes::Layer layer{scopes::layer_id(kind, owner, base_.id), base_.id, owner, {}};
    const std::string key =
        std::string(project ? scopes::kProjectLayerPrefix : scopes::kPersonalLayerPrefix) +
        layer.id;
    // The store has to follow the kind, just as the definitions in SetUp do.
    sync::Store& store = project ? data().store : data().scopes.store;
    if (!fields.has_value()) {
      put(store, key, std::nullopt);
      return;
    }
    layer.fields = std::move(*fields);
    // Checks the variant before it is stored, so a mistake in a test's own fields shows up here. A
    // failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(layer.validate(kind).has_value());
    put(store, key, layer.to_json());
  }
  // Sets both entries on each call: an argument left empty clears that choice and does not keep
  // the earlier one.
  void choose(std::optional<std::string_view> profile, std::optional<std::string_view> project) {
    data().scopes.context.user =
        profile.has_value() ? std::optional<std::string>(*profile) : std::nullopt;
    data().scopes.context.project =
        project.has_value() ? std::optional<std::string>(*project) : std::nullopt;
  }

  // The song as stored, without variants. Tests pass it to scoped_song and build their expected
  // results from it.
  Song base_;
};

TEST_F(Views, PersonalVariantLiesOverTheProjectVariant) {
  put_variant(scopes::kProject, scopes::LayerFields{{"key", "D"}, {"bpm", 100}});
  // Null is an override of its own: it clears the bpm and does not let the project's 100 through.
  put_variant(scopes::kPersonal, scopes::LayerFields{{"key", "E"}, {"bpm", nullptr}});
  choose(kProfile, kProject);

  // With the flag set, both variants apply, the project first. The key goes from C to D to E, the
  // bpm from 90 to 100 to none, and the notes stay as they were because neither variant names
  // them.
  Result<Song> shown = controller().scoped_song(base_, true);
  ASSERT_TRUE(shown.has_value()) << shown.error();
  Song expected = base_;
  expected.key = "E";
  expected.bpm = std::nullopt;
  EXPECT_EQ(*shown, expected);

  // Without the flag the personal variant is left out although a profile is chosen, so the result
  // stops at key D and bpm 100.
  shown = controller().scoped_song(base_, false);
  ASSERT_TRUE(shown.has_value()) << shown.error();
  expected.key = "D";
  expected.bpm = 100;
  EXPECT_EQ(*shown, expected);

  // Only the project view chosen: the personal variant stays out even with the flag set.
  choose(std::nullopt, kProject);
  shown = controller().scoped_song(base_, true);
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ(*shown, expected);
}

TEST_F(Views, SongWithoutVariantsOrWithDeletedOnesIsShownUnchanged) {
  choose(kProfile, kProject);
  // Both views are chosen but neither has a variant for this song; that is a success and gives the
  // song itself.
  Result<Song> shown = controller().scoped_song(base_, true);
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ(*shown, base_);

  put_variant(scopes::kProject, scopes::LayerFields{{"notes", "tour"}});
  put_variant(scopes::kPersonal, scopes::LayerFields{{"notes", "anna"}});
  // Deletes the personal variant just written, so the project's notes must show through and not
  // the deleted text.
  put_variant(scopes::kPersonal, std::nullopt);
  shown = controller().scoped_song(base_, true);
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ(shown->notes, "tour");
  // With both variants deleted, nothing may remain of either, and the base song comes back whole.
  put_variant(scopes::kProject, std::nullopt);
  shown = controller().scoped_song(base_, true);
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ(*shown, base_);
}

TEST_F(Views, ChosenDefinitionThatIsGoneOrInConflictFailsEveryLookup) {
  choose(kProfile, kProject);
  const Result<Controller::ChosenDefinitions> chosen = controller().selected_definitions();
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  // The profile comes first in the pair and the project second.
  EXPECT_EQ(chosen->first, (scopes::Definition{std::string(kProfile), "Anna"}));
  EXPECT_EQ(chosen->second, (scopes::Definition{std::string(kProject), "Tour"}));

  // Choosing nothing is valid and gives two empty entries; the failure is kept for a choice that
  // cannot be found.
  choose(std::nullopt, std::nullopt);
  ASSERT_TRUE(controller().selected_definitions().has_value());
  EXPECT_EQ(*controller().selected_definitions(), Controller::ChosenDefinitions());

  struct Case {
    std::string_view name;
    std::optional<std::string_view> profile, project;
  };
  // Each case breaks one entry and leaves the other empty, so the failure can only come from the
  // entry named.
  const Case cases[] = {
      {"unknown profile", "11111111-2222-4333-8444-000000000000", std::nullopt},
      {"unknown project", std::nullopt, "99999999-8888-4777-8666-000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    choose(c.profile, c.project);
    const Result<Controller::ChosenDefinitions> failed = controller().selected_definitions();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), kChosenViewGone);
    // The song lookup checks the chosen definitions too, and fails even though the song itself has
    // no variants.
    const Result<Song> shown = controller().scoped_song(base_, false);
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error(), kChosenViewGone);
  }

  // The project now has two versions with different names, and the lookup fails instead of picking
  // one.
  fork(std::string(scopes::kProjectPrefix) + std::string(kProject),
       scopes::Definition{std::string(kProject), "Tour"}.to_json(),
       scopes::Definition{std::string(kProject), "Toer"}.to_json());
  // The profile is left out so that the conflicted project alone causes the failure.
  choose(std::nullopt, kProject);
  ASSERT_FALSE(controller().selected_definitions().has_value());
  EXPECT_EQ(controller().selected_definitions().error(), kChosenViewGone);

  // A deleted profile fails even where only the project variant is laid over.
  put(data().scopes.store, std::string(scopes::kUserPrefix) + std::string(kProfile), std::nullopt);
  // The project is no longer chosen, so its conflict plays no part in the failure below.
  choose(kProfile, std::nullopt);
  const Result<Song> shown = controller().scoped_song(base_, false);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error(), kChosenViewGone);
}

TEST_F(Views, VariantInConflictOrBrokenByTheSongFailsWithItsSentence) {
  choose(std::nullopt, kProject);
  // Built by hand because put_variant writes a single version, while the conflict needs two for
  // the same layer id.
  scopes::Layer layer{scopes::layer_id(scopes::kProject, kProject, base_.id),
                      base_.id,
                      std::string(kProject),
                      {{"key", "D"}}};
  scopes::Layer other = layer;
  other.fields = {{"key", "G"}};
  // The versions differ in the key, D against G. Showing either would hide the other, so the song
  // is refused with a sentence that points to the conflict.
  fork(std::string(scopes::kProjectLayerPrefix) + layer.id, layer.to_json(), other.to_json());
  Result<Song> shown = controller().scoped_song(base_, true);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error(),
            "Deze songvariant heeft verschillende versies. Los die eerst op bij Verschillende "
            "versies.");

  // A stored variant that no longer fits the song fails with the application's sentence.
  choose(kProfile, std::nullopt);
  // The conflicted project variant is still stored, but no project is chosen now, so only this
  // personal one matters.
  scopes::Layer broken{scopes::layer_id(scopes::kPersonal, kProfile, base_.id),
                       base_.id,
                       std::string(kProfile),
                       {{"key", nullptr}}};
  // Written directly, without the validation in put_variant. The overlay test shows that null is
  // fine for the bpm; for the key it is not, so applying this variant fails.
  put(data().scopes.store, std::string(scopes::kPersonalLayerPrefix) + broken.id, broken.to_json());
  shown = controller().scoped_song(base_, true);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error(), "Variantveld heeft een ongeldig type");
  shown = controller().scoped_song(base_, false);  // The personal variant is not looked at.
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ(*shown, base_);
}

TEST_F(Views, ContextsMatchOnlyWhenBothEntriesAgree) {
  choose(std::nullopt, kProject);
  constexpr std::string_view kMoved =
      "De actieve weergave is intussen veranderd. Open de variant opnieuw.";
  struct Case {
    std::string_view name;
    scopes::Context expected;
    bool matches;
  };
  // Both entries must be equal. An extra profile counts as a mismatch just as a missing project
  // does, so an empty entry matches only an empty entry and is no wildcard.
  const Case cases[] = {
      {"same project, no profile", {std::nullopt, std::string(kProject)}, true},
      {"a profile besides", {std::string(kProfile), std::string(kProject)}, false},
      {"no project", {std::nullopt, std::nullopt}, false},
      {"project in upper case", {std::nullopt, "99999999-8888-4777-8666-55555555555A"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> matched = controller().context_matches(c.expected);
    EXPECT_EQ(matched.has_value(), c.matches);
    // A match carries no value, so there is a sentence to compare only when the contexts differ.
    if (!matched.has_value()) {
      EXPECT_EQ(matched.error(), kMoved);
    }
  }
}

}  // namespace
}  // namespace morvel_show_core
