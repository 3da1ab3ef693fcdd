// Views and layers: personal profiles and project views (definitions), the song layers that
// replace a few song fields for one owner, the device's active view (its context) and the
// local view store beside it, with their JSON forms, their checks, the derivation of layer ids
// and the lookups of definitions and layers in a store. Pure functions over records and
// stores; owns no state.
//
//   const Layer variant = TRY(Layer::from_json(value));
//   TRY(variant.validate("personal"));
//   const Song seen = TRY(variant.apply(song));
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/records.h"
#include "core/src/sync.h"

namespace morvel_show_core::scopes {

using morvel_base::Result;

// The kind words of the two view kinds.
inline constexpr std::string_view kPersonal = "personal";
inline constexpr std::string_view kProject = "project";

// The key words of definition items ("scope_user" + ":" + id) and of layer items
// ("personal_override" + ":" + layer id). Personal items live in the local view store,
// project items in the library store.
inline constexpr std::string_view kUserKeyWord = "scope_user";
inline constexpr std::string_view kProjectKeyWord = "scope_project";
inline constexpr std::string_view kPersonalLayerKeyWord = "personal_override";
inline constexpr std::string_view kProjectLayerKeyWord = "project_override";

// The same with their colon, as item keys begin.
inline constexpr std::string_view kUserPrefix = "scope_user:";
inline constexpr std::string_view kProjectPrefix = "scope_project:";
inline constexpr std::string_view kPersonalLayerPrefix = "personal_override:";
inline constexpr std::string_view kProjectLayerPrefix = "project_override:";

// The library id of every device's local view store.
inline constexpr std::string_view kLocalLibrary = "morvel-local-scopes-1";

// The song fields a layer may replace, in ascending byte order.
// Every list of song fields is named in core/README.md ("Adding a song field").
inline constexpr std::string_view kLayerFields[] = {"auto_scroll_duration_seconds",
                                                    "auto_scroll_pre_roll_seconds",
                                                    "bpm",
                                                    "chords",
                                                    "key",
                                                    "lyrics",
                                                    "notes",
                                                    "time_signature"};

// Reading (every record here): an object of the declared keys (any other key, a wrong JSON
// type or a missing required key fails) or an array of exactly as many values as the record
// has fields, in declaration order. Failures are the reader's neutral description; callers
// answer their own sentence. Writing: an object with every field in declaration order.

// The active view of this device: at most one personal profile and at most one project.
struct Context {
  std::optional<std::string> user;     // Id of the personal profile; missing or null: none.
  std::optional<std::string> project;  // Id of the project view; missing or null: none.

  // Each member that is set must be a UUID text, else "Weergaveprofiel ongeldig". Whether
  // the definitions exist is not checked.
  Result<void> validate() const;

  // Both keys always, null when unset.
  boost::json::value to_json() const;
  static Result<Context> from_json(const boost::json::value& json);

  friend bool operator==(const Context&, const Context&) = default;
};

// A personal profile or a project view.
struct Definition {
  std::string id;    // Required. A UUID text, chosen by the page.
  std::string name;  // Required.

  // `id` a UUID text, `name` 1 to 80 characters without control characters and without
  // white space at either end; else "Profiel-/projectnaam ongeldig".
  Result<void> validate() const;

  boost::json::value to_json() const;
  static Result<Definition> from_json(const boost::json::value& json);

  friend bool operator==(const Definition&, const Definition&) = default;
};

// Song field name → new JSON value, in ascending name order.
using LayerFields = std::map<std::string, boost::json::value, std::less<>>;

// The replacements of one song's fields for one owner.
struct Layer {
  std::string id;        // Required. layer_id(kind, owner_id, song_id), exactly.
  std::string song_id;   // Required. The song that the layer changes.
  std::string owner_id;  // Required. The personal profile or project that owns the layer.
  LayerFields fields;    // Required (a JSON object). Names among kLayerFields.

  // The song with this layer's values put over its own, `song` itself unchanged. Refuses:
  // "Veld mag niet in een songvariant" for a field a layer may not replace, "Variantveld
  // heeft een ongeldig type" when a value does not fit its field (null clears only "bpm"
  // and "auto_scroll_duration_seconds"), and the song check's sentence when the result
  // breaks a song limit. With no fields it answers the song as it is, if it passes the check.
  Result<Song> apply(const Song& song) const;

  // Checks a layer before it is stored under `kind` ("personal" or "project"): owner and
  // song ids UUID texts, `id` the derived layer id byte for byte, every field name among
  // kLayerFields, else "Songvariant ongeldig"; then the layer must apply to a blank probe
  // song, whose failure is answered unchanged.
  Result<void> validate(std::string_view kind) const;

  boost::json::value to_json() const;
  static Result<Layer> from_json(const boost::json::value& json);

  friend bool operator==(const Layer& a, const Layer& b);
};

// The device's view data, the member "scopes" of the library record: the active view and the
// local view store, which holds only personal profiles and personal layers and never leaves
// the device except as the personal package.
struct Local {
  Context context;
  sync::Store store;

