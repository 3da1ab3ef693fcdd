/*
 * Exercises the controller's "view/..." actions through Controller::api: saving project views and
 * personal profiles, choosing them, laying song variants over the original, and carrying personal
 * data to a second controller. A definition has to be saved before it can be chosen, and a view
 * has to be chosen before its variants can be read or saved. Variant and definition bodies carry
 * the context the caller believes is current, so a body built before the choice changes is refused
 * afterwards. Project records live in data().store and personal ones in data().scopes.store, and
 * the tests hold that split in memory, in packages and after reopening.
 */
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/controller.h"
#include "core/src/records.h"
#include "core/src/scopes.h"
#include "core/tests/library_fixture.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kSongId = "6f1c2a4e-0b7d-4c55-9a63-1234567890ab";
constexpr std::string_view kProjectId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr std::string_view kProfileId = "9a2b7c1d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
constexpr std::string_view kOtherProfileId = "2c5d8e1f-4a7b-4c0d-9e3f-6a9b2c5d8e1f";
// The answer when the "context" of a variant or definition body, or the "expected" of a settings
// body, differs from the controller's current choice.
constexpr std::string_view kContextMoved =
    "De actieve weergave is intussen veranderd. Open de variant opnieuw.";

// Builds a context with both keys present: an absent choice becomes an explicit null, not a
// missing key. For example, no user with kProjectId gives a null "user" beside the project id.
// Bodies with missing keys are written out by hand in the settings test.
bj::value context_json(std::optional<std::string_view> user,
                       std::optional<std::string_view> project) {
  bj::object context;
  context.emplace("user", user.has_value() ? bj::value(*user) : bj::value(nullptr));
  context.emplace("project", project.has_value() ? bj::value(*project) : bj::value(nullptr));
  return context;
}

// Turns the current revision ids of an item into the "heads" of a request, which must match what
// the store holds at that moment. An empty set gives an empty array, the right value for an item
// that has no revision yet.
bj::array heads_of(const std::set<std::string>& heads) {
  bj::array array;
  for (const std::string& head : heads) {
    array.emplace_back(head);
  }
  return array;
}

// The controller's library lives in the folder's library.json, a second device's in "b".
class ViewActions : public testing_support::LibraryTest {
 protected:
  ViewActions() : LibraryTest(7) {}

  void SetUp() override {
    LibraryTest::SetUp();
    Song song;
    song.id = std::string(kSongId);
    song.title = "Zoutelande";
    song.key = "C";
    // The song goes straight into the in-memory store with no earlier heads, as its first
    // revision. A fatal failure here makes gtest skip the test body, so the tests can rely on
    // songs.at(0) being there.
    ASSERT_TRUE(data()
                    .store.edit("song:" + std::string(kSongId), data().actor, song.to_json(), {})
                    .has_value());
  }

  // Works for a path that has no file yet, and creating the controller does not write one. EXPECT
  // is used because ASSERT macros only compile in functions returning void; the error text is read
  // only when the check fails.
  static Controller open(const fs::path& path) {
    Result<Controller> opened = Controller::create(path);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return std::move(opened).value();
  }

  // Hands the result back untouched, so that refusals can be inspected; use ok() where a refusal
  // would be a test failure.
  Result<bj::value> api(std::string_view action, const bj::value& body) {
    return controller().api(action, body);
  }

  // Runs an action that must succeed and answers its value.
  bj::value ok(std::string_view action, const bj::value& body) {
    // A refusal is recorded as a failure and answered with a JSON null, so the test keeps running.
    // Looking up a key in that null then throws, which gtest reports as well.
    Result<bj::value> answer = api(action, body);
    EXPECT_TRUE(answer.has_value()) << action << ": " << answer.error();
    return answer.has_value() ? std::move(answer).value() : bj::value();
  }

  // The context is read from the controller at the moment of the call, so build the body after any
  // choose() it should agree with. Without a name the key is left out entirely, as a deletion
  // wants it and as the "Naam ontbreekt" case needs it.
  bj::value definition_body(std::string_view kind, std::string_view id,
                            std::optional<std::string_view> name, const bj::array& heads) {
    bj::object body;
    body.emplace("kind", kind);
    body.emplace("id", id);
    if (name.has_value()) {
      body.emplace("name", *name);
    }
    body.emplace("heads", heads);
    body.emplace("context", controller().data().scopes.context.to_json());
    return body;
  }

