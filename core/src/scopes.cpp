/*
 * Turns view records into JSON and back, checks them, derives layer ids and looks definitions and
 * layers up in stores. Reading and checking are separate steps: from_json settles the shape of a
 * record, and validate then judges its contents, so a record that was read may still be invalid.
 * validate_record joins both steps for one stored value and ties the value to its item key;
 * Local::validate runs it over the whole history of the local store. A layer is checked by
 * applying it to a blank song, the same path that later shows a real song through it. The lookups
 * choose a value by the number of heads an item has and read it without calling validate.
 */
#include "core/src/scopes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/sha256.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/body.h"
#include "core/src/field_checks.h"
#include "core/src/validation.h"

namespace morvel_show_core::scopes {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
namespace text = morvel_base::text;
namespace uuid = morvel_base::uuid;
using morvel_base::Error;

constexpr std::string_view kBadContext = "Weergaveprofiel ongeldig";
constexpr std::string_view kBadName = "Profiel-/projectnaam ongeldig";
constexpr std::string_view kBadDefinitionData = "Profiel-/projectgegevens ongeldig";
constexpr std::string_view kDefinitionIdentity = "Profiel-/projectidentiteit wijkt af";
constexpr std::string_view kBadLayerData = "Variantgegevens ongeldig";
constexpr std::string_view kLayerIdentity = "Variantidentiteit wijkt af";
constexpr std::string_view kUnknownItem = "Onbekende scopegegevens";
constexpr std::string_view kBadLayer = "Songvariant ongeldig";
constexpr std::string_view kFieldNotAllowed = "Veld mag niet in een songvariant";
constexpr std::string_view kBadFieldType = "Variantveld heeft een ongeldig type";
constexpr std::string_view kBadSong = "Nummer ongeldig";
constexpr std::string_view kBadLocalLibrary = "Lokale profielbibliotheek ongeldig";
constexpr std::string_view kUnknownPersonal = "Onbekende persoonlijke gegevens";
constexpr std::string_view kDefinitionUnsettled =
    "Gekozen profiel/project ontbreekt of heeft verschillende versies. Kies opnieuw of los de "
    "versies op.";
constexpr std::string_view kLayerUnsettled =
    "Deze songvariant heeft verschillende versies. Los die eerst op bij Verschillende versies.";

// Part of the hashed text of every layer id. With another salt, layer_id would derive different
// ids, so layer() would miss the items already stored and Layer::validate would refuse their ids.
constexpr std::string_view kLayerIdSalt = "morvel-display-layer-1:";
constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kProbeTitle = "Validatie";
constexpr std::size_t kMaxName = 80;

// For records whose fields are all expected: an object with an undeclared key is refused, and the
// array form must hold exactly one value per field. Local::from_json and
// PersonalPackage::from_json rely on that exact length when they index the array directly.
constexpr record::Shape kStrict = {record::UnknownKeys::Refuse, record::ArrayLength::Exact};

// The binary search needs kLayerFields in ascending byte order. A name inserted out of order could
// be missed here, and layers that use it would then be refused.
bool is_layer_field(std::string_view name) {
  return std::binary_search(std::begin(kLayerFields), std::end(kLayerFields), name);
}

bj::value optional_text_json(const std::optional<std::string>& member) {
  return member.has_value() ? bj::value(*member) : bj::value(nullptr);
}

// The value of an item's one head, given its heads: nothing when it has none, several, or a
// deletion as its one head.
const bj::value* settled_value(const std::vector<const sync::Revision*>& heads) {
  // The count is tested first because front() on an empty vector is undefined.
  if (heads.size() != 1 || !heads.front()->value.has_value()) {
    return nullptr;
  }
  // Points into the revision, not into the vector of heads, so callers may pass a temporary
  // vector. The pointer is good for as long as that revision stays in place.
  return &*heads.front()->value;
}

bool has_prefix(std::string_view key, std::string_view prefix) { return key.starts_with(prefix); }

// "heads": an array of texts, read as a set.
Result<std::set<std::string>> read_heads(const bj::array& array) {
  std::optional<std::set<std::string>> heads = body::head_set(array);
  if (!heads.has_value()) {
    return Error("Revisielijst ongeldig");
  }
  return std::move(*heads);
}

Result<std::optional<std::set<std::string>>> read_optional_heads(const record::Fields& fields,
                                                                 std::size_t index) {
  // A field that is not given yields a success holding nullopt, which the caller can tell apart
  // from a set that was given but is empty.
  if (fields.absent(index)) {
    return std::optional<std::set<std::string>>();
  }
  const bj::array* array = TRY(fields.array(index));
  std::set<std::string> heads = TRY(read_heads(*array));
  return std::optional<std::set<std::string>>(std::move(heads));
}

Result<Context> read_context(const record::Fields& fields, std::size_t index) {
  const bj::value* value = TRY(fields.value(index));
  return Context::from_json(*value);
}

constexpr std::string_view kLabelDeleted = "Verwijderd profiel/project";
constexpr std::string_view kLabelSeveral = "Profiel/project met verschillende namen";

// Gives a text in every case instead of an error, so one odd item cannot stop the listing. It
// looks at the "name" member directly and does not require the value to read as a Definition.
std::string definition_label(const sync::Store& store, std::string_view key) {
  const std::vector<const sync::Revision*> heads = store.values(key);
  if (heads.size() != 1) {
    return std::string(kLabelSeveral);
  }
  const std::optional<bj::value>& value = heads.front()->value;
  if (!value.has_value()) {
    return std::string(kLabelDeleted);
  }
  // A value that is not an object falls through as a null name and ends at the same label as a
  // name that is not a text.
  const bj::object* object = value->if_object();
  const bj::value* name = object != nullptr ? object->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    return std::string(kLabelDeleted);
  }
  return std::string(name->get_string());
}

