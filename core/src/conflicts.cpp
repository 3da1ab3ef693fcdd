/*
 * Lists the items that have two or more competing head revisions, shows the versions of one, and
 * settles it by writing the chosen version as a new edit. Items live in two stores, and
 * store_for() picks the one for a key by its prefix. The set of head ids ties the steps together:
 * versions() hands it out, Request carries it back, and resolve() refuses to write unless it still
 * equals the store's current heads.
 */
#include "core/src/conflicts.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "base/src/record.h"
#include "core/src/body.h"
#include "core/src/domain.h"
#include "core/src/scopes.h"

namespace morvel_show_core::conflicts {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

constexpr std::string_view kChooseItem = "Kies een conflicterend item";
constexpr std::string_view kNoLongerInConflict =
    "Dit item heeft geen conflict meer. Werk de lijst bij.";
constexpr std::string_view kChangedMeanwhile =
    "Dit item is intussen gewijzigd. Lees de versies opnieuw.";
constexpr std::string_view kNotAHead = "Deze versie hoort niet bij het huidige conflict";
constexpr std::string_view kDeletedItem = "Verwijderd item";
constexpr std::string_view kKeptData = "Bewaarde gegevens";
constexpr std::string_view kSongUnavailable = "Nummer niet beschikbaar";
constexpr std::string_view kNameSeparator = " \u00B7 ";

constexpr std::array<std::string_view, 3> kRequestFields = {"id", "revision", "heads"};
// These enumerators index kRequestFields, so both must keep the same order; otherwise from_json()
// would read one field as another.
enum Field : std::size_t { kId, kRevision, kHeads };

// The text under `key` of an object value; nothing for any other value or member.
std::optional<std::string_view> text_at(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  if (object == nullptr) {
    return std::nullopt;
  }
  const bj::value* found = object->if_contains(key);
  const bj::string* text = found != nullptr ? found->if_string() : nullptr;
  if (text == nullptr) {
    return std::nullopt;
  }
  // The view points into the string held by `value`, so it is valid only while that value stays
  // alive and unchanged.
  return std::string_view(*text);
}

// The name a version gives itself: its title, name, summary or source name, in that order.
std::optional<std::string_view> own_name(const bj::value& value) {
  // A member that is not a text is passed over: {"title": 5, "name": "A"} gives "A". An empty text
  // does count and ends the search.
  for (const std::string_view key : {"title", "name", "summary"}) {
    if (const std::optional<std::string_view> text = text_at(value, key)) {
      return text;
    }
  }
  const bj::object* object = value.if_object();
  const bj::value* source = object != nullptr ? object->if_contains("source_fields") : nullptr;
  if (source == nullptr) {
    return std::nullopt;
  }
  return text_at(*source, "name");
}

// The first text under `key` among the versions that carry a value.
std::optional<std::string_view> first_text(const std::vector<const bj::value*>& values,
                                           std::string_view key) {
  for (const bj::value* value : values) {
    if (const std::optional<std::string_view> text = text_at(*value, key)) {
      return text;
    }
  }
  return std::nullopt;
}

// Builds the name in layers: a default, then the first name found in a version, then the song's
// title, then the view's name in front. With a song_id titled "Intro" and an owner_id whose view
// is named "Band", the result is "Band · Intro".
std::string item_name(std::string_view key, const std::vector<const sync::Revision*>& heads,
                      const Names& song_titles, const Names& view_names) {
  std::vector<const bj::value*> values;  // Deletions carry nothing to name the item by.
  for (const sync::Revision* head : heads) {
    if (head->value.has_value()) {
      // Points into the store's revisions without copying, so the store must not change while
      // `values` is in use.
      values.push_back(&*head->value);
    }
  }
  // The first default applies only when every head is a deletion; the other stands when some
  // version has a value but none names itself.
  std::string name(values.empty() ? kDeletedItem : kKeptData);
  for (const bj::value* value : values) {
    if (const std::optional<std::string_view> found = own_name(*value)) {
      name = std::string(*found);
      break;
    }
  }
  // A song_id overrides the name found above, even when the song is unknown; the item then reads
  // as unavailable.
  if (const std::optional<std::string_view> song_id = first_text(values, "song_id")) {
    const auto title = song_titles.find(*song_id);
    name = title != song_titles.end() ? title->second : std::string(kSongUnavailable);
  }
  if (const std::optional<std::string_view> owner_id = first_text(values, "owner_id")) {
    // view_names is looked up by prefix plus owner id, and the item's own key decides which prefix
    // the owner gets. An owner that is not found leaves the name without a view in front.
    const std::string_view view_prefix = key.starts_with(scopes::kPersonalLayerPrefix)
                                             ? scopes::kUserPrefix
                                             : scopes::kProjectPrefix;
    const auto view = view_names.find(std::string(view_prefix) + std::string(*owner_id));
    if (view != view_names.end()) {
      name = view->second + std::string(kNameSeparator) + name;
    }
  }
  return name;
}

void append_items(const sync::Store& store, const Names& song_titles, const Names& view_names,
                  bj::array& items) {
  for (const auto& [key, revisions] : store.revisions()) {  // Ascending byte order.
    const std::vector<const sync::Revision*> heads = store.values(key);
    // A single head means that the versions agree on one outcome, so only keys with two or more
    // are listed.
    if (heads.size() < 2) {
      continue;
    }
    bj::object item;
    item["id"] = key;
    item["name"] = item_name(key, heads, song_titles, view_names);
    item["versions"] = static_cast<std::uint64_t>(heads.size());
    items.emplace_back(std::move(item));
  }
}

}  // namespace

