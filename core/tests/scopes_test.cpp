/*
 * Runs the scope types from JSON reading through validation to lookup in a sync store, and pins
 * the exact sentence each refusal gives. The helpers build layers, definitions and item keys, and
 * write them as store revisions, with no scope validation of their own, so that bad records can be
 * stored and then met by the code under test. Tables of named cases pass each result through
 * error_of, where an empty sentence means success. Cases that break one rule keep the earlier ones
 * intact, since the order of checks decides which sentence comes out.
 */
#include "core/src/scopes.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/src/validation.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::scopes {
namespace {

namespace bj = boost::json;
using testing_support::error_of;
using testing_support::parsed;

// Layer ids are derived from these exact texts, and the expected ids below are written out in
// full. Changing a character here changes those ids.
constexpr std::string_view kOwner = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kSong = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kActor = "dev-1";

// The sentences are repeated here as literals, so a change of wording in the scopes code makes
// these tests fail instead of passing along with it.
constexpr std::string_view kBadContext = "Weergaveprofiel ongeldig";
// Answers for the id of a definition as well as its name: an id that is no UUID gives this same
// sentence.
constexpr std::string_view kBadName = "Profiel-/projectnaam ongeldig";
constexpr std::string_view kBadDefinitionData = "Profiel-/projectgegevens ongeldig";
constexpr std::string_view kDefinitionIdentity = "Profiel-/projectidentiteit wijkt af";
// Given when a stored record cannot be read as a layer at all. A layer that reads well but does
// not fit its kind or ids gives kBadLayer.
constexpr std::string_view kBadLayerData = "Variantgegevens ongeldig";
constexpr std::string_view kLayerIdentity = "Variantidentiteit wijkt af";
constexpr std::string_view kUnknownItem = "Onbekende scopegegevens";
constexpr std::string_view kBadLayer = "Songvariant ongeldig";
constexpr std::string_view kFieldNotAllowed = "Veld mag niet in een songvariant";
constexpr std::string_view kBadFieldType = "Variantveld heeft een ongeldig type";
constexpr std::string_view kBadLocalLibrary = "Lokale profielbibliotheek ongeldig";
constexpr std::string_view kUnknownPersonal = "Onbekende persoonlijke gegevens";
// One sentence for three situations: the definition was never written, its last revision is a
// deletion, or it has more than one head.
constexpr std::string_view kDefinitionUnsettled =
    "Gekozen profiel/project ontbreekt of heeft verschillende versies. Kies opnieuw of los de "
    "versies op.";
constexpr std::string_view kLayerUnsettled =
    "Deze songvariant heeft verschillende versies. Los die eerst op bij Verschillende versies.";

// A valid song whose optional tempo and scroll duration are both filled, so a layer that sets them
// to null has a visible effect. The pre-roll is 4 and not 0, so that a layer writing 0 can be told
// apart from one that is ignored.
Song song_with_tempo() {
  Song song;
  song.id = std::string(kSong);
  song.title = "Zwaluw";
  song.key = "Am";
  song.bpm = 120;
  song.notes = "rustig";
  song.auto_scroll_pre_roll_seconds = 4;
  song.auto_scroll_duration_seconds = 200;
  return song;
}

// A layer of `kind` for kOwner and kSong with its derived id and `fields` (a JSON object).
Layer layer_of(std::string_view kind, std::string_view fields) {
  Layer made;
  made.id = layer_id(kind, kOwner, kSong);
  made.song_id = std::string(kSong);
  made.owner_id = std::string(kOwner);
  // Kept in a named variable because the loop walks a reference into it. Calling as_object() on
  // the temporary in the loop header would leave that reference dangling.
  const bj::value values = parsed(fields);
  for (const bj::key_value_pair& member : values.as_object()) {
    made.fields.emplace(std::string(member.key()), member.value());
  }
  return made;
}

// Joins without adding a separator, so the prefix must bring its own.
std::string key_of(std::string_view prefix, std::string_view id) {
  return std::string(prefix) + std::string(id);
}

// Skips validate(), which lets tests store names such as "" or " Piet".
bj::value definition_json(std::string_view id, std::string_view name) {
  return Definition{std::string(id), std::string(name)}.to_json();
}

// Writes `value` (absent: a deletion) as a new revision on top of the item's heads.
void put(sync::Store& store, std::string_view key, std::optional<bj::value> value,
         std::string_view actor = kActor) {
  const morvel_base::Result<std::string> written =
      store.edit(key, actor, std::move(value), store.heads(key));
  ASSERT_TRUE(written.has_value()) << written.error();
}

// Gives the item two heads: two devices edit it from the same history and then merge.
void fork(sync::Store& store, std::string_view key, const bj::value& mine,
          const bj::value& theirs) {
  sync::Store other = store;
  put(store, key, mine, "dev-1");
  put(other, key, theirs, "dev-2");
  ASSERT_TRUE(store.merge(other).has_value());
  ASSERT_EQ(store.heads(key).size(), 2u);
}

// The two literal ids guard stored data: layers are found by recomputing their id, so a change in
// the derivation would orphan those already written.
TEST(LayerId, IsPinnedAndDependsOnEveryInputAsWritten) {
  const std::string personal = layer_id("personal", kOwner, kSong);
  const std::string project = layer_id("project", kOwner, kSong);
  EXPECT_EQ(personal, "572339ff-4e9c-5898-98a8-9c5a14edb229");
  // Here both the version nibble (fd) and the variant bits (d9) of the digest are rewritten.
  EXPECT_EQ(project, "7d4b0051-0c61-5d97-99a1-7c8cb661fb55");

  // Both variants spell the same UUID and differ only in the case of one letter. They must still
  // give different ids, because the text is used without normalising it.
  std::string upper_song(kSong);
  upper_song[0] = 'A';
  std::string lower_song(kSong);
  lower_song[0] = 'a';
  // Swapping owner and song is included to show that the position of each input counts, not just
  // the set of inputs.
  const std::vector<std::string> ids = {personal, project, layer_id("personal", kSong, kOwner),
                                        layer_id("personal", kOwner, upper_song),
                                        layer_id("personal", kOwner, lower_song)};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    ASSERT_EQ(ids[i].size(), 36u);
    // In the 8-4-4-4-12 text form, index 14 is the version digit, 5 for name-based UUIDs, and
    // index 19 holds the variant bits, which allow only 8, 9, a or b. In
    // 572339ff-4e9c-5898-98a8-9c5a14edb229 these are the 5 of 5898 and the 9 of 98a8.
    EXPECT_EQ(ids[i][14], '5');
    EXPECT_NE(std::string_view("89ab").find(ids[i][19]), std::string_view::npos);
    for (std::size_t j = i + 1; j < ids.size(); ++j) {
      EXPECT_NE(ids[i], ids[j]);
    }
  }
}