void add_labels(const sync::Store& store, std::string_view prefix,
                std::vector<std::pair<std::string, std::string>>& labels) {
  const sync::Revisions& items = store.revisions();
  // Keys that share a prefix are neighbours in key order, so the walk starts at the first key not
  // below the prefix and stops at the first one without it. The colon in the prefix keeps out
  // items whose key word merely begins the same way.
  for (auto it = items.lower_bound(prefix); it != items.end() && has_prefix(it->first, prefix);
       ++it) {
    labels.emplace_back(it->first, definition_label(store, it->first));
  }
}

}  // namespace

// --- Context ---

Result<void> Context::validate() const {
  // Goes over pointers to avoid copying the two optionals, hence the double dereference: once for
  // the pointer, once for the text inside. An unset member is skipped, so an empty context is
  // valid.
  for (const std::optional<std::string>* member : {&user, &project}) {
    if (member->has_value() && !uuid::is_uuid(**member)) {
      return Error(kBadContext);
    }
  }
  return {};
}

bj::value Context::to_json() const {
  bj::object object;
  object.emplace("user", optional_text_json(user));
  object.emplace("project", optional_text_json(project));
  return object;
}

Result<Context> Context::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"user", "project"};
  const record::Fields fields = TRY(record::Fields::read(json, kFields, kStrict));
  // The enumerators are positions in kFields, so the two must keep the same order. The array form
  // of the record depends on that order too: its first value is the user, its second the project.
  // The other readers here follow the same rule.
  enum : std::size_t { kUserField, kProjectField };
  Context context;
  context.user = TRY(fields.optional_text(kUserField));
  context.project = TRY(fields.optional_text(kProjectField));
  return context;
}

// --- Definition ---

Result<void> Definition::validate() const {
  // White space at the ends is refused rather than trimmed away: " Band" trims to "Band", differs
  // from the given name and fails. The stored name is therefore exactly the one that was checked.
  if (!uuid::is_uuid(id) || !valid_text(name, 1, kMaxName) || text::trim(name) != name) {
    return Error(kBadName);
  }
  return {};
}

