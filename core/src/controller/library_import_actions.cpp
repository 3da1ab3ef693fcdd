// The library import actions: songs by title, a list of titles that becomes a setlist, a
// whole bundle of library records (checked only, or written), and a BandHelper export
// converted into such a bundle. Each import works on one copy of the root record, validates
// the whole store once and saves once; an item whose value would not change gets no new
// revision, so repeated imports do not use up the store's revision budget.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/bandhelper.h"
#include "core/src/body.h"
#include "core/src/controller.h"
#include "core/src/domain.h"
#include "core/src/library_import.h"
#include "core/src/validation.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace text = morvel_base::text;
using library_import::Bundle;
using library_import::Entry;
using morvel_base::Error;

constexpr std::string_view kUnknownAction = "Onbekende diredadiactie";

constexpr std::string_view kSongsShape = "Gebruik nummers met title, artist en lyrics";
constexpr std::string_view kSongCount = "Importeer 1 tot en met 2000 nummers tegelijk.";
constexpr std::string_view kDuplicateTitle = "Dubbele titel in import; kies aparte namen";
constexpr std::string_view kAmbiguousTitle = "Titel past bij meerdere nummers; bewerk die apart";
constexpr std::string_view kConflictedTitle =
    "Een importnummer heeft een conflict; los dat eerst op";

constexpr std::string_view kTitleCount = "Gebruik1..300 titels";
constexpr std::string_view kBadName = "Diredadinaam ongeldig";
constexpr std::string_view kBadTitle = "Titel ongeldig";
constexpr std::string_view kTitlesNotUnique = "Titels moeten geldig en uniek zijn";
constexpr std::string_view kDefaultName = "Mijn diredadi";

constexpr std::string_view kBundleInvalid = "Bibliotheekimport ongeldig";
constexpr std::string_view kBadPresetId = "Preset-id ongeldig";
constexpr std::string_view kEmpty = "Import is leeg";
constexpr std::string_view kBrokenReference =
    "Import verwijst naar ontbrekende of conflicterende gegevens";
constexpr std::string_view kBandHelperInvalid = "BandHelper-import ongeldig";

constexpr std::size_t kMaxSongEntries = 2'000;
constexpr std::size_t kMaxTitles = 300;
constexpr std::size_t kMaxNameLength = 80;
constexpr std::size_t kMaxTitleLength = 80;

// Writes `value` under `key` unless the item already holds it. The heads the caller read
// are checked either way, so a stale read is refused even when nothing would change.
Result<void> write_item(sync::Store& store, std::string_view key, std::string_view actor,
                        bj::value value, const std::set<std::string>& heads_read) {
  // Holding the same value is not enough. If the caller read heads {r1} and the store stands at
  // {r2}, the answer is still kItemChanged, so a sender with an old view hears of it instead of
  // getting a silent success.
  if (store.holds(key, value)) {
    if (store.heads(key) != heads_read) {
      return Error(sync::kItemChanged);
    }
    return {};
  }
  TRY(store.edit(key, actor, std::move(value), heads_read));
  return {};
}

// The song an import creates for a title that matches no song.
Song new_song(std::string title) {
  Song song;
  song.id = morvel_base::uuid::new_v4();
  song.title = std::move(title);
  return song;
}

// --- "library/import_songs" ---

Result<std::vector<Entry>> read_entries(const bj::value& body) {
  // An entry that cannot be read refuses the whole list; none is skipped. The count is judged
  // after reading, so 2001 entries with a malformed one among them get the shape sentence, while
  // 2001 readable ones get the count sentence, as an empty list does.
  const bj::array* list = body::member(body, "songs").if_array();
  if (list == nullptr) {
    return Error(kSongsShape);
  }
  std::vector<Entry> entries;
  entries.reserve(list->size());
  for (const bj::value& element : *list) {
    Result<Entry> entry = Entry::from_json(element);
    if (!entry.has_value()) {
      return Error(kSongsShape);
    }
    entries.push_back(std::move(entry).value());
  }
  if (entries.empty() || entries.size() > kMaxSongEntries) {
    return Error(kSongCount);
  }
  return entries;
}

// The titles carried by a live version of a song item in conflict (two or more heads).
std::set<std::string, std::less<>> conflicted_titles(const sync::Store& store) {
  std::set<std::string, std::less<>> titles;
  const sync::Revisions& items = store.revisions();
  // The revisions are ordered by key, so the song items form one run: it starts at the first key
  // not below the prefix and ends at the first key without it.
  for (auto item = items.lower_bound(kSongPrefix);
       item != items.end() && std::string_view(item->first).starts_with(kSongPrefix); ++item) {
    const std::vector<const sync::Revision*> heads = store.values(item->first);
    if (heads.size() < 2) {
      continue;
    }
    for (const sync::Revision* head : heads) {
      // A head without a value has no title to give. The item's other heads still count, so a song
      // with no value in one version and a title in another still blocks that title.
      if (!head->value.has_value()) {
        continue;
      }
      if (const bj::string* title = body::member(*head->value, "title").if_string()) {
        titles.emplace(*title);
      }
    }
  }
  return titles;
}

}  // namespace