  // Replaces both sides of the choice at once; nullopt means none for that side, not "leave as it
  // is". The current context goes along as "expected", so the call passes the stale check, but a
  // given id must still belong to a saved definition of its kind.
  void choose(std::optional<std::string_view> user, std::optional<std::string_view> project) {
    bj::object body;
    body.emplace("expected", controller().data().scopes.context.to_json());
    body.emplace("context", context_json(user, project));
    ok("view/settings", body);
  }

  // A project view and a personal profile, both chosen.
  void make_views() {
    // Saving a definition does not choose it, and view/settings refuses an id without a
    // definition, hence two saves followed by the choice.
    ok("view/definition/save", definition_body("project", kProjectId, "Akoestisch", {}));
    ok("view/definition/save", definition_body("personal", kProfileId, "Gitaar", {}));
    choose(kProfileId, kProjectId);
  }

  // Reading a variant with view/layer takes neither fields nor heads, while view/layer/save needs
  // both. Leaving fields out is not the same as passing an empty object: the first is refused on
  // saving, the second deletes the variant. No owner is passed, because the action takes it from
  // the chosen context.
  bj::value layer_body(std::string_view kind, std::optional<bj::object> fields,
                       std::optional<bj::array> heads) {
    bj::object body;
    body.emplace("kind", kind);
    body.emplace("song_id", kSongId);
    body.emplace("context", controller().data().scopes.context.to_json());
    if (fields.has_value()) {
      body.emplace("fields", *fields);
    }
    if (heads.has_value()) {
      body.emplace("heads", *heads);
    }
    return body;
  }

  // Rebuilds the store key of a variant: the prefix for its kind, then the id made from kind,
  // owner and song. A kind other than scopes::kProject gets the personal prefix.
  std::string layer_key(std::string_view kind, std::string_view owner) const {
    return std::string(kind == scopes::kProject ? scopes::kProjectLayerPrefix
                                                : scopes::kPersonalLayerPrefix) +
           scopes::layer_id(kind, owner, kSongId);
  }

  // Goes by the key prefixes of both personal kinds, profiles and personal variants, so one stray
  // record of either kind is enough.
  static bool has_personal_item(const sync::Store& store) {
    for (const auto& [key, item] : store.revisions()) {
      if (key.starts_with(scopes::kUserPrefix) || key.starts_with(scopes::kPersonalLayerPrefix)) {
        return true;
      }
    }
    return false;
  }
};

// Follows the key through the layers: the song says C, the project variant G and the personal
// variant A. Taking the personal variant away must uncover G again, not C.
TEST_F(ViewActions, SavedVariantsShowInDisplaySongsWhileSongsKeepTheOriginal) {
  make_views();
  ok("view/layer/save", layer_body("project", bj::object{{"key", "G"}, {"bpm", 96}}, bj::array()));
  // The save answers the whole controller state, so both song lists can be checked without another
  // call. The empty heads say that this variant has no earlier revision.
  const bj::value state =
      ok("view/layer/save", layer_body("personal", bj::object{{"key", "A"}}, bj::array()));
  EXPECT_EQ(state.at("songs").at(0).at("key"), "C");
  EXPECT_EQ(state.at("display_songs").at(0).at("key"), "A");  // The personal value wins.
  // The personal variant sets no bpm, so the project's 96 shows through: variants are combined
  // field by field, not swapped as a whole.
  EXPECT_EQ(state.at("display_songs").at(0).at("bpm"), 96);

  // The personal variant is laid over the song with the project variant applied.
  const bj::value personal = ok("view/layer", layer_body("personal", std::nullopt, std::nullopt));
  EXPECT_EQ(personal.at("id"), bj::value(scopes::layer_id("personal", kProfileId, kSongId)));
  EXPECT_EQ(personal.at("name"), "Gitaar");
  EXPECT_EQ(personal.at("fields"), (bj::object{{"key", "A"}}));
  EXPECT_EQ(personal.at("inherited").at("key"), "G");
  EXPECT_EQ(personal.at("heads").as_array().size(), 1u);
  // A project variant lies directly on the original, so it inherits C even while a personal
  // profile is chosen.
  const bj::value project = ok("view/layer", layer_body("project", std::nullopt, std::nullopt));
  EXPECT_EQ(project.at("inherited").at("key"), "C");
  EXPECT_EQ(project.at("name"), "Akoestisch");

  // Saved: a reopened controller shows the same.
  Controller reopened = open(controller().path());
  EXPECT_EQ(reopened.state().at("display_songs").at(0).at("key"), "A");

  // Empty fields delete the variant; the deletion revision is the new head.
  const std::string key = layer_key("personal", kProfileId);
  // The variant now has a revision, so the heads must name it; an empty array would be refused as
  // stale.
  ok("view/layer/save",
     layer_body("personal", bj::object(), heads_of(controller().data().scopes.store.heads(key))));
  EXPECT_EQ(controller().state().at("display_songs").at(0).at("key"), "G");
  const bj::value deleted = ok("view/layer", layer_body("personal", std::nullopt, std::nullopt));
  EXPECT_EQ(deleted.at("fields"), bj::object());
  EXPECT_EQ(deleted.at("heads").as_array().size(), 1u);
}