// Compares whole songs, so a field that is not in the layer but changes anyway also fails the
// test. Null is a real value for bpm and the scroll duration: it clears them, whereas leaving the
// name out keeps what the song had.
TEST(LayerApply, ReplacesOnlyTheLayerFields) {
  struct Case {
    std::string_view name, fields;
    Song expected;
  };
  const Song base = song_with_tempo();
  Song no_tempo = base;
  no_tempo.bpm.reset();
  Song several = base;
  several.key = "C#m";
  several.bpm = 96;
  several.chords = "Am F C G";
  several.time_signature = "6/8";
  several.auto_scroll_pre_roll_seconds = 0;
  several.auto_scroll_duration_seconds.reset();
  const Case cases[] = {
      {"empty", "{}", base},
      {"bpm null clears the tempo", R"({"bpm":null})", no_tempo},
      {"several", R"({"key":"C#m","bpm":96,"chords":"Am F C G","time_signature":"6/8",
                      "auto_scroll_pre_roll_seconds":0,"auto_scroll_duration_seconds":null})",
       several},
  };
  for (const Case& c : cases) {
    // Puts the case name in any failure message from this round of the loop.
    SCOPED_TRACE(c.name);
    const morvel_base::Result<Song> applied = layer_of("personal", c.fields).apply(base);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(*applied, c.expected);
  }
}