// Both forms of store_for() rest on this test, so reading and writing a key always reach the same
// store.
bool in_view_store(std::string_view key) {
  return key.starts_with(scopes::kUserPrefix) || key.starts_with(scopes::kPersonalLayerPrefix);
}

const sync::Store& store_for(const Data& data, std::string_view key) {
  return in_view_store(key) ? data.scopes.store : data.store;
}

sync::Store& store_for(Data& data, std::string_view key) {
  return in_view_store(key) ? data.scopes.store : data.store;
}

// Each store's items are in key order, but the second store's follow the first's, so the whole
// list is not sorted by key.
bj::array conflict_items(const Data& data, const Names& song_titles, const Names& view_names) {
  bj::array items;
  append_items(data.store, song_titles, view_names, items);
  append_items(data.scopes.store, song_titles, view_names, items);
  return items;
}

Result<bj::value> versions(const Data& data, const bj::value& body) {
  const std::string key = TRY(body::id(body, "id", kChooseItem));
  const sync::Store& store = store_for(data, key);
  const std::set<std::string> heads = store.heads(key);  // Ascending revision ids.
  if (heads.size() < 2) {
    return Error(kNoLongerInConflict);
  }
  // The find() results here and in the loop are dereferenced unchecked: the key has at least two
  // heads, and each head id names one of its revisions.
  const sync::Item& revisions = store.revisions().find(key)->second;
  bj::array entries;
  for (const std::string& id : heads) {
    const sync::Revision& revision = revisions.find(id)->second;
    bj::object entry;
    entry["actor"] = revision.actor;
    entry["local"] = written_by(revision.actor, data.actor);
    entry["revision"] = id;
    // A deletion has no value and is shown as JSON null, so it can still be picked as the version
    // to keep.
    entry["value"] = revision.value.has_value() ? *revision.value : bj::value(nullptr);
    entries.emplace_back(std::move(entry));
  }
  bj::object listing;
  listing["heads"] = body::heads_json(heads);
  listing["id"] = key;
  listing["versions"] = std::move(entries);
  return bj::value(std::move(listing));
}

Result<Request> Request::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kRequestFields, {}));
  Request request;
  request.id = TRY(fields.text(kId));
  request.revision = TRY(fields.text(kRevision));
  const bj::array* heads = TRY(fields.array(kHeads));
  std::optional<std::set<std::string>> ids = body::head_set(*heads);
  if (!ids.has_value()) {
    return Error("Een revisie-id is geen tekst.");
  }
  request.heads = std::move(*ids);
  return request;
}

// Validation runs on the edited data, so an error from either validator returns with the edit
// already made in `data`.
Result<void> resolve(Data& data, const Request& request) {
  sync::Store& store = store_for(data, request.id);
  std::set<std::string> current = store.heads(request.id);
  // The sets must match exactly. If the caller read {a, b} and the store now holds {a, b, c}, the
  // request is refused even when it picks a, because c was never seen.
  if (current.size() < 2 || current != request.heads) {
    return Error(kChangedMeanwhile);
  }
  if (!current.contains(request.revision)) {
    return Error(kNotAHead);
  }
  // Copied out before edit() changes the store it comes from. It is empty when the chosen version
  // is a deletion, and the item is then settled as deleted.
  std::optional<bj::value> chosen =
      store.revisions().find(request.id)->second.find(request.revision)->second.value;
  // All current heads are passed along, not just the chosen one, since the edit answers the whole
  // conflict.
  TRY(store.edit(request.id, data.actor, std::move(chosen), current));
  // Both validators run whichever store was edited.
  TRY(validate_domain(data.store));
  TRY(data.scopes.validate());
  return {};
}

bool written_by(std::string_view actor, std::string_view own) {
  // An actor that carries an edit clock is cut at its last ":w" before comparing, so a name that
  // itself contains ":w" keeps its earlier part. An actor without a clock is compared whole.
  if (sync::edit_clock(actor).has_value()) {
    actor = actor.substr(0, actor.rfind(":w"));
  }
  return actor == own;
}

}  // namespace morvel_show_core::conflicts