// Goes through three stages, since each refusal needs its own state: nothing chosen, both views
// chosen, and finally a variant in conflict.
TEST_F(ViewActions, LayerActionsRefuseWithTheirSentences) {
  struct Case {
    std::string_view name, action;
    bj::value body;
    std::string_view sentence;
  };
  // The project exists but is not chosen, so the first case shows that a saved definition alone is
  // not enough.
  ok("view/definition/save", definition_body("project", kProjectId, "Akoestisch", {}));
  // Neither view chosen yet.
  const Case unchosen[] = {
      {"no project", "view/layer", layer_body("project", std::nullopt, std::nullopt),
       "Kies eerst een projectweergave"},
      {"no profile", "view/layer", layer_body("personal", std::nullopt, std::nullopt),
       "Kies eerst een persoonlijk profiel"},
  };
  for (const Case& c : unchosen) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = api(c.action, c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
  }
  ok("view/definition/save", definition_body("personal", kProfileId, "Gitaar", {}));
  choose(kProfileId, kProjectId);

  // These bodies are built after choose(), so their context is current, and each is then spoiled
  // in one place. That way the sentence belongs to the check being tested and not to an earlier
  // one.
  bj::value extra_key = layer_body("project", std::nullopt, std::nullopt);
  extra_key.as_object().emplace("extra", 1);
  bj::value other_song = layer_body("project", std::nullopt, std::nullopt);
  // Differs from kSongId in its first digit only: a well-formed id that belongs to no song.
  other_song.as_object()["song_id"] = "7f1c2a4e-0b7d-4c55-9a63-1234567890ab";
  bj::value stale = layer_body("project", std::nullopt, std::nullopt);
  // The project still matches and only the user is dropped, which shows that one differing side
  // makes the context stale.
  stale.as_object()["context"] = context_json(std::nullopt, kProjectId);
  // The heads "abc" are stale because no project variant has been saved yet, so only an empty
  // array would match. A title cannot be varied, whereas key, bpm and notes are accepted elsewhere
  // in these tests.
  const std::vector<Refusal> cases = {
      {"unknown action", "view/unknown", bj::object(), "Onbekende weergaveactie"},
      {"extra key", "view/layer", extra_key, "Variantkeuze ongeldig"},
      {"not an object", "view/layer/save", bj::value(nullptr), "Variantkeuze ongeldig"},
      {"stale context", "view/layer/save", stale, std::string(kContextMoved)},
      {"bad kind", "view/layer", layer_body("band", std::nullopt, std::nullopt),
       "Kies een persoonlijke of projectweergave"},
      {"unknown song", "view/layer", other_song, "Nummer ontbreekt of heeft een conflict"},
      {"no fields", "view/layer/save", layer_body("project", std::nullopt, bj::array()),
       "Variantvelden ontbreken"},
      {"field not allowed", "view/layer/save",
       layer_body("project", bj::object{{"title", "X"}}, bj::array()), "Songvariant ongeldig"},
      {"no heads", "view/layer/save", layer_body("project", bj::object{{"key", "G"}}, std::nullopt),
       "Variantversies ontbreken"},
      {"stale heads", "view/layer/save",
       layer_body("project", bj::object{{"key", "G"}}, bj::array{"abc"}),
       "Dit item is gewijzigd. Lees de versies opnieuw."},
  };
  expect_refusals(cases);

  // A variant item with two heads must be settled first.
  const std::string key = layer_key("project", kProjectId);
  sync::Store& store = data().store;
  scopes::Layer variant{scopes::layer_id("project", kProjectId, kSongId),
                        std::string(kSongId),
                        std::string(kProjectId),
                        {{"key", bj::value("G")}}};
  // The copy is taken before either edit, so both stores start without this variant. Two actors
  // then each write a first revision; neither replaces the other, and the merge keeps both as
  // heads. Copying after the first edit would make the second one stale.
  sync::Store branch = store;
  ASSERT_TRUE(store.edit(key, "0f8fad5b-d9cb-469f-a165-70867728950e", variant.to_json(), {}));
  ASSERT_TRUE(branch.edit(key, "1f8fad5b-d9cb-469f-a165-70867728950e", variant.to_json(), {}));
  ASSERT_TRUE(store.merge(branch));
  ASSERT_EQ(store.heads(key).size(), 2u);
  // The body itself is valid and the context current, so the conflict alone blocks even reading
  // the variant.
  const Result<bj::value> conflicted =
      api("view/layer", layer_body("project", std::nullopt, std::nullopt));
  ASSERT_FALSE(conflicted.has_value());
  EXPECT_EQ(conflicted.error(), "Los eerst de verschillende versies van deze variant op.");
}

