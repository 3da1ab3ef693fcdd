// The set and song editing actions: timing plans of a setlist, saving, choosing and deleting
// setlists, and saving songs and their preset lists.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "base/src/record.h"
#include "core/src/body.h"
#include "core/src/controller.h"
#include "core/src/playing_time.h"
#include "core/src/smartlists.h"
#include "core/src/validation.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

// Answers the set and song actions by reading the body, checking it against the current library,
// and then writing through change_item or change(). Edits of a set or song add a revision on the
// heads the caller sent, while choosing a set just moves the active set and the current song and
// position. The two timing actions compute and write nothing. Code inside the write lambdas works
// on the Data it is given, and the show position is adjusted there so that it changes together
// with the setlist.
constexpr std::string_view kSetConceptInvalid = "Setconcept ongeldig";
constexpr std::string_view kSetMissing = "Diredadi ontbreekt";
constexpr std::string_view kSetMissingOrConflict = "Diredadi ontbreekt of heeft een conflict";
constexpr std::string_view kStartInvalid = "Startpositie ongeldig";
constexpr std::string_view kSetSongMissing = "Een nummer ontbreekt of heeft een conflict";
constexpr std::string_view kSongIdMissing = "Nummer-id ontbreekt";
constexpr std::string_view kSongMissing = "Nummer ontbreekt of heeft een conflict";
constexpr std::string_view kPresetChoiceInvalid = "Presetkeuze ongeldig";
constexpr std::string_view kPresetMissing = "Preset ontbreekt of heeft een conflict";

// Tells a member that is null from one that is absent, which body::member does not. In set_plan, a
// "set" of null is thus a bad concept and not a reason to look at "id".
bool has_member(const bj::value& body, std::string_view key) {
  const bj::object* object = body.if_object();
  return object != nullptr && object->contains(key);
}

// The record of `records` whose id is `id`, or null.
template <typename Record>
const Record* find_by_id(const std::vector<Record>& records, std::string_view id) {
  // The result points into `records`, so a caller that goes on using it must keep the vector in a
  // variable of its own.
  const auto found = std::find_if(records.begin(), records.end(),
                                  [id](const Record& record) { return record.id == id; });
  return found == records.end() ? nullptr : &*found;
}

// The "songs" member of the first head value of `key` (null when it has none), or nothing
// when the item has no head carrying a value.
std::optional<bj::value> first_head_songs(const sync::Store& store, std::string_view key) {
  const std::vector<const sync::Revision*> heads = store.values(key);
  // A deleted item can still have a head, one without a value, as set_delete writes it; that
  // counts as nothing here.
  if (heads.empty() || !heads.front()->value.has_value()) {
    return std::nullopt;
  }
  return body::member(*heads.front()->value, "songs");
}

// One entry that is not text refuses the whole list. Order and repeats are passed on as given.
Result<std::vector<std::string>> read_preset_choice(const bj::value& value) {
  const bj::array* list = value.if_array();
  if (list == nullptr) {
    return Error(kPresetChoiceInvalid);
  }
  std::vector<std::string> ids;
  ids.reserve(list->size());
  for (const bj::value& entry : *list) {
    const bj::string* text = entry.if_string();
    if (text == nullptr) {
      return Error(kPresetChoiceInvalid);
    }
    ids.emplace_back(*text);
  }
  return ids;
}

}  // namespace

// A "set" in the body goes before "id", so a concept that was never saved can be timed as well.
Result<bj::value> Controller::set_plan(const bj::value& body) {
  Setlist set;
  if (has_member(body, "set")) {
    Result<Setlist> read = Setlist::from_json(body::member(body, "set"));
    if (!read.has_value()) {
      return Error(kSetConceptInvalid);
    }
    set = std::move(read).value();
  } else {
    const std::vector<Setlist> listed = sets();
    const bj::string* id = body::member(body, "id").if_string();
    const Setlist* found = id == nullptr ? nullptr : find_by_id(listed, *id);
    if (found == nullptr) {
      return Error(kSetMissingOrConflict);
    }
    set = *found;
  }
  std::uint64_t from = 0;
  if (has_member(body, "from")) {
    const std::optional<std::uint64_t> position = body::position(body::member(body, "from"));
    if (!position.has_value()) {
      return Error(kStartInvalid);
    }
    from = *position;
  }
  const std::vector<Song> library = songs();
  // `total` runs from the first entry whatever "from" says. `remaining` and `block` both start at
  // "from" and differ in the last flag alone.
  bj::value total = TRY(playing_time::summary(set, library, 0, false));
  bj::value remaining = TRY(playing_time::summary(set, library, from, false));
  bj::value block = TRY(playing_time::summary(set, library, from, true));
  bj::object answer;
  answer.emplace("block", std::move(block));
  answer.emplace("remaining", std::move(remaining));
  answer.emplace("total", std::move(total));
  return bj::value(std::move(answer));
}

Result<bj::value> Controller::set_duration(const bj::value& body) {
  const std::vector<Setlist> listed = sets();
  const bj::string* id = body::member(body, "id").if_string();
  const Setlist* set = id == nullptr ? nullptr : find_by_id(listed, *id);
  if (set == nullptr) {
    return Error(kSetMissing);
  }
  // Unlike "set/plan", a malformed start or switch is read leniently, not refused.
  const std::uint64_t from = body::position(body::member(body, "from")).value_or(0);
  const bj::value& until_break = body::member(body, "until_break");
  const bool block = until_break.is_bool() && until_break.get_bool();
  const std::uint32_t seconds = TRY(playing_time::duration(*set, songs(), from, block));
  bj::object answer;
  answer.emplace("seconds", seconds);
  return bj::value(std::move(answer));
}