  // Both context members none, and an empty store of library "morvel-local-scopes-1".
  static Local default_();

  // In this order: the context's check; the store's own check (its sentence unchanged); the
  // library id "morvel-local-scopes-1", else "Lokale profielbibliotheek ongeldig"; then every
  // revision of every item, old ones included, in ascending key and id order: a deletion
  // needs a personal key ("Onbekende persoonlijke gegevens"), a value must pass
  // validate_record in personal mode. Answers the first failure.
  Result<void> validate() const;

  boost::json::value to_json() const;
  // The store's revisions are moved out of `json`: pass an rvalue (a freshly parsed document
  // or a member moved out of one) to avoid copying them.
  static Result<Local> from_json(boost::json::value json);
};

// The id of the layer of `kind` for one owner and one song: a name-based UUID over
// SHA-256 of "morvel-display-layer-1:" kind ":" owner ":" song (version 5, RFC 4122 variant),
// lower-case hyphenated. The ids are hashed exactly as passed, never normalised, so every
// device derives the same item key for the same view and song.
std::string layer_id(std::string_view kind, std::string_view owner_id, std::string_view song_id);

// Checks one view item: `key` with one stored `value`. With `project` false only the
// personal prefixes are known, with `project` true only the project prefixes ("Onbekende
// scopegegevens" otherwise). A definition must read ("Profiel-/projectgegevens ongeldig"),
// pass its check and sit under its own id ("Profiel-/projectidentiteit wijkt af"); a layer
// must read ("Variantgegevens ongeldig"), pass its check for the kind and sit under its own
// id ("Variantidentiteit wijkt af").
Result<void> validate_record(std::string_view key, const boost::json::value& value, bool project);

// The definition that a context member names: none without `id`; otherwise item
// `key_word` ":" id of `store` must have exactly one head holding a value ("Gekozen
// profiel/project ontbreekt of heeft verschillende versies. Kies opnieuw of los de versies
// op.") that reads as a Definition ("Profiel-/projectgegevens ongeldig"). Not checked further.
Result<std::optional<Definition>> definition(const sync::Store& store, std::string_view key_word,
                                             const std::optional<std::string>& id);

// The definitions of the items whose key begins with `prefix` (colon included) that have
// exactly one head with a value that reads as a Definition; the others are left out silently.
// Sorted by lower-cased name, then id, both by bytes.
std::vector<Definition> definitions(const sync::Store& store, std::string_view prefix);

// The layer of `kind` for one owner and one song in `store`: none when the item is missing or
// deleted; "Deze songvariant heeft verschillende versies. Los die eerst op bij Verschillende
// versies." when it has several heads; "Songvariant ongeldig" when the value does not read.
// Not checked further.
Result<std::optional<Layer>> layer(const sync::Store& store, std::string_view kind,
                                   std::string_view owner_id, std::string_view song_id);

// The format word of the personal package.
inline constexpr std::string_view kPersonalPackageFormat = "morvel-personal-1";

// The personal package: a device's local view store, carried to another device with its
// whole history but without the device's context. Reading does not check the format word;
// the import action does.
struct PersonalPackage {
  std::string format;  // Required; "morvel-personal-1" when written by this system.
  sync::Store store;   // Required; the local view store.

  boost::json::value to_json() const;
  // The store's revisions are moved out of `json`, as Local::from_json does.
  static Result<PersonalPackage> from_json(boost::json::value json);
};

// The request records of the view actions. "heads" reads as a set: duplicates merge.
// A context inside a request reads like Context::from_json.

// The body of "view/settings".
struct SettingsRequest {
  Context context;   // The view to activate.
  Context expected;  // The view the page believes active.
  static Result<SettingsRequest> from_json(const boost::json::value& json);
};

// The body of "view/definition/save" and "view/definition/delete".
struct DefinitionRequest {
  std::string kind;  // "personal" or "project"; checked by the action.
  std::string id;
  std::optional<std::string> name;
  std::set<std::string> heads;  // The item heads the page read.
  Context context;              // The active view the page shows.
  static Result<DefinitionRequest> from_json(const boost::json::value& json);
};

// The body of "view/layer" and "view/layer/save".
struct LayerRequest {
  std::string kind;
  std::string song_id;
  Context context;
  std::optional<boost::json::object> fields;   // The new field values.
  std::optional<std::set<std::string>> heads;  // The item heads the page read.
  static Result<LayerRequest> from_json(const boost::json::value& json);
};

// The package request (the body of "view/personal/import") is a PersonalPackage.
using PackageRequest = PersonalPackage;

// The label of every view definition item for the conflict listing: first the library
// store's "scope_project:" keys, then the view store's "scope_user:" keys, each in ascending
// key order. One head with a value whose "name" is a text: that text; one head that is a
// deletion or holds anything else: "Verwijderd profiel/project"; several heads: "Profiel/project
// met verschillende namen".
std::vector<std::pair<std::string, std::string>> definition_labels(const sync::Store& library,
                                                                   const sync::Store& local);

}  // namespace morvel_show_core::scopes
