/*
 * Checks how items with several competing versions are listed, shown and settled. The first tests
 * call the conflict functions directly on plain Data. The later ones go through a Controller, with
 * "sync/versions" listing the heads and "sync/resolve" taking one of them back. Each conflict
 * needs the same order: write a base value, then let fork() grow rival heads from it, then read
 * the listing, since a choice must quote the heads it was made from. The controller tests reach
 * into the live store to plant the conflict, then check the answer, the library text and, for
 * some, the saved file.
 */
#include "core/src/conflicts.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/json.h"
#include "core/src/controller.h"
#include "core/src/domain.h"
#include "core/src/records.h"
#include "core/src/scopes.h"
#include "core/tests/controller_test_access.h"
#include "core/tests/library_fixture.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing_support::parsed;

// The fixture makes this id the library's own actor, so versions written with it must be reported
// as local. kOtherActor has to differ from it, or the two sides of a fork could not be told apart.
constexpr std::string_view kActor = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kOtherActor = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kSongId = "6f1c2a4e-0b7d-4c55-9a63-1234567890ab";
constexpr std::string_view kOwnerId = "a3bb189e-8bf9-3888-9912-ace4e6543002";
// Expected when the heads in a request are not the item's present conflict, which includes an item
// that has been settled since. The sentences are compared letter by letter, so a changed wording
// in the core must be changed here as well.
constexpr std::string_view kChangedMeanwhile =
    "Dit item is intussen gewijzigd. Lees de versies opnieuw.";
constexpr std::string_view kBadChoice = "Kies een versie en lees zo nodig de versies opnieuw";
constexpr std::string_view kNoLongerInConflict =
    "Dit item heeft geen conflict meer. Werk de lijst bij.";

using Value = std::optional<bj::value>;

// Writes `key` once on this device with `mine` and once on another device for each of
// `theirs`, all from the same heads, then merges them, as devices that changed the item
// independently leave it: one head per version.
void fork(sync::Store& store, std::string_view key, const Value& mine,
          const std::vector<Value>& theirs) {
  // Read once, before the first edit. With one head h, every version then has h as its parent and
  // they stand side by side; heads read again after an edit would make the next version a
  // successor that replaces the earlier one.
  const std::set<std::string> heads = store.heads(key);
  std::vector<sync::Store> others;
  for (const Value& value : theirs) {
    // Each rival value gets its own copy of the store as it was before the fork, so no rival knows
    // of another. A failing ASSERT in this helper leaves only the helper, and the calling test
    // runs on.
    others.push_back(store);
    ASSERT_TRUE(others.back().edit(key, kOtherActor, value, heads));
  }
  // Comes after the copies are taken, so that none of them holds this version, and before the
  // merges, so that it competes with what they bring in.
  ASSERT_TRUE(store.edit(key, kActor, mine, heads));
  for (const sync::Store& other : others) {
    const Result<std::size_t> merged = store.merge(other);
    ASSERT_TRUE(merged.has_value()) << merged.error();
  }
}
void fork(sync::Store& store, std::string_view key, const Value& mine, const Value& theirs) {
  // Naming the vector type sends the call to the list overload above instead of back to this one.
  fork(store, key, mine, std::vector<Value>{theirs});
}

bj::value song_json(std::string_view title) {
  // The id is the one song_key() uses, so the record and the key it is stored under agree. Two
  // songs from here differ in title alone.
  Song song;
  song.id = std::string(kSongId);
  song.title = std::string(title);
  return song.to_json();
}

std::string song_key() { return "song:" + std::string(kSongId); }

bj::value layer_json(std::string_view notes) {
  scopes::Layer layer;
  // Built from the same three parts as in layer_key(). Change both together, or the layer would
  // carry another id than its key.
  layer.id = scopes::layer_id(scopes::kPersonal, kOwnerId, kSongId);
  layer.song_id = std::string(kSongId);
  layer.owner_id = std::string(kOwnerId);
  layer.fields.emplace("notes", bj::value(notes));
  return layer.to_json();
}

