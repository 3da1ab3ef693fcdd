// The state snapshot: the one object the page receives after every action, from the library
// root record, both revisioned stores and the runtime state of this run. What it reads out of
// the stores is kept in a StateCache between calls: revisions never change, so a record read
// from an item's one head stays right for as long as that head does, and a list derived from
// such records stays right for as long as they all do. Each part is kept with exactly what it
// was derived from and derived again when any of that moved, so the snapshot is always the
// one built afresh.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "base/src/json_memory.h"
#include "base/src/record.h"
#include "core/src/conflicts.h"
#include "core/src/controller.h"
#include "core/src/controller/kept_library_text.h"
#include "core/src/library_text.h"
#include "core/src/smartlists.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::record::optional_json;

// The page lists this many selection events at most, the newest ones.
constexpr std::size_t kMaxEvents = 100;

constexpr std::string_view kDeletedView = "Verwijderd profiel/project";
constexpr std::string_view kViewInConflict = "Profiel/project met verschillende namen";

// The heads of every item of one store, and the keys of the items in conflict.
struct StoreHeads {
  bj::object heads;      // Item key → its head revision ids, ascending.
  bj::array conflicted;  // Keys with two or more heads, ascending.
};

StoreHeads store_heads(const sync::Store& store) {
  StoreHeads result;
  result.heads.reserve(store.revisions().size());
  for (const auto& [key, revisions] : store.revisions()) {
    bj::array ids;
    if (revisions.size() == 1) {
      ids.emplace_back(revisions.begin()->first);  // The common case, without a list of heads.
    } else {
      for (const std::string_view id : sync::head_ids(revisions)) {
        ids.emplace_back(id);
      }
    }
    if (ids.size() >= 2) {
      result.conflicted.emplace_back(key);
    }
    result.heads.emplace(key, std::move(ids));
  }
  return result;
}

template <typename Record>
bj::array records_json(const std::vector<Record>& records) {
  bj::array values;
  values.reserve(records.size());
  for (const Record& record : records) {
    values.push_back(record.to_json());
  }
  return values;
}

// The names of the view definitions of `store` under `prefix`, for the conflict list.
void add_view_names(const sync::Store& store, std::string_view prefix, conflicts::Names& names) {
  const sync::Revisions& items = store.revisions();
  for (auto item = items.lower_bound(prefix);
       item != items.end() && std::string_view(item->first).starts_with(prefix); ++item) {
    const std::vector<const sync::Revision*> values = store.values(item->first);
    std::string name(kViewInConflict);
    if (values.size() == 1) {
      const std::optional<bj::value>& value = values.front()->value;
      const bj::object* object = value.has_value() ? value->if_object() : nullptr;
      const bj::value* found = object != nullptr ? object->if_contains("name") : nullptr;
      name = found != nullptr && found->is_string() ? std::string(found->get_string())
                                                    : std::string(kDeletedView);
    }
    names.emplace(item->first, std::move(name));
  }
}

bj::array conflict_entries(const Data& data, const std::vector<Song>& songs) {
  conflicts::Names titles;
  for (const Song& song : songs) {
    titles.emplace(song.id, song.title);
  }
  conflicts::Names view_names;
  add_view_names(data.store, scopes::kProjectPrefix, view_names);
  add_view_names(data.scopes.store, scopes::kUserPrefix, view_names);
  return conflicts::conflict_items(data, titles, view_names);
}

// The item's one head, or nothing when it has none or several.
std::string_view one_head(const sync::Item& item) {
  return sync::only_head(item).value_or(std::string_view());
}

// Brings the library's part of `item_heads` (its first members, one per item of `library`, in
// order) up to date with `library`, in place. False when that cannot be done because items
// came or went, or an item went into or out of conflict: then it must be built again.
bool update_library_heads(bj::object& item_heads, const sync::Store& library) {
  auto member = item_heads.begin();
  for (const auto& [key, item] : library.revisions()) {
    if (member == item_heads.end() || member->key() != key) {
      return false;
    }
    bj::array& held = member->value().as_array();
    const std::optional<std::string_view> only = sync::only_head(item);
    if (only.has_value()) {
      if (held.size() != 1) {
        return false;
      }
      if (held[0].as_string() != *only) {
        held[0] = *only;
      }
    } else {
      const std::vector<std::string_view> heads = sync::head_ids(item);
      if ((heads.size() >= 2) != (held.size() >= 2)) {
        return false;
      }
      held.clear();
      for (const std::string_view head : heads) {
        held.emplace_back(head);
      }
    }
    ++member;
  }
  return true;
}