bj::value Definition::to_json() const {
  bj::object object;
  object.emplace("id", id);
  object.emplace("name", name);
  return object;
}

Result<Definition> Definition::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"id", "name"};
  enum Field : std::size_t { kId, kName };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, kStrict));
  Definition definition;
  definition.id = TRY(fields.text(kId));
  definition.name = TRY(fields.text(kName));
  return definition;
}

// --- Layer ---

Result<Song> Layer::apply(const Song& song) const {
  // Works on the JSON form of a copy of the song, so the replaced values pass through the same
  // reader as an ordinary song and no field needs its own type check here. A layer with {"bpm":
  // 120} overwrites that one key and leaves the others as written.
  bj::value written = song.to_json();
  bj::object* object = written.if_object();
  if (object == nullptr) {
    return Error(kBadSong);
  }
  // The name is checked before the write because indexing the object would add an unknown key or
  // overwrite one such as "id" or "title", which a layer may not touch. Returning halfway is
  // harmless: only the local JSON copy has changed.
  for (const auto& [name, value] : fields) {
    if (!is_layer_field(name)) {
      return Error(kFieldNotAllowed);
    }
    (*object)[name] = value;
  }
  // The reader's own error is replaced by one sentence about the variant.
  Result<Song> changed = Song::from_json(written);
  if (!changed.has_value()) {
    return Error(kBadFieldType);
  }
  // Limits are judged on the merged song, after the replacements, so a song that broke a limit
  // before its layer was applied is refused as well unless the layer replaces the offending value.
  TRY(validate_song(*changed));
  return changed;
}

Result<void> Layer::validate(std::string_view kind) const {
  // Recomputing the id binds the layer to its kind, owner and song together: a layer derived for
  // "personal" fails when it is checked as "project", even with the same owner and song. An empty
  // field map passes, since all_of holds for an empty range.
  if (!uuid::is_uuid(owner_id) || !uuid::is_uuid(song_id) ||
      id != layer_id(kind, owner_id, song_id) ||
      !std::all_of(fields.begin(), fields.end(),
                   [](const auto& field) { return is_layer_field(field.first); })) {
    return Error(kBadLayer);
  }
  // A value of the wrong type or beyond a song limit is refused when the layer is stored,
  // not first when some song is shown through it.
  Song probe;
  // A layer cannot supply an id or a title, because neither is in kLayerFields, so the probe
  // brings its own.
  probe.id = std::string(kNilUuid);
  probe.title = std::string(kProbeTitle);
  probe.active = false;
  // The resulting song is dropped; success is what counts. Passing on the probe does not replace
  // the check on a real song, which apply repeats with that song's own values.
  TRY(apply(probe));
  return {};
}

bj::value Layer::to_json() const {
  bj::object values;
  for (const auto& [name, value] : fields) {
    values.emplace(name, value);
  }
  bj::object object;
  object.emplace("id", id);
  object.emplace("song_id", song_id);
  object.emplace("owner_id", owner_id);
  object.emplace("fields", std::move(values));
  return object;
}

Result<Layer> Layer::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"id", "song_id", "owner_id", "fields"};
  const record::Fields fields = TRY(record::Fields::read(json, kFields, kStrict));
  enum : std::size_t { kIdField, kSongIdField, kOwnerIdField, kValuesField };
  Layer layer;
  layer.id = TRY(fields.text(kIdField));
  layer.song_id = TRY(fields.text(kSongIdField));
  layer.owner_id = TRY(fields.text(kOwnerIdField));
  const bj::object* values = TRY(fields.object(kValuesField));
  // Copies the values in whatever order they arrive; the map sorts them by name. Names outside
  // kLayerFields get in here and are refused later by validate or apply.
  for (const bj::key_value_pair& member : *values) {
    layer.fields.emplace(std::string(member.key()), member.value());
  }
  return layer;
}

