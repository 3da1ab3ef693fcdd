// The show position: where this device stands, stamped for followers, and adopting the
// position of a leading device when it makes sense in this device's own library.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/controller.h"
#include "core/src/records.h"

namespace morvel_show_core {
namespace {

using morvel_base::Error;

constexpr std::string_view kLeaderSongMissing =
    "Nummer van de leider ontbreekt of heeft een conflict";
constexpr std::string_view kLeaderSetMissing =
    "Diredadi van de leider ontbreekt of heeft een conflict";
constexpr std::string_view kLeaderPositionMoved = "Nummerpositie van de leider is gewijzigd";

// The playing order of the whole library: titles compared after full lower-casing, ties by
// id, both in byte order. The same order the controller plays without an active set, so
// leader and follower count the same places.
std::vector<std::string> library_order(const std::vector<Song>& songs) {
  std::vector<std::pair<std::string, const Song*>> keyed;
  keyed.reserve(songs.size());
  for (const Song& song : songs) {
    keyed.emplace_back(morvel_base::text::to_lower(song.title), &song);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) {
      return a.first < b.first;
    }
    return a.second->id < b.second->id;
  });
  std::vector<std::string> ids;
  ids.reserve(keyed.size());
  for (const auto& [title, song] : keyed) {
    ids.push_back(song->id);
  }
  return ids;
}

}  // namespace

following::ShowPosition Controller::show_position() const {
  return {data_.current, data_.active_set, current_index()};
}

following::StampedPosition Controller::stamped_position() {
  following::ShowPosition position = show_position();
  if (runtime_.last_position != position) {
    raise_saturating(runtime_.position_sequence);
    runtime_.last_position = position;
  }
  return {runtime_.position_session, runtime_.position_sequence, std::move(position)};
}

Result<bool> Controller::follow_position(const following::ShowPosition& leader) {
  if (leader.current.has_value()) {
    // The store's domain check holds each value to the id its key names, so reading the one
    // item finds what songs() would list.
    const std::optional<Song> song =
        current_record<Song>(data_.store, std::string(kSongPrefix) + *leader.current);
    if (!song.has_value() || song->id != *leader.current) {
      return Error(kLeaderSongMissing);
    }
  }

  std::optional<std::vector<std::string>> set_order;
  if (leader.set.has_value()) {
    std::vector<Setlist> setlists = sets();
    const auto found = std::find_if(setlists.begin(), setlists.end(),
                                    [&](const Setlist& set) { return set.id == *leader.set; });
    if (found == setlists.end()) {
      return Error(kLeaderSetMissing);
    }
    set_order = std::move(found->songs);
  }

  if (leader.index.has_value()) {
    const std::vector<std::string> order =
        set_order.has_value() ? std::move(*set_order) : library_order(songs());
    if (!leader.current.has_value() || *leader.index >= order.size() ||
        order[*leader.index] != *leader.current) {
      return Error(kLeaderPositionMoved);
    }
  }

  // Checked first, so a leader position that does not fit is refused even when this device
  // happens to show the same one.
  if (show_position() == leader) {
    return false;
  }

  // Only these three fields change, so they alone are the rollback copy.
  std::optional<std::string> current_before = data_.current;
  std::optional<std::string> set_before = data_.active_set;
  const std::optional<std::uint64_t> index_before = data_.current_index;
  data_.current = leader.current;
  data_.active_set = leader.set;
  data_.current_index = leader.index;
  if (Result<void> saved = save(); !saved.has_value()) {
    data_.current = std::move(current_before);
    data_.active_set = std::move(set_before);
    data_.current_index = index_before;
    return Error(std::move(saved).error());
  }
  raise_saturating(runtime_.selection_generation);
  runtime_.navigation.reset();
  return true;
}

Result<bool> Controller::follow_recorder_position(const following::ShowPosition& leader,
                                                  bool renew) {
  const bool adopted = TRY(follow_position(leader));
  if (renew) {
    runtime_.recorder_session = morvel_base::uuid::new_v4();
    return adopted;
  }
  if (!adopted) {
    // The recorder counts every report of the leader, also one that moved nothing here.
    raise_saturating(runtime_.selection_generation);
  }
  return adopted;
}

}  // namespace morvel_show_core
