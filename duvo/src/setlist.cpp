/*
 * Answers questions about the app from a JSON snapshot of its state and turns requested actions
 * into a Proposal, without carrying anything out. read() adds the current time and leaves the work
 * to read_at(), which wants songs and sets to be lists before it chooses a reader by name.
 * proposal() checks the form of the input first, and navigation() and song_step() rely on that
 * when they look up the target in the state. Lookups go through member(), which gives null for
 * what is absent, and records pass through fields(), so only the named members of a song, set or
 * event are given out. Nothing is kept between calls.
 */
#include "duvo/src/setlist.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/json.hpp>

#include "base/src/civil.h"
#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/text.h"
#include "core/src/agenda.h"

namespace morvel_duvo::setlist {

namespace bj = boost::json;
using morvel_base::Error;

namespace {

constexpr std::string_view kUnknownRead = "Onbekende Diredadi-leesfunctie";
constexpr std::string_view kUnknownAction = "Ongeldige Diredadi-actie";
constexpr std::string_view kBadChoice = "Ongeldige nummerkeuze";
constexpr std::size_t kMaxReasonCharacters = 300;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMaxAgendaDays = 120;

// An equal count with every key present means these keys and no others, provided the list names no
// key twice. {"days":7} passes for "days"; {"days":7,"x":1} already fails on the count.
bool has_keys(const bj::value& value, std::initializer_list<std::string_view> keys) {
  const bj::object* object = value.if_object();
  if (object == nullptr || object->size() != keys.size()) {
    return false;
  }
  return std::all_of(keys.begin(), keys.end(),
                     [object](std::string_view key) { return object->contains(key); });
}

bool empty_object(const bj::value& value) {
  return value.is_object() && value.get_object().empty();
}

// The integer of `value` when it is one that fits a signed 64-bit number; a float never is.
std::optional<std::int64_t> signed_integer(const bj::value& value) {
  if (const std::int64_t* number = value.if_int64()) {
    return *number;
  }
  // A number stored as unsigned may still be small, so it is accepted up to 9223372036854775807; a
  // larger one has no signed form and gives none.
  if (const std::uint64_t* number = value.if_uint64();
      number != nullptr && *number <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return static_cast<std::int64_t>(*number);
  }
  return std::nullopt;
}

// A value that is not a list gives an empty list. An item that is not an object becomes {}, so the
// positions stay those of the source.
bj::array all_fields(const bj::value& list, FieldList names) {
  bj::array out;
  if (const bj::array* items = list.if_array()) {
    out.reserve(items->size());
    for (const bj::value& item : *items) {
      out.emplace_back(fields(item, names));
    }
  }
  return out;
}

// The first element of `list` whose `key` equals `wanted` as JSON, or null.
const bj::value* first_with(const bj::value& list, std::string_view key, const bj::value& wanted) {
  if (const bj::array* items = list.if_array()) {
    for (const bj::value& item : *items) {
      if (morvel_base::json::equal(member(item, key), wanted)) {
        // Points into `list`, so the result may be used only while the state is alive and
        // unchanged.
        return &item;
      }
    }
  }
  return nullptr;
}

// The first element of `list` whose `key` is text equal to `wanted`.
const bj::value* first_text(const bj::value& list, std::string_view key, std::string_view wanted) {
  if (const bj::array* items = list.if_array()) {
    for (const bj::value& item : *items) {
      // Only text can match here: an id stored as the number 5 is not found by "5". navigation()
      // gets its id as text; song_step() takes one from the state as it is and uses first_with()
      // instead.
      const bj::string* text = member(item, key).if_string();
      if (text != nullptr && *text == wanted) {
        return &item;
      }
    }
  }
  return nullptr;
}

// The fallback is for a title that is missing or not text; an empty title stays empty.
std::string title_or(const bj::value& record, std::string_view fallback) {
  const bj::string* title = member(record, "title").if_string();
  return title != nullptr ? std::string(*title) : std::string(fallback);
}

// Members absent from the state appear as null instead of being left out, so the answer has the
// same nine keys whatever the state holds.
bj::object app_status(const bj::value& state) {
  const bj::value& network = member(state, "network");
  const bj::value& output = member(state, "output");
  return bj::object{{"app", "Diredadi"},
                    {"source", "app_state"},
                    {"device", member(member(state, "identity"), "name")},
                    {"current", member(state, "current")},
                    {"active_set", member(state, "active_set")},
                    {"follows_live", member(network, "following_live")},
                    {"private_browse", member(network, "private_browse")},
                    {"output_armed", member(output, "armed")},
                    {"output_eligible", member(output, "eligible")}};
}

Result<bj::object> read_setlist(const bj::value& state, const bj::value& input) {
  const bj::object* object = input.if_object();
  if (object == nullptr || object->size() != 1) {
    return Error(kUnknownRead);
  }
  // One member under another name than "scope" gets this far and is reported as an unknown view,
  // not as an unknown read.
  const bj::string* scope = member(input, "scope").if_string();
  if (scope == nullptr) {
    return Error("Onbekende diredadiweergave");
  }
  if (*scope == "huidige_diredadi") {
    const bj::value* set = first_with(member(state, "sets"), "id", member(state, "active_set"));
    // When the active set is not found, "set" is null and the rest is still answered. "songs" is
    // the whole library, not narrowed to the set; "playback_songs" is passed on as the state has
    // it.
    return bj::object{{"set", set != nullptr ? bj::value(fields(*set, kSetFields)) : nullptr},
                      {"songs", all_fields(member(state, "songs"), kSongFields)},
                      {"playback_songs", member(state, "playback_songs")},
                      {"current", member(state, "current")}};
  }
  if (*scope == "alle_diredadien") {
    return bj::object{{"sets", all_fields(member(state, "sets"), kSetFields)},
                      {"songs", all_fields(member(state, "songs"), kSongFields)}};
  }
  if (*scope == "huidig_nummer") {
    const bj::value* song = first_with(member(state, "songs"), "id", member(state, "current"));
    // No match for the current song is not an error: "song" is null, and the index and active set
    // are still given.
    return bj::object{{"song", song != nullptr ? bj::value(fields(*song, kSongFields)) : nullptr},
                      {"current_index", member(state, "current_index")},
                      {"active_set", member(state, "active_set")}};
  }
  return Error("Onbekende diredadiweergave");
}

// Keeps the start already read, so that sorting need not parse it at each comparison. The event
// points into the state and must not outlive it.
struct Candidate {
  std::int64_t start = 0;
  const bj::value* event = nullptr;
};

// Non-text ids before text ids, text ids byte by byte.
bool id_before(const bj::value& a, const bj::value& b) {
  const bj::string* left = a.if_string();
  const bj::string* right = b.if_string();
  if (left == nullptr || right == nullptr) {
    // Two ids that are both not text are before each other in neither direction, so they count as
    // equal, as a sort order requires, and the stable sort keeps them in the state's order.
    return left == nullptr && right != nullptr;
  }
  return std::string_view(*left) < std::string_view(*right);
}

// A sum can only overflow when both numbers have the same sign, so the sign of `b` tells which end
// was passed: the largest value plus 86400 stays the largest value.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

Result<bj::object> read_agenda(const bj::value& state, const bj::value& input, std::int64_t now) {
  if (!has_keys(input, {"days"})) {
    return Error(kUnknownRead);
  }
  // The number must be stored as an integer: 7 is accepted, 7.0 and "7" are refused.
  const std::optional<std::int64_t> days = signed_integer(member(input, "days"));
  if (!days.has_value() || *days < 1 || *days > kMaxAgendaDays) {
    return Error(kUnknownRead);
  }
  // The product is at most 120 * 86400 = 10368000 and cannot overflow; only adding it to `now`
  // could.
  const std::int64_t until = saturating_add(now, *days * kSecondsPerDay);
  std::vector<Candidate> candidates;
  if (const bj::array* agenda = member(state, "agenda").if_array()) {
    for (const bj::value& event : *agenda) {
      const std::optional<std::int64_t> start = event_time(member(event, "start"));
      // One event without a readable start is left out; it does not make the whole answer fail.
      if (!start.has_value()) {
        continue;
      }
      // Without a readable end the event counts as a single moment at its start.
      const std::int64_t end = event_time(member(event, "end")).value_or(*start);
      // Keeps what overlaps the period, both borders included. With now 1000000 and one day,
      // `until` is 1086400: an event from 990000 to 1005000 is still running and stays, a start at
      // 1086400 stays, one at 1086401 does not.
      if (end >= now && *start <= until) {
        candidates.push_back(Candidate{*start, &event});
      }
    }
  }
  // Sorting comes before the cut below, so the earliest events are the ones kept. Equal starts are
  // ordered by id, which makes the choice at the limit independent of the agenda's order when the
  // ids are different texts.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.start != b.start) {
                       return a.start < b.start;
                     }
                     return id_before(member(*a.event, "id"), member(*b.event, "id"));
                   });
  bj::array events;
  // The note below spells out its number, so it does not follow a change of kMaxAgendaEvents.
  for (std::size_t i = 0; i < candidates.size() && i < kMaxAgendaEvents; ++i) {
    events.emplace_back(fields(*candidates[i].event, kAgendaFields));
  }
  return bj::object{
      {"events", std::move(events)},
      {"refreshed_at", member(state, "agenda_refreshed_at")},
      {"configured", member(state, "agenda_configured")},
      {"note", "Maximaal 60 afspraken binnen de gevraagde periode; controleer de actualiteit."}};
}