bool operator==(const Layer& a, const Layer& b) {
  return a.id == b.id && a.song_id == b.song_id && a.owner_id == b.owner_id &&
         std::equal(a.fields.begin(), a.fields.end(), b.fields.begin(), b.fields.end(),
                    [](const auto& x, const auto& y) {
                      return x.first == y.first && morvel_base::json::equal(x.second, y.second);
                    });
}

// --- Local ---

Local Local::default_() {
  // Created under the same library id that validate demands, so a fresh record passes that
  // comparison.
  return Local{Context{}, sync::Store::create(std::string(kLocalLibrary))};
}

Result<void> Local::validate() const {
  TRY(context.validate());
  TRY(store.validate());
  if (store.library() != kLocalLibrary) {
    return Error(kBadLocalLibrary);
  }
  // Old revisions too: a merge or a conflict resolution may bring any of them back as a head.
  for (const auto& [key, item] : store.revisions()) {
    for (const auto& [id, revision] : item) {
      // A deletion has no value to hand to validate_record, so its key prefix is the one thing to
      // check. Without this test a deletion under "project_override:" would get into the personal
      // store, although a value under that key would be refused.
      if (!revision.value.has_value()) {
        if (!has_prefix(key, kUserPrefix) && !has_prefix(key, kPersonalLayerPrefix)) {
          return Error(kUnknownPersonal);
        }
        continue;
      }
      // The false selects personal mode, in which project keys are unknown.
      TRY(validate_record(key, *revision.value, false));
    }
  }
  return {};
}

bj::value Local::to_json() const {
  bj::object object;
  object.emplace("context", context.to_json());
  object.emplace("store", store.to_json());
  return object;
}

Result<Local> Local::from_json(bj::value json) {
  static constexpr std::string_view kFields[] = {"context", "store"};
  // The store is fetched again below by the literal index 1 and the literal name "store", which
  // repeat the place of kStore. Reordering or renaming the fields must change those too.
  enum Field : std::size_t { kContext, kStore };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, kStrict));
  const bj::value* context_json = TRY(fields.value(kContext));
  // The result is unused, but the call must come first: it fails when the store is missing,
  // whereas indexing the object by "store" would quietly insert a null.
  TRY(fields.value(kStore));
  // Read before the store is moved out, while the document behind context_json is still whole.
  Context context = TRY(Context::from_json(*context_json));
  // The fields read above guarantee the store's place; its revisions are moved, not copied.
  bj::value& store_json = json.is_array() ? json.get_array()[1] : json.get_object()["store"];
  sync::Store store = TRY(sync::Store::from_json(std::move(store_json)));
  return Local{std::move(context), std::move(store)};
}

// --- Free functions ---

std::string layer_id(std::string_view kind, std::string_view owner_id, std::string_view song_id) {
  // The colons between the parts keep their borders in the hash. Without them, owner "ab" with
  // song "c" would hash the same text as owner "a" with song "bc".
  morvel_base::sha256::Hasher hasher;
  hasher.update(kLayerIdSalt);
  hasher.update(kind);
  hasher.update(":");
  hasher.update(owner_id);
  hasher.update(":");
  hasher.update(song_id);
  const morvel_base::sha256::Digest digest = hasher.finish();
  uuid::Bytes bytes;
  // Keeps the leading bytes of the 32-byte digest, as many as a UUID holds, and drops the rest.
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  // Overwrites the upper four bits with the version and keeps the lower four: 0xC7 becomes 0x07,
  // then 0x57.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
  // Overwrites the top two bits with the variant and keeps the other six: 0xE4 becomes 0x24, then
  // 0xA4. Together with the version, six bits of the id are fixed and the others come from the
  // digest.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return uuid::hyphenated(bytes);
}