std::string layer_key() {
  return std::string(scopes::kPersonalLayerPrefix) +
         scopes::layer_id(scopes::kPersonal, kOwnerId, kSongId);
}

TEST(ConflictItems, NamesEachItemByItsVersions) {
  // Song titles are looked up by the bare song id, while views are looked up by kind and id
  // together. That is why kOwnerId, known here only under "scope_user:", gives a name to a
  // personal override but not to a project override with the same owner.
  const conflicts::Names titles = {{std::string(kSongId), "Zoutelande"}};
  const conflicts::Names views = {{"scope_user:" + std::string(kOwnerId), "Mijn profiel"},
                                  {"scope_project:P", "Tournee"}};
  struct Case {
    std::string_view name;
    std::string key;
    Value mine, theirs;
    std::string expected;
  };
  // An empty optional stands for a deletion, which is a version like any other and counts as a
  // head.
  const Value deleted;
  // The order of preference is title, name, summary, then the name in source_fields:
  // {"name":"N","title":"T"} is shown as "T". A song_id goes before the item's own name, even when
  // the song is not in titles, so song "other" with name "N" gives "Nummer niet beschikbaar". A
  // known owner is put in front with a middle dot; an unknown one is left out.
  const std::vector<Case> cases = {
      {"only deletions", "song:x", deleted, deleted, "Verwijderd item"},
      {"a value without any name", "preset:x", parsed(R"({"notes":"a"})"), deleted,
       "Bewaarde gegevens"},
      {"a value that is no object", "preset:x", bj::value(3), bj::value("tekst"),
       "Bewaarde gegevens"},
      {"title before name", "set:x", parsed(R"({"name":"N","title":"T"})"), deleted, "T"},
      {"name before summary", "agenda:x", parsed(R"({"summary":"S","name":"N"})"), deleted, "N"},
      {"summary before source name", "agenda:x",
       parsed(R"({"summary":"S","source_fields":{"name":"Bron"}})"), deleted, "S"},
      {"source name", "set:x", parsed(R"({"source_fields":{"name":"Bron"}})"), deleted, "Bron"},
      {"a title that is no text is skipped", "set:x", parsed(R"({"title":1,"name":"N"})"), deleted,
       "N"},
      {"settled song", "project_override:x",
       parsed(R"({"song_id":"6f1c2a4e-0b7d-4c55-9a63-1234567890ab","name":"N"})"), deleted,
       "Zoutelande"},
      {"song not settled", "project_override:x", parsed(R"({"song_id":"other","name":"N"})"),
       deleted, "Nummer niet beschikbaar"},
      {"personal owner looks up the personal view", "personal_override:x",
       parsed(R"({"owner_id":"a3bb189e-8bf9-3888-9912-ace4e6543002",)"
              R"("song_id":"6f1c2a4e-0b7d-4c55-9a63-1234567890ab"})"),
       deleted, "Mijn profiel \u00B7 Zoutelande"},
      {"project owner looks up the project view", "project_override:x",
       parsed(R"({"owner_id":"P","title":"T"})"), deleted, "Tournee \u00B7 T"},
      {"project owner with only a personal view of that id", "project_override:x",
       parsed(R"({"owner_id":"a3bb189e-8bf9-3888-9912-ace4e6543002","title":"T"})"), deleted, "T"},
      {"unknown owner", "personal_override:x", parsed(R"({"owner_id":"Q","title":"T"})"), deleted,
       "T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data data = Controller::fresh_data();
    // Which of the library's two stores holds an item follows from its key. The reference points
    // into data, so the edits below are what conflict_items later reads.
    sync::Store& store = conflicts::store_for(data, c.key);
    // The key is new, so the base value has no heads to build on. The fork then replaces this one
    // head by two, which is the count expected below.
    ASSERT_TRUE(store.edit(c.key, kActor, bj::value("basis"), {}));
    fork(store, c.key, c.mine, c.theirs);
    const bj::array items = conflicts::conflict_items(data, titles, views);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("id"), bj::value(c.key));
    EXPECT_EQ(items[0].at("name"), bj::value(c.expected));
    EXPECT_EQ(items[0].at("versions"), bj::value(2u));
  }
}