// The position `step` places away from `base` in a list of `length` entries, wrapping at
// both ends. The sum is taken in a wider type, so the largest base wraps like any other.
__extension__ using Wide = __int128;

// The remainder takes the sign of the left side in C++, hence the correction for a negative one.
// In a list of 5, one back from 0 gives -1, then 4; one on from 4 gives 0. `length` must not be
// zero, which song_step() rules out beforehand.
std::uint64_t wrapped(std::int64_t base, int step, std::size_t length) {
  const Wide size = static_cast<Wide>(length);
  Wide target = (static_cast<Wide>(base) + step) % size;
  if (target < 0) {
    target += size;
  }
  return static_cast<std::uint64_t>(target);
}

Result<Proposal> song_step(const bj::value& state, std::string_view action, std::string_view id) {
  // A step is relative to the current song, so an id next to it would contradict the action and is
  // refused.
  if (!id.empty()) {
    return Error(kBadChoice);
  }
  const bj::array* playback = member(state, "playback_songs").if_array();
  if (playback == nullptr || playback->empty()) {
    return Error("Deze lijst is leeg");
  }
  const bool next = action == "next";
  // Without a usable current index, "next" starts from -1 and lands on the first entry, and
  // "previous" starts from 0 and lands on the last.
  const std::int64_t base = signed_integer(member(state, "current_index")).value_or(next ? -1 : 0);
  const std::uint64_t target = wrapped(base, next ? 1 : -1, playback->size());
  const bj::value& entry = (*playback)[static_cast<std::size_t>(target)];
  // The playback list holds ids only, so the song record is needed for the title. An entry that is
  // missing from the library stops the step; it is not skipped.
  const bj::value* song = first_with(member(state, "songs"), "id", entry);
  if (song == nullptr) {
    return Error("Volgend nummer ontbreekt");
  }
  // The same song can stand in the list twice; the index tells which of the entries is meant.
  return Proposal{"song/select", bj::object{{"id", entry}, {"index", target}},
                  "Nummer kiezen: " + title_or(*song, "?")};
}