// Only a project is saved here, which leaves kProfileId as a well-formed id without a definition.
TEST_F(ViewActions, SettingsChecksTheExpectedContextAndTheChosenDefinitions) {
  ok("view/definition/save", definition_body("project", kProjectId, "Akoestisch", {}));
  struct Case {
    std::string_view name;
    bj::value body;
    std::string_view sentence;
  };
  // Matches the controller's real context at this point, so cases using it as "expected" get past
  // the stale check and fail on the choice itself.
  const bj::value none = context_json(std::nullopt, std::nullopt);
  // A project id given as user is refused like an unknown one, because the ids are looked up per
  // kind.
  const Case cases[] = {
      {"stale expected",
       bj::object{{"expected", context_json(kProfileId, std::nullopt)}, {"context", none}},
       kContextMoved},
      {"no uuid", bj::object{{"expected", none}, {"context", context_json("abc", std::nullopt)}},
       "Weergaveprofiel ongeldig"},
      {"unknown profile",
       bj::object{{"expected", none}, {"context", context_json(kProfileId, std::nullopt)}},
       "Gekozen profiel/project ontbreekt of heeft verschillende versies. Kies opnieuw of los de "
       "versies op."},
      {"project id as profile",
       bj::object{{"expected", none}, {"context", context_json(kProjectId, std::nullopt)}},
       "Gekozen profiel/project ontbreekt of heeft verschillende versies. Kies opnieuw of los de "
       "versies op."},
      {"extra context key",
       bj::object{{"expected", none}, {"context", bj::object{{"user", nullptr}, {"x", 1}}}},
       "Weergavekeuze ongeldig"},
      {"missing expected", bj::object{{"context", none}}, "Weergavekeuze ongeldig"},
  };
  // The text of all the controller's data serves as a snapshot. It is compared after each case, so
  // a refusal that changed something is reported under its own name.
  const std::string before = controller().data().to_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = api("view/settings", c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
    EXPECT_EQ(controller().data().to_text(), before);
  }

  // Missing context keys mean none; the chosen project is saved.
  ok("view/settings",
     bj::object{{"expected", bj::object()}, {"context", bj::object{{"project", kProjectId}}}});
  EXPECT_EQ(controller().data().scopes.context.project, std::string(kProjectId));
  EXPECT_FALSE(controller().data().scopes.context.user.has_value());
  EXPECT_EQ(open(controller().path()).data().scopes.context.project, std::string(kProjectId));
}

