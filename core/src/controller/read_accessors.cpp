// The controller's read accessors: the lists every handler derives afresh from the store on
// each call (songs, setlists, presets, devices, agenda events), the playing order, the current
// song's position in it and the values the output engine stamps its jobs with.
#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/record.h"
#include "base/src/text.h"
#include "core/src/controller.h"
#include "core/src/device_identity.h"
#include "core/src/smartlists.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::record::optional_json;

// The records of the settled items whose key begins with `prefix`, in key order: exactly one
// head, which holds a value that reads as `Record`. Deleted items, items in conflict and
// values that do not read are left out silently.
template <typename Record>
std::vector<Record> settled_records(const sync::Store& store, std::string_view prefix) {
  std::vector<Record> records;
  const sync::Revisions& items = store.revisions();
  for (auto item = items.lower_bound(prefix);
       item != items.end() && std::string_view(item->first).starts_with(prefix); ++item) {
    std::optional<Record> record = current_record<Record>(store, item->first);
    if (record.has_value()) {
      records.push_back(std::move(*record));
    }
  }
  return records;
}

}  // namespace

std::vector<Song> Controller::songs() const { return current_songs(data_.store); }

std::vector<Setlist> Controller::stored_sets() const { return current_sets(data_.store); }

std::vector<midi::Preset> Controller::presets() const {
  return settled_records<midi::Preset>(data_.store, midi::kPresetKeyPrefix);
}

std::vector<midi::Device> Controller::devices() const {
  return settled_records<midi::Device>(data_.store, midi::kDeviceKeyPrefix);
}

std::vector<agenda::Event> Controller::agenda_events() const {
  return with_online_agenda(settled_records<agenda::Event>(data_.store, agenda::kItemPrefix));
}

std::vector<agenda::Event> Controller::with_online_agenda(std::vector<agenda::Event> events) const {
  if (!data_.online_agenda.has_value()) {
    return events;
  }
  // With a cached feed, only the feed says which appointments are still in it.
  std::map<std::string, std::size_t, std::less<>> position;
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].source_present = false;
    position.emplace(events[i].id, i);
  }
  for (const agenda::Event& cached : data_.online_agenda->events) {
    if (data_.store.heads(std::string(agenda::kItemPrefix) + cached.id).size() >= 2) {
      continue;  // In conflict: neither version nor the feed's is shown until it is resolved.
    }
    const auto local = position.find(cached.id);
    if (local == position.end()) {
      position.emplace(cached.id, events.size());
      events.push_back(cached);
      continue;
    }
    // The link to a setlist is made on this device and never comes from the feed.
    agenda::Event& shown = events[local->second];
    std::optional<std::string> set_id = std::move(shown.set_id);
    shown = cached;
    shown.set_id = std::move(set_id);
  }
  return events;
}

std::vector<Setlist> Controller::resolved_sets(const std::vector<Setlist>& stored,
                                               const std::vector<Song>& songs,
                                               const std::vector<agenda::Event>& events,
                                               std::int64_t now) {
  std::vector<Setlist> listed;
  listed.reserve(stored.size());
  for (const Setlist& setlist : stored) {
    if (!smartlists::is_smart(setlist)) {
      listed.push_back(setlist);
      continue;
    }
    listed.push_back(
        smartlists::listed(setlist, smartlists::project(setlist, songs, stored, events, now)));
  }
  return listed;
}

std::vector<Setlist> Controller::sets() const {
  return resolved_sets(stored_sets(), songs(), agenda_events(), smartlists::now());
}

std::vector<std::string> Controller::playing_order(const std::vector<Song>& songs,
                                                   const std::vector<Setlist>& sets) const {
  std::vector<std::string> order;
  if (data_.active_set.has_value()) {
    const auto active = std::find_if(sets.begin(), sets.end(), [&](const Setlist& setlist) {
      return setlist.id == *data_.active_set;
    });
    if (active != sets.end()) {
      order = active->songs;
    }
    return order;
  }
  struct Entry {
    std::string title;  // Lower-cased.
    const Song* song;
  };
  std::vector<Entry> entries;
  entries.reserve(songs.size());
  for (const Song& song : songs) {
    entries.push_back({morvel_base::text::to_lower(song.title), &song});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.title != b.title) {
      return a.title < b.title;
    }
    return a.song->id < b.song->id;
  });
  order.reserve(entries.size());
  for (const Entry& entry : entries) {
    order.push_back(entry.song->id);
  }
  return order;
}

std::optional<std::uint64_t> Controller::position_in(const std::vector<std::string>& order) const {
  if (!data_.current.has_value()) {
    return std::nullopt;
  }
  const std::string& current = *data_.current;
  // The stored position tells repeats of one song in a list apart.
  if (data_.current_index.has_value() && *data_.current_index < order.size() &&
      order[static_cast<std::size_t>(*data_.current_index)] == current) {
    return data_.current_index;
  }
  const auto found = std::find(order.begin(), order.end(), current);
  if (found == order.end()) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(found - order.begin());
}

std::optional<std::uint64_t> Controller::current_index() const {
  if (!data_.current.has_value()) {
    return std::nullopt;
  }
  return position_in(playback_songs());
}

bj::value Controller::output_context() const {
  bj::array context;
  context.reserve(6);
  context.emplace_back(revision_digest());
  context.push_back(optional_json(data_.current));
  context.push_back(data_.current_index.has_value() ? bj::value(*data_.current_index)
                                                    : bj::value(nullptr));
  context.push_back(optional_json(data_.active_set));
  context.push_back(data_.trigger_settings.to_json());
  context.push_back(optional_json(last_selection_event()));
  return context;
}

std::optional<std::string> Controller::last_selection_event() const {
  if (runtime_.selection_log.empty()) {
    return std::nullopt;
  }
  return runtime_.selection_log.back().event_id;
}

std::pair<bool, std::optional<std::string>> Controller::local_title_link() const {
  const bool enabled = data_.local_title_link.value_or(true);
  if (!data_.current.has_value()) {
    return {enabled, std::nullopt};
  }
  std::optional<Song> song =
      current_record<Song>(data_.store, std::string(kSongPrefix) + *data_.current);
  if (!song.has_value() || song->id != *data_.current) {
    return {enabled, std::nullopt};
  }
  return {enabled, std::move(song->title)};
}

std::string Controller::revision_digest() const {
  // The router takes it before and after every library action; between changes of the
  // store it is the same text.
  const sync::Store& store = data_.store;
  if (digest_cache_.has_value() && digest_cache_->stamp == store.stamp()) {
    return digest_cache_->digest;
  }
  // After an edit of one item only that item's heads in the text move.
  const std::optional<std::string_view> edited =
      digest_cache_.has_value() ? store.edited_since(digest_cache_->stamp) : std::nullopt;
  if (!edited.has_value() || !following::update_digest_text(digest_cache_->text, store, *edited)) {
    digest_cache_.emplace(KeptDigest{{}, following::revision_digest_text(store), {}});
  }
  digest_cache_->stamp = store.stamp();
  digest_cache_->digest = following::digest_of_text(digest_cache_->text);
  return digest_cache_->digest;
}

bj::value Controller::device_identity() const {
  return device_identity::value(data_.actor, data_.identity);
}

}  // namespace morvel_show_core