// Shows the order inside apply: field names first, then value types, then the limits of the
// resulting song. Each stage has its own sentence.
TEST(LayerApply, RefusesWithItsSentence) {
  Song bad_song = song_with_tempo();
  bad_song.title.clear();
  struct Case {
    std::string_view name, fields;
    Song song;
    std::string_view sentence;
  };
  // The bpm rows mark the line between type and limit. 65536 does not fit in 16 bits and is a type
  // error, while 401 fits and is refused only when the finished song is checked. 120.0 is refused
  // although it is a whole number, because it is stored as a float. An empty layer does not skip
  // the final check, so a song without a title is still refused.
  const Case cases[] = {
      {"title", R"({"title":"Ander"})", song_with_tempo(), kFieldNotAllowed},
      // Every name is checked before any value is read back.
      {"bad name after bad type", R"({"bpm":"snel","title":"Ander"})", song_with_tempo(),
       kFieldNotAllowed},
      {"key null", R"({"key":null})", song_with_tempo(), kBadFieldType},
      {"pre-roll null", R"({"auto_scroll_pre_roll_seconds":null})", song_with_tempo(),
       kBadFieldType},
      {"bpm fraction", R"({"bpm":120.5})", song_with_tempo(), kBadFieldType},
      {"bpm as float", R"({"bpm":120.0})", song_with_tempo(), kBadFieldType},
      {"bpm above 16 bits", R"({"bpm":65536})", song_with_tempo(), kBadFieldType},
      {"bpm negative", R"({"bpm":-1})", song_with_tempo(), kBadFieldType},
      {"notes as number", R"({"notes":3})", song_with_tempo(), kBadFieldType},
      {"bpm beyond the song limit", R"({"bpm":401})", song_with_tempo(), kInvalidSong},
      {"key too long", R"({"key":"aaaaaaaaaaaaaaaaaaaaaaaaa"})", song_with_tempo(), kInvalidSong},
      {"empty layer on a bad song", "{}", bad_song, kInvalidSong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(layer_of("personal", c.fields).apply(c.song)), c.sentence);
  }
}

// The expected kind is an argument of validate, which recomputes the id from kind, owner and song
// and compares it as text. Without a real song at hand it tries the fields on a probe song, and so
// reports type and limit errors much as apply does.
TEST(LayerValidate, ChecksIdentityThenAppliesToAProbeSong) {
  Layer other_kind = layer_of("personal", "{}");
  other_kind.id = layer_id("project", kOwner, kSong);
  Layer upper_id = layer_of("personal", "{}");
  for (char& c : upper_id.id) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  Layer bad_owner = layer_of("personal", "{}");
  bad_owner.owner_id = "profiel-1";
  // The id is derived again from the bad owner, so the identity check passes and only the UUID
  // check can refuse the layer. bad_song is built the same way.
  bad_owner.id = layer_id("personal", bad_owner.owner_id, kSong);
  Layer bad_song = layer_of("personal", "{}");
  bad_song.song_id = "nummer-1";
  bad_song.id = layer_id("personal", kOwner, bad_song.song_id);
  // Another accepted UUID form; the id is derived from the text as written.
  Layer braced = layer_of("personal", R"({"bpm":90})");
  braced.owner_id = "{" + std::string(kOwner) + "}";
  braced.id = layer_id("personal", braced.owner_id, kSong);

  struct Case {
    std::string_view name;
    Layer layer;
    std::string_view sentence;
  };
  // A forbidden name such as title gives kBadLayer here, whereas apply answers kFieldNotAllowed
  // for the same layer. Wrong types and broken limits keep the sentences they have in apply. The
  // "every field" row also shows that 600 and 10800 seconds are accepted for the two scroll times.
  const Case cases[] = {
      {"empty fields", layer_of("personal", "{}"), ""},
      {"every field", layer_of("personal", R"({"key":"D","bpm":null,"notes":"n","lyrics":"l",
          "chords":"c","time_signature":"4/4","auto_scroll_pre_roll_seconds":600,
          "auto_scroll_duration_seconds":10800})"),
       ""},
      {"braced owner id", braced, ""},
      {"id of the other kind", other_kind, kBadLayer},
      {"id in upper case", upper_id, kBadLayer},
      {"owner not a UUID", bad_owner, kBadLayer},
      {"song not a UUID", bad_song, kBadLayer},
      {"title", layer_of("personal", R"({"title":"Ander"})"), kBadLayer},
      {"key null", layer_of("personal", R"({"key":null})"), kBadFieldType},
      {"bpm zero breaks the song limit", layer_of("personal", R"({"bpm":0})"), kInvalidSong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.layer.validate("personal")), c.sentence);
  }
  // The layer refused above as personal is accepted as project, so its id was the only thing wrong
  // with it.
  EXPECT_EQ(error_of(other_kind.validate("project")), "");
}