// The imports that change the library, nested in Controller for its change().
struct Controller::ImportActions {
  static Result<bj::value> import_songs(Controller& controller, const bj::value& body);
  static Result<bj::value> import_titles(Controller& controller, const bj::value& body);
  static Result<bj::value> import_bundle(Controller& controller, const bj::value& body);
};

// Matches entries to songs by exact title, updates the match or makes a new song, and lets
// change() save the result. The lookups are built once from the library as it stood before the
// import, so songs added along the way are not among the matches; the duplicate check covers
// titles within the list itself.
Result<bj::value> Controller::ImportActions::import_songs(Controller& controller,
                                                          const bj::value& body) {
  const std::vector<Entry> entries = TRY(read_entries(body));
  const std::vector<Song> settled = controller.songs();
  std::map<std::string_view, std::vector<const Song*>> by_title;
  for (const Song& song : settled) {
    by_title[song.title].push_back(&song);
  }
  const std::set<std::string, std::less<>> conflicted = conflicted_titles(controller.data().store);
  const auto import = [&](Data& data) -> Result<void> {
    std::set<std::string_view> seen;
    for (const Entry& entry : entries) {
      // This and the refusals below can come after earlier entries were already written to data.
      // change() then puts the old data back, so a bad entry anywhere leaves the library as it
      // was.
      if (!seen.insert(entry.title).second) {
        return Error(kDuplicateTitle);
      }
      const auto matches = by_title.find(entry.title);
      if (matches != by_title.end() && matches->second.size() >= 2) {
        return Error(kAmbiguousTitle);
      }
      if (conflicted.contains(entry.title)) {
        return Error(kConflictedTitle);
      }
      // A match is copied whole, id included, so the write lands on the same item and fields the
      // entry leaves out keep their value. An entry with a title and lyrics alone, for example,
      // keeps the stored artist.
      Song song = matches != by_title.end() ? *matches->second.front() : new_song(entry.title);
      if (entry.artist.has_value()) {
        song.artist = *entry.artist;
      }
      if (entry.lyrics.has_value()) {
        song.lyrics = *entry.lyrics;
      }
      TRY(validate_song(song));
      const std::string key = std::string(kSongPrefix) + song.id;
      TRY(write_item(data.store, key, data.actor, song.to_json(), data.store.heads(key)));
    }
    return {};
  };
  TRY(controller.change(import));
  return controller.state();
}

namespace {

// --- "library/import_titles" ---

Result<std::vector<std::string>> read_titles(const bj::array& list) {
  std::vector<std::string> titles;
  titles.reserve(list.size());
  std::set<std::string_view> seen;
  for (const bj::value& element : list) {
    const bj::string* title = element.if_string();
    if (title == nullptr) {
      return Error(kBadTitle);
    }
    const std::string_view trimmed = text::trim(*title);
    // Judged after trimming, so " Intro" and "Intro" count as one title and the second is refused,
    // while "intro" differs because the comparison is by bytes. A title of spaces alone trims to
    // nothing and falls below the minimum of 1.
    if (!valid_text(trimmed, 1, kMaxTitleLength) || !seen.insert(trimmed).second) {
      return Error(kTitlesNotUnique);
    }
    titles.emplace_back(trimmed);
  }
  return titles;
}

}  // namespace