// Brings the heads of the one library item `key` in `item_heads` up to date with `library`,
// in place. False when the item is new there, or went into or out of conflict.
bool update_item_heads(bj::object& item_heads, const sync::Store& library, std::string_view key) {
  bj::value* held = item_heads.if_contains(key);
  const auto item = library.revisions().find(key);
  if (held == nullptr || item == library.revisions().end()) {
    return false;
  }
  const std::vector<std::string_view> heads = sync::head_ids(item->second);
  if ((heads.size() >= 2) != (held->as_array().size() >= 2)) {
    return false;
  }
  bj::array ids;
  for (const std::string_view head : heads) {
    ids.emplace_back(head);
  }
  *held = std::move(ids);
  return true;
}

// Whether two songs read alike for every rule and the order of the smart list `spec`: then a
// smart list resolves the same with either.
bool alike_for(const smartlists::Spec& spec, const Song& a, const Song& b) {
  std::vector<std::uint8_t> fields{spec.sort_field, smartlists::field::kTitle};  // Title: ties.
  for (const smartlists::Rule& rule : spec.rules) {
    fields.push_back(rule.field);
  }
  return std::all_of(fields.begin(), fields.end(), [&](std::uint8_t field) {
    if (field == smartlists::field::kLastPerformed || field == smartlists::field::kTimesPerformed ||
        field == smartlists::field::kShuffle || field == smartlists::field::kId) {
      return a.id == b.id;  // These read the song's id and the agenda only.
    }
    const smartlists::Cell left = smartlists::cell(a, field, {}, {}, 0, spec.seed);
    const smartlists::Cell right = smartlists::cell(b, field, {}, {}, 0, spec.seed);
    if (!(left == right)) {
      return false;
    }
    const double* number = left.number();
    const double* other = right.number();
    return number == nullptr || other == nullptr || std::signbit(*number) == std::signbit(*other);
  });
}

// One item of a store as the read accessors read it, with the head it was read from.
template <typename Record>
struct Settled {
  std::string key;
  std::string head;              // The item's one head; empty when it has none or several.
  std::optional<Record> record;  // None: the item is not listed (see current_record).
  bj::value json;                // The record's JSON, when it is listed.
};

// The settled records of the items under one key prefix, in key order, as current_record
// reads them: kept with the stamp of the store they were read from and, when the store has
// moved on, read again only for the items whose head moved.
template <typename Record>
class SettledList {
 public:
  explicit SettledList(std::string_view prefix) : prefix_(prefix) {}

  void refresh(const sync::Store& store) {
    if (store.stamp() == stamp_) {
      return;
    }
    const std::optional<std::string_view> edited = store.edited_since(stamp_);
    stamp_ = store.stamp();
    if (edited.has_value() && (!edited->starts_with(prefix_) || read_again(store, *edited))) {
      return;  // One item was edited: another kind of item, or one that stays in its place.
    }
    std::vector<Settled<Record>> next;
    next.reserve(items_.size());
    // Records read again in place of the former ones, by their place in records(); the list
    // is built again only when items came, went or changed between listed and not.
    std::vector<std::size_t> replaced;
    bool rebuild = false;
    std::size_t listed = 0;
    auto old = items_.begin();
    const sync::Revisions& items = store.revisions();
    for (auto item = items.lower_bound(prefix_);
         item != items.end() && std::string_view(item->first).starts_with(prefix_); ++item) {
      const std::string_view head = one_head(item->second);
      while (old != items_.end() && old->key < item->first) {
        ++old;  // An item the store no longer holds: the store was replaced.
        rebuild = true;
      }
      const bool known = old != items_.end() && old->key == item->first;
      if (known && old->head == head) {
        listed += old->record.has_value() ? 1 : 0;
        next.push_back(std::move(*old));
        ++old;
        continue;
      }
      Settled<Record> read{item->first, std::string(head),
                           current_record<Record>(store, item->first), nullptr};
      if (read.record.has_value()) {
        read.json = read.record->to_json();
      }
      if (!known || old->record.has_value() != read.record.has_value()) {
        rebuild = true;
      } else if (read.record.has_value()) {
        replaced.push_back(listed);
      }
      if (known) {
        ++old;
      }
      listed += read.record.has_value() ? 1 : 0;
      next.push_back(std::move(read));
    }
    rebuild = rebuild || old != items_.end();
    items_ = std::move(next);
    if (!rebuild && replaced.empty()) {
      return;
    }
    ++generation_;
    last_replaced_.reset();
    bj::array& json = json_.as_array();
    if (!rebuild) {
      std::size_t place = 0;
      for (const Settled<Record>& item : items_) {
        if (!item.record.has_value()) {
          continue;
        }
        if (std::binary_search(replaced.begin(), replaced.end(), place)) {
          records_[place] = *item.record;
          json[place] = item.json;
        }
        ++place;
      }
      return;
    }
    records_.clear();
    json.clear();
    for (const Settled<Record>& item : items_) {
      if (item.record.has_value()) {
        records_.push_back(*item.record);
        json.push_back(item.json);
      }
    }
  }