TEST(DefinitionValidate, AcceptsNamesUpToEightyCharacters) {
  // Eighty of these characters take 320 bytes. The name is accepted, which shows that the limit
  // counts code points and not bytes; a byte limit of 80 would stop after 20.
  std::string guitars;
  for (int i = 0; i < 80; ++i) {
    guitars += "\xF0\x9F\x8E\xB8";  // U+1F3B8, four bytes.
  }
  struct Case {
    std::string_view name;
    Definition definition;
    std::string_view sentence;
  };
  const std::string id(kOwner);
  // Spaces are refused at the ends only, and that includes the Unicode no-break and ideographic
  // spaces. Control characters are refused in the middle as well. The id may be in another
  // accepted UUID form, such as a URN.
  const Case cases[] = {
      {"plain", {id, "Gitarist Piet"}, ""},
      {"80 characters", {id, std::string(80, 'x')}, ""},
      {"80 four-byte characters", {id, guitars}, ""},
      {"inner spaces", {id, "a  b"}, ""},
      {"URN id", {"urn:uuid:" + id, "Piet"}, ""},
      {"81 characters", {id, std::string(81, 'x')}, kBadName},
      {"empty", {id, ""}, kBadName},
      {"space at start", {id, " Piet"}, kBadName},
      {"space at end", {id, "Piet "}, kBadName},
      {"no-break space at end", {id, "Piet\u00A0"}, kBadName},
      {"ideographic space at start", {id, "\u3000Piet"}, kBadName},
      {"tab", {id, "Pi\tet"}, kBadName},
      {"C1 control", {id, "Pi\u0085et"}, kBadName},
      {"id not a UUID", {"piet", "Piet"}, kBadName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.definition.validate()), c.sentence);
  }
}

TEST(ContextValidate, RefusesAnyMemberThatIsNoUuid) {
  struct Case {
    std::string_view name;
    Context context;
    std::string_view sentence;
  };
  // An absent member is fine, but an empty string is a value and must be a UUID like any other, so
  // "" is refused where nullopt passes.
  const Case cases[] = {
      {"none", {}, ""},
      {"both", {std::string(kOwner), std::string(kSong)}, ""},
      {"bad user", {"piet", std::nullopt}, kBadContext},
      {"bad project", {std::nullopt, ""}, kBadContext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.context.validate()), c.sentence);
  }
}