// Builds a setlist from titles in the order given: a known title reuses its song, another gets a
// new one, and the new set becomes the active one. The body is read and checked before change()
// starts, so a malformed request costs no copy of the data.
Result<bj::value> Controller::ImportActions::import_titles(Controller& controller,
                                                           const bj::value& body) {
  const bj::array* list = body::member(body, "songs").if_array();
  if (list == nullptr || list->empty() || list->size() > kMaxTitles) {
    return Error(kTitleCount);
  }
  const bj::value& name_member = body::member(body, "name");
  // The default replaces a missing name or one that is not a string. A string of spaces trims to
  // length 0 and is refused rather than replaced. The view points into body or the constant, both
  // of which outlive the import.
  const std::string_view name = text::trim(
      name_member.is_string() ? std::string_view(name_member.get_string()) : kDefaultName);
  const std::size_t name_length = text::scalar_count(name);
  if (name_length < 1 || name_length > kMaxNameLength) {
    return Error(kBadName);
  }
  const std::vector<std::string> titles = TRY(read_titles(*list));

  const std::vector<Song> settled = controller.songs();
  // Two songs with one title are no error here, as they are in import_songs: the setlist takes the
  // first, whose content stays as it is.
  std::map<std::string_view, const Song*> first_by_title;  // Item-key order: first one wins.
  for (const Song& song : settled) {
    first_by_title.emplace(song.title, &song);
  }
  const auto import = [&](Data& data) -> Result<void> {
    Setlist set;
    set.songs.reserve(titles.size());
    for (const std::string& title : titles) {
      const auto match = first_by_title.find(title);
      const Song song = match != first_by_title.end() ? *match->second : new_song(title);
      const std::string key = std::string(kSongPrefix) + song.id;
      TRY(write_item(data.store, key, data.actor, song.to_json(), data.store.heads(key)));
      set.songs.push_back(song.id);
    }
    set.id = morvel_base::uuid::new_v4();
    set.name = std::string(name);
    TRY(data.store.edit(std::string(kSetPrefix) + set.id, data.actor, set.to_json(), {}));
    data.active_set = set.id;
    // A current song that is also in the new set stays current. The index is dropped either way,
    // since a place counted in the set active before need not be the song's place in this one.
    if (data.current.has_value() &&
        std::find(set.songs.begin(), set.songs.end(), *data.current) == set.songs.end()) {
      data.current.reset();
    }
    data.current_index.reset();
    TRY(validate_domain(data.store));
    return {};
  };
  TRY(controller.change(import));
  return controller.state();
}

namespace {

// --- "library/import_bundle" and "library/preview_bundle" ---

// One item the bundle writes: its value and the item keys its references must name.
struct Change {
  bj::value value;
  std::vector<std::string> references;
};
using Changes = std::map<std::string, Change, std::less<>>;  // Item key order.

std::vector<std::string> keys_of(std::string_view prefix, const std::vector<std::string>& ids) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const std::string& id : ids) {
    keys.push_back(std::string(prefix) + id);
  }
  return keys;
}

Result<void> add_change(Changes& changes, std::string key, Change change,
                        std::string_view duplicate) {
  // emplace leaves an existing entry alone and reports it, so a second record with the same id is
  // refused instead of replacing the first. The prefix in the key keeps this per kind: a song and
  // a set may share an id.
  if (!changes.emplace(std::move(key), std::move(change)).second) {
    return Error(duplicate);
  }
  return {};
}

Result<Bundle> read_bundle(const bj::value& body) {
  Result<Bundle> bundle = Bundle::from_json(body);
  if (!bundle.has_value()) {
    return Error(kBundleInvalid);
  }
  if (bundle->songs.size() > library_import::kMaxSongs ||
      bundle->sets.size() > library_import::kMaxSets ||
      bundle->presets.size() > library_import::kMaxPresets ||
      bundle->devices.size() > library_import::kMaxDevices ||
      bundle->source_layouts.size() > library_import::kMaxLayouts) {
    return Error(library_import::kTooLarge);
  }
  return bundle;
}

// Every record checked and keyed, list by list and in array order within a list.
Result<Changes> bundle_changes(const Bundle& bundle) {
  Changes changes;
  for (const Song& song : bundle.songs) {
    TRY(validate_song(song));
    TRY(add_change(changes, std::string(kSongPrefix) + song.id,
                   {song.to_json(), keys_of(midi::kPresetKeyPrefix, song.presets)},
                   "Dubbel nummer-id"));
  }
  for (const Setlist& set : bundle.sets) {
    TRY(validate_set(set));
    TRY(add_change(changes, std::string(kSetPrefix) + set.id,
                   {set.to_json(), keys_of(kSongPrefix, set.songs)}, "Dubbel diredadi-id"));
  }
  for (const midi::Preset& preset : bundle.presets) {
    TRY(preset.validate());
    if (!morvel_base::uuid::is_uuid(preset.id)) {
      return Error(kBadPresetId);
    }
    // Attached presets become references as well. A preset attaching id A gets the key made of the
    // preset prefix followed by A, which apply_bundle later looks up in the store.
    TRY(add_change(changes, std::string(midi::kPresetKeyPrefix) + preset.id,
                   {preset.to_json(), keys_of(midi::kPresetKeyPrefix, preset.trigger.attached)},
                   "Dubbel preset-id"));
  }
  for (const midi::Device& device : bundle.devices) {
    TRY(device.validate());
    TRY(add_change(changes, std::string(midi::kDeviceKeyPrefix) + device.id, {device.to_json(), {}},
                   "Dubbel apparaat-id"));
  }
  for (const SourceLayout& layout : bundle.source_layouts) {
    TRY(layout.validate());
    TRY(add_change(changes, std::string(kSourceLayoutPrefix) + layout.id, {layout.to_json(), {}},
                   "Dubbel bronlayout-id"));
  }
  // The local profile is not counted among the changes, so a bundle holding a profile and no
  // records is refused as empty.
  if (changes.empty()) {
    return Error(kEmpty);
  }
  return changes;
}