Result<Proposal> navigation(const bj::value& state, const bj::value& input) {
  // Only a true boolean blocks navigation; a state without "network" or without this member counts
  // as not following.
  if (member(member(state, "network"), "following_live") == bj::value(true)) {
    return Error("Dit toestel volgt live; stop eerst volgen met een apart bevestigd voorstel");
  }
  if (!member(state, "songs").is_array()) {
    return Error("Bibliotheek nog niet klaar");
  }
  const bj::string* action = member(input, "action").if_string();
  // get_string() does not check the kind of the value: proposal() must have made sure that "id" is
  // text. The view points into `input`.
  const std::string_view id = member(input, "id").get_string();
  if (action == nullptr) {
    return Error(kBadChoice);
  }
  if (*action == "set") {
    // An empty id is a choice of its own here, all songs, and needs no entry in "sets".
    if (id.empty()) {
      return Proposal{"set/select", bj::object{{"id", ""}}, "Diredadi kiezen: Alle nummers"};
    }
    const bj::value* set = first_text(member(state, "sets"), "id", id);
    const bj::string* name = set != nullptr ? member(*set, "name").if_string() : nullptr;
    // A set that is not found and one without a text name give the same sentence, since the
    // proposal has to name what it will choose. A song without a title is accepted below and shown
    // as "?".
    if (name == nullptr) {
      return Error("Diredadi ontbreekt");
    }
    return Proposal{"set/select", bj::object{{"id", id}}, "Diredadi kiezen: " + std::string(*name)};
  }
  if (*action == "song") {
    const bj::value* song = first_text(member(state, "songs"), "id", id);
    if (song == nullptr) {
      return Error("Nummer ontbreekt");
    }
    return Proposal{"song/select", bj::object{{"id", id}},
                    "Nummer kiezen: " + title_or(*song, "?")};
  }
  if (*action == "next" || *action == "previous") {
    return song_step(state, *action, id);
  }
  return Error(kBadChoice);
}