// Reading checks only shape and types. Whether an id is a UUID or a name is allowed is left to
// validate, so "piet" reads as a user and is refused afterwards.
TEST(ScopesJson, ReadsObjectsAndArraysAndRefusesTheRest) {
  // A missing project reads the same as null, and writing puts both members back explicitly.
  const Context only_user = *Context::from_json(parsed(R"({"user":null})"));
  EXPECT_EQ(only_user, Context{});
  EXPECT_EQ(morvel_base::json::record_text(only_user.to_json()), R"({"user":null,"project":null})");
  const Context not_uuid = *Context::from_json(parsed(R"({"user":"piet"})"));
  EXPECT_EQ(error_of(not_uuid.validate()), kBadContext);
  // The array form gives the members by position and must be complete: ["a",null] is read, while
  // ["a"] is refused below.
  EXPECT_EQ(*Context::from_json(parsed(R"(["a",null])")), (Context{"a", std::nullopt}));

  // The fields go in as notes, bpm and come out as bpm, notes. The written order follows the
  // sorted names, so equal layers give equal text.
  const Layer layer = layer_of("project", R"({"notes":"n","bpm":80})");
  const std::string layer_text = morvel_base::json::record_text(layer.to_json());
  EXPECT_EQ(layer_text, R"({"id":"7d4b0051-0c61-5d97-99a1-7c8cb661fb55","song_id":")" +
                            std::string(kSong) + R"(","owner_id":")" + std::string(kOwner) +
                            R"(","fields":{"bpm":80,"notes":"n"}})");
  EXPECT_EQ(*Layer::from_json(parsed(layer_text)), layer);
  EXPECT_EQ(*Layer::from_json(parsed(R"(["i","s","o",{}])")), (Layer{"i", "s", "o", {}}));
  EXPECT_EQ(*Definition::from_json(parsed(R"(["i","n"])")), (Definition{"i", "n"}));

  struct Case {
    std::string_view name, json;
    bool context, definition, layer;  // Which readers are tried.
  };
  const Case refused[] = {
      {"context other member", R"({"user":null,"profile":null})", true, false, false},
      {"context number", R"({"user":1})", true, false, false},
      {"context short array", R"(["a"])", true, false, false},
      {"definition extra member", R"({"id":"i","name":"n","kind":"x"})", false, true, false},
      {"definition without name", R"({"id":"i"})", false, true, false},
      {"definition null name", R"({"id":"i","name":null})", false, true, false},
      {"layer without fields", R"({"id":"i","song_id":"s","owner_id":"o"})", false, false, true},
      {"layer fields array", R"({"id":"i","song_id":"s","owner_id":"o","fields":[]})", false, false,
       true},
      {"layer array of three", R"(["i","s","o"])", false, false, true},
      {"layer extra member", R"({"id":"i","song_id":"s","owner_id":"o","fields":{},"x":1})", false,
       false, true},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const bj::value json = parsed(c.json);
    if (c.context) {
      EXPECT_FALSE(Context::from_json(json).has_value());
    }
    if (c.definition) {
      EXPECT_FALSE(Definition::from_json(json).has_value());
    }
    if (c.layer) {
      EXPECT_FALSE(Layer::from_json(json).has_value());
    }
  }
}

// Pins the written text of a new local store, including the library id by which validate
// recognises it.
TEST(LocalDefault, IsAnEmptyLocalStoreWithNoView) {
  const Local local = Local::default_();
  EXPECT_EQ(local.context, Context{});
  EXPECT_EQ(local.store.library(), "morvel-local-scopes-1");
  EXPECT_TRUE(local.store.revisions().empty());
  EXPECT_EQ(error_of(local.validate()), "");
  const std::string text = morvel_base::json::record_text(local.to_json());
  EXPECT_EQ(text, R"({"context":{"user":null,"project":null},"store":{"format":"morvel-sync-1",)"
                  R"("library":"morvel-local-scopes-1","revisions":{}}})");

  const morvel_base::Result<Local> read = Local::from_json(parsed(text));
  ASSERT_TRUE(read.has_value()) << read.error();
  // Text that is read and written again must come back unchanged, byte for byte.
  EXPECT_EQ(morvel_base::json::record_text(read->to_json()), text);
  const std::string store_text = morvel_base::json::record_text(local.store.to_json());
  EXPECT_TRUE(Local::from_json(parsed(R"([{"user":null},)" + store_text + "]")).has_value());
  // The first and last elements are wrapped in std::string because a braced list in a range-for
  // needs one type throughout, and the concatenated ones in between are already strings. The rows
  // show that both members are required, that extra ones are refused, and that a null context does
  // not count as an empty one.
  for (const std::string& bad :
       {std::string(R"({"context":{}})"), R"({"store":)" + store_text + "}",
        R"({"context":{},"store":)" + store_text + R"(,"extra":1})",
        R"({"context":null,"store":)" + store_text + "}", std::string(R"([{}])")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Local::from_json(parsed(bad)).has_value());
  }
}

