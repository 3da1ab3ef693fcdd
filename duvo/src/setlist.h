// The assistant's read views of this app ("app_status", "read_setlist", "read_agenda") and the
// checks that turn its proposal tools ("sync_now", "follow_song", "setlist_navigation") into a
// Proposal for a confirmation card. Pure functions of the application state document: no
// state, no locks, no input or output (read() reads the wall clock).
//
//   const boost::json::object view = TRY(setlist::read(state, "read_agenda", {{"days", 7}}));
//   const setlist::Proposal card = TRY(setlist::proposal(state, "sync_now", bj::object{}));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_duvo::setlist {

using morvel_base::Result;

// A checked proposal: the action to run once a person confirms it, its argument, and the
// Dutch line of the confirmation card.
struct Proposal {
  std::string path;  // "sync/now", "follow_song", "set/select" or "song/select".
  boost::json::object body;
  std::string title;
};

using FieldList = std::span<const std::string_view>;
// Every list of song fields is named in core/README.md ("Adding a song field").
inline constexpr std::array<std::string_view, 7> kSongFields = {
    "id", "title", "artist", "key", "bpm", "duration_seconds", "time_signature"};
inline constexpr std::array<std::string_view, 4> kSetFields = {"id", "name", "songs", "breaks"};
inline constexpr std::array<std::string_view, 8> kAgendaFields = {
    "id", "title", "start", "end", "all_day", "location", "set_id", "cancelled"};
// The most appointments "read_agenda" lists.
inline constexpr std::size_t kMaxAgendaEvents = 60;

// The member `key` of `value`, null when `value` is no object or lacks it.
const boost::json::value& member(const boost::json::value& value, std::string_view key);
// A temporary (an object converted on the way in, say) would leave the answer dangling.
const boost::json::value& member(boost::json::value&& value, std::string_view key) = delete;

// The view `name` of `state` for `input` (null when the request had none) at `now` (seconds
// since the Unix epoch). Refuses with "Bibliotheek nog niet klaar" (no "songs" array),
// "Diredadien nog niet klaar" (no "sets" array), "Onbekende Diredadi-leesfunctie" (another
// name, or an input its view does not take) and "Onbekende diredadiweergave".
Result<boost::json::object> read_at(const boost::json::value& state, std::string_view name,
                                    const boost::json::value& input, std::int64_t now);
// read_at() at the wall clock's whole seconds.
Result<boost::json::object> read(const boost::json::value& state, std::string_view name,
                                 const boost::json::value& input);

// The proposal of `tool` for `input`, or the sentence that refuses it ("Ongeldige actie",
// "Ongeldige Diredadi-actie", and those of "setlist_navigation").
Result<Proposal> proposal(const boost::json::value& state, std::string_view tool,
                          const boost::json::value& input);

// A new object with each of `names` that `value` has, copied (a present null too).
boost::json::object fields(const boost::json::value& value, FieldList names);
// Whether the input's "reason" is text, not blank, at most 300 characters and free of
// control characters.
bool reason(const boost::json::value& input);
// The instant of an RFC 3339 date-time, or 00:00 UTC of a "%Y-%m-%d" date; none otherwise.
std::optional<std::int64_t> event_time(const boost::json::value& value);

}  // namespace morvel_duvo::setlist
