// The state snapshot: the one object the page receives after every action, built afresh from
// the library root record, both revisioned stores and the runtime state of this run. Each
// list is derived once per snapshot and shared by the keys that show it.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/conflicts.h"
#include "core/src/controller.h"
#include "core/src/smartlists.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;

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
    const std::set<std::string> heads = store.heads(key);
    bj::array ids;
    ids.reserve(heads.size());
    for (const std::string& id : heads) {
      ids.emplace_back(id);
    }
    if (heads.size() >= 2) {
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

bj::value optional_json(const std::optional<std::string>& text) {
  return text.has_value() ? bj::value(*text) : bj::value(nullptr);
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

}  // namespace

bj::value Controller::state() const {
  // 1. Songs, as stored and as the chosen view shows them.
  const std::vector<Song> listed_songs = songs();
  bj::array song_values;
  bj::array display_values;
  bj::array blocked;
  std::set<std::string> view_errors;
  song_values.reserve(listed_songs.size());
  display_values.reserve(listed_songs.size());
  for (const Song& song : listed_songs) {
    bj::value written = song.to_json();
    Result<Song> shown = scoped_song(song, true);
    if (!shown.has_value()) {
      display_values.push_back(written);
      blocked.emplace_back(song.id);
      view_errors.insert(std::move(shown).error());
    } else if (*shown == song) {
      display_values.push_back(written);
    } else {
      display_values.push_back(shown->to_json());
    }
    song_values.push_back(std::move(written));
  }
  StoreHeads library_heads = store_heads(data_.store);
  StoreHeads view_heads = store_heads(data_.scopes.store);

  bj::object view;
  view.reserve(6);
  view.emplace("blocked", std::move(blocked));
  view.emplace("context", data_.scopes.context.to_json());
  bj::array errors;
  for (const std::string& error : view_errors) {
    errors.emplace_back(error);
  }
  view.emplace("errors", std::move(errors));
  view.emplace("local_heads", view_heads.heads);
  view.emplace("projects", records_json(scopes::definitions(data_.store, scopes::kProjectPrefix)));
  view.emplace("users", records_json(scopes::definitions(data_.scopes.store, scopes::kUserPrefix)));

  // 2 and 3. Setlists and smart lists against the agenda, at one reading of the clock.
  const std::vector<Setlist> stored = stored_sets();
  const std::vector<agenda::Event> events = agenda_events();
  const std::int64_t now = smartlists::now();
  bj::array smart_lists = smartlists::state_entries(stored, listed_songs, events, now);
  const std::vector<Setlist> listed_sets = resolved_sets(stored, listed_songs, events, now);
  const std::vector<std::string> playback = playing_order(listed_songs, listed_sets);
  const std::optional<std::uint64_t> position = position_in(playback);

  // 5. Conflicts: the library store's keys first, then the view store's.
  bj::array conflict_items = conflict_entries(data_, listed_songs);
  bj::array conflicted = std::move(library_heads.conflicted);
  for (bj::value& key : view_heads.conflicted) {
    conflicted.push_back(std::move(key));
  }
  bj::object item_heads = std::move(library_heads.heads);
  for (auto& [key, heads] : view_heads.heads) {
    item_heads.emplace(key, std::move(heads));
  }

  bj::array playback_values;
  playback_values.reserve(playback.size());
  for (const std::string& id : playback) {
    playback_values.emplace_back(id);
  }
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

  // Inserted in ascending key order, as the snapshot is written.
  bj::object snapshot;
  snapshot.reserve(27);
  snapshot.emplace("active_set", optional_json(data_.active_set));
  snapshot.emplace("agenda", records_json(events));
  snapshot.emplace("agenda_automatic", data_.online_agenda.has_value());
  snapshot.emplace("agenda_configured", data_.agenda_feed_url.has_value());
  snapshot.emplace("agenda_refreshed_at", std::move(refreshed_at));
  snapshot.emplace("conflict_items", std::move(conflict_items));
  snapshot.emplace("conflicts", std::move(conflicted));
  snapshot.emplace("current", optional_json(data_.current));
  snapshot.emplace("current_index",
                   position.has_value() ? bj::value(*position) : bj::value(nullptr));
  snapshot.emplace("device_controls", data_.device_controls.to_json());
  snapshot.emplace("devices", records_json(devices()));
  snapshot.emplace("display_songs", std::move(display_values));
  snapshot.emplace("events", std::move(selection_events));
  snapshot.emplace("identity", device_identity());
  snapshot.emplace("item_heads", std::move(item_heads));
  snapshot.emplace("midi_mode", "simulation");
  snapshot.emplace("playback_songs", std::move(playback_values));
  // The previewed preset of the navigation state.
  if (runtime_.navigation.preview.has_value()) {
    snapshot.emplace("preset_index", static_cast<std::uint64_t>(*runtime_.navigation.preview));
  } else {
    snapshot.emplace("preset_index", nullptr);
  }
  snapshot.emplace("presets", records_json(presets()));
  snapshot.emplace("profile_provenance", optional_json(data_.profile_provenance));
  snapshot.emplace("sets", records_json(listed_sets));
  snapshot.emplace("simulation_history", records_json(data_.rehearsals));
  snapshot.emplace("smart_lists", std::move(smart_lists));
  snapshot.emplace("songs", std::move(song_values));
  snapshot.emplace("sorvane_link", data_.local_title_link.value_or(true));
  snapshot.emplace("trigger_settings", data_.trigger_settings.to_json());
  snapshot.emplace("view", std::move(view));
  return snapshot;
}

}  // namespace morvel_show_core