  const std::vector<Record>& records() const { return records_; }
  const bj::value& json() const { return json_; }  // records_json(records()).

 private:
  // Reads the item `key` again after it alone was edited. False when that moved the list
  // (the item is new, or came into it or left it): then every item is read again.
  bool read_again(const sync::Store& store, std::string_view key) {
    const auto found = std::lower_bound(
        items_.begin(), items_.end(), key,
        [](const Settled<Record>& item, std::string_view wanted) { return item.key < wanted; });
    const auto item = store.revisions().find(key);
    if (found == items_.end() || found->key != key || item == store.revisions().end()) {
      return false;
    }
    const std::string_view head = one_head(item->second);
    if (found->head == head) {
      return true;
    }
    std::optional<Record> record = current_record<Record>(store, key);
    if (record.has_value() != found->record.has_value()) {
      return false;
    }
    found->head = std::string(head);
    if (record.has_value()) {
      const std::size_t place = static_cast<std::size_t>(
          std::count_if(items_.begin(), found,
                        [](const Settled<Record>& before) { return before.record.has_value(); }));
      found->json = record->to_json();
      json_.as_array()[place] = found->json;
      last_replaced_.emplace(place, std::move(records_[place]));
      records_[place] = *record;
      found->record = std::move(record);
      ++generation_;
    }
    return true;
  }

 public:
  // Raised whenever records() changes.
  std::uint64_t generation() const { return generation_; }
  // When the last raise of generation() replaced one record in its place: that place and the
  // record that stood there before.
  const std::optional<std::pair<std::size_t, Record>>& last_replaced() const {
    return last_replaced_;
  }

 private:
  std::string_view prefix_;
  sync::StoreStamp stamp_;
  std::vector<Settled<Record>> items_;
  std::vector<Record> records_;
  bj::value json_ = bj::array();
  std::uint64_t generation_ = 0;
  std::optional<std::pair<std::size_t, Record>> last_replaced_;
};

// A part derived from other parts: kept with the key it was derived from.
template <typename Key, typename Part>
struct Derived {
  std::optional<Key> key;
  Part part;
  std::uint64_t generation = 0;  // Raised whenever `part` is derived again.

  // Whether `part` was derived from `now` already; if not, takes `now` as its key, and the
  // caller derives `part` again.
  bool holds(const Key& now) {
    if (key.has_value() && *key == now) {
      return true;
    }
    key = now;
    ++generation;
    return false;
  }
};

// The agenda: the stored events merged with the online agenda cache.
struct AgendaKey {
  std::uint64_t stored = 0;
  sync::StoreStamp library;  // The merge reads the heads of the library's agenda items.
  std::optional<agenda::Cache> online;
  friend bool operator==(const AgendaKey&, const AgendaKey&) = default;
};
struct AgendaPart {
  std::vector<agenda::Event> events;
  bj::value json;
};

// The smart lists and the setlists with their smart lists resolved.
struct SetsKey {
  std::uint64_t songs = 0;
  std::uint64_t sets = 0;
  std::uint64_t agenda = 0;
  std::int64_t now = 0;
  friend bool operator==(const SetsKey&, const SetsKey&) = default;
};
struct SetsPart {
  std::vector<Setlist> listed;
  bj::value json;         // records_json(listed).
  bj::value smart_lists;  // smartlists::state_entry of each smart setlist, in order.
};

// Whether the smart lists resolved for `before` stay right for `now`: the one change between
// the two replaced one song by another that every smart list reads alike.
bool smart_lists_unmoved(const std::optional<SetsKey>& before, const SetsKey& now,
                         const SettledList<Song>& songs, const std::vector<Setlist>& stored) {
  const auto& replaced = songs.last_replaced();
  if (!before.has_value() || before->sets != now.sets || before->agenda != now.agenda ||
      before->now != now.now || before->songs + 1 != now.songs || !replaced.has_value()) {
    return false;
  }
  const Song& was = replaced->second;
  const Song& is = songs.records()[replaced->first];
  return std::all_of(stored.begin(), stored.end(), [&](const Setlist& setlist) {
    if (!smartlists::is_smart(setlist)) {
      return true;
    }
    const Result<std::optional<smartlists::Spec>> spec = smartlists::spec(setlist);
    // A smart list without a readable spec resolves to its sentence whatever the songs.
    return !spec.has_value() || !spec->has_value() || alike_for(**spec, was, is);
  });
}