// The key prefix chooses the reader and the kind, the value is then validated on its own, and last
// its id is compared with the id in the key. The kDefinitionIdentity and kLayerIdentity sentences
// thus come only from values that are themselves valid.
TEST(ValidateRecord, ChecksEachKeyPrefixWithItsSentence) {
  const std::string profile(kOwner);
  const std::string personal_id = layer_id("personal", kOwner, kSong);
  const std::string project_id = layer_id("project", kOwner, kSong);
  std::string upper_profile = profile;
  upper_profile[0] = 'A';  // The same UUID, written differently.
  const std::string other_layer = layer_id("personal", kSong, kOwner);

  struct Case {
    std::string_view name;
    std::string key;
    bj::value value;
    // Selects which prefixes are known. Personal mode takes profiles and personal layers, project
    // mode takes projects and project layers, and a key from the other side is unknown even when
    // its value is valid.
    bool project;
    std::string_view sentence;
  };
  // In "project layer under a personal key" the key and the layer agree on the id, so the refusal
  // comes from validating it as personal. In "layer under another id" the layer is a correct
  // personal one and only the key differs.
  const Case cases[] = {
      {"profile", key_of(kUserPrefix, profile), definition_json(profile, "Piet"), false, ""},
      {"project", key_of(kProjectPrefix, profile), definition_json(profile, "Tour"), true, ""},
      {"personal layer", key_of(kPersonalLayerPrefix, personal_id),
       layer_of("personal", R"({"bpm":90})").to_json(), false, ""},
      {"project layer", key_of(kProjectLayerPrefix, project_id),
       layer_of("project", R"({"bpm":90})").to_json(), true, ""},
      {"definition extra member", key_of(kUserPrefix, profile),
       parsed(R"({"id":"11111111-1111-4111-8111-111111111111","name":"P","x":1})"), false,
       kBadDefinitionData},
      {"definition bad name", key_of(kUserPrefix, profile), definition_json(profile, " Piet"),
       false, kBadName},
      {"definition under another form of its id", key_of(kUserPrefix, upper_profile),
       definition_json(profile, "Piet"), false, kDefinitionIdentity},
      {"layer unreadable", key_of(kPersonalLayerPrefix, personal_id), parsed("[]"), false,
       kBadLayerData},
      {"project layer under a personal key", key_of(kPersonalLayerPrefix, project_id),
       layer_of("project", "{}").to_json(), false, kBadLayer},
      {"layer bad value", key_of(kPersonalLayerPrefix, personal_id),
       layer_of("personal", R"({"bpm":"snel"})").to_json(), false, kBadFieldType},
      {"layer under another id", key_of(kPersonalLayerPrefix, other_layer),
       layer_of("personal", "{}").to_json(), false, kLayerIdentity},
      {"project key, personal mode", key_of(kProjectPrefix, profile),
       definition_json(profile, "Tour"), false, kUnknownItem},
      {"personal key, project mode", key_of(kUserPrefix, profile), definition_json(profile, "Piet"),
       true, kUnknownItem},
      {"project layer key, personal mode", key_of(kProjectLayerPrefix, project_id),
       layer_of("project", "{}").to_json(), false, kUnknownItem},
      {"prefix without colon", "scope_user" + profile, definition_json(profile, "Piet"), false,
       kUnknownItem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(validate_record(c.key, c.value, c.project)), c.sentence);
  }
}

TEST(LocalValidate, ChecksContextStoreLibraryAndEveryRevision) {
  const std::string profile(kOwner);
  const std::string profile_key = key_of(kUserPrefix, profile);
  const std::string layer_key = key_of(kPersonalLayerPrefix, layer_id("personal", kOwner, kSong));

  Local good = Local::default_();
  good.context.user = profile;
  put(good.store, profile_key, definition_json(profile, "Piet"));
  put(good.store, layer_key, layer_of("personal", R"({"key":"D"})").to_json());

  // The context still names the deleted profile and the layer still belongs to it, yet the store
  // stays valid. Validation does not require the chosen profile to exist; definition() reports
  // that at lookup.
  Local deleted_profile = good;
  put(deleted_profile.store, profile_key, std::nullopt);

  Local bad_context = Local::default_();
  bad_context.context.project = "tour";
  bad_context.store = sync::Store::create("shared");  // Also wrong, but checked later.

  Local shared_library = Local::default_();
  shared_library.store = sync::Store::create("shared");

  Local bad_format = Local::default_();
  // Reading a store does not refuse another format name, so the difference reaches validate and
  // gives the sentence of the store's own check.
  bad_format.store = *sync::Store::from_json(
      parsed(R"({"format":"morvel-sync-2","library":"morvel-local-scopes-1","revisions":{}})"));

  // Only a deletion: a project value would already be refused as unknown.
  Local project_deletion = Local::default_();
  put(project_deletion.store, key_of(kProjectPrefix, profile), std::nullopt);

  // The second revision replaces the first as head, but the empty name stays in the history.
  // Validation walks all revisions and not just the heads, so a later correction does not make the
  // store valid.
  Local old_bad_revision = Local::default_();
  put(old_bad_revision.store, profile_key, definition_json(profile, ""));
  put(old_bad_revision.store, profile_key, definition_json(profile, "Piet"));

  Local project_layer = Local::default_();
  put(project_layer.store, key_of(kProjectLayerPrefix, layer_id("project", kOwner, kSong)),
      layer_of("project", "{}").to_json());

  struct Case {
    std::string_view name;
    // Refers to the variables above instead of copying whole stores. They are locals of this test
    // and outlive the table.
    const Local& local;
    std::string_view sentence;
  };
  // A deletion carries no value to validate, so its key is judged separately and has its own
  // sentence, kUnknownPersonal. A project layer with a value gives kUnknownItem, the sentence of
  // validate_record.
  const Case cases[] = {
      {"profile and layer", good, ""},
      {"deleted profile", deleted_profile, ""},
      {"bad context first", bad_context, kBadContext},
      {"library store's id", shared_library, kBadLocalLibrary},
      {"store check", bad_format, "Onbekend of te groot synchronisatiepakket"},
      {"project deletion", project_deletion, kUnknownPersonal},
      {"old invalid revision", old_bad_revision, kBadName},
      {"project layer", project_layer, kUnknownItem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.local.validate()), c.sentence);
  }
}