TEST(ConflictItems, ListsLibraryKeysFirstThenViewKeysEachAscending) {
  Data data = Controller::fresh_data();
  const Value name = parsed(R"({"name":"N"})");
  // One plain sort of all the keys would put "personal_override:c" and "scope_user:a" before
  // "song:b". The expected list has them after it, which shows that each store is sorted by itself
  // and the library store comes first. "set:settled" keeps a single head and must not appear.
  for (const std::string key :
       {"song:b", "scope_user:a", "agenda:z", "personal_override:c", "set:settled"}) {
    sync::Store& store = conflicts::store_for(data, key);
    ASSERT_TRUE(store.edit(key, kActor, name, {}));
    if (key == "song:b") {
      fork(store, key, name, {bj::value(1), bj::value(2)});  // Three heads.
    } else if (key != "set:settled") {
      fork(store, key, name, bj::value(1));
    }
  }

  const bj::array items = conflicts::conflict_items(data, {}, {});
  std::vector<std::string> keys;
  for (const bj::value& item : items) {
    keys.emplace_back(item.at("id").as_string());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"agenda:z", "song:b", "personal_override:c",
                                            "scope_user:a"}));
  // Index 1 is "song:b": one version from this device and two from others.
  EXPECT_EQ(items[1].at("versions"), bj::value(3u));
}