// The playing order.
struct PlaybackKey {
  std::optional<std::string> active_set;
  std::uint64_t songs = 0;
  std::uint64_t sets = 0;
  friend bool operator==(const PlaybackKey&, const PlaybackKey&) = default;
};
struct PlaybackPart {
  std::vector<std::string> order;
  bj::value json;
};

// The heads of both stores.
struct HeadsKey {
  sync::StoreStamp library;
  sync::StoreStamp view;
  friend bool operator==(const HeadsKey&, const HeadsKey&) = default;
};
struct HeadsPart {
  bj::value item_heads;  // The library's items, then the view store's.
  bj::value conflicts;
  bj::value local_heads;  // The view store's items alone.
};

// The conflict list, which names songs by their titles.
struct ConflictsKey {
  HeadsKey stores;
  std::uint64_t songs = 0;
  friend bool operator==(const ConflictsKey&, const ConflictsKey&) = default;
};

// How one song is shown through the chosen view: kept with the song and a description of
// the view and of the variants it was shown with.
struct ShownSong {
  Song song;
  std::string view;
  // The variant items' keys, which take a hash to name, for the owners they were made for.
  std::string project_owner, project_layer;
  std::string user_owner, user_layer;
  std::optional<std::string> error;  // The view does not apply: shown as stored.
  std::optional<bj::value> json;     // The shown song, when it differs from the stored one.
};
struct DisplayKey {
  HeadsKey stores;
  scopes::Context context;
  std::uint64_t songs = 0;
  friend bool operator==(const DisplayKey&, const DisplayKey&) = default;
};
struct DisplayPart {
  std::vector<ShownSong> shown;  // In the order of the songs.
  bj::value display_songs = bj::array();
  bj::value blocked;
  bj::value errors;
};

// What decides how the chosen view shows `song`: the owners of its variant items and their
// heads, or the view's error; a song whose key is unchanged shows as it did. Keeps the item
// keys it derived in `shown`.
std::string view_key(const Result<Controller::ChosenDefinitions>& chosen, const Data& data,
                     const Song& song, ShownSong& shown) {
  std::string view;
  if (!chosen.has_value()) {
    view = "!" + chosen.error();
  } else {
    // The variant items of this song, and their heads.
    const auto describe = [&](const std::optional<scopes::Definition>& owner,
                              const sync::Store& store, std::string_view kind,
                              std::string_view prefix, std::string& known_owner,
                              std::string& known_layer) {
      if (!owner.has_value()) {
        view += "-|";
        return;
      }
      if (known_owner != owner->id || known_layer.empty()) {
        known_owner = owner->id;
        known_layer = std::string(prefix) + scopes::layer_id(kind, owner->id, song.id);
      }
      view += owner->id;
      view += ':';
      if (const auto item = store.revisions().find(known_layer); item != store.revisions().end()) {
        for (const std::string_view head : sync::head_ids(item->second)) {
          view += head;
          view += ',';
        }
      }
      view += '|';
    };
    describe(chosen->second, data.store, scopes::kProject, scopes::kProjectLayerPrefix,
             shown.project_owner, shown.project_layer);
    describe(chosen->first, data.scopes.store, scopes::kPersonal, scopes::kPersonalLayerPrefix,
             shown.user_owner, shown.user_layer);
  }
  return view;
}

// The display list and its blocked songs and view errors from `part.shown`: built anew when
// `rebuild`, otherwise only the places in `reshown` written again.
void write_display(DisplayPart& part, const bj::array& written, bool rebuild,
                   const std::vector<std::size_t>& reshown) {
  const auto displayed = [&](std::size_t i) -> const bj::value& {
    return part.shown[i].json.has_value() ? *part.shown[i].json : written[i];
  };
  if (rebuild) {
    bj::array display_songs;
    display_songs.reserve(part.shown.size());
    for (std::size_t i = 0; i < part.shown.size(); ++i) {
      display_songs.push_back(displayed(i));
    }
    part.display_songs = std::move(display_songs);
  } else {
    bj::array& display_songs = part.display_songs.as_array();
    for (const std::size_t i : reshown) {
      display_songs[i] = displayed(i);
    }
  }
  bj::array blocked;
  std::set<std::string> view_errors;
  for (std::size_t i = 0; i < part.shown.size(); ++i) {
    const ShownSong& shown = part.shown[i];
    if (shown.error.has_value()) {
      blocked.emplace_back(shown.song.id);
      view_errors.insert(*shown.error);
    }
  }
  bj::array errors;
  for (const std::string& error : view_errors) {
    errors.emplace_back(error);
  }
  part.blocked = std::move(blocked);
  part.errors = std::move(errors);
}

}  // namespace