TEST(DefinitionLookup, FindsOnlyASettledDefinition) {
  const std::string profile(kOwner);
  const std::string deleted(kSong);
  const std::string forked = "33333333-3333-4333-8333-333333333333";
  const std::string unreadable = "44444444-4444-4444-8444-444444444444";
  const std::string unchecked = "55555555-5555-4555-8555-555555555555";
  sync::Store store = sync::Store::create(std::string(kLocalLibrary));
  put(store, key_of(kUserPrefix, profile), definition_json(profile, "Piet"));
  put(store, key_of(kUserPrefix, deleted), definition_json(deleted, "Weg"));
  put(store, key_of(kUserPrefix, deleted), std::nullopt);
  fork(store, key_of(kUserPrefix, forked), definition_json(forked, "Een"),
       definition_json(forked, "Twee"));
  put(store, key_of(kUserPrefix, unreadable), parsed(R"({"id":"x"})"));
  put(store, key_of(kUserPrefix, unchecked), definition_json(unchecked, " los "));

  // The result has two levels: the outer one is an error or success, the inner optional says
  // whether there is a definition. Both must be checked before the name is read.
  const auto found = definition(store, kUserKeyWord, profile);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, (std::optional<Definition>(Definition{profile, "Piet"})));
  // Choosing nothing is not an error and gives success without a definition. An id that was chosen
  // but cannot be found is an error.
  const auto none = definition(store, kUserKeyWord, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // The stored name has spaces at both ends, which validate would refuse. The lookup returns it as
  // it is, so a caller that needs a valid definition must validate it.
  const auto not_checked = definition(store, kUserKeyWord, unchecked);
  ASSERT_TRUE(not_checked.has_value());
  EXPECT_EQ((*not_checked)->name, " los ");

  struct Case {
    std::string_view name, key_word;
    std::string id;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"deleted", kUserKeyWord, deleted, kDefinitionUnsettled},
      {"two versions", kUserKeyWord, forked, kDefinitionUnsettled},
      {"missing", kUserKeyWord, "66666666-6666-4666-8666-666666666666", kDefinitionUnsettled},
      {"other key word", kProjectKeyWord, profile, kDefinitionUnsettled},
      {"unreadable", kUserKeyWord, unreadable, kBadDefinitionData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(definition(store, c.key_word, c.id)), c.sentence);
  }
}

