// BandHelper's setlists: a set row keeps its content as one comma-separated token text of
// song ids, link marks ("/") and break marks ("-" set break, "~" pause, optionally followed
// by the id of a name row), which becomes the library setlist with its breaks and timing.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/bandhelper.h"
#include "core/src/cell_numbers.h"
#include "core/src/validation.h"

namespace morvel_show_core::bandhelper {
namespace {

using morvel_base::Error;

using SongIds = std::map<std::string, std::string, std::less<>>;

// What a break mark needs of its set row and the tables of named breaks and pauses.
struct BreakTables {
  const Table& set_names;
  const Table& pause_names;
};

// The break that `token` ("-" or "~", then an optional name row id) marks before the song
// at `before_index`.
Result<SetBreak> make_break(std::string_view token, std::size_t before_index, const Row& set_row,
                            const BreakTables& tables, const Context& context) {
  const bool pause = token.front() == '~';
  SetBreak made;
  made.before_index = before_index;
  made.kind = std::string(pause ? kPauseBreak : kSetBreak);
  const Row* name_row = nullptr;
  if (token.size() > 1) {
    const Table& names = pause ? tables.pause_names : tables.set_names;
    const auto found = names.find(token.substr(1));
    if (found == names.end()) {
      return Error("Pauze-/setnaam ontbreekt");
    }
    name_row = &found->second;
    made.source_id = std::string(token.substr(1));
  }
  const std::uint16_t set_duration = TRY(cell_numbers::positive_seconds(
      get(set_row, pause ? "timeDuringPauses" : "timeDuringBreaks"),
      pause ? context.default_pause_seconds : context.default_break_seconds));
  if (name_row == nullptr) {
    made.name = pause ? "Pauze" : "Set";
    made.duration_seconds = set_duration;
    return made;
  }
  const std::string_view name = get(*name_row, "name");
  made.name = name.empty() ? std::string(pause ? "Pauze" : "Set") : std::string(name);
  made.duration_seconds = TRY(cell_numbers::positive_seconds(
      get(*name_row, pause ? "duration" : "breakDuration"), set_duration));
  made.exclude_duration = get(*name_row, "excludeDuration") == "1";
  made.source_fields = *name_row;
  return made;
}

// Walks the token text of the set row into the set's songs, breaks and links.
Result<void> read_tokens(std::string_view text, const Row& set_row, const BreakTables& tables,
                         const Context& context, const SongIds& song_ids, Setlist& set) {
  bool link_pending = false;
  for (const std::string_view token : morvel_base::text::split(text, ',')) {
    if (token.empty()) {
      continue;
    }
    if (token == "/") {
      if (link_pending || set.songs.empty()) {
        return Error("Los of dubbel koppel-token");
      }
      link_pending = true;
    } else if (token.front() == '-' || token.front() == '~') {
      if (link_pending) {
        return Error("Koppeling mag geen pauze/set kruisen");
      }
      SetBreak made = TRY(make_break(token, set.songs.size(), set_row, tables, context));
      set.breaks.push_back(std::move(made));
    } else {
      const auto song = song_ids.find(token);
      if (song == song_ids.end()) {
        return Error("Diredadi verwijst naar een nummer zonder bevestigde bron-ID-mapping");
      }
      if (link_pending) {
        set.timing.linked.push_back(set.songs.size());
      }
      set.songs.push_back(song->second);
      link_pending = false;
    }
  }
  if (link_pending) {
    return Error("Koppeling zonder volgend nummer");
  }
  return {};
}

// The played songs, when the cell holds one "0" or "1" (or nothing) per song; anything else
// is kept only in the source fields, with a warning.
void read_completed(std::string_view cell, Setlist& set, std::vector<std::string>& warnings) {
  if (cell.empty()) {
    return;
  }
  const std::vector<std::string_view> marks = morvel_base::text::split(cell, ',');
  bool readable = marks.size() == set.songs.size();
  for (std::size_t i = 0; readable && i < marks.size(); ++i) {
    readable = marks[i].empty() || marks[i] == "0" || marks[i] == "1";
  }
  if (!readable) {
    warnings.emplace_back("Onbekende voltooiingscodering behouden in diredadi-bronvelden");
    return;
  }
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (marks[i] == "1") {
      set.timing.completed.push_back(i);
    }
  }
}

Result<Setlist> make_set(const std::string& row_id, const Row& row, const BreakTables& tables,
                         const Context& context, const SongIds& song_ids,
                         std::vector<std::string>& warnings) {
  Setlist set;
  const auto existing = context.existing_set_ids.find(row_id);
  set.id = existing != context.existing_set_ids.end() ? existing->second
                                                      : morvel_base::uuid::stable_id("set", row_id);
  set.name = std::string(get(row, "name"));
  set.source_id = row_id;
  set.source_fields = row;
  set.timing.default_song =
      TRY(cell_numbers::positive_seconds(get(row, "songDuration"), context.default_song_seconds));
  set.timing.between_songs =
      TRY(cell_numbers::seconds(get(row, "timeBetweenSongs"), context.between_songs_seconds));
  set.timing.between_linked = TRY(
      cell_numbers::seconds(get(row, "timeBetweenLinkedSongs"), context.between_linked_seconds));
  TRY(read_tokens(get(row, "songs"), row, tables, context, song_ids, set));
  read_completed(get(row, "completedSongs"), set, warnings);
  TRY(validate_set(set));
  return set;
}

}  // namespace

Result<std::vector<Setlist>> setlists(const boost::json::value& export_, const Context& context,
                                      const SongIds& song_ids, std::vector<std::string>& warnings) {
  const Table set_names = TRY(table(export_, "set_list_set_name"));
  const Table pause_names = TRY(table(export_, "set_list_pause_name"));
  const Table rows = TRY(table(export_, "set_list"));
  const BreakTables tables{set_names, pause_names};
  std::vector<Setlist> sets;
  for (const auto& [row_id, row] : rows) {
    const bool in_scope = context.include_inactive ? scoped(row, context) : visible(row, context);
    if (in_scope) {
      Setlist made = TRY(make_set(row_id, row, tables, context, song_ids, warnings));
      sets.push_back(std::move(made));
    }
  }
  return sets;
}

}  // namespace morvel_show_core::bandhelper