// One member of the snapshot: borrowed from the cache (copied when the snapshot is built), or
// made for this snapshot.
struct Controller::SnapshotMember {
  std::string_view key;
  const bj::value* borrowed = nullptr;
  std::uint64_t generation = 0;  // Of the cache part `borrowed` lies in.
  bj::value made;

  const bj::value& value() const { return borrowed != nullptr ? *borrowed : made; }
  // Whether this member holds what `other`, the same member of an earlier snapshot, held: a
  // cache part changes its value only together with its generation.
  bool same_as(const SnapshotMember& other) const {
    if (borrowed != nullptr || other.borrowed != nullptr) {
      return borrowed == other.borrowed && generation == other.generation;
    }
    return morvel_base::json::identical(made, other.made);
  }
};

struct StateCache {
  SettledList<Song> songs{kSongPrefix};
  SettledList<Setlist> sets{kSetPrefix};
  SettledList<midi::Preset> presets{midi::kPresetKeyPrefix};
  SettledList<midi::Device> devices{midi::kDeviceKeyPrefix};
  SettledList<agenda::Event> stored_events{agenda::kItemPrefix};
  Derived<AgendaKey, AgendaPart> agenda;
  Derived<SetsKey, SetsPart> sets_resolved;
  Derived<PlaybackKey, PlaybackPart> playback;
  Derived<HeadsKey, HeadsPart> heads;
  Derived<ConflictsKey, bj::value> conflicts;
  Derived<DisplayKey, DisplayPart> display;
  // kept_preset_library_text(), with the generations of the two lists it was written from.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> preset_library_of;
  std::string preset_library_text;
  // The members of the snapshot built last, for last_snapshot_current().
  std::vector<Controller::SnapshotMember> last_built;
  // The library file's text, derived from the same stores, item by item (library_text.h).
  LibraryText library_text;
};

void StateCacheDelete::operator()(StateCache* cache) const { delete cache; }

Controller::~Controller() = default;
Controller::Controller(Controller&&) = default;
Controller& Controller::operator=(Controller&&) = default;

namespace {

StateCache& made(std::unique_ptr<StateCache, StateCacheDelete>& cache) {
  if (cache == nullptr) {
    cache.reset(new StateCache());
  }
  return *cache;
}

}  // namespace

LibraryText& kept_library_text(std::unique_ptr<StateCache, StateCacheDelete>& cache) {
  return made(cache).library_text;
}

const std::vector<Song>& Controller::kept_songs() const {
  StateCache& cache = made(state_cache_);
  cache.songs.refresh(data_.store);
  return cache.songs.records();
}

const std::vector<midi::Preset>& Controller::kept_presets() const {
  StateCache& cache = made(state_cache_);
  cache.presets.refresh(data_.store);
  return cache.presets.records();
}

const std::vector<midi::Device>& Controller::kept_devices() const {
  StateCache& cache = made(state_cache_);
  cache.devices.refresh(data_.store);
  return cache.devices.records();
}

const std::string& Controller::kept_preset_library_text() const {
  StateCache& cache = made(state_cache_);
  cache.presets.refresh(data_.store);
  cache.devices.refresh(data_.store);
  const std::pair<std::uint64_t, std::uint64_t> of{cache.presets.generation(),
                                                   cache.devices.generation()};
  if (cache.preset_library_of != of) {
    cache.preset_library_text = morvel_base::json::canonical_text(cache.presets.json());
    cache.preset_library_text += ',';
    cache.preset_library_text += morvel_base::json::canonical_text(cache.devices.json());
    cache.preset_library_of = of;
  }
  return cache.preset_library_text;
}