// Walks one profile through its life: created, renamed, chosen, deleted and brought back. Each
// step passes the heads left by the step before, read from the store just in time.
TEST_F(ViewActions, DefinitionsAreCreatedRenamedAndDeleted) {
  ok("view/definition/save", definition_body("personal", kProfileId, "Gitaar", {}));
  const std::string key = std::string(scopes::kUserPrefix) + std::string(kProfileId);
  // Creating again over an existing head is refused by the store.
  const Result<bj::value> again =
      api("view/definition/save", definition_body("personal", kProfileId, "Gitaar", {}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Dit item is gewijzigd. Lees de versies opnieuw.");

  // The longest name that is accepted; 81 characters are refused in the next test.
  const std::string name80(80, 'n');
  ok("view/definition/save",
     definition_body("personal", kProfileId, name80,
                     heads_of(controller().data().scopes.store.heads(key))));
  EXPECT_EQ(scopes::definitions(controller().data().scopes.store, scopes::kUserPrefix).at(0).name,
            name80);

  ok("view/definition/save", definition_body("personal", kOtherProfileId, "Bas", {}));
  choose(kProfileId, std::nullopt);
  // Deleting a profile that is not chosen leaves the context alone.
  const std::string other = std::string(scopes::kUserPrefix) + std::string(kOtherProfileId);
  ok("view/definition/delete",
     definition_body("personal", kOtherProfileId, std::nullopt,
                     heads_of(controller().data().scopes.store.heads(other))));
  EXPECT_EQ(controller().data().scopes.context.user, std::string(kProfileId));
  // Deleting the chosen one clears it, in the saved change.
  ok("view/definition/delete",
     definition_body("personal", kProfileId, std::nullopt,
                     heads_of(controller().data().scopes.store.heads(key))));
  EXPECT_FALSE(controller().data().scopes.context.user.has_value());
  EXPECT_FALSE(open(controller().path()).data().scopes.context.user.has_value());

  // The heads are current, since they name the deletion revision. The refusal therefore comes from
  // the profile being gone and not from stale heads.
  const Result<bj::value> twice =
      api("view/definition/delete",
          definition_body("personal", kProfileId, std::nullopt,
                          heads_of(controller().data().scopes.store.heads(key))));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "Profiel/project ontbreekt of heeft een conflict");

  // The deletion revision as heads brings it back.
  ok("view/definition/save",
     definition_body("personal", kProfileId, "Terug",
                     heads_of(controller().data().scopes.store.heads(key))));
  // The other profile is still deleted and is not listed, so the count is one.
  EXPECT_EQ(scopes::definitions(controller().data().scopes.store, scopes::kUserPrefix).size(), 1u);
}

// Nothing is saved or chosen here. Each body starts from a valid creation or deletion and breaks
// one rule, so the order of the cases does not matter.
TEST_F(ViewActions, DefinitionActionsRefuseWithTheirSentences) {
  constexpr std::string_view kBadName = "Profiel-/projectnaam ongeldig";
  bj::value extra = definition_body("project", kProjectId, "A", {});
  extra.as_object().emplace("extra", true);
  bj::value stale = definition_body("project", kProjectId, "A", {});
  // No view is chosen, so naming a profile is already enough to be stale.
  stale.as_object()["context"] = context_json(kProfileId, std::nullopt);
  bj::value no_heads = definition_body("project", kProjectId, "A", {});
  no_heads.as_object().erase("heads");
  // The last case passes empty heads, which is correct for an item that was never saved, so its
  // sentence is about the missing definition.
  const std::vector<Refusal> cases = {
      {"extra key", "view/definition/save", extra, "Profiel-/projectkeuze ongeldig"},
      {"no heads", "view/definition/save", no_heads, "Profiel-/projectkeuze ongeldig"},
      {"stale context", "view/definition/delete", stale, std::string(kContextMoved)},
      {"bad kind", "view/definition/save", definition_body("band", kProjectId, "A", {}),
       "Kies een persoonlijke of projectweergave"},
      {"bad id", "view/definition/save", definition_body("project", "abc", "A", {}),
       "Profiel-/projectidentiteit ongeldig"},
      {"no name", "view/definition/save", definition_body("project", kProjectId, std::nullopt, {}),
       "Naam ontbreekt"},
      {"81 characters", "view/definition/save",
       definition_body("project", kProjectId, std::string(81, 'n'), {}), std::string(kBadName)},
      {"leading blank", "view/definition/save", definition_body("project", kProjectId, " A", {}),
       std::string(kBadName)},
      {"tab inside", "view/definition/save", definition_body("project", kProjectId, "A\tB", {}),
       std::string(kBadName)},
      {"missing", "view/definition/delete",
       definition_body("project", kProjectId, std::nullopt, {}),
       "Profiel/project ontbreekt of heeft een conflict"},
  };
  expect_refusals(cases);
}

TEST_F(ViewActions, PersonalPackageCarriesProfilesAndVariantsToASecondController) {
  make_views();
  ok("view/layer/save", layer_body("personal", bj::object{{"notes", "capo 2"}}, bj::array()));
  const bj::value package = ok("view/personal/export", bj::value(nullptr));
  EXPECT_EQ(package.at("format"), "morvel-personal-1");
  // Just the format and the store: the chosen context is not part of a package.
  EXPECT_EQ(package.as_object().size(), 2u);

  Controller second = open(folder_ / "b" / "library.json");
  // Kept to show that an import touches only the personal store and leaves the songs and projects
  // of the second library as they were.
  const std::string library_before = second.data().store.to_text();
  const Result<bj::value> imported = second.api("view/personal/import", package);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  // Compares the full text, so the revisions must arrive unaltered and not merely lead to the same
  // names.
  EXPECT_EQ(second.data().scopes.store.to_text(), controller().data().scopes.store.to_text());
  EXPECT_FALSE(second.data().scopes.context.user.has_value());  // The context stays behind.
  EXPECT_EQ(second.data().store.to_text(), library_before);
  EXPECT_EQ(open(second.path()).data().scopes.store.revision_count(),
            controller().data().scopes.store.revision_count());

  // Importing again adds nothing, and still saves.
  const std::size_t count = second.data().scopes.store.revision_count();
  ASSERT_TRUE(second.api("view/personal/import", package).has_value());
  EXPECT_EQ(second.data().scopes.store.revision_count(), count);

  // Both devices edited the same profile: the merge joins it to the latest.
  const std::string key = std::string(scopes::kUserPrefix) + std::string(kProfileId);
  // The heads are read before either rename. Both stores hold the same revisions at this point, so
  // the same heads are valid on both devices and the two renames grow from one revision.
  bj::object rename_a{{"kind", "personal"},
                      {"id", kProfileId},
                      {"name", "Gitaar A"},
                      {"heads", heads_of(controller().data().scopes.store.heads(key))},
                      {"context", controller().data().scopes.context.to_json()}};
  ok("view/definition/save", rename_a);
  bj::object rename_b = rename_a;
  rename_b["name"] = "Gitaar B";
  // The first controller has both views chosen and the second none, so the copied context would be
  // refused there as moved.
  rename_b["context"] = second.data().scopes.context.to_json();
  ASSERT_TRUE(second.api("view/definition/save", rename_b).has_value());
  // A fresh export is needed, because the earlier package was made before the rename to "Gitaar
  // A".
  ASSERT_TRUE(
      second.api("view/personal/import", ok("view/personal/export", bj::object())).has_value());
  // A plain store merge leaves two heads after such parallel edits, as in the variant test above;
  // the import has to end with one.
  EXPECT_EQ(second.data().scopes.store.heads(key).size(), 1u);
}

// Covers both layers of checking: first the wrapper with its keys and format, then the store
// inside, by its library name and the kinds of records it holds.
TEST_F(ViewActions, ImportRefusesForeignPackagesAndChangesNothing) {
  make_views();
  const bj::value good = ok("view/personal/export", bj::value(nullptr));

  bj::value wrong_format = good;
  wrong_format.as_object()["format"] = "morvel-personal-2";
  bj::value extra = good;
  extra.as_object().emplace("context", bj::object());

  // The record is an ordinary profile, so only the store's library name is wrong. The next two
  // stores turn this around: the right library name with a record that is not personal.
  sync::Store other_library = sync::Store::create("andere-bibliotheek");
  ASSERT_TRUE(other_library.edit(
      std::string(scopes::kUserPrefix) + std::string(kOtherProfileId), controller().data().actor,
      scopes::Definition{std::string(kOtherProfileId), "Bas"}.to_json(), {}));
  sync::Store with_project = sync::Store::create(std::string(scopes::kLocalLibrary));
  ASSERT_TRUE(with_project.edit(
      std::string(scopes::kProjectPrefix) + std::string(kOtherProfileId), controller().data().actor,
      scopes::Definition{std::string(kOtherProfileId), "Band"}.to_json(), {}));
  sync::Store with_song = sync::Store::create(std::string(scopes::kLocalLibrary));
  ASSERT_TRUE(with_song.edit("song:" + std::string(kSongId), controller().data().actor,
                             controller().state().at("songs").at(0), {}));
  // Wraps a store in the correct format, so that the refusal has to come from its contents.
  const auto package = [](const sync::Store& store) {
    return bj::value(bj::object{{"format", "morvel-personal-1"}, {"store", store.to_json()}});
  };

  struct Case {
    std::string_view name;
    bj::value body;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"not an object", bj::value("pakket"), "Persoonlijk pakket ongeldig"},
      {"extra key", extra, "Persoonlijk pakket ongeldig"},
      {"wrong format", wrong_format, "Gebruik een persoonlijk profielpakket"},
      {"other library", package(other_library), "Lokale profielbibliotheek ongeldig"},
      {"project record", package(with_project), "Onbekende scopegegevens"},
      {"song record", package(with_song), "Onbekende scopegegevens"},
  };
  Controller second = open(folder_ / "b" / "library.json");
  const std::string before = second.data().to_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = second.api("view/personal/import", c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
    EXPECT_EQ(second.data().to_text(), before);
  }
  // Neither opening the controller nor the refused imports wrote a library file.
  EXPECT_FALSE(fs::exists(second.path()));
}