// A reference holds when its item has exactly one live version.
bool settled(const sync::Store& store, std::string_view key) {
  // Fails for an item with no heads, for a single head without a value, and for two or more heads,
  // which is a conflict.
  const std::vector<const sync::Revision*> heads = store.values(key);
  return heads.size() == 1 && heads.front()->value.has_value();
}

// Applies the checked bundle to `data`: the local profile, then every change with the heads
// the sender read, then the whole-store check and the references.
Result<void> apply_bundle(Data& data, const Bundle& bundle, Changes changes) {
  // An absent settings or controls part leaves this device's own in place. The provenance is
  // replaced whenever there is a profile, even one with neither part.
  if (bundle.local_profile.has_value()) {
    const device_controls::LocalProfile& profile = *bundle.local_profile;
    TRY(profile.validate());
    if (profile.settings.has_value()) {
      data.trigger_settings = *profile.settings;
    }
    if (profile.controls.has_value()) {
      data.device_controls = *profile.controls;
    }
    data.profile_provenance = profile.provenance;
  }
  const std::set<std::string> no_heads;
  for (auto& [key, change] : changes) {
    const auto named = bundle.heads.find(key);
    // A key the sender named no heads for is expected to be new. If the store already has it, say
    // at head r1, the empty set differs from {r1} and the write is refused as changed, even when
    // the value is identical.
    const std::set<std::string>& heads = named != bundle.heads.end() ? named->second : no_heads;
    TRY(write_item(data.store, key, data.actor, std::move(change.value), heads));
  }
  TRY(validate_domain(data.store));
  // References wait until all changes are written, since key order can put an item before the ones
  // it names. They may also point at items that were in the store before the import.
  for (const auto& [key, change] : changes) {
    for (const std::string& reference : change.references) {
      if (!settled(data.store, reference)) {
        return Error(kBrokenReference);
      }
    }
  }
  return {};
}

// Runs the same apply_bundle as the real import, but on a copy of the data that is dropped on
// return, so neither the library nor its file changes. The items figure counts the bundle's
// records, including those whose value is already stored.
Result<bj::value> preview_bundle(const Controller& controller, const bj::value& body) {
  const Bundle bundle = TRY(read_bundle(body));
  Changes changes = TRY(bundle_changes(bundle));
  const std::size_t items = changes.size();
  Data working = controller.data();
  TRY(apply_bundle(working, bundle, std::move(changes)));
  bj::object answer;
  answer.emplace("validated", true);
  answer.emplace("items", items);
  return bj::value(std::move(answer));
}

}  // namespace

Result<bj::value> Controller::ImportActions::import_bundle(Controller& controller,
                                                           const bj::value& body) {
  const Bundle bundle = TRY(read_bundle(body));
  Changes changes = TRY(bundle_changes(bundle));
  // change() calls its function once, so the changes can be moved out of the capture; a second
  // call would find them empty.
  TRY(controller.change(
      [&](Data& data) { return apply_bundle(data, bundle, std::move(changes)); }));
  return controller.state();
}

namespace {

// --- "library/import_bandhelper" and "library/preview_bandhelper" ---

Result<bandhelper::Converted> convert_request(const bj::value& body) {
  // A request that cannot be read gets one general sentence, while an error from convert reaches
  // the caller in its own words.
  Result<bandhelper::Request> request = bandhelper::Request::from_json(body);
  if (!request.has_value()) {
    return Error(kBandHelperInvalid);
  }
  return bandhelper::convert(std::move(request).value());
}

}  // namespace

Result<bj::value> Controller::library_imports(std::string_view action, const bj::value& body) {
  if (action == "library/import_songs") {
    return ImportActions::import_songs(*this, body);
  }
  if (action == "library/import_titles") {
    return ImportActions::import_titles(*this, body);
  }
  if (action == "library/preview_bundle") {
    return preview_bundle(*this, body);
  }
  if (action == "library/import_bundle") {
    return ImportActions::import_bundle(*this, body);
  }
  if (action == "library/preview_bandhelper") {
    const bandhelper::Converted converted = TRY(convert_request(body));
    // The answer of this call is dropped: it serves to refuse a conversion that does not pass the
    // bundle checks, and the caller gets the converted data itself.
    TRY(api("library/preview_bundle", converted.bundle));
    return converted.to_json();
  }
  if (action == "library/import_bandhelper") {
    const bandhelper::Converted converted = TRY(convert_request(body));
    return api("library/import_bundle", converted.bundle);
  }
  return Error(kUnknownAction);
}

}  // namespace morvel_show_core