const StateCache& Controller::refreshed_lists() const {
  StateCache& cache = made(state_cache_);
  cache.songs.refresh(data_.store);
  cache.sets.refresh(data_.store);
  cache.stored_events.refresh(data_.store);

  // The merge reads the heads of agenda items only: an edit of another item leaves it as it is.
  if (std::optional<AgendaKey>& kept = cache.agenda.key; kept.has_value()) {
    const std::optional<std::string_view> edited = data_.store.edited_since(kept->library);
    if (edited.has_value() && !edited->starts_with(agenda::kItemPrefix)) {
      kept->library = data_.store.stamp();
    }
  }
  const bool agenda_kept = cache.agenda.key.has_value() &&
                           cache.agenda.key->stored == cache.stored_events.generation() &&
                           cache.agenda.key->library == data_.store.stamp() &&
                           cache.agenda.key->online == data_.online_agenda;
  if (!agenda_kept && !cache.agenda.holds(AgendaKey{cache.stored_events.generation(),
                                                    data_.store.stamp(), data_.online_agenda})) {
    cache.agenda.part.events = with_online_agenda(cache.stored_events.records());
    cache.agenda.part.json = records_json(cache.agenda.part.events);
  }

  // Resolves each smart list once for both the smart-list entries and the listed setlists.
  const std::int64_t now = smartlists::now();
  // The clock moves on between actions; when that leaves every smart list as it resolved, the
  // lists kept stand for this instant too.
  if (std::optional<SetsKey>& kept = cache.sets_resolved.key;
      kept.has_value() && kept->now != now && kept->sets == cache.sets.generation() &&
      kept->agenda == cache.agenda.generation &&
      smartlists::alike_at(cache.sets.records(), cache.agenda.part.events, kept->now, now)) {
    kept->now = now;
  }
  const SetsKey sets_key{cache.songs.generation(), cache.sets.generation(), cache.agenda.generation,
                         now};
  const std::optional<SetsKey> sets_before = cache.sets_resolved.key;
  if (!cache.sets_resolved.holds(sets_key) &&
      !smart_lists_unmoved(sets_before, sets_key, cache.songs, cache.sets.records())) {
    SetsPart& part = cache.sets_resolved.part;
    const std::vector<Setlist>& stored = cache.sets.records();
    std::vector<Setlist> listed;
    listed.reserve(stored.size());
    bj::array smart_lists;
    for (const Setlist& setlist : stored) {
      if (!smartlists::is_smart(setlist)) {
        listed.push_back(setlist);
        continue;
      }
      Result<Setlist> projected = smartlists::project(setlist, cache.songs.records(), stored,
                                                      cache.agenda.part.events, now);
      smart_lists.push_back(smartlists::state_entry(setlist, projected));
      listed.push_back(smartlists::listed(setlist, std::move(projected)));
    }
    // Mostly a song edit leaves every setlist as it was: only those that changed are written.
    if (part.json.is_array() && listed.size() == part.listed.size()) {
      bj::array& json = part.json.as_array();
      for (std::size_t i = 0; i < listed.size(); ++i) {
        if (!(listed[i] == part.listed[i])) {
          json[i] = listed[i].to_json();
        }
      }
    } else {
      part.json = records_json(listed);
    }
    part.listed = std::move(listed);
    part.smart_lists = std::move(smart_lists);
  }

  const PlaybackKey playback_key{data_.active_set, cache.songs.generation(),
                                 cache.sets_resolved.generation};
  if (!cache.playback.holds(playback_key)) {
    PlaybackPart& part = cache.playback.part;
    part.order = playing_order(cache.songs.records(), cache.sets_resolved.part.listed);
    bj::array& json = part.json.emplace_array();
    json.reserve(part.order.size());
    for (const std::string& id : part.order) {
      json.emplace_back(id);
    }
  }
  return cache;
}

std::vector<std::string> Controller::playback_songs() const {
  return refreshed_lists().playback.part.order;
}

const StateCache& Controller::refreshed_snapshot() const {
  refreshed_lists();
  StateCache& cache = *state_cache_;
  cache.presets.refresh(data_.store);
  cache.devices.refresh(data_.store);
  refresh_heads(cache);
  const HeadsKey stores{data_.store.stamp(), data_.scopes.store.stamp()};
  if (!cache.conflicts.holds(ConflictsKey{stores, cache.songs.generation()})) {
    // Without an item in conflict the list is empty, whatever the titles.
    cache.conflicts.part = cache.heads.part.conflicts.as_array().empty()
                               ? bj::value(bj::array())
                               : bj::value(conflict_entries(data_, cache.songs.records()));
  }

  refresh_display(cache);
  return cache;
}

void Controller::refresh_heads(StateCache& cache) const {
  const HeadsKey stores{data_.store.stamp(), data_.scopes.store.stamp()};
  const std::optional<HeadsKey> heads_before = cache.heads.key;
  const bool view_kept = heads_before.has_value() && heads_before->view == stores.view;
  const std::optional<std::string_view> edited =
      view_kept ? data_.store.edited_since(heads_before->library) : std::nullopt;
  bj::object* item_heads_kept = view_kept ? cache.heads.part.item_heads.if_object() : nullptr;
  if (!cache.heads.holds(stores) &&
      !(edited.has_value() && update_item_heads(*item_heads_kept, data_.store, *edited)) &&
      !(view_kept && update_library_heads(*item_heads_kept, data_.store))) {
    StoreHeads library_heads = store_heads(data_.store);
    StoreHeads view_heads = store_heads(data_.scopes.store);
    HeadsPart& part = cache.heads.part;
    part.local_heads = view_heads.heads;
    bj::array conflicted = std::move(library_heads.conflicted);
    for (bj::value& key : view_heads.conflicted) {
      conflicted.push_back(std::move(key));
    }
    bj::object item_heads = std::move(library_heads.heads);
    for (auto& [key, heads] : view_heads.heads) {
      item_heads.emplace(key, std::move(heads));
    }
    part.conflicts = std::move(conflicted);
    part.item_heads = std::move(item_heads);
  }
}