// Items that are not settled or not readable are left out silently here, where definition() gives
// an error for them. A caller cannot see from the list that something was skipped.
TEST(Definitions, ListsSettledDefinitionsByLowerCasedNameThenId) {
  sync::Store store = sync::Store::create("shared");
  const auto add = [&store](std::string_view id, std::string_view name) {
    put(store, key_of(kProjectPrefix, id), definition_json(id, name));
  };
  const auto add_under = [&store](std::string_view key_id, std::string_view id,
                                  std::string_view name) {
    put(store, key_of(kProjectPrefix, key_id), definition_json(id, name));
  };
  // The ids run against the names: by id the order would be Z, b, a, A, ab, so a list sorted by id
  // alone cannot match the expected one.
  const std::string id_a = "10000000-0000-4000-8000-000000000000";
  const std::string id_upper_a = "20000000-0000-4000-8000-000000000000";
  const std::string id_b = "05000000-0000-4000-8000-000000000000";
  const std::string id_z = "01000000-0000-4000-8000-000000000000";
  const std::string id_ab = "30000000-0000-4000-8000-000000000000";
  add(id_b, "b");
  // The item keys list "A" first; equal lower-cased names go by the definitions' own ids.
  add(id_upper_a, "A");
  // Stored under a key starting with 9 but carrying an id starting with 1. By key "A" would come
  // before "a"; by the definitions' own ids "a" comes first. It also shows that listing does not
  // compare the two ids.
  add_under("90000000-0000-4000-8000-000000000000", id_a, "a");
  add(id_z, "Z");  // Before "a" in bytes, after "b" once lower-cased.
  add(id_ab, "ab");
  add("40000000-0000-4000-8000-000000000000", "Weg");
  put(store, key_of(kProjectPrefix, "40000000-0000-4000-8000-000000000000"), std::nullopt);
  // Both devices write the same content, and the item is still left out, because being settled
  // depends on the number of heads and not on whether their values differ.
  fork(store, key_of(kProjectPrefix, "50000000-0000-4000-8000-000000000000"),
       definition_json("50000000-0000-4000-8000-000000000000", "Een"),
       definition_json("50000000-0000-4000-8000-000000000000", "Een"));
  put(store, key_of(kProjectPrefix, "60000000-0000-4000-8000-000000000000"), parsed("{}"));
  put(store, key_of(kUserPrefix, "70000000-0000-4000-8000-000000000000"),
      definition_json("70000000-0000-4000-8000-000000000000", "Piet"));
  // Begins like a project key but lacks the full prefix, so it must not be listed.
  put(store, "scope_projects", definition_json("80000000-0000-4000-8000-000000000000", "X"));

  const std::vector<Definition> listed = definitions(store, kProjectPrefix);
  const std::vector<Definition> expected = {
      {id_a, "a"}, {id_upper_a, "A"}, {id_ab, "ab"}, {id_b, "b"}, {id_z, "Z"}};
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(definitions(sync::Store::create("shared"), kProjectPrefix).empty());
}

// A missing or deleted layer is a normal answer, success with nothing in it, unlike a chosen
// definition, which must exist. Only several heads or an unreadable value give an error.
TEST(LayerLookup, FindsTheLayerOfItsKind) {
  sync::Store store = sync::Store::create("shared");
  const Layer project = layer_of("project", R"({"bpm":90})");
  put(store, key_of(kProjectLayerPrefix, project.id), project.to_json());

  const auto found = layer(store, "project", kOwner, kSong);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, std::optional<Layer>(project));
  // Owner and song are the same, but the kind changes both the prefix and the derived id, so the
  // project layer is not found.
  const auto other_kind = layer(store, "personal", kOwner, kSong);
  ASSERT_TRUE(other_kind.has_value());
  EXPECT_FALSE(other_kind->has_value());

  put(store, key_of(kProjectLayerPrefix, project.id), std::nullopt);
  const auto deleted = layer(store, "project", kOwner, kSong);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_FALSE(deleted->has_value());

  // Both edits build on the deletion above, so the item goes from deleted to two competing
  // versions with tempos 90 and 91. The lookup refuses to pick one.
  fork(store, key_of(kProjectLayerPrefix, project.id), project.to_json(),
       layer_of("project", R"({"bpm":91})").to_json());
  EXPECT_EQ(error_of(layer(store, "project", kOwner, kSong)), kLayerUnsettled);

  const std::string personal_key =
      key_of(kPersonalLayerPrefix, layer_id("personal", kOwner, kSong));
  // An unreadable layer gives kBadLayer from the lookup, while validate_record answers
  // kBadLayerData for unreadable layer data.
  put(store, personal_key, parsed(R"({"id":"x"})"));
  EXPECT_EQ(error_of(layer(store, "personal", kOwner, kSong)), kBadLayer);
}

}  // namespace
}  // namespace morvel_show_core::scopes