Result<void> validate_record(std::string_view key, const bj::value& value, bool project) {
  // One flag picks both prefixes, so a key that is valid in the other mode matches neither branch
  // and ends as an unknown item.
  const std::string_view definition_prefix = project ? kProjectPrefix : kUserPrefix;
  const std::string_view layer_prefix = project ? kProjectLayerPrefix : kPersonalLayerPrefix;
  if (has_prefix(key, definition_prefix)) {
    Result<Definition> read = Definition::from_json(value);
    if (!read.has_value()) {
      return Error(kBadDefinitionData);
    }
    TRY(read->validate());
    // Compares what follows the prefix byte for byte with the id inside the value. Without this,
    // one definition could be stored under several keys and a lookup by id would not find the one
    // meant.
    if (key.substr(definition_prefix.size()) != read->id) {
      return Error(kDefinitionIdentity);
    }
    return {};
  }
  if (has_prefix(key, layer_prefix)) {
    Result<Layer> read = Layer::from_json(value);
    if (!read.has_value()) {
      return Error(kBadLayerData);
    }
    // The kind goes into the derived id. Combined with the key comparison below, this leaves
    // exactly one possible key for a given kind, owner and song, so devices that edit the same
    // layer meet in the same item.
    TRY(read->validate(project ? kProject : kPersonal));
    if (key.substr(layer_prefix.size()) != read->id) {
      return Error(kLayerIdentity);
    }
    return {};
  }
  return Error(kUnknownItem);
}

Result<std::optional<Definition>> definition(const sync::Store& store, std::string_view key_word,
                                             const std::optional<std::string>& id) {
  if (!id.has_value()) {
    // No id means that no view of this kind is chosen, which is a success without a definition,
    // not an error.
    return std::optional<Definition>();
  }
  std::string key(key_word);
  key += ':';
  key += *id;
  // A missing item, a deleted one and one with several heads all give null here and so share one
  // error. This is stricter than layer(), where a missing or deleted item is an ordinary answer.
  const bj::value* value = settled_value(store.values(key));
  if (value == nullptr) {
    return Error(kDefinitionUnsettled);
  }
  Result<Definition> read = Definition::from_json(*value);
  if (!read.has_value()) {
    return Error(kBadDefinitionData);
  }
  return std::optional<Definition>(std::move(read).value());
}

std::vector<Definition> definitions(const sync::Store& store, std::string_view prefix) {
  // Keeps the lower-cased name beside its definition, so it is computed once per entry and not at
  // each comparison of the sort.
  struct Listed {
    std::string sort_name;
    Definition definition;
  };
  std::vector<Listed> listed;
  const sync::Revisions& items = store.revisions();
  for (auto it = items.lower_bound(prefix); it != items.end() && has_prefix(it->first, prefix);
       ++it) {
    const bj::value* value = settled_value(store.values(it->first));
    if (value == nullptr) {
      continue;
    }
    Result<Definition> read = Definition::from_json(*value);
    if (!read.has_value()) {
      continue;
    }
    // Must be computed before the next line, which moves the definition, and its name with it, out
    // of the result.
    std::string sort_name = text::to_lower(read->name);
    listed.push_back({std::move(sort_name), std::move(read).value()});
  }
  // std::string compares like memcmp: by unsigned bytes, a prefix before its extensions.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    // Lower-casing puts "alpha" before "Beta", which raw bytes would reverse because "B" (0x42) is
    // below "a" (0x61). The id breaks ties, so names that differ only in case, such as "Band" and
    // "band", keep a fixed order.
    return std::tie(a.sort_name, a.definition.id) < std::tie(b.sort_name, b.definition.id);
  });
  std::vector<Definition> result;
  result.reserve(listed.size());
  for (Listed& entry : listed) {
    result.push_back(std::move(entry.definition));
  }
  return result;
}