void Controller::refresh_display(StateCache& cache) const {
  const HeadsKey stores{data_.store.stamp(), data_.scopes.store.stamp()};
  const std::optional<DisplayKey> display_before = cache.display.key;
  if (!cache.display.holds(DisplayKey{stores, data_.scopes.context, cache.songs.generation()})) {
    DisplayPart& part = cache.display.part;
    const Result<ChosenDefinitions> chosen = selected_definitions();
    // Shows `song` through the chosen view in `shown`, unless it already shows it so; true
    // when it was shown anew.
    const auto show = [&](const Song& song, ShownSong& shown) {
      std::string view = view_key(chosen, data_, song, shown);
      if (view == shown.view && shown.song == song) {
        return false;
      }
      shown.song = song;
      shown.view = std::move(view);
      shown.error.reset();
      shown.json.reset();
      Result<Song> scoped = chosen.has_value() ? scoped_with(*chosen, song, true)
                                               : Result<Song>(morvel_base::Error(chosen.error()));
      if (!scoped.has_value()) {
        shown.error = std::move(scoped).error();
      } else if (!(*scoped == song)) {
        shown.json = scoped->to_json();
      }
      return true;
    };

    // The places whose song is shown anew; the list is built again when songs came or went.
    std::vector<std::size_t> reshown;
    bool rebuild = false;
    // After an edit of one song, with the view as it was, only that song can show otherwise.
    const std::vector<Song>& songs = cache.songs.records();
    const std::optional<std::string_view> edited_song =
        display_before.has_value() && display_before->stores.view == stores.view &&
                display_before->context == data_.scopes.context
            ? data_.store.edited_since(display_before->stores.library)
            : std::nullopt;
    std::optional<std::size_t> only;
    if (edited_song.has_value() && edited_song->starts_with(kSongPrefix) &&
        part.shown.size() == songs.size()) {
      const std::string_view id = edited_song->substr(kSongPrefix.size());
      const auto found = std::lower_bound(
          part.shown.begin(), part.shown.end(), id,
          [](const ShownSong& shown, std::string_view wanted) { return shown.song.id < wanted; });
      const std::size_t place = static_cast<std::size_t>(found - part.shown.begin());
      if (found != part.shown.end() && found->song.id == id && songs[place].id == id) {
        only = place;
      }
    }
    if (only.has_value()) {
      if (show(songs[*only], part.shown[*only])) {
        reshown.push_back(*only);
      }
    } else {
      std::vector<ShownSong> before = std::move(part.shown);
      part.shown.clear();
      rebuild = before.size() != songs.size();
      auto old = before.begin();
      for (const Song& song : songs) {
        while (old != before.end() && old->song.id < song.id) {
          ++old;
        }
        ShownSong shown;
        if (old != before.end() && old->song.id == song.id) {
          shown = std::move(*old);
          ++old;
        } else {
          rebuild = true;
        }
        if (show(song, shown)) {
          reshown.push_back(part.shown.size());
        }
        part.shown.push_back(std::move(shown));
      }
    }
    write_display(part, cache.songs.json().as_array(), rebuild, reshown);
  }
}

