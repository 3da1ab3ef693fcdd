/*
 * Checks the snapshot that the controller's state gives: its keys and values for different
 * libraries, and that the parts kept between calls are never stale. StateSnapshot writes items
 * straight into the library store and the view store, bypassing the controller's actions, and
 * compares the snapshot with hand-built JSON. KeptSnapshot copies the library and run state of the
 * long-lived controller into a new one after a change and compares both answers member by member.
 * The steps within a test build on each other, so their order matters: a later one relies on parts
 * kept from the earlier ones. Time moves through the fixture's clock, because some smart lists
 * depend on which gigs have passed.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/src/agenda.h"
#include "core/src/controller.h"
#include "core/src/following.h"
#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/src/scopes.h"
#include "core/src/smartlists.h"
#include "core/tests/controller_test_access.h"
#include "core/tests/library_fixture.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::json::canonical_text;
using testing_support::id_of;
using testing_support::setlist;
using testing_support::song;
using testing_support::song_id;
using testing_support::texts;
using testing_support::with;

// Shown once for the whole view when the chosen profile or project cannot be used, not once per
// song.
constexpr std::string_view kChosenViewGone =
    "Gekozen profiel/project ontbreekt of heeft verschillende versies. Kies opnieuw of los de "
    "versies op.";
// The profile is a personal view, defined in the separate view store. The project is a shared one,
// defined in the library store with the songs.
constexpr std::string_view kProfile = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kProject = "99999999-8888-4777-8666-555555555555";

// Items are written as another device's sync would bring them in.
class StateSnapshot : public testing_support::LibraryTest {
 protected:
  // Asks for the state by both routes, the "state" action and the direct call, and expects the
  // same text from them. A test that uses this helper therefore covers the action as well.
  bj::object state() {
    const Result<bj::value> answered = controller().api("state", bj::object());
    EXPECT_TRUE(answered.has_value());
    const bj::value direct = controller().state();
    EXPECT_EQ(canonical_text(*answered), canonical_text(direct));
    return direct.as_object();
  }

  // Writes to the store directly, so the controller is not told about the change and has to notice
  // it when the next snapshot is built.
  void put_song(const Song& record) {
    put(data().store, std::string(kSongPrefix) + record.id, record.to_json());
  }
  static bj::array heads_of(const sync::Store& store, const std::string& key) {
    // A std::set runs in ascending order, so the array has a fixed order that can be compared with
    // the one in the snapshot.
    const std::set<std::string> heads = store.heads(key);
    return texts(std::vector<std::string>(heads.begin(), heads.end()));
  }
};

TEST_F(StateSnapshot, FreshLibraryHasEveryKeyInAscendingOrderWithItsEmptyValue) {
  const bj::object snapshot = state();
  std::vector<std::string> keys;
  // A boost::json object is walked in the order its members were inserted, so this list checks the
  // order of the keys and not just their presence.
  for (const auto& member : snapshot) {
    keys.emplace_back(member.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"active_set",
                                            "agenda",
                                            "agenda_automatic",
                                            "agenda_configured",
                                            "agenda_refreshed_at",
                                            "conflict_items",
                                            "conflicts",
                                            "current",
                                            "current_index",
                                            "device_controls",
                                            "devices",
                                            "display_songs",
                                            "events",
                                            "identity",
                                            "item_heads",
                                            "midi_mode",
                                            "playback_songs",
                                            "preset_index",
                                            "presets",
                                            "profile_provenance",
                                            "sets",
                                            "simulation_history",
                                            "smart_lists",
                                            "songs",
                                            "sorvane_link",
                                            "trigger_settings",
                                            "view"}));

  // Spells out the value of every key for an empty library. The one part that differs between
  // libraries is the identity's id, which is the library's own actor and is spliced into the text.
  const Result<bj::value> expected = morvel_base::json::parse(
      R"({"active_set":null,"agenda":[],"agenda_automatic":false,"agenda_configured":false,)"
      R"("agenda_refreshed_at":null,"conflict_items":[],"conflicts":[],"current":null,)"
      R"("current_index":null,"device_controls":{"bindings":[],"button_style":null,)"
      R"("source_device":""},"devices":[],"display_songs":[],"events":[],)"
      R"("identity":{"id":")" +
          data().actor +
          R"(","model":"","name":"","platform":""},"item_heads":{},)"
          R"("midi_mode":"simulation","playback_songs":[],"preset_index":null,"presets":[],)"
          R"("profile_provenance":null,"sets":[],"simulation_history":[],"smart_lists":[],)"
          R"("songs":[],"sorvane_link":true,"trigger_settings":null,)"
          R"("view":{"blocked":[],"context":{"project":null,"user":null},"errors":[],)"
          R"("local_heads":{},"projects":[],"users":[]}})",
      1 << 16);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  bj::object wanted = expected->as_object();
  // The text above has null for this key, but a fresh library shows the default trigger settings.
  // Taking them from the code keeps this test independent of what those defaults are.
  wanted["trigger_settings"] = trigger::Settings::default_().to_json();
  EXPECT_EQ(canonical_text(snapshot), canonical_text(wanted));
}

TEST_F(StateSnapshot, SongInConflictIsListedAsAConflictAndNowhereElse) {
  put_song(song(1, "Een"));
  put_song(song(2, "Twee"));
  const std::string key = std::string(kSongPrefix) + song_id(2);
  Song theirs = song(2, "Twee");
  theirs.artist = "Anderen";
  // The second song now has two versions that differ in artist. Both carry the title "Twee", so
  // the name expected in the conflict list does not depend on which version is used for it.
  fork(data().store, key, song(2, "Twee").to_json(), theirs.to_json());
  const std::string profile_key = std::string(scopes::kUserPrefix) + std::string(kProfile);
  // A second conflict, this time in the view store, to show that the snapshot gathers conflicts
  // from both stores.
  fork(data().scopes.store, profile_key,
       scopes::Definition{std::string(kProfile), "Anna"}.to_json(),
       scopes::Definition{std::string(kProfile), "Anne"}.to_json());

  const bj::object snapshot = state();
  // The second song is missing from the songs, the shown songs and the playing order alike; none
  // of them picks one of its versions.
  const bj::array one_song{song(1, "Een").to_json()};
  EXPECT_EQ(canonical_text(snapshot.at("songs")), canonical_text(one_song));
  EXPECT_EQ(canonical_text(snapshot.at("display_songs")), canonical_text(one_song));
  EXPECT_EQ(snapshot.at("playback_songs"), texts({song_id(1)}));
  // Library keys first, then the view store's.
  EXPECT_EQ(snapshot.at("conflicts"), texts({key, profile_key}));
  ASSERT_EQ(snapshot.at("conflict_items").as_array().size(), 2u);
  // A conflict is listed with its full key, a readable name and the number of versions.
  EXPECT_EQ(canonical_text(snapshot.at("conflict_items").as_array()[0]),
            R"({"id":")" + key + R"(","name":"Twee","versions":2})");

  // The expected heads cover the ordinary song as well as both conflicts, and take each key from
  // the store it lives in. A key in conflict has two heads, one for each version.
  bj::object item_heads;
  item_heads[std::string(kSongPrefix) + song_id(1)] =
      heads_of(data().store, std::string(kSongPrefix) + song_id(1));
  item_heads[key] = heads_of(data().store, key);
  item_heads[profile_key] = heads_of(data().scopes.store, profile_key);
  EXPECT_EQ(item_heads[key].as_array().size(), 2u);
  EXPECT_EQ(canonical_text(snapshot.at("item_heads")), canonical_text(item_heads));
  // The view's own list holds just the heads of the view store, so the song's keys must not appear
  // in it.
  EXPECT_EQ(canonical_text(snapshot.at("view").at("local_heads")),
            canonical_text(bj::object{{profile_key, heads_of(data().scopes.store, profile_key)}}));
}

TEST_F(StateSnapshot, ChosenViewThatDisappearedBlocksEverySongWithOneSentence) {
  // Put in reverse, so that the ids expected below in the order 1, 2 cannot simply be the order of
  // writing.
  put_song(song(2, "B"));
  put_song(song(1, "A"));
  // The context names a project for which no definition is stored, which is how a chosen view
  // looks after it has gone.
  data().scopes.context.project = std::string(kProject);
  const bj::object snapshot = state();
  // The songs can still be read in their plain form, without variants, while the view reports them
  // as blocked.
  EXPECT_EQ(canonical_text(snapshot.at("display_songs")), canonical_text(snapshot.at("songs")));
  const bj::object& view = snapshot.at("view").as_object();
  EXPECT_EQ(view.at("blocked"), texts({song_id(1), song_id(2)}));
  EXPECT_EQ(view.at("errors"), texts({std::string(kChosenViewGone)}));
  // The choice itself is left as it was, so the snapshot still tells which project is missing.
  EXPECT_EQ(canonical_text(view.at("context")),
            R"({"project":")" + std::string(kProject) + R"(","user":null})");
}

TEST_F(StateSnapshot, DisplaySongsShowTheChosenViewsVariants) {
  Song base = song(1, "Zoutelande");
  base.key = "C";
  put_song(base);
  put_song(song(2, "Zonder variant"));
  // The chosen project and a second one go into the library store, the profile into the view
  // store. The second project has no variants and is there for the list of projects.
  put(data().store, std::string(scopes::kProjectPrefix) + std::string(kProject),
      scopes::Definition{std::string(kProject), "Tour"}.to_json());
  put(data().store, std::string(scopes::kProjectPrefix) + id_of(7, 1),
      scopes::Definition{id_of(7, 1), "andere tour"}.to_json());
  put(data().scopes.store, std::string(scopes::kUserPrefix) + std::string(kProfile),
      scopes::Definition{std::string(kProfile), "Anna"}.to_json());
  // Stores one variant of the base song. Its id is derived from the kind, the owner and the song,
  // and the kind also decides the place: project layers go into the library store, personal ones
  // into the view store.
  const auto variant = [&](std::string_view kind, std::string_view owner, scopes::LayerFields f) {
    const scopes::Layer layer{scopes::layer_id(kind, owner, base.id), base.id, std::string(owner),
                              std::move(f)};
    const bool project = kind == scopes::kProject;
    put(project ? data().store : data().scopes.store,
        std::string(project ? scopes::kProjectLayerPrefix : scopes::kPersonalLayerPrefix) +
            layer.id,
        layer.to_json());
  };
  // Both views set the key, but only the project sets notes. That shows which one wins and what is
  // kept from the other.
  variant(scopes::kProject, kProject, {{"key", "D"}, {"notes", "tour"}});
  variant(scopes::kPersonal, kProfile, {{"key", "E"}});
  // The personal view comes first and the project second.
  data().scopes.context = {std::string(kProfile), std::string(kProject)};

  const bj::object snapshot = state();
  Song shown = base;
  // The layers stack: the key goes from C by way of the project's D to the personal E, while the
  // project's notes remain because the personal layer has none.
  shown.key = "E";
  shown.notes = "tour";
  EXPECT_EQ(canonical_text(snapshot.at("display_songs")),
            canonical_text(bj::array{shown.to_json(), song(2, "Zonder variant").to_json()}));
  // The plain list still has key C and no tour notes; variants change what is shown, not the song.
  EXPECT_EQ(canonical_text(snapshot.at("songs").as_array()[0]), canonical_text(base.to_json()));
  const bj::object& view = snapshot.at("view").as_object();
  EXPECT_TRUE(view.at("blocked").as_array().empty());
  EXPECT_TRUE(view.at("errors").as_array().empty());
  // "andere tour" is expected before "Tour", although it was stored later and a plain byte
  // comparison would put the capital first.
  EXPECT_EQ(canonical_text(view.at("projects")),
            R"([{"id":")" + id_of(7, 1) + R"(","name":"andere tour"},{"id":")" +
                std::string(kProject) + R"(","name":"Tour"}])");
  EXPECT_EQ(canonical_text(view.at("users")),
            R"([{"id":")" + std::string(kProfile) + R"(","name":"Anna"}])");
}

TEST_F(StateSnapshot, ConflictingVariantsAreNamedAfterTheirViewAsTheSnapshotKnowsIt) {
  put_song(song(1, "Zoutelande"));
  const std::string named = id_of(7, 1);
  const std::string deleted = id_of(7, 2);
  const std::string disputed = id_of(7, 3);
  const std::string nameless = id_of(7, 4);
  sync::Store& store = data().store;
  const auto definition_key = [](const std::string& id) {
    return std::string(scopes::kProjectPrefix) + id;
  };
  put(store, definition_key(named), scopes::Definition{named, "Tour"}.to_json());
  put(store, definition_key(deleted), scopes::Definition{deleted, "Oud"}.to_json());
  // Storing nullopt deletes the definition. The project differs from an unknown one in that the
  // store has seen it, and the expected names below tell the two apart.
  put(store, definition_key(deleted), std::nullopt);
  // Both versions carry the same name "A". The label for a disputed view therefore follows from
  // there being two versions, not from a difference between the names.
  fork(store, definition_key(disputed), scopes::Definition{disputed, "A"}.to_json(),
       scopes::Definition{disputed, "A"}.to_json());
  // A definition that is stored without conflict but whose name is a number, so there is no text
  // to show.
  put(store, definition_key(nameless), bj::object{{"id", nameless}, {"name", 5}});
  struct Case {
    std::string_view name;
    std::string owner;
    std::string expected;
  };
  // A conflicting variant is named as the view, a dot and the song title. A deleted view and one
  // without a usable name share a label, and a view the library has never had leaves just the
  // title.
  const std::vector<Case> cases = {
      {"named view", named, "Tour · Zoutelande"},
      {"deleted view", deleted, "Verwijderd profiel/project · Zoutelande"},
      {"view with two versions", disputed, "Profiel/project met verschillende namen · Zoutelande"},
      {"view value without a name text", nameless, "Verwijderd profiel/project · Zoutelande"},
      {"unknown view", id_of(7, 5), "Zoutelande"},
  };
  // The five variants belong to the same song, but the layer id includes the owner, so each case
  // gets a key of its own and they can stand in one library together.
  for (const Case& c : cases) {
    const scopes::Layer layer{scopes::layer_id(scopes::kProject, c.owner, song_id(1)),
                              song_id(1),
                              c.owner,
                              {{"key", "D"}}};
    // The versions differ in the key field, so the variant itself is in conflict, whatever the
    // state of its view.
    scopes::Layer other = layer;
    other.fields = {{"key", "E"}};
    fork(store, std::string(scopes::kProjectLayerPrefix) + layer.id, layer.to_json(),
         other.to_json());
  }
  const bj::object snapshot = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works out the same layer id as when the variant was stored, to find its entry in the
    // conflict list.
    const std::string key = std::string(scopes::kProjectLayerPrefix) +
                            scopes::layer_id(scopes::kProject, c.owner, song_id(1));
    const bj::value* found = nullptr;
    for (const bj::value& item : snapshot.at("conflict_items").as_array()) {
      if (item.at("id") == bj::value(key)) {
        found = &item;
      }
    }
    // Fatal on purpose: the next line follows the pointer, which stays null if the variant is not
    // listed.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->at("name"), bj::value(c.expected));
  }
}

TEST_F(StateSnapshot, SmartListWithTooManySongsReportsItsSentenceAndListsNoSongs) {
  // One more than the 300 songs a smart list may hold. The spec used below has no rules, so it
  // matches all 301.
  for (int i = 0; i < 301; ++i) {
    put_song(song(i, "Nummer " + std::to_string(i)));
  }
  Setlist smart;
  smart.id = id_of(2, 1);
  smart.name = "Alles";
  // A stored song from an earlier resolve. If the snapshot fell back on stored songs when
  // resolving fails, this one would turn up in the answer.
  smart.songs = {song_id(4)};
  smart.source_fields.emplace(std::string(smartlists::kSpecKey), smartlists::Spec().to_text());
  Setlist failed = smart;
  failed.id = id_of(2, 2);
  // Replaces the source fields as a whole, so this list has an import error and no spec. That is
  // why its entry shows the spec as null.
  failed.source_fields = {{std::string(smartlists::kImportErrorKey), "Filter niet omgezet"}};
  put(data().store, std::string(kSetPrefix) + smart.id, smart.to_json());
  put(data().store, std::string(kSetPrefix) + failed.id, failed.to_json());
  // The active set is the one with too many songs, and the current song is in its stored list.
  // Both would give a playing order and an index if the stored songs were used.
  data().active_set = smart.id;
  data().current = song_id(4);

  const bj::object snapshot = state();
  // Each list reports its own sentence with count 0: one failed while resolving, the other was
  // already marked at import.
  EXPECT_EQ(canonical_text(snapshot.at("smart_lists")),
            R"([{"count":0,"error":"Meer dan 300 nummers gevonden. Verfijn de filters of gebruik )"
            R"(Alle nummers.","id":")" +
                smart.id + R"(","spec":)" + canonical_text(smartlists::Spec().to_json()) + R"(},)" +
                R"({"count":0,"error":"Filter niet omgezet","id":")" + failed.id +
                R"(","spec":null}])");
  // Neither resolves now: both are listed without songs, and the active one plays none.
  Setlist smart_listed = smart;
  smart_listed.songs.clear();
  Setlist failed_listed = failed;
  failed_listed.songs.clear();
  EXPECT_EQ(canonical_text(snapshot.at("sets")),
            canonical_text(bj::array{smart_listed.to_json(), failed_listed.to_json()}));
  EXPECT_EQ(snapshot.at("playback_songs"), texts({}));
  // The current song is still set, but with an empty playing order it has no place, so the index
  // is null.
  EXPECT_EQ(snapshot.at("current_index"), bj::value(nullptr));
}

TEST_F(StateSnapshot, AgendaTimeAndSwitchesFollowTheLibraryRecord) {
  // Without a cached online agenda the time comes from the library record. A feed address makes
  // the agenda configured, but not automatic.
  data().agenda_refreshed_at = "2024-01-01T10:00:00Z";
  data().agenda_feed_url = "https://example.invalid/feed.ics";
  data().local_title_link = false;
  data().profile_provenance = "bandhelper";
  bj::object snapshot = state();
  EXPECT_EQ(snapshot.at("agenda_refreshed_at"), bj::value("2024-01-01T10:00:00Z"));
  EXPECT_EQ(snapshot.at("agenda_configured"), bj::value(true));
  EXPECT_EQ(snapshot.at("agenda_automatic"), bj::value(false));
  EXPECT_EQ(snapshot.at("sorvane_link"), bj::value(false));
  EXPECT_EQ(snapshot.at("profile_provenance"), bj::value("bandhelper"));

  // Once there is a cached agenda, its fetch time is shown instead of the one in the record, and
  // the agenda counts as automatic. The feed address has not changed in between.
  agenda::Cache cache;
  cache.fetched_at = "2024-02-02T08:30:00Z";
  data().online_agenda = cache;
  data().local_title_link = true;
  snapshot = state();
  EXPECT_EQ(snapshot.at("agenda_refreshed_at"), bj::value("2024-02-02T08:30:00Z"));
  EXPECT_EQ(snapshot.at("agenda_automatic"), bj::value(true));
  EXPECT_EQ(snapshot.at("sorvane_link"), bj::value(true));
}

TEST_F(StateSnapshot, EventsListTheNewestHundredSelectionsOldestFirst) {
  // The log belongs to the controller's run state and not to the library, so it is filled here by
  // hand.
  std::vector<plugins::SongSelected>& log = runtime().selection_log;
  // Entries 0 to 100 make 101, one more than is shown. The oldest, event-0, drops out, which
  // leaves event-1 in front and event-100 at the end.
  for (int i = 0; i < 101; ++i) {
    log.push_back({"event-" + std::to_string(i), song_id(1), "Een"});
  }
  const bj::object snapshot = state();
  const bj::array& events = snapshot.at("events").as_array();
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(canonical_text(events.front()),
            R"({"event_id":"event-1","song_id":")" + song_id(1) + R"(","title":"Een"})");
  EXPECT_EQ(events.back().at("event_id"), bj::value("event-100"));
}

// What a controller that keeps nothing from earlier calls gives for the library, view and run
// of controller(): the snapshot, the playing order and the revision digest, as texts.
class KeptSnapshot : public StateSnapshot {
 protected:
  // Builds a second controller on the same path and gives it the current library and run state. It
  // has answered nothing before, so whatever it gives is computed from these inputs alone.
  std::vector<std::pair<std::string, std::string>> fresh_answers() {
    Result<Controller> fresh =
        Controller::from_data(path_, Controller::fresh_data(), Persistence::Private);
    EXPECT_TRUE(fresh.has_value());
    ControllerTestAccess::data(*fresh) = controller().data();
    // The selection log and the navigation are the parts of the run state handed over. If the
    // snapshot or playing order came to depend on another part, it would have to be copied here
    // too, or the comparison would fail without a stale answer.
    ControllerTestAccess::runtime(*fresh).selection_log = runtime().selection_log;
    ControllerTestAccess::runtime(*fresh).navigation = runtime().navigation;
    return answers(*fresh);
  }
  // Each member of the snapshot by its key, then the playing order and the revision digest
  // as the controller keeps them and as the store gives it.
  static std::vector<std::pair<std::string, std::string>> answers(const Controller& from) {
    std::vector<std::pair<std::string, std::string>> listed;
    const bj::value snapshot = from.state();
    for (const auto& member : snapshot.as_object()) {
      // The texts are compared exactly as written, so a member that has the same meaning but
      // another order of keys counts as different.
      listed.emplace_back(member.key(), morvel_base::json::record_text(member.value()));
    }
    std::string order;
    for (const std::string& id : from.playback_songs()) {
      order += id + ",";
    }
    // Three entries follow the members of the snapshot, and the code below counts on that: two of
    // them are found from the end of the list, and the action test adds 3 to the number of
    // members.
    listed.emplace_back("playing order", order);
    listed.emplace_back("revision digest", from.revision_digest());
    listed.emplace_back("digest of the store", following::revision_digest(from.data().store));
    return listed;
  }
  // The kept answers of controller() are byte for byte those of a controller built afresh.
  void expect_as_fresh(std::string_view step) {
    SCOPED_TRACE(step);
    // The long-lived controller answers first, from what it has kept, and the fresh one is built
    // after that.
    const std::vector<std::pair<std::string, std::string>> kept = answers(controller());
    const std::vector<std::pair<std::string, std::string>> fresh = fresh_answers();
    // A different length would make the loop read past the end of the shorter list, so this check
    // stops before it.
    ASSERT_EQ(kept.size(), fresh.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      SCOPED_TRACE(kept[i].first);
      EXPECT_EQ(kept[i], fresh[i]);
    }
    // The last two entries are the digest as the controller keeps it and the digest worked out
    // from the store. Comparing them also catches a mistake that both controllers share.
    EXPECT_EQ(kept[kept.size() - 2].second, kept.back().second);
  }
  // The fields replace those of an earlier layer for the same view and song, because the id is
  // made from the kind, the owner and the song.
  void put_layer(std::string_view kind, std::string_view owner, const std::string& song,
                 scopes::LayerFields fields) {
    const scopes::Layer layer{scopes::layer_id(kind, owner, song), song, std::string(owner),
                              std::move(fields)};
    const bool project = kind == scopes::kProject;
    put(project ? data().store : data().scopes.store,
        std::string(project ? scopes::kProjectLayerPrefix : scopes::kPersonalLayerPrefix) +
            layer.id,
        layer.to_json());
  }
  // Makes every save fail (the library's folder becomes a file) while `during` runs.
  void with_saves_failing(const std::function<void()>& during) {
    // The folder makes way for a file of the same name, so nothing can be written inside it. The
    // assertion leaves this function if that fails, and `during` does not run.
    std::filesystem::remove_all(folder_);
    ASSERT_TRUE(
        morvel_base::files::write_atomically(folder_, "x", morvel_base::files::Privacy::Private));
    during();
    // Puts back an empty folder. What was saved earlier is gone from disk, but the controller
    // still holds its library in memory and later saves can succeed.
    std::filesystem::remove(folder_);
    std::filesystem::create_directories(folder_);
  }
};

TEST_F(KeptSnapshot, IsTheFreshSnapshotAfterEveryKindOfChange) {
  // Titles run from "Nummer 0" to "Nummer 11", so the list on "1" starts with songs 1, 10 and 11.
  for (int i = 0; i < 12; ++i) {
    put_song(song(i, "Nummer " + std::to_string(i)));
  }
  midi::Preset preset;
  preset.id = id_of(3, 1);
  preset.name = "Klank";
  put(data().store, std::string(midi::kPresetKeyPrefix) + preset.id, preset.to_json());
  Setlist smart = setlist(id_of(2, 1), "Met een 1", {});
  smartlists::Spec spec;
  spec.rules.push_back({smartlists::field::kTitle, smartlists::op::kContains, "1"});
  smart.source_fields.emplace(std::string(smartlists::kSpecKey), spec.to_text());
  put(data().store, std::string(kSetPrefix) + smart.id, smart.to_json());
  Setlist fast = setlist(id_of(2, 4), "Snel", {});
  // A second smart list looks at tempo instead of title, so an edit can affect one list and leave
  // the other alone.
  smartlists::Spec quick;
  quick.rules.push_back({smartlists::field::kBpm, smartlists::op::kGreater, "100"});
  fast.source_fields.emplace(std::string(smartlists::kSpecKey), quick.to_text());
  put(data().store, std::string(kSetPrefix) + fast.id, fast.to_json());
  const Setlist evening = setlist(id_of(2, 2), "Avond", {song_id(0), song_id(1), song_id(2)});
  put(data().store, std::string(kSetPrefix) + evening.id, evening.to_json());
  put(data().store, std::string(scopes::kProjectPrefix) + std::string(kProject),
      scopes::Definition{std::string(kProject), "Tour"}.to_json());
  put(data().scopes.store, std::string(scopes::kUserPrefix) + std::string(kProfile),
      scopes::Definition{std::string(kProfile), "Anna"}.to_json());
  // One variant in each store, so changes to shared and personal layers both matter to the shown
  // songs.
  put_layer(scopes::kProject, kProject, song_id(1), {{"key", "D"}});
  put_layer(scopes::kPersonal, kProfile, song_id(3), {{"notes", "zacht"}});
  data().scopes.context = {std::string(kProfile), std::string(kProject)};
  data().active_set = evening.id;
  data().current = song_id(2);
  // A copy of the whole store as it is now, to put back near the end of the test.
  const sync::Store first_store = data().store;
  // The first call fills the kept parts and the second answers from them with nothing changed in
  // between.
  expect_as_fresh("first snapshot");
  expect_as_fresh("nothing changed");

  // The new title still contains "1", so the song stays in the list while its title and its place
  // in sorted lists may change. Its project variant must be applied to the new version.
  Song renamed = song(1, "Nummer 1 nieuw");
  edit_song(renamed);
  expect_as_fresh("a song edited, still in the smart list, with its variant");
  // "Nummer 4" had no "1" in its title and "Nummer 41" has, so the list gains a song it did not
  // hold.
  edit_song(song(4, "Nummer 41"));
  expect_as_fresh("a song edited into the smart list");
  // Notes are used by neither rule. The lists stay the same, but the song itself must still be
  // shown with its new text.
  Song quiet = song(9, "Nummer 9");
  quiet.notes = "rustig";
  edit_song(quiet);
  expect_as_fresh("a song edited where no smart list looks");
  // A tempo of 120 passes the rule "greater than 100", so this edit reaches the second list while
  // the title list is unaffected.
  quiet.bpm = 120;
  edit_song(quiet);
  expect_as_fresh("a song edited into the smart list on tempo");
  // The first call replaces an existing variant, the second adds one for a song that had none.
  put_layer(scopes::kProject, kProject, song_id(1), {{"key", "E"}});
  put_layer(scopes::kProject, kProject, song_id(5), {{"key", "F"}});
  expect_as_fresh("variants changed and added");

  const std::string before_failure = morvel_base::json::record_text(controller().state());
  // The edit carries the current heads, so it is refused for the failed save and not for being
  // stale.
  with_saves_failing([&] {
    const Result<bj::value> answer = controller().api(
        "song/edit", with({{"song", song(2, "Nooit bewaard").to_json()},
                           {"heads", heads(std::string(kSongPrefix) + song_id(2))}}));
    EXPECT_FALSE(answer.has_value());
  });
  // The library is back as it was, and so must be the kept parts: a title from the failed edit
  // must not remain in them.
  EXPECT_EQ(morvel_base::json::record_text(controller().state()), before_failure);
  expect_as_fresh("an edit rolled back");
  // This edit starts from the rolled-back state and changes the same song, so leftovers of the
  // failed edit would show here.
  edit_song(song(2, "Nummer 2 toch"));
  expect_as_fresh("the next edit after the rollback");

  conflict_song(song_id(6));
  expect_as_fresh("a song in conflict after a merge");
  // Deletes one song and adds another, so the number of songs stays equal while the songs differ.
  // A check on the count alone would miss it.
  put(std::string(kSongPrefix) + song_id(7), std::nullopt);
  put_song(song(30, "Nummer 30"));
  expect_as_fresh("a song deleted, another added");
  ASSERT_TRUE(controller().api("song/select", with({{"id", bj::string(song_id(1))}})).has_value());
  ASSERT_TRUE(controller().api("set/select", with({{"id", ""}})).has_value());
  expect_as_fresh("a selection, then no set");

  // A smart list of the songs played at a gig: the gig lies ahead until the clock passes it.
  agenda::Event gig;
  // The gig uses the evening set, so songs 0, 1 and 2 count as performed once it is past. The
  // steps need the clock to stand before the gig, yet close enough that a day later it is over.
  gig.uid = "optreden-1";
  gig.id = agenda::event_id(gig.uid);
  gig.title = "Optreden";
  gig.start = "2023-11-15T20:00:00Z";
  gig.end = "2023-11-15T23:00:00Z";
  gig.source_present = true;
  gig.set_id = evening.id;
  put(data().store, std::string(agenda::kItemPrefix) + gig.id, gig.to_json());
  Setlist played = setlist(id_of(2, 3), "Gespeeld", {});
  smartlists::Spec performed;
  performed.rules.push_back({smartlists::field::kTimesPerformed, smartlists::op::kGreater, "0"});
  played.source_fields.emplace(std::string(smartlists::kSpecKey), performed.to_text());
  put(data().store, std::string(kSetPrefix) + played.id, played.to_json());
  expect_as_fresh("a gig ahead");
  // Time passes but no gig does, so the answer must stay the same although the clock reads
  // differently.
  clock_.advance(std::chrono::minutes(1));
  expect_as_fresh("the clock moved on, the gig still ahead");
  // Changes a song that the gig makes relevant, after the clock has moved. The edit and the time
  // both have to be taken into account.
  edit_song(song(0, "Nummer 0 later"));
  expect_as_fresh("a song of the gig edited as the clock moves on");
  // Nothing is written in this step. The new members of the list come from the clock alone, so
  // parts kept on the strength of an unchanged store would be out of date.
  clock_.advance(std::chrono::hours(24));
  expect_as_fresh("the gig played, the library as it was");

  // The store is swapped as a whole for the earlier copy, without any edit. Parts kept from the
  // newer one, such as the gig, the added song and the renamed titles, must all go.
  data().store = first_store;
  expect_as_fresh("the library replaced by an older one");
  // The stores stay the same in the next two steps and just the choice of view changes, which
  // affects the variants and the blocked songs.
  data().scopes.context.project.reset();
  expect_as_fresh("the project view left");
  // No profile with this id is stored, so the snapshot goes from usable variants to a view that
  // cannot be applied.
  data().scopes.context.user = id_of(9, 9);
  expect_as_fresh("a personal view that does not exist");
}

// Every action answers from the parts kept since the action before: after each kind, the
// snapshot it answers and the one asked for afterwards are those of a controller built afresh,
// and the answer counts as current, as the router takes it without comparing.
TEST_F(KeptSnapshot, EveryKindOfActionAnswersTheSnapshotBuiltAfresh) {
  using testing_support::kAlpha;
  using testing_support::kBeta;
  using testing_support::kCharlie;
  using testing_support::kSetId;
  // Replaces the whole library with one of three songs, keeping the actor of the old one.
  data() = testing_support::three_songs(data().actor, {kAlpha, kBeta, kCharlie});
  const std::string set_key = std::string(kSetPrefix) + std::string(kSetId);
  const auto song_key = [](std::string_view id) {
    return std::string(kSongPrefix) + std::string(id);
  };
  midi::Preset preset;
  preset.id = id_of(3, 1);
  preset.name = "Klank";
  const std::string preset_key = std::string(midi::kPresetKeyPrefix) + preset.id;
  struct Step {
    std::string_view name;
    std::string_view action;
    // The body is made by a function so that it is built right before its action. Heads read when
    // the table is set up would be stale after the first edit of the same item.
    std::function<bj::value()> body;
  };
  // The steps run in this order on one library: the set must be saved before it is chosen, and it
  // is deleted last. Between them they touch songs, sets, presets, settings and the selection.
  const Step steps[] = {
      {"a new song", "song/edit",
       [&] {
         return with({{"song", song(40, "Nieuw").to_json()}, {"heads", bj::array()}});
       }},
      {"a song edited", "song/edit",
       [&] {
         return with({{"song", song(kAlpha, "alpha, anders").to_json()},
                      {"heads", heads(song_key(kAlpha))}});
       }},
      {"a setlist saved", "set/save",
       [&] {
         return with({{"set", setlist(std::string(kSetId), "Winter",
                                      {std::string(kCharlie), std::string(kAlpha)})
                                  .to_json()},
                      {"heads", heads(set_key)}});
       }},
      {"a setlist chosen", "set/select",
       [&] {
         return with({{"id", bj::string(kSetId)}});
       }},
      {"a song chosen at its place", "song/select",
       [&] {
         // The set was saved as Charlie, Alpha two steps earlier, so Alpha stands at index 1,
         // counted from 0.
         return with({{"id", bj::string(kAlpha)}, {"index", 1}});
       }},
      {"the current song chosen again", "song/select",
       [&] {
         return with({{"id", bj::string(kAlpha)}});
       }},
      {"a step forward", "song/step",
       [&] {
         return with({{"direction", 1}});
       }},
      {"a step back", "song/step",
       [&] {
         return with({{"direction", -1}});
       }},
      {"a preset saved", "preset/save",
       [&] {
         return with({{"preset", preset.to_json()}, {"heads", heads(preset_key)}});
       }},
      {"the MIDI settings", "midi/settings",
       [&] {
         return with({{"wrap", true}});
       }},
      {"the device renamed", "device/rename",
       [&] {
         return with({{"name", "Podium links"}});
       }},
      {"a song deleted", "song/delete",
       [&] {
         // The answer of the preview serves as the body of the deletion. If the preview fails, an
         // empty value is sent, so the step fails on its own assertion instead of reading a
         // missing result.
         const Result<bj::value> preview =
             controller().api("song/delete_preview", with({{"id", bj::string(kCharlie)}}));
         EXPECT_TRUE(preview.has_value()) << preview.error();
         return preview.has_value() ? *preview : bj::value();
       }},
      {"no setlist chosen", "set/select",
       [&] {
         return with({{"id", ""}});
       }},
      {"a setlist deleted", "set/delete",
       [&] {
         return with({{"id", bj::string(kSetId)}, {"heads", heads(set_key)}});
       }},
      {"the state asked for", "state", [] { return bj::value(bj::object()); }},
  };
  expect_as_fresh("before any action");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Result<bj::value> answer = controller().api(step.action, step.body());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const bj::object& answered = answer->as_object();
    // Some actions put the snapshot under "state" next to other results, others answer the
    // snapshot itself. The check on "playback_songs" makes sure that a snapshot was found.
    const bj::value* state = answered.if_contains("state");
    const bj::object& shown = state != nullptr ? state->as_object() : answered;
    ASSERT_TRUE(shown.contains("playback_songs"));
    // Has to come before any other call to state(), which would build a snapshot of its own and
    // hide an answer that was already out of date.
    EXPECT_TRUE(controller().last_snapshot_current());
    const std::vector<std::pair<std::string, std::string>> fresh = fresh_answers();
    // The fresh list has three more entries than the snapshot has members: the playing order and
    // two digests. They come last, so the members line up by index.
    ASSERT_EQ(shown.size() + 3, fresh.size());
    std::size_t i = 0;
    // Compares key and text at the same position, so the order of the members in the answer counts
    // too.
    for (const auto& member : shown) {
      SCOPED_TRACE(fresh[i].first);
      EXPECT_EQ(
          std::pair(std::string(member.key()), morvel_base::json::record_text(member.value())),
          fresh[i]);
      ++i;
    }
    expect_as_fresh(step.name);
  }
}

TEST_F(KeptSnapshot, StateReusingGivesBackOnlyWhatIsStillTheState) {
  put_song(song(1, "Een"));
  put_song(song(2, "Twee"));
  const bj::value before = controller().state();
  const std::string before_text = morvel_base::json::record_text(before);
  // Handing back the snapshot that still holds gives the same text, as the base case for the
  // altered ones below.
  EXPECT_EQ(morvel_base::json::record_text(controller().state_reusing(before)), before_text);

  // A snapshot with one song taken out. What the caller hands in must not be trusted to be
  // complete, so the song has to be back in the answer.
  bj::value altered = before;
  altered.as_object()["songs"].as_array().pop_back();
  EXPECT_EQ(morvel_base::json::record_text(controller().state_reusing(altered)), before_text);
  // The same members inserted from last to first. The values are right, but the object keeps its
  // insertion order, so reusing it as it is would give the keys in reverse.
  bj::object reordered;
  // Steps back before reading, because end() refers to no member. The loop ends when it has used
  // the first one.
  for (auto it = before.as_object().end(); it != before.as_object().begin();) {
    --it;
    reordered.emplace(it->key(), it->value());
  }
  EXPECT_EQ(morvel_base::json::record_text(controller().state_reusing(reordered)), before_text);

  // After an edit the earlier snapshot is whole and in order but no longer the state, so the
  // answer has to show the new title.
  edit_song(song(2, "Twee bis"));
  const std::string after_text = morvel_base::json::record_text(controller().state());
  // Makes sure that the edit shows at all; otherwise the last comparison could not tell an old
  // answer from a new one.
  ASSERT_NE(after_text, before_text);
  EXPECT_EQ(morvel_base::json::record_text(controller().state_reusing(before)), after_text);
}

TEST_F(KeptSnapshot, LastSnapshotIsCurrentUntilAnythingItShowsMoves) {
  EXPECT_FALSE(controller().last_snapshot_current());  // None built yet.
  put_song(song(1, "Een"));
  put_song(song(2, "Twee"));
  const Setlist evening = setlist(id_of(2, 2), "Avond", {song_id(1)});
  put(data().store, std::string(kSetPrefix) + evening.id, evening.to_json());
  // A list of performed songs makes the snapshot depend on the clock, which the last of the steps
  // below needs.
  Setlist played = setlist(id_of(2, 3), "Gespeeld", {});
  smartlists::Spec performed;
  performed.rules.push_back({smartlists::field::kTimesPerformed, smartlists::op::kGreater, "0"});
  played.source_fields.emplace(std::string(smartlists::kSpecKey), performed.to_text());
  put(data().store, std::string(kSetPrefix) + played.id, played.to_json());
  agenda::Event gig;
  gig.uid = "optreden-1";
  gig.id = agenda::event_id(gig.uid);
  gig.title = "Optreden";
  gig.start = "2023-11-15T20:00:00Z";
  gig.source_present = true;
  // Ties the gig to the evening set, so song 1 is the one that joins the list once the gig is
  // past.
  gig.set_id = evening.id;
  put(data().store, std::string(agenda::kItemPrefix) + gig.id, gig.to_json());

  // Each step changes what the snapshot shows, then builds it again.
  const std::pair<std::string_view, std::function<void()>> steps[] = {
      {"a song edited in the store", [&] { put_song(song(2, "Twee bis")); }},
      {"a song brought in by sync", [&] { put_song(song(3, "Drie")); }},
      {"the current song", [&] { data().current = song_id(1); }},
      {"the selection log",
       [&] {
         runtime().selection_log.push_back({"event-1", song_id(1), "Een"});
       }},
      {"the gig played as the clock passes it", [&] { clock_.advance(std::chrono::hours(24)); }},
  };
  // A step must make the snapshot out of date by itself, before state() is asked again. The
  // differing text then proves that the change was visible, and asking makes the snapshot current
  // once more.
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    const std::string before = morvel_base::json::record_text(controller().state());
    EXPECT_TRUE(controller().last_snapshot_current());
    step();
    // Asked right after the step: a state() call in between would bring the snapshot up to date
    // and the check would mean nothing.
    EXPECT_FALSE(controller().last_snapshot_current());
    EXPECT_NE(morvel_base::json::record_text(controller().state()), before);
    EXPECT_TRUE(controller().last_snapshot_current());
  }
  // The gig was already past, so an hour more alters no list. A check that went by the time alone
  // would throw the snapshot away here for nothing.
  clock_.advance(std::chrono::hours(1));
  EXPECT_TRUE(controller().last_snapshot_current());  // The clock moved, but nothing it shows.
  // An action answers the snapshot it leaves.
  edit_song(song(1, "Een bis"));
  EXPECT_TRUE(controller().last_snapshot_current());
  const Result<bj::value> selected =
      controller().api("song/select", with({{"id", bj::string(song_id(2))}}));
  ASSERT_TRUE(selected.has_value());
  EXPECT_TRUE(controller().last_snapshot_current());
  // The snapshot inside the answer is the state after the selection, not the one from before it.
  EXPECT_EQ(morvel_base::json::record_text(selected->at("state")),
            morvel_base::json::record_text(controller().state()));
}

}  // namespace
}  // namespace morvel_show_core