TEST(WrittenBy, ComparesTheStampWithoutItsEditClock) {
  const std::string own(kActor);
  struct Case {
    std::string_view name;
    std::string actor;
    bool expected;
  };
  // A clock is ":w", a number, a dash and a counter at the very end of the stamp. Without the
  // counter, or with letters for the number, the tail counts as part of the id and the comparison
  // fails. In the stamp ending in ":w1-2:w3" the earlier ":w1-2" stays in front of whatever is
  // taken off, so that is no match either.
  const Case cases[] = {
      {"own edit stamp", own + ":w1700000000000-3", true},
      {"own id without clock", own, true},
      {"other device", std::string(kOtherActor) + ":w1700000000000-3", false},
      {"clock without counter", own + ":w1700000000000", false},
      {"clock that is no number", own + ":wx-1", false},
      {"only the last :w is the clock", own + ":w1-2:w3", false},
      {"automatic join", "morvel-identical-merge-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conflicts::written_by(c.actor, own), c.expected);
  }
}

TEST(ResolveRequest, ReadsObjectOrArrayAndRefusesAnythingElse) {
  // The order of the keys is free and repeated heads collapse: "b", "a", "b" is read as the set of
  // "a" and "b". The array form gives the same three values by position: id, revision, heads.
  const Result<conflicts::Request> object =
      conflicts::Request::from_json(parsed(R"({"heads":["b","a","b"],"revision":"a","id":"k"})"));
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(object->id, "k");
  EXPECT_EQ(object->revision, "a");
  EXPECT_EQ(object->heads, (std::set<std::string>{"a", "b"}));
  const Result<conflicts::Request> array =
      conflicts::Request::from_json(parsed(R"(["k","a",["a","b"]])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->heads, (std::set<std::string>{"a", "b"}));

  // The empty head lists in these texts are not what gets them refused; each has another fault,
  // such as an extra key, a numeric id or a fourth element. An empty list does parse, and is
  // turned down later as a conflict that has changed.
  for (const std::string_view text :
       {R"({"id":"k","revision":"a","heads":[],"extra":1})", R"({"id":"k","revision":"a"})",
        R"({"id":"k","revision":"a","heads":null})", R"({"id":1,"revision":"a","heads":[]})",
        R"({"id":"k","revision":"a","heads":[1]})", R"(["k","a"])", R"(["k","a",[],1])", R"("k")",
        "null"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(conflicts::Request::from_json(parsed(text)).has_value());
  }
}

class ConflictActions : public testing_support::FolderTest {
 protected:
  ConflictActions() : FolderTest(42) {}

  // The base version has to be called by name, because this override replaces it and path_ comes
  // from the base class. The actor is set before the controller takes the data over, so that
  // resolutions carry kActor. Nothing is written to path_ here, and the last test relies on that.
  void SetUp() override {
    FolderTest::SetUp();
    Data data = Controller::fresh_data();
    data.actor = std::string(kActor);
    Result<Controller> made = Controller::from_data(path_, std::move(data), Persistence::Saved);
    ASSERT_TRUE(made.has_value()) << made.error();
    controller_.emplace(std::move(made).value());
  }

  Controller& controller() { return *controller_; }

  // Uses EXPECT because the ASSERT macros need a function that returns void. After a failure the
  // caller receives a null value, so its lookups fail too instead of reading an error as a
  // listing.
  bj::value versions(std::string_view key) {
    const Result<bj::value> listing = controller().api("sync/versions", bj::object{{"id", key}});
    EXPECT_TRUE(listing.has_value()) << listing.error();
    return listing.has_value() ? *listing : bj::value();
  }

  // The "sync/resolve" body for choosing the version at `index` of a listing.
  static bj::value choice(const bj::value& listing, std::size_t index) {
    // The heads and versions of a listing run in parallel, so one index names the same version in
    // both. All heads go along, not just the chosen one, so that the controller can see whether
    // the conflict is still the one that was shown.
    return bj::object{{"id", listing.at("id")},
                      {"revision", listing.at("heads").at(index)},
                      {"heads", listing.at("heads")}};
  }

  // Empty until SetUp has built the controller, so controller() may be used from the test bodies
  // onwards.
  std::optional<Controller> controller_;
};

TEST_F(ConflictActions, VersionsListEveryHeadAndMarkThisDevicesOwn) {
  // A reference to the controller's own store. Edits made through it bypass the actions and their
  // saving, which is how a conflict gets there without a real exchange between devices.
  sync::Store& store = ControllerTestAccess::data(controller()).store;
  ASSERT_TRUE(store.edit(song_key(), kActor, song_json("Basis"), {}));
  fork(store, song_key(), song_json("Hier"), std::nullopt);

  const bj::value listing = versions(song_key());
  EXPECT_EQ(listing.at("id"), bj::value(song_key()));
  const bj::array& heads = listing.at("heads").as_array();
  const bj::array& entries = listing.at("versions").as_array();
  ASSERT_EQ(heads.size(), 2u);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_LT(heads[0].as_string(), heads[1].as_string());
  // Heads are ordered by revision id, so either version may come first. The loop therefore
  // recognises this device's version by its actor and counts it, instead of expecting it at a
  // fixed place. The deletion is listed with a null value.
  int local = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const bj::value& entry = entries[i];
    EXPECT_EQ(entry.at("revision"), heads[i]);
    const std::string actor(entry.at("actor").as_string());
    const bool mine = actor.starts_with(std::string(kActor) + ":w");
    EXPECT_EQ(entry.at("local"), bj::value(mine)) << actor;
    EXPECT_EQ(entry.at("value"), mine ? song_json("Hier") : bj::value(nullptr));
    local += mine ? 1 : 0;
  }
  EXPECT_EQ(local, 1);
  // Keys in ascending byte order, as the page and the browser compare texts.
  EXPECT_EQ(morvel_base::json::record_text(entries[0]).substr(0, 10), R"({"actor":")");
}

TEST_F(ConflictActions, VersionsRefuseWithTheirSentences) {
  sync::Store& store = ControllerTestAccess::data(controller()).store;
  ASSERT_TRUE(store.edit(song_key(), kActor, song_json("Basis"), {}));
  struct Case {
    std::string_view name;
    bj::value body;
    std::string_view sentence;
  };
  // An item with one head and an item the library does not know get the same sentence: there are
  // no versions to choose between in either case.
  const Case cases[] = {
      {"no object", bj::value("song:x"), "Kies een conflicterend item"},
      {"id missing", bj::object{}, "Kies een conflicterend item"},
      {"id no text", bj::object{{"id", 5}}, "Kies een conflicterend item"},
      {"one head", bj::object{{"id", song_key()}}, kNoLongerInConflict},
      {"unknown item", bj::object{{"id", "song:weg"}}, kNoLongerInConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = controller().api("sync/versions", c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
  }
}

TEST_F(ConflictActions, ChoosingTheDeletionLeavesOneDeletedHeadAndSaves) {
  sync::Store& store = ControllerTestAccess::data(controller()).store;
  ASSERT_TRUE(store.edit(song_key(), kActor, song_json("Basis"), {}));
  fork(store, song_key(), song_json("Hier"), std::nullopt);
  const bj::value listing = versions(song_key());
  const bj::array& entries = listing.at("versions").as_array();
  // The place of the deletion depends on the revision ids, so it is looked up; the next check also
  // covers the case that neither version is one.
  const std::size_t deletion = entries[0].at("value").is_null() ? 0 : 1;
  ASSERT_TRUE(entries[deletion].at("value").is_null());

  ASSERT_EQ(controller().state().at("conflict_items").as_array().size(), 1u);

  const Result<bj::value> answer = controller().api("sync/resolve", choice(listing, deletion));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->at("conflict_items").as_array().empty());
  const std::vector<const sync::Revision*> heads = controller().data().store.values(song_key());
  // Resolving adds a new revision on top of both old heads, hence its two parents, and so leaves
  // one head. Its value is the chosen one, here a deletion, and its author is this device, whoever
  // wrote the chosen version.
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_FALSE(heads[0]->value.has_value());
  EXPECT_EQ(heads[0]->parents.size(), 2u);
  EXPECT_TRUE(conflicts::written_by(heads[0]->actor, kActor));
  // Saved: the library opens again with the resolution in place.
  const Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->data().store.heads(song_key()), controller().data().store.heads(song_key()));
  // The item is settled now, so a stale listing is refused and the versions are gone.
  const Result<bj::value> again = controller().api("sync/resolve", choice(listing, 1 - deletion));
  ASSERT_FALSE(again.has_value());
  // The request still names the two old heads while the store now has one new head. It is refused
  // for that, although the revision it asks for was a real choice a moment ago.
  EXPECT_EQ(again.error(), kChangedMeanwhile);
  const Result<bj::value> listed =
      controller().api("sync/versions", bj::object{{"id", song_key()}});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), kNoLongerInConflict);
}

TEST_F(ConflictActions, ResolvesAViewStoreItemWithHeadsInAnyOrder) {
  sync::Store& store = ControllerTestAccess::data(controller()).scopes.store;
  ASSERT_TRUE(store.edit(layer_key(), kActor, layer_json("basis"), {}));
  fork(store, layer_key(), layer_json("hier"), layer_json("daar"));
  const bj::value listing = versions(layer_key());
  const bj::array& heads = listing.at("heads").as_array();
  // Taken from the same index as the head that the body sends as its revision, so this is the
  // value the item must end up with.
  const bj::value& chosen = listing.at("versions").at(1).at("value");
  // Array form, heads reversed and repeated: read as a set.
  const bj::array body = {layer_key(), heads[1], bj::array{heads[1], heads[0], heads[1]}};

  const Result<bj::value> answer = controller().api("sync/resolve", body);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const std::vector<const sync::Revision*> now =
      controller().data().scopes.store.values(layer_key());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(*now[0]->value, chosen);
  EXPECT_TRUE(controller().data().store.revisions().empty());  // The library store untouched.
}

TEST_F(ConflictActions, ResolveRefusesAndChangesNothing) {
  sync::Store& store = ControllerTestAccess::data(controller()).store;
  ASSERT_TRUE(store.edit(song_key(), kActor, song_json("Basis"), {}));
  // Three heads are needed here, so that a request can name two of them and still look like a
  // conflict.
  fork(store, song_key(), song_json("Hier"), {song_json("Daar"), song_json("Ginds")});
  const bj::value listing = versions(song_key());
  const bj::array& heads = listing.at("heads").as_array();
  const std::string before = controller().data().to_text();

  struct Case {
    std::string_view name;
    bj::value body;
    std::string_view sentence;
  };
  // choice() returns a fresh value each time, so every body is spoiled in one way without touching
  // the listing or the other bodies.
  bj::value extra = choice(listing, 0);
  extra.as_object()["note"] = "x";
  bj::value some = choice(listing, 0);
  some.as_object()["heads"] = bj::array{heads[0], heads[1]};
  bj::value more = choice(listing, 0);
  more.as_object()["heads"].as_array().emplace_back(std::string(64, 'f'));
  bj::value stranger = choice(listing, 0);
  stranger.as_object()["revision"] = std::string(64, 'f');
  // The checks run in the order shape, heads, revision. "song:weg" sends a revision that is no
  // head either, yet gets the sentence about changed heads. Only a request with exactly the
  // current heads gets as far as the check of its revision, as the last case does.
  const Case cases[] = {
      {"extra key", extra, kBadChoice},
      {"no object", bj::value(5), kBadChoice},
      {"heads missing", bj::object{{"id", song_key()}, {"revision", heads[0]}}, kBadChoice},
      {"only some heads", some, kChangedMeanwhile},
      {"one head too many", more, kChangedMeanwhile},
      {"item without conflict",
       bj::object{{"id", "song:weg"}, {"revision", "a"}, {"heads", bj::array{}}},
       kChangedMeanwhile},
      {"revision no head", stranger, "Deze versie hoort niet bij het huidige conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = controller().api("sync/resolve", c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
    EXPECT_EQ(controller().data().to_text(), before);
  }
}

TEST_F(ConflictActions, ResolveWhoseSaveFailsPutsTheLibraryBack) {
  sync::Store& store = ControllerTestAccess::data(controller()).store;
  ASSERT_TRUE(store.edit(song_key(), kActor, song_json("Basis"), {}));
  fork(store, song_key(), song_json("Hier"), song_json("Daar"));
  const bj::value listing = versions(song_key());
  // The full text is compared afterwards, because the resolution is made in memory before the save
  // is tried and must be undone completely when that fails.
  const std::string before = controller().data().to_text();
  fs::remove_all(folder_);  // The library's folder becomes a file: no save can succeed.
  ASSERT_TRUE(
      morvel_base::files::write_atomically(folder_, "x", morvel_base::files::Privacy::Private));

  const Result<bj::value> answer = controller().api("sync/resolve", choice(listing, 0));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(controller().data().to_text(), before);
  EXPECT_EQ(controller().data().store.heads(song_key()).size(), 2u);
}

TEST_F(ConflictActions, ResolveRefusedByTheLibraryCheckChangesNothing) {
  // A value that is no song reaches the store only through a damaged peer; the check of the
  // resolved library finds it and nothing is written.
  sync::Store& store = ControllerTestAccess::data(controller()).store;
  ASSERT_TRUE(store.edit(song_key(), kActor, song_json("Basis"), {}));
  fork(store, song_key(), song_json("Hier"), bj::value(3));
  const bj::value listing = versions(song_key());
  const std::string before = controller().data().to_text();

  // Index 0 may be the song or the number, as the order follows the revision ids. The refusal is
  // expected for both.
  const Result<bj::value> answer = controller().api("sync/resolve", choice(listing, 0));
  ASSERT_FALSE(answer.has_value());
  // The store is back in its old state here and still holds the number, so checking it again gives
  // the same error that the action must pass on unchanged.
  EXPECT_EQ(answer.error(), validate_domain(controller().data().store).error());
  EXPECT_EQ(controller().data().to_text(), before);
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace morvel_show_core