std::vector<Controller::SnapshotMember> Controller::snapshot_members() const {
  const StateCache& cache = refreshed_snapshot();
  const auto borrowed = [](std::string_view key, const bj::value& value, std::uint64_t generation) {
    return SnapshotMember{key, &value, generation, nullptr};
  };
  const auto made = [](std::string_view key, bj::value value) {
    return SnapshotMember{key, nullptr, 0, std::move(value)};
  };

  bj::object view;
  view.reserve(6);
  view.emplace("blocked", cache.display.part.blocked);
  view.emplace("context", data_.scopes.context.to_json());
  view.emplace("errors", cache.display.part.errors);
  view.emplace("local_heads", cache.heads.part.local_heads);
  view.emplace("projects", records_json(scopes::definitions(data_.store, scopes::kProjectPrefix)));
  view.emplace("users", records_json(scopes::definitions(data_.scopes.store, scopes::kUserPrefix)));

  const std::optional<std::uint64_t> position = position_in(cache.playback.part.order);
  const std::vector<plugins::SongSelected>& log = runtime_.selection_log;
  bj::array selection_events;
  for (std::size_t i = log.size() > kMaxEvents ? log.size() - kMaxEvents : 0; i < log.size(); ++i) {
    selection_events.push_back(log[i].to_json());
  }
  bj::value refreshed_at = nullptr;
  if (data_.online_agenda.has_value()) {
    refreshed_at = bj::value(data_.online_agenda->fetched_at);
  } else if (data_.agenda_refreshed_at.has_value()) {
    refreshed_at = bj::value(*data_.agenda_refreshed_at);
  }
  // The previewed preset of the navigation state.
  const bj::value preset_index =
      runtime_.navigation.preview.has_value()
          ? bj::value(static_cast<std::uint64_t>(*runtime_.navigation.preview))
          : bj::value(nullptr);

  // In ascending key order, as the snapshot is written.
  std::vector<SnapshotMember> members;
  members.reserve(27);
  members.push_back(made("active_set", optional_json(data_.active_set)));
  members.push_back(borrowed("agenda", cache.agenda.part.json, cache.agenda.generation));
  members.push_back(made("agenda_automatic", data_.online_agenda.has_value()));
  members.push_back(made("agenda_configured", data_.agenda_feed_url.has_value()));
  members.push_back(made("agenda_refreshed_at", std::move(refreshed_at)));
  members.push_back(borrowed("conflict_items", cache.conflicts.part, cache.conflicts.generation));
  members.push_back(borrowed("conflicts", cache.heads.part.conflicts, cache.heads.generation));
  members.push_back(made("current", optional_json(data_.current)));
  members.push_back(
      made("current_index", position.has_value() ? bj::value(*position) : bj::value(nullptr)));
  members.push_back(made("device_controls", data_.device_controls.to_json()));
  members.push_back(borrowed("devices", cache.devices.json(), cache.devices.generation()));
  members.push_back(
      borrowed("display_songs", cache.display.part.display_songs, cache.display.generation));
  members.push_back(made("events", std::move(selection_events)));
  members.push_back(made("identity", device_identity()));
  members.push_back(borrowed("item_heads", cache.heads.part.item_heads, cache.heads.generation));
  members.push_back(made("midi_mode", "simulation"));
  members.push_back(
      borrowed("playback_songs", cache.playback.part.json, cache.playback.generation));
  members.push_back(made("preset_index", preset_index));
  members.push_back(borrowed("presets", cache.presets.json(), cache.presets.generation()));
  members.push_back(made("profile_provenance", optional_json(data_.profile_provenance)));
  members.push_back(
      borrowed("sets", cache.sets_resolved.part.json, cache.sets_resolved.generation));
  members.push_back(made("simulation_history", records_json(data_.rehearsals)));
  members.push_back(borrowed("smart_lists", cache.sets_resolved.part.smart_lists,
                             cache.sets_resolved.generation));
  members.push_back(borrowed("songs", cache.songs.json(), cache.songs.generation()));
  members.push_back(made("sorvane_link", data_.local_title_link.value_or(true)));
  members.push_back(made("trigger_settings", data_.trigger_settings.to_json()));
  members.push_back(made("view", std::move(view)));
  return members;
}

bj::value Controller::state() const { return state_reusing(nullptr); }

bj::value Controller::state_reusing(bj::value previous) const {
  std::vector<SnapshotMember> members = snapshot_members();
  const bj::object* held = previous.if_object();
  const bool current =
      held != nullptr && held->size() == members.size() &&
      std::equal(members.begin(), members.end(), held->begin(),
                 [](const SnapshotMember& member, const bj::key_value_pair& kept) {
                   return kept.key() == member.key &&
                          morvel_base::json::identical(kept.value(), member.value());
                 });
  if (current) {
    state_cache_->last_built = std::move(members);
    return previous;
  }
  // Copied from the cache whole and mostly dropped whole: one arena for the whole snapshot
  // spares an allocation per value when it is built and a walk over every value when it goes,
  // and its blocks are those of the snapshots dropped before, so a tap touches no fresh
  // memory. A value moves between JSON containers only within one arena (across two it is
  // copied), so whoever wraps the snapshot builds the wrapper in snapshot.storage().
  bj::object snapshot(morvel_base::json::recycled_arena());
  snapshot.reserve(members.size());
  for (const SnapshotMember& member : members) {
    snapshot.emplace(member.key, member.value());
  }
  state_cache_->last_built = std::move(members);
  return snapshot;
}

bool Controller::last_snapshot_current() const {
  if (state_cache_ == nullptr || state_cache_->last_built.empty()) {
    return false;
  }
  const std::vector<SnapshotMember> members = snapshot_members();
  const std::vector<SnapshotMember>& built = state_cache_->last_built;
  return members.size() == built.size() &&
         std::equal(members.begin(), members.end(), built.begin(),
                    [](const SnapshotMember& now, const SnapshotMember& then) {
                      return now.key == then.key && now.same_as(then);
                    });
}

}  // namespace morvel_show_core