TEST_F(ViewActions, PersonalRecordsNeverEnterTheLibraryStore) {
  make_views();
  ok("view/layer/save", layer_body("personal", bj::object{{"key", "D"}}, bj::array()));
  ok("view/layer/save", layer_body("project", bj::object{{"key", "E"}}, bj::array()));
  EXPECT_FALSE(has_personal_item(controller().data().store));
  // Project variants do belong in the library store, so the check above cannot pass merely because
  // no variant was stored.
  EXPECT_TRUE(controller().data().store.revisions().contains(layer_key("project", kProjectId)));
  EXPECT_TRUE(
      controller().data().scopes.store.revisions().contains(layer_key("personal", kProfileId)));
  EXPECT_FALSE(has_personal_item(open(controller().path()).data().store));
}

// Builds the stores directly, without a controller, because a number as name and a profile with
// two heads are needed.
TEST(DefinitionLabels, NameDeletionAndConflict) {
  sync::Store library = sync::Store::create("bandje");
  sync::Store local = sync::Store::create(std::string(scopes::kLocalLibrary));
  const std::string actor_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string actor_b = "1f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string project = std::string(scopes::kProjectPrefix) + std::string(kProjectId);
  const std::string user = std::string(scopes::kUserPrefix) + std::string(kProfileId);
  const std::string other = std::string(scopes::kUserPrefix) + std::string(kOtherProfileId);
  ASSERT_TRUE(library.edit(project, actor_a, bj::object{{"id", kProjectId}, {"name", "Band"}}, {}));
  // Copied while still empty, so the edits by the two actors become two heads of one profile after
  // the merge, with the names "A" and "B".
  sync::Store branch = local;
  ASSERT_TRUE(local.edit(user, actor_a, bj::object{{"name", "A"}}, {}));
  ASSERT_TRUE(branch.edit(user, actor_b, bj::object{{"name", "B"}}, {}));
  ASSERT_TRUE(local.merge(branch));
  // The edit answers the id of the new revision, which the deletion at the end must pass as the
  // head it replaces.
  const std::string created = *local.edit(other, actor_a, bj::object{{"name", 3}}, {});
  (void)library.edit("song:x", actor_a, bj::object(), {});
  const auto labels = scopes::definition_labels(library, local);
  // One project and two profiles: the song gets no label, and the profile with two heads counts
  // once.
  ASSERT_EQ(labels.size(), 3u);
  // The profiles come in key order, not in order of editing: kOtherProfileId starts with 2 and
  // kProfileId with 9, so the later edit is at index 1.
  EXPECT_EQ(labels[0], std::make_pair(project, std::string("Band")));
  EXPECT_EQ(labels[1].second, "Verwijderd profiel/project");  // "name" is no text.
  EXPECT_EQ(labels[2],
            std::make_pair(user, std::string("Profiel/project met verschillende namen")));
  // An edit without a value is a deletion. The item keeps its place in the list, which is why
  // index 1 is still the right one.
  ASSERT_TRUE(local.edit(other, actor_a, std::nullopt, {created}));
  EXPECT_EQ(scopes::definition_labels(library, local)[1].second, "Verwijderd profiel/project");
}

}  // namespace
}  // namespace morvel_show_core
