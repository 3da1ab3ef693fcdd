// Song selection: making a song current, stepping through the playing order, and the switch
// of the live title link to the band-mixer app, which hears of every selection.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/src/uuid.h"
#include "core/src/body.h"
#include "core/src/controller.h"
#include "core/src/records.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

constexpr std::string_view kSongMissing = "Nummer ontbreekt of heeft een conflict";
constexpr std::string_view kPositionMoved = "Nummerpositie is gewijzigd; kies opnieuw";
constexpr std::string_view kPositionInvalid = "Nummerpositie ongeldig";
constexpr std::string_view kSongIdMissing = "Nummer-id ontbreekt";
constexpr std::string_view kStepInvalid = "Ongeldige nummerstap";
constexpr std::string_view kListEmpty = "Deze lijst is leeg";
constexpr std::string_view kSwitchInvalid = "Pluginstatus ongeldig";
constexpr std::string_view kNotSelection = "Onbekende diredadiactie";

// The page shows the last selections of this run; older ones are dropped.
constexpr std::size_t kMaxSelectionLog = 100;

bj::value warning_json(const std::optional<std::string>& warning) {
  if (warning.has_value()) {
    return bj::value(*warning);
  }
  return nullptr;
}

// The failure of `sent` as a warning; none on success.
std::optional<std::string> warning_of(Result<void> sent) {
  if (sent.has_value()) {
    return std::nullopt;
  }
  return std::move(sent).error();
}

}  // namespace

Result<std::optional<std::string>> Controller::choose(std::string_view song_id,
                                                      std::optional<std::uint64_t> expected) {
  const std::optional<Song> song = settled_song(data_.store, song_id);
  if (!song.has_value()) {
    return Error(kSongMissing);
  }
  if (expected.has_value()) {
    // The page chose from the list it showed; when that list has moved since, the place it
    // named may hold another song, and guessing which one it meant could start the wrong song.
    const std::vector<std::string> order = playback_songs();
    if (*expected >= order.size() || order[*expected] != song_id) {
      return Error(kPositionMoved);
    }
  }

  const bool already_current =
      data_.current == song_id && (!expected.has_value() || current_index() == expected);
  if (already_current) {
    // A repeated choice changes nothing stored, but followers and the recorder feed must
    // still see that the song was chosen again.
    raise_saturating(runtime_.selection_generation);
    raise_saturating(runtime_.position_sequence);
    return std::optional<std::string>();
  }

  // Only these two fields change, so they alone are the rollback copy: a show steps through
  // songs all evening, and a copy of the whole library would weigh on every step.
  std::optional<std::string> current_before = data_.current;
  const std::optional<std::uint64_t> index_before = data_.current_index;
  data_.current = std::string(song_id);
  data_.current_index = expected;
  if (Result<void> saved = save(); !saved.has_value()) {
    data_.current = std::move(current_before);
    data_.current_index = index_before;
    return Error(std::move(saved).error());
  }
  raise_saturating(runtime_.selection_generation);
  runtime_.navigation.reset();

  plugins::SongSelected event{morvel_base::uuid::new_v4(), song->id, song->title};
  std::optional<std::string> warning = warning_of(runtime_.title_link.select(event));
  runtime_.selection_log.push_back(std::move(event));
  if (runtime_.selection_log.size() > kMaxSelectionLog) {
    runtime_.selection_log.erase(runtime_.selection_log.begin());
  }
  return warning;
}

Result<bj::value> Controller::select(std::string_view song_id,
                                     std::optional<std::uint64_t> expected) {
  const std::optional<std::string> warning = TRY(choose(song_id, expected));
  return answer_with_state(warning);
}

bj::value Controller::answer_with_state(const std::optional<std::string>& warning) const {
  bj::value snapshot = state();
  bj::object answer(snapshot.storage());
  answer.emplace("state", std::move(snapshot));
  answer.emplace("warning", warning_json(warning));
  return bj::value(std::move(answer));
}

Result<std::optional<std::string>> Controller::choose_song(std::string_view action,
                                                           const bj::value& body) {
  if (action == "song/select") {
    const bj::value& index = body::member(body, "index");
    std::optional<std::uint64_t> expected;
    if (!index.is_null()) {
      expected = body::position(index);
      if (!expected.has_value()) {
        return Error(kPositionInvalid);
      }
    }
    const std::string id = TRY(body::id(body, "id", kSongIdMissing));
    return choose(id, expected);
  }
  if (action != "song/step") {
    return Error(kNotSelection);
  }
  const std::optional<int> direction = body::direction(body::member(body, "direction"));
  if (!direction.has_value()) {
    return Error(kStepInvalid);
  }
  const std::vector<std::string> order = playback_songs();
  if (order.empty()) {
    return Error(kListEmpty);
  }
  const std::size_t length = order.size();
  const std::optional<std::uint64_t> current = current_index();
  std::size_t target = 0;
  if (current.has_value()) {
    const std::size_t base = static_cast<std::size_t>(*current % length);
    target = *direction == 1 ? (base + 1) % length : (base + length - 1) % length;
  } else {
    // From just before the first song forward, or from the first song back to the last.
    target = *direction == 1 ? 0 : length - 1;
  }
  return choose(order[target], target);
}

Result<bj::value> Controller::song_select(const bj::value& body) {
  const std::optional<std::string> warning = TRY(choose_song("song/select", body));
  return answer_with_state(warning);
}

Result<bj::value> Controller::song_step(const bj::value& body) {
  const std::optional<std::string> warning = TRY(choose_song("song/step", body));
  return answer_with_state(warning);
}

void Controller::install_title_sender(std::unique_ptr<morvel_base::udp::DatagramSender> sender) {
  runtime_.title_link.set_sender(std::move(sender));
}

Result<bj::value> Controller::link_set(const bj::value& body) {
  const bool* enabled = body::member(body, "enabled").if_bool();
  if (enabled == nullptr) {
    return Error(kSwitchInvalid);
  }
  const std::optional<bool> before = data_.local_title_link;
  data_.local_title_link = *enabled;
  if (Result<void> saved = save(); !saved.has_value()) {
    data_.local_title_link = before;
    return Error(std::move(saved).error());
  }
  runtime_.title_link.set_enabled(*enabled);

  std::optional<std::string> warning;
  if (*enabled && data_.current.has_value()) {
    if (const std::optional<Song> song = settled_song(data_.store, *data_.current)) {
      // A fresh event id: the link sends each id only once, and this announcement must go
      // out even when the current song's own selection was already sent.
      const plugins::SongSelected event{"snapshot:" + morvel_base::uuid::new_v4(), song->id,
                                        song->title};
      warning = warning_of(runtime_.title_link.select(event));
    }
  }

  return answer_with_state(warning);
}

}  // namespace morvel_show_core
