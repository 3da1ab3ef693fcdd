// The song display payloads: what the band-mixer app, the recorder app and following band
// devices are told about the song on stage. Built afresh from the library on every call.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/src/text.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "core/src/song_display.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;

// The song after `position` in `order`, wrapping round to the first.
const Song* next_song(const std::vector<Song>& songs, const std::vector<std::string>& order,
                      std::optional<std::uint64_t> position) {
  // The empty-order test also guards the remainder below against division by zero.
  if (!position.has_value() || order.empty() || songs.empty()) {
    return nullptr;
  }
  // With three songs, position 2 gives (2 + 1) % 3 = 0, the first song. In an order of one song,
  // the next song is that song itself.
  return find_song(songs, order[static_cast<std::size_t>((*position + 1) % order.size())]);
}

// Fills in the same keys whether or not there is a song, with empty values for what is missing, so
// a receiver does not have to tell an absent key from an empty one.
bj::value display(const Song* song, const Song* next) {
  bj::object part;
  part["bass_setup"] = song != nullptr ? song_display::bass_setup(*song) : std::string();
  part["color"] = song != nullptr ? song_display::color(*song) : std::string();
  part["guitar_color"] = song != nullptr ? song_display::guitar_color(*song) : std::string();
  part["guitar_players"] = song != nullptr ? guitar_import::players(*song) : bj::object();
  part["guitar_setup"] = song != nullptr ? guitar_import::label(*song) : std::string();
  part["next_color"] = next != nullptr ? song_display::color(*next) : std::string();
  part["next_guitar_color"] = next != nullptr ? song_display::guitar_color(*next) : std::string();
  part["next_title"] = next != nullptr ? next->title : std::string();
  return part;
}

// `index` counts from 1: both callers add one to a position that counts from 0. `event` is the
// selection generation for the local song and the stamped sequence for a followed one.
bj::value feed(const Song& song, std::uint64_t event, std::uint64_t index,
               const std::string& session) {
  bj::object recorder;
  // A song without a known duration is sent as 0 seconds.
  recorder["duration_s"] = static_cast<std::uint64_t>(song.duration_seconds.value_or(0));
  recorder["event"] = event;
  recorder["index"] = index;
  recorder["protocol"] = "morvel-recorder-1";
  recorder["session"] = session;
  recorder["title"] = song.title;
  return recorder;
}

// The library order without active setlist: titles in lower case, byte order, ties by id.
std::vector<std::string> title_order(const std::vector<Song>& songs) {
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const Song& song : songs) {
    keyed.emplace_back(morvel_base::text::to_lower(song.title), song.id);
  }
  // Pairs compare by title first and by id on equal titles, so songs with the same title keep a
  // fixed order. "beta" and "Alpha" come out as Alpha, beta.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> order;
  for (auto& [title, id] : keyed) {
    order.push_back(std::move(id));
  }
  return order;
}

}  // namespace

// Without a current song, or with one no longer among the kept songs, this still answers, with
// blank fields; recorder_song gives nothing at all in that case.
bj::value Controller::local_song_display() const {
  const std::vector<Song>& listed = kept_songs();
  const Song* song = data_.current.has_value() ? find_song(listed, *data_.current) : nullptr;
  if (song == nullptr) {
    return display(nullptr, nullptr);
  }
  return display(song, next_song(listed, playback_songs(), current_index()));
}

std::optional<bj::value> Controller::recorder_song() const {
  const std::vector<Song>& listed = kept_songs();
  const Song* song = data_.current.has_value() ? find_song(listed, *data_.current) : nullptr;
  if (song == nullptr) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> position = current_index();
  // Position 0 becomes 1; a song without a position is also sent as 1.
  const std::uint64_t index = position.has_value() ? *position + 1 : 1;
  return feed(*song, runtime_.selection_generation, index, runtime_.recorder_session);
}

// Works from the position handed in, not from this device's own selection, but looks the song and
// setlist up in the local library. If either is not found there, the answer is nothing.
std::optional<bj::value> Controller::transport_song(
    const following::StampedPosition& stamped) const {
  const following::ShowPosition& position = stamped.position;
  const std::vector<Song>& listed = kept_songs();
  const Song* song = position.current.has_value() ? find_song(listed, *position.current) : nullptr;
  if (song == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> order;
  if (position.set.has_value()) {
    const std::vector<Setlist> all = sets();
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](const Setlist& set) { return set.id == *position.set; });
    // An unknown setlist does not fall back to title order, which would name a wrong next song and
    // index.
    if (found == all.end()) {
      return std::nullopt;
    }
    order = found->songs;
  } else {
    order = title_order(listed);
  }
  std::optional<std::uint64_t> place;
  // The given index counts if it lies within the order and names the same song; that tells repeats
  // apart. With order A, B, A and song A, index 2 stays 2, while index 1 names B, so the search
  // below settles on 0.
  if (position.index.has_value() && *position.index < order.size() &&
      order[static_cast<std::size_t>(*position.index)] == song->id) {
    place = position.index;
  } else {
    const auto found = std::find(order.begin(), order.end(), song->id);
    if (found != order.end()) {
      place = static_cast<std::uint64_t>(found - order.begin());
    }
  }
  // If the song is not in the order, `place` is empty: there is no next song and the recorder
  // index becomes 1.
  const Song* next = next_song(listed, order, place);
  bj::object payload;
  payload["title"] = song->title;
  payload["display"] = display(song, next);
  payload["recorder"] = feed(*song, stamped.sequence, place.value_or(0) + 1, stamped.session);
  return bj::value(std::move(payload));
}

}  // namespace morvel_show_core
