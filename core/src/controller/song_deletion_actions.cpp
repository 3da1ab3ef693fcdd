// Song deletion with preview: the page previews which setlists lose the song, the user
// confirms, and the deletion runs only when a fresh preview still equals the confirmed one,
// so nothing that changed in between (here or through a merge) is deleted unseen.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/uuid.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "core/src/song_management.h"
#include "core/src/validation.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::Error;
using song_management::Affected;
using song_management::Preview;

// Removes a song from the library together with its entries in setlists, in two requests. The
// first builds a preview from the store: the song's title and heads, and for each setlist holding
// it the name, the number of entries and the heads. The second brings that preview back, builds a
// new one and compares the two. On a match the setlists are rewritten first and the song is
// deleted last, inside one change(), using the heads from the confirmed preview.
constexpr std::string_view kChoiceInvalid = "Verwijderkeuze ongeldig";
constexpr std::string_view kCheckFirst = "Controleer eerst de verwijdering";
constexpr std::string_view kSongIdInvalid = "Nummeridentiteit ongeldig";
constexpr std::string_view kSongMissing = "Nummer ontbreekt of heeft een conflict";
constexpr std::string_view kSongInvalid = "Nummergegevens ongeldig";
constexpr std::string_view kSetInvalid = "Diredadigegevens ongeldig";
constexpr std::string_view kChanged =
    "Nummer of diredadien zijn intussen gewijzigd. Controleer de verwijdering opnieuw.";

std::string conflict_sentence(std::string_view set_name) {
  return std::string("Los eerst het conflict in diredadi \u2018") + std::string(set_name) +
         "\u2019 op";
}

// Every setlist item's key, ascending (the store's map order).
std::vector<std::string> set_keys(const sync::Store& store) {
  std::vector<std::string> keys;
  for (const auto& [key, item] : store.revisions()) {
    if (key.starts_with(kSetPrefix)) {
      keys.push_back(key);
    }
  }
  return keys;
}

// Rewrites every confirmed setlist and deletes the song, all in `data`.
Result<void> delete_song(Data& data, const Preview& confirmed,
                         std::optional<std::uint64_t> position) {
  for (const auto& [set_id, affected] : confirmed.sets) {
    const std::string key = std::string(kSetPrefix) + set_id;
    const std::vector<const sync::Revision*> values = data.store.values(key);
    // Exactly one live value is needed: none, several in conflict, or a deleted one gives nothing
    // definite to rewrite.
    if (values.size() != 1 || !values.front()->value.has_value()) {
      return Error(kSetInvalid);
    }
    Result<Setlist> read = Setlist::from_json(*values.front()->value);
    if (!read.has_value()) {
      return Error(kSetInvalid);
    }
    Setlist set = std::move(read).value();
    const std::optional<std::uint64_t> moved =
        song_management::remove_song(set, confirmed.id, position);
    // The position counts places in the active setlist, so the results for the other setlists are
    // dropped. Without an active setlist this comparison is false for each of them.
    if (data.active_set == set_id) {
      data.current_index = moved;
    }
    TRY(validate_set(set));
    // Editing with the confirmed heads ties the new revision to the state the user saw.
    TRY(data.store.edit(key, data.actor, set.to_json(), affected.heads));
  }
  // An edit without a value marks the song as deleted, and deletion_preview reports such a song as
  // missing from then on.
  TRY(data.store.edit(std::string(kSongPrefix) + confirmed.id, data.actor, std::nullopt,
                      confirmed.heads));
  // Comes after the loop on purpose: when the deleted song was the current one, this clears the
  // index the loop may just have stored.
  if (data.current == confirmed.id) {
    data.current.reset();
    data.current_index.reset();
  }
  return {};
}

}  // namespace

// Reads the store without changing it, so it serves both the page's first look and the check just
// before deleting. The song itself must have exactly one live, readable value whose id matches its
// key.
Result<song_management::Preview> Controller::deletion_preview(std::string_view id) const {
  if (!morvel_base::uuid::is_uuid(id)) {
    return Error(kSongIdInvalid);
  }
  const sync::Store& store = data_.store;
  const std::string song_key = std::string(kSongPrefix) + std::string(id);
  const std::vector<const sync::Revision*> song_values = store.values(song_key);
  if (song_values.size() != 1 || !song_values.front()->value.has_value()) {
    return Error(kSongMissing);
  }
  const Result<Song> song = Song::from_json(*song_values.front()->value);
  if (!song.has_value()) {
    return Error(kSongInvalid);
  }
  if (song->id != id) {
    return Error(kSongIdInvalid);
  }
  Preview preview;
  preview.id = std::string(id);
  preview.title = song->title;
  preview.heads = store.heads(song_key);
  // Walks the values of each setlist, not just settled setlists, so an entry in one side of a
  // conflict is found too.
  for (const std::string& key : set_keys(store)) {
    const std::vector<const sync::Revision*> values = store.values(key);
    for (const sync::Revision* value : values) {
      if (!value->value.has_value()) {
        continue;
      }
      const Result<Setlist> set = Setlist::from_json(*value->value);
      // One unreadable setlist stops the whole preview, since it might hold the song without being
      // counted.
      if (!set.has_value()) {
        return Error(kSetInvalid);
      }
      // A setlist may hold the same song more than once: for the entries A, B, A and the id A the
      // count is 2.
      std::uint64_t count = 0;
      for (const std::string& entry : set->songs) {
        if (entry == id) {
          ++count;
        }
      }
      if (count == 0) {
        continue;
      }
      // Tested only after the count, so a setlist in conflict blocks the deletion only when one of
      // its versions holds the song.
      if (values.size() > 1) {
        return Error(conflict_sentence(set->name));
      }
      preview.sets[set->id] = Affected{set->name, count, store.heads(key)};
    }
  }
  return preview;
}

Result<boost::json::value> Controller::song_management(std::string_view action,
                                                       const boost::json::value& body) {
  if (action == "song/delete_preview") {
    const Result<song_management::Request> request = song_management::Request::from_json(body);
    if (!request.has_value()) {
      return Error(kChoiceInvalid);
    }
    return TRY(deletion_preview(request->id)).to_json();
  }
  const Result<Preview> confirmed = Preview::from_json(body);
  if (!confirmed.has_value()) {
    return Error(kCheckFirst);
  }
  // A conflict or a deletion that arose since the first preview returns its own error here, before
  // the comparison.
  const Preview fresh = TRY(deletion_preview(confirmed->id));
  // If a setlist was confirmed with 2 entries and now has 3, the previews differ and nothing is
  // deleted.
  if (!(fresh == *confirmed)) {
    return Error(kChanged);
  }
  // Taken before anything changes: the active setlist's rewrite moves it along.
  const std::optional<std::uint64_t> position = current_index();
  TRY(change([&](Data& data) { return delete_song(data, *confirmed, position); }));
  // A previewed preset step may belong to a list position that no longer exists.
  runtime_.navigation.preview.reset();
  // Taken last, because the snapshot also reports the navigation preview that was just reset.
  return state();
}

}  // namespace morvel_show_core