// Reads "YYYY-MM-DD" as the midnight that begins the day, in seconds without any time zone shift:
// "1970-01-02" gives 86400.
std::optional<std::int64_t> calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
    return std::nullopt;
  }
  const std::optional<int> year = morvel_base::text::fixed_digits(text, 0, 4);
  const std::optional<int> month = morvel_base::text::fixed_digits(text, 5, 2);
  const std::optional<int> day = morvel_base::text::fixed_digits(text, 8, 2);
  // The month's range is tested before days_in_month() is asked, so that function gets only months
  // 1 to 12. 30 February is refused by its answer.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 ||
      *day > morvel_base::civil::days_in_month(*year, *month)) {
    return std::nullopt;
  }
  return morvel_base::civil::days_from_civil(*year, *month, *day) * kSecondsPerDay;
}

}  // namespace

// Takes any kind of value, so calls can be nested without checks: member(member(state, "network"),
// "armed") is null when "network" is absent or not an object. The reference lasts only as long as
// `value`.
const bj::value& member(const bj::value& value, std::string_view key) {
  static const bj::value kNull;  // Never changed: the absent member.
  if (const bj::object* object = value.if_object()) {
    if (const bj::value* found = object->if_contains(key)) {
      return *found;
    }
  }
  return kNull;
}

// A member that is absent is left out, while one that is present as null is copied as null. The
// result follows the order of `names`, not that of the source.
bj::object fields(const bj::value& value, FieldList names) {
  bj::object out;
  if (const bj::object* object = value.if_object()) {
    for (std::string_view name : names) {
      if (const bj::value* found = object->if_contains(name)) {
        out[name] = *found;
      }
    }
  }
  return out;
}

bool reason(const bj::value& input) {
  const bj::string* text = member(input, "reason").if_string();
  if (text == nullptr) {
    return false;
  }
  const std::string_view view(*text);
  // Trimming serves only to refuse a blank text; the length is counted over the untrimmed text, in
  // characters and not bytes.
  return !morvel_base::text::trim(view).empty() &&
         morvel_base::text::scalar_count(view) <= kMaxReasonCharacters &&
         !morvel_base::text::has_control(view);
}

std::optional<std::int64_t> event_time(const bj::value& value) {
  const bj::string* text = value.if_string();
  if (text == nullptr) {
    return std::nullopt;
  }
  // A full date and time is tried first; only text that is not one is read as a plain date.
  if (const auto instant = morvel_show_core::agenda::read_date_time(*text)) {
    return instant->seconds;
  }
  return calendar_date(*text);
}

// The time is a parameter, so the same arguments give the same answer. The checks on the library
// come before the name, so even an unknown read is told that the library is not ready.
Result<bj::object> read_at(const bj::value& state, std::string_view name, const bj::value& input,
                           std::int64_t now) {
  if (!member(state, "songs").is_array()) {
    return Error("Bibliotheek nog niet klaar");
  }
  if (!member(state, "sets").is_array()) {
    return Error("Diredadien nog niet klaar");
  }
  if (name == "app_status") {
    if (!empty_object(input)) {
      return Error(kUnknownRead);
    }
    return app_status(state);
  }
  if (name == "read_setlist") {
    return read_setlist(state, input);
  }
  if (name == "read_agenda") {
    return read_agenda(state, input, now);
  }
  return Error(kUnknownRead);
}

Result<bj::object> read(const bj::value& state, std::string_view name, const bj::value& input) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      morvel_base::clock::wall_now().time_since_epoch());
  return read_at(state, name, input, seconds.count());
}

// A known tool with input of the wrong form falls through to the last line and gets the same
// sentence as an unknown tool.
Result<Proposal> proposal(const bj::value& state, std::string_view tool, const bj::value& input) {
  if (!input.is_object()) {
    return Error("Ongeldige actie");
  }
  if (tool == "sync_now" && empty_object(input)) {
    return Proposal{"sync/now", bj::object{}, "Synchronisatie aanvragen op Diredadi"};
  }
  if (tool == "follow_song" && has_keys(input, {"enabled", "reason"}) &&
      member(input, "enabled").is_bool() && reason(input)) {
    const bool enabled = member(input, "enabled").get_bool();
    // The whole input goes along, reason included; the proposals made by navigation() leave the
    // reason out.
    return Proposal{"follow_song", input.get_object(),
                    std::string("Nummer volgen: ") + (enabled ? "true" : "false")};
  }
  // Three members with "id" and "reason" among them leave one more, which navigation() expects to
  // be "action", as in {"action":"next","id":"","reason":"Verzoek"}. Under another name it is
  // refused there as a bad choice.
  if (tool == "setlist_navigation" && input.get_object().size() == 3 && reason(input) &&
      member(input, "id").is_string()) {
    return navigation(state, input);
  }
  return Error(kUnknownAction);
}

}  // namespace morvel_duvo::setlist