Result<bj::value> Controller::set_save(const bj::value& body) {
  Result<Setlist> read = Setlist::from_json(body::member(body, "set"));
  if (!read.has_value()) {
    return Error(kInvalidSet);
  }
  const Setlist set = std::move(read).value();
  TRY(validate_set(set));
  // Songs are looked up in the list songs() gives, so one that is missing there stops the save
  // before the store is touched.
  const std::vector<Song> library = songs();
  for (const std::string& song : set.songs) {
    if (find_by_id(library, song) == nullptr) {
      return Error(kSetSongMissing);
    }
  }
  const std::set<std::string> heads = TRY(body::heads(body));
  const std::string key = std::string(kSetPrefix) + set.id;
  const auto edit = [&](Data& data) -> Result<void> {
    // Has to be read before the edit, after which the first head may be the new value. For a set
    // without a stored value it is empty, and the position is then left alone.
    const std::optional<bj::value> old_songs = first_head_songs(data.store, key);
    const bj::value new_songs = morvel_base::record::texts_to_json(set.songs);
    TRY(data.store.edit(key, data.actor, set.to_json(), heads));
    // A stored position points into the old song list; once the active set's list changes
    // (a new order counts) it no longer names the same entry.
    if (data.active_set == set.id && old_songs.has_value() &&
        !morvel_base::json::equal(*old_songs, new_songs)) {
      data.current_index.reset();
    }
    return {};
  };
  TRY(change_item(key, edit));
  return state();
}

// An empty "id" means no active set: `chosen_songs` stays empty and the lambda clears the choice.
// That differs from choosing a set with an empty song list, which does become active.
Result<bj::value> Controller::set_select(const bj::value& body) {
  const std::string id = TRY(body::id(body, "id", kSetMissing));
  std::optional<std::vector<std::string>> chosen_songs;
  if (!id.empty()) {
    const std::vector<Setlist> listed = sets();
    const Setlist* set = find_by_id(listed, id);
    if (set == nullptr) {
      return Error(kSetMissingOrConflict);
    }
    chosen_songs = set->songs;
    // A smart list that does not resolve now must not become the active set.
    const std::vector<Setlist> stored = stored_sets();
    if (const Setlist* as_stored = find_by_id(stored, id)) {
      // Just the error matters; the projected list itself is dropped.
      TRY(smartlists::project(*as_stored, songs(), stored, agenda_events(), smartlists::now()));
    }
  }
  const auto choose = [&](Data& data) -> Result<void> {
    // The position belonged to the previous order, so it is cleared in both cases. The current
    // song survives when the choice is cleared or when the chosen set contains it.
    data.current_index.reset();
    if (!chosen_songs.has_value()) {
      data.active_set.reset();
      return {};
    }
    data.active_set = id;
    if (data.current.has_value() && std::find(chosen_songs->begin(), chosen_songs->end(),
                                              *data.current) == chosen_songs->end()) {
      data.current.reset();
    }
    return {};
  };
  TRY(change(choose));
  // Reached after change() has succeeded; a failed choice leaves the navigation as it was.
  runtime_.navigation.reset();
  return state();
}

Result<bj::value> Controller::set_delete(const bj::value& body) {
  const std::string id = TRY(body::id(body, "id", kSetMissing));
  if (find_by_id(sets(), id) == nullptr) {
    return Error(kSetMissingOrConflict);
  }
  const std::set<std::string> heads = TRY(body::heads(body));
  const std::string key = std::string(kSetPrefix) + id;
  const auto edit = [&](Data& data) -> Result<void> {
    // Deleting is an edit without a value, made on the caller's heads, so the item keeps its
    // history.
    TRY(data.store.edit(key, data.actor, std::nullopt, heads));
    // Without this the active set would name a deleted list. The current song itself stays
    // selected.
    if (data.active_set == id) {
      data.active_set.reset();
      data.current_index.reset();
    }
    return {};
  };
  TRY(change_item(key, edit));
  return state();
}

// Does not look the song up first; the heads given to store.edit tie the new value to the
// revisions the caller read.
Result<bj::value> Controller::song_edit(const bj::value& body) {
  Result<Song> read = Song::from_json(body::member(body, "song"));
  if (!read.has_value()) {
    return Error(kInvalidSong);
  }
  const Song song = std::move(read).value();
  TRY(validate_song(song));
  const std::set<std::string> heads = TRY(body::heads(body));
  const std::string key = std::string(kSongPrefix) + song.id;
  const auto edit = [&](Data& data) -> Result<void> {
    TRY(data.store.edit(key, data.actor, song.to_json(), heads));
    return {};
  };
  TRY(change_item(key, edit));
  return state();
}

// Replaces the preset list of the stored song and leaves its other fields as they are, then hands
// the whole song to "song/edit" for writing.
Result<bj::value> Controller::song_presets(const bj::value& body) {
  const std::string id = TRY(body::id(body, "id", kSongIdMissing));
  const std::vector<Song> library = songs();
  const Song* found = find_by_id(library, id);
  if (found == nullptr) {
    return Error(kSongMissing);
  }
  Song song = *found;
  song.presets = TRY(read_preset_choice(body::member(body, "presets")));
  TRY(validate_song(song));
  // Checked here because "song/edit" does not compare preset ids with the presets of the library.
  const std::vector<midi::Preset> known = presets();
  for (const std::string& preset : song.presets) {
    if (find_by_id(known, preset) == nullptr) {
      return Error(kPresetMissing);
    }
  }
  bj::object edit;
  // Passed on unread: song_edit reads the heads and refuses bad ones.
  edit.emplace("heads", body::member(body, "heads"));
  edit.emplace("song", song.to_json());
  return api("song/edit", edit);
}

}  // namespace morvel_show_core