Result<std::optional<Layer>> layer(const sync::Store& store, std::string_view kind,
                                   std::string_view owner_id, std::string_view song_id) {
  // A kind other than "project" gets the personal key word, while layer_id hashes the kind exactly
  // as passed. Callers must therefore pass one of the two kind words; another word would look for
  // a key that no valid personal layer has.
  std::string key(kind == kProject ? kProjectLayerKeyWord : kPersonalLayerKeyWord);
  key += ':';
  key += layer_id(kind, owner_id, song_id);
  const std::vector<const sync::Revision*> heads = store.values(key);
  // Several heads are an error even when one of them is a deletion: choosing one silently would
  // hide the other edit.
  if (heads.size() > 1) {
    return Error(kLayerUnsettled);
  }
  // The empty test guards front(). Having no layer is the normal state of a song without
  // replacements, so it is reported as a success.
  if (heads.empty() || !heads.front()->value.has_value()) {
    return std::optional<Layer>();
  }
  Result<Layer> read = Layer::from_json(*heads.front()->value);
  if (!read.has_value()) {
    return Error(kBadLayer);
  }
  return std::optional<Layer>(std::move(read).value());
}

// --- Personal package and requests ---

bj::value PersonalPackage::to_json() const {
  bj::object object;
  object.emplace("format", format);
  object.emplace("store", store.to_json());
  return object;
}

Result<PersonalPackage> PersonalPackage::from_json(bj::value json) {
  static constexpr std::string_view kFields[] = {"format", "store"};
  enum Field : std::size_t { kFormat, kStore };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, kStrict));
  std::string format = TRY(fields.text(kFormat));
  // As in Local::from_json, this proves that the store is present before it is reached by index or
  // name and moved out. The format has already been copied into its own string.
  TRY(fields.value(kStore));
  bj::value& store_json = json.is_array() ? json.get_array()[1] : json.get_object()["store"];
  sync::Store store = TRY(sync::Store::from_json(std::move(store_json)));
  return PersonalPackage{std::move(format), std::move(store)};
}

Result<SettingsRequest> SettingsRequest::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"context", "expected"};
  enum Field : std::size_t { kContext, kExpected };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, kStrict));
  SettingsRequest request;
  request.context = TRY(read_context(fields, kContext));
  request.expected = TRY(read_context(fields, kExpected));
  return request;
}

Result<DefinitionRequest> DefinitionRequest::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"kind", "id", "name", "heads", "context"};
  enum Field : std::size_t { kKind, kId, kName, kHeads, kContext };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, kStrict));
  DefinitionRequest request;
  request.kind = TRY(fields.text(kKind));
  request.id = TRY(fields.text(kId));
  // The name is optional in the shape because the same record serves both saving and deleting.
  // This reader does not demand one for a save.
  request.name = TRY(fields.optional_text(kName));
  const bj::array* heads = TRY(fields.array(kHeads));
  request.heads = TRY(read_heads(*heads));
  request.context = TRY(read_context(fields, kContext));
  return request;
}

Result<LayerRequest> LayerRequest::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"kind", "song_id", "context", "fields", "heads"};
  const record::Fields fields = TRY(record::Fields::read(json, kFields, kStrict));
  enum : std::size_t { kKindField, kSongIdField, kContextField, kValuesField, kHeadsField };
  LayerRequest request;
  request.kind = TRY(fields.text(kKindField));
  request.song_id = TRY(fields.text(kSongIdField));
  request.context = TRY(read_context(fields, kContextField));
  // Leaving "fields" out keeps the member unset, while an empty object sets it to an object
  // without members. The names and values inside are not examined here.
  if (!fields.absent(kValuesField)) {
    const bj::object* object = TRY(fields.object(kValuesField));
    // Copies the object, since the request must outlive the JSON it was read from.
    request.fields = *object;
  }
  request.heads = TRY(read_optional_heads(fields, kHeadsField));
  return request;
}

std::vector<std::pair<std::string, std::string>> definition_labels(const sync::Store& library,
                                                                   const sync::Store& local) {
  std::vector<std::pair<std::string, std::string>> labels;
  add_labels(library, kProjectPrefix, labels);
  add_labels(local, kUserPrefix, labels);
  return labels;
}

}  // namespace morvel_show_core::scopes
