/*
 * Converts appointments and the cached agenda to and from JSON, checks them, and judges feed
 * addresses. Reading settles only the shape of the data; limits, dates and ids are left to
 * validate(), which has to be called on whatever was read. A cache validates its events one by
 * one, and an event checks its fields, then its times, then its written size. TRY hands the first
 * failure straight to the caller, so the order of the checks decides which sentence is given. The
 * date readers below serve both records.
 */
#include "core/src/agenda.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/src/civil.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/sha256.h"
#include "base/src/text.h"
#include "base/src/url.h"
#include "base/src/uuid.h"
#include "base/src/zones.h"
#include "core/src/records.h"

namespace morvel_show_core::agenda {
namespace {

namespace bj = boost::json;
namespace civil = morvel_base::civil;
namespace json = morvel_base::json;
namespace record = morvel_base::record;
namespace text = morvel_base::text;
namespace url = morvel_base::url;
using morvel_base::Error;
using morvel_base::text::ascii_iequal;
using morvel_base::text::fixed_digits;

// ---------------------------------------------------------------------------------------------
// Dates and times

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM-DD at the start of `text`.
std::optional<civil::Date> read_date_prefix(std::string_view text) {
  // The separators at 4 and 7 are looked at only after the day at 8 and 9 was found, so a text
  // that is too short is never indexed.
  const std::optional<int> year = fixed_digits(text, 0, 4);
  const std::optional<int> month = fixed_digits(text, 5, 2);
  const std::optional<int> day = fixed_digits(text, 8, 2);
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') {
    return std::nullopt;
  }
  // The month is checked first, so days_in_month() never gets a month such as 13. 2023-02-29 fails
  // here because that February has 28 days.
  if (*month < 1 || *month > 12 || *day < 1 || *day > civil::days_in_month(*year, *month)) {
    return std::nullopt;
  }
  return civil::Date{*year, *month, *day};
}

// ---------------------------------------------------------------------------------------------
// Records

constexpr std::string_view kEventFields[] = {
    "id",      "uid",  "title",     "location",       "description", "start",        "end",
    "all_day", "zone", "cancelled", "source_present", "set_id",      "source_fields"};
// Each value is the position of its name in kEventFields: kEventStart is 5 and kEventFields[5] is
// "start". A field must be added at the same place in both, or the getters read the wrong one. The
// order is also that of the array form, so moving a field changes how stored arrays are read.
enum EventField : std::size_t {
  kEventId,
  kEventUid,
  kEventTitle,
  kEventLocation,
  kEventDescription,
  kEventStart,
  kEventEnd,
  kEventAllDay,
  kEventZone,
  kEventCancelled,
  kEventSourcePresent,
  kEventSetId,
  kEventSourceFields
};
constexpr std::string_view kCacheFields[] = {"events", "fetched_at"};
enum CacheField : std::size_t { kCacheEvents, kCacheFetchedAt };

Result<SourceFields> read_source_fields(const record::Fields& fields, std::size_t index) {
  const bj::value* found = TRY(fields.value(index));
  return source_fields_from_json(*found);
}

// The length counts the title as written. Three spaces pass that check and are refused by the
// trim.
bool valid_title(std::string_view title) {
  return valid_text(title, 1, kMaxTitle) && !text::trim(title).empty();
}

bool valid_source_fields(const SourceFields& source_fields) {
  if (source_fields.size() > kMaxSourceFields) {
    return false;
  }
  return std::all_of(source_fields.begin(), source_fields.end(), [](const auto& entry) {
    return valid_text(entry.first, 1, kMaxSourceFieldKey) &&
           valid_text(entry.second, 0, kMaxSourceFieldValue);
  });
}

// Checks 1 to 8 of an event: everything but its times and size.
bool valid_fields(const Event& event) {
  // The id is computed again from the uid, so an event whose uid was changed without its id is
  // refused. Whichever part fails, the caller gives the same sentence.
  return event.id == event_id(event.uid) && valid_text(event.uid, 1, kMaxUid) &&
         valid_title(event.title) && valid_multiline(event.location, kMaxLocation) &&
         valid_multiline(event.description, kMaxDescription) && known_zone(event.zone) &&
         (!event.set_id.has_value() || morvel_base::uuid::is_uuid(*event.set_id)) &&
         valid_source_fields(event.source_fields);
}

Result<void> validate_times(const Event& event) {
  if (event.all_day) {
    if (!is_date(event.start) || !is_date(event.end)) {
      return Error(kInvalidDate);
    }
    // Both are valid YYYY-MM-DD texts, whose byte order is their calendar order.
    if (event.end <= event.start) {
      return Error(kEndDateNotAfter);
    }
    return {};
  }
  const std::optional<Instant> start = read_date_time(event.start);
  const std::optional<Instant> end = read_date_time(event.end);
  if (!start || !end) {
    return Error(kInvalidTime);
  }
  // Instants are compared, not texts, since the offsets may differ: 20:00:00+02:00 is 18:00:00Z,
  // so an end at 18:30:00Z on that date is later although its text sorts first.
  if (*end < *start) {
    return Error(kEndBeforeStart);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The feed address

// The address written plainly: "https://", kAgendaHost, then the end, a port, "/" or "?", and
// no white space or control character anywhere. URL readers differ on everything else (a
// backslash, missing or extra slashes, stripped spaces, percent-encoded hosts), and the
// address is fetched as written by another reader than the one that checked it.
bool plainly_on_agenda_host(std::string_view address) {
  if (std::any_of(address.begin(), address.end(), [](char c) { return c == ' '; }) ||
      !text::is_utf8(address) || text::has_control(address)) {
    return false;
  }
  constexpr std::string_view kScheme = "https://";
  if (address.size() < kScheme.size() + kAgendaHost.size() ||
      !ascii_iequal(address.substr(0, kScheme.size()), kScheme) ||
      !ascii_iequal(address.substr(kScheme.size(), kAgendaHost.size()), kAgendaHost)) {
    return false;
  }
  std::string_view rest = address.substr(kScheme.size() + kAgendaHost.size());
  // Skips the colon and the digits after it. ":443/app" leaves "/app"; in ":443" no other
  // character is found, and std::min turns that npos into the full length, which leaves nothing. A
  // longer host name such as one going on with ".example" has no colon here and fails the last
  // test.
  if (rest.starts_with(':')) {
    rest.remove_prefix(std::min(rest.find_first_not_of("0123456789", 1), rest.size()));
  }
  return rest.empty() || rest.front() == '/' || rest.front() == '?';
}

}  // namespace

// Event

bj::value Event::to_json() const {
  bj::object object;
  object.reserve(std::size(kEventFields));
  object.emplace("id", id);
  object.emplace("uid", uid);
  object.emplace("title", title);
  object.emplace("location", location);
  object.emplace("description", description);
  object.emplace("start", start);
  object.emplace("end", end);
  object.emplace("all_day", all_day);
  object.emplace("zone", zone);
  object.emplace("cancelled", cancelled);
  object.emplace("source_present", source_present);
  // Written as null rather than left out, so that a written event has all thirteen keys.
  object.emplace("set_id", set_id.has_value() ? bj::value(*set_id) : bj::value(nullptr));
  object.emplace("source_fields", source_fields_to_json(source_fields));
  return object;
}

Result<Event> Event::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kEventFields, {}));
  Event event;
  event.id = TRY(fields.text(kEventId));
  event.uid = TRY(fields.text(kEventUid));
  event.title = TRY(fields.text(kEventTitle));
  event.location = TRY(fields.text(kEventLocation));
  event.description = TRY(fields.text(kEventDescription));
  event.start = TRY(fields.text(kEventStart));
  event.end = TRY(fields.text(kEventEnd));
  event.all_day = TRY(fields.boolean(kEventAllDay));
  event.zone = TRY(fields.text(kEventZone));
  event.cancelled = TRY(fields.boolean(kEventCancelled));
  event.source_present = TRY(fields.boolean(kEventSourcePresent));
  event.set_id = TRY(fields.optional_text(kEventSetId));
  event.source_fields = TRY(read_source_fields(fields, kEventSourceFields));
  return event;
}

Result<void> Event::validate() const {
  if (!valid_fields(*this)) {
    return Error(kInvalidEvent);
  }
  TRY(validate_times(*this));
  // The separate limits do not bound the whole: 128 source fields of 24,000 characters each would
  // pass them with over three million characters. The text as written is therefore measured too.
  if (json::record_text(to_json()).size() > kMaxEventText) {
    return Error(kEventTooLarge);
  }
  return {};
}

// Cache

bj::value Cache::to_json() const {
  bj::array list;
  list.reserve(events.size());
  for (const Event& event : events) {
    list.push_back(event.to_json());
  }
  bj::object object;
  object.emplace("events", std::move(list));
  object.emplace("fetched_at", fetched_at);
  return object;
}

Result<Cache> Cache::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kCacheFields, {}));
  const bj::array* list = TRY(fields.array(kCacheEvents));
  Cache cache;
  cache.events.reserve(list->size());
  // One event that cannot be read fails the whole cache. The number of events is not limited here
  // but in validate().
  for (const bj::value& element : *list) {
    Event event = TRY(Event::from_json(element));
    cache.events.push_back(std::move(event));
  }
  cache.fetched_at = TRY(fields.text(kCacheFetchedAt));
  return cache;
}

Result<void> Cache::validate() const {
  if (!read_date_time(fetched_at)) {
    return Error(kInvalidFetchedAt);
  }
  if (events.size() > kMaxEvents) {
    return Error(kTooManyEvents);
  }
  // The views point into the ids of `events`, which stay in place while this function runs.
  std::set<std::string_view> seen;
  for (const Event& event : events) {
    // Validation comes before the duplicate check, so a repeated event that is also invalid gives
    // its own sentence.
    TRY(event.validate());
    if (!seen.insert(event.id).second) {
      return Error(kDuplicateEvent);
    }
  }
  return {};
}

// The feed address

Result<void> validate_feed(std::string_view address) {
  if (address.size() > kMaxFeedAddress) {
    return Error(kFeedTooLong);
  }
  const std::optional<url::Url> parsed = url::parse(address);
  if (!parsed) {
    return Error(kFeedInvalid);
  }
  // The parser has already lower-cased scheme and host and dropped the default port, so ":443"
  // leaves no port and passes, while ":8443" fails here. The raw text is still checked below,
  // because parsing also hides differences: a percent-encoded letter in the host gives the right
  // parsed host but is not written plainly.
  const bool on_host = parsed->scheme == "https" && parsed->host_kind == url::HostKind::Domain &&
                       parsed->host == kAgendaHost && !parsed->credentials && !parsed->port &&
                       !parsed->fragment;
  if (!on_host || !plainly_on_agenda_host(address)) {
    return Error(std::string(kFeedWrongHostPrefix) + std::string(kAgendaHost));
  }
  return {};
}

// Shared helpers

std::string event_id(std::string_view uid) {
  // The name "morvel_agenda" is part of every id. Changing it would give each uid another id, and
  // valid_fields() would then refuse the events already stored.
  return morvel_base::uuid::stable_id("morvel_agenda", uid);
}

bool is_date(std::string_view text) {
  // The prefix reader ignores what follows the date, so the length is what refuses a full
  // date-time here.
  return text.size() == 10 && read_date_prefix(text).has_value();
}

std::optional<Instant> read_date_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS is 19 characters; the shortest zone is one more.
  if (text.size() < 20) {
    return std::nullopt;
  }
  const std::optional<civil::Date> date = read_date_prefix(text);
  const std::optional<int> hour = fixed_digits(text, 11, 2);
  const std::optional<int> minute = fixed_digits(text, 14, 2);
  const std::optional<int> second = fixed_digits(text, 17, 2);
  if (!date || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' ||
      !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (text[pos] == '.') {
    const std::size_t first = ++pos;
    // The first digit is worth 100,000,000 ns and each next one a tenth of that: ".25" gives
    // 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are accepted
    // but add nothing.
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && is_digit(text[pos])) {
      nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) {
      return std::nullopt;
    }
  }
  std::int64_t offset_seconds = 0;
  const std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset_seconds = 0;
  } else {
    const std::optional<int> offset_hours = fixed_digits(zone, 1, 2);
    const std::optional<int> offset_minutes = fixed_digits(zone, 4, 2);
    // The size is tested before any character, so an empty zone, left when the text ends after the
    // fraction, is refused without being indexed.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !offset_hours ||
        !offset_minutes || *offset_hours > 23 || *offset_minutes > 59) {
      return std::nullopt;
    }
    offset_seconds = (*offset_hours * 3'600 + *offset_minutes * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const bool leap_second = *second == 60;
  Instant instant;
  // A zone ahead of UTC reaches a clock time earlier, hence the subtraction.
  // 1970-01-02T01:00:00+02:00 gives 86,400 + 3,600 - 7,200 = 82,800, which is 23:00 UTC on 1
  // January.
  instant.seconds = civil::days_from_civil(date->year, date->month, date->day) * 86'400 +
                    *hour * 3'600 + *minute * 60 + (leap_second ? 59 : *second) - offset_seconds;
  // Second 60 is kept as second 59 with a billion extra nanoseconds. 23:59:60.5 gets
  // 1,500,000,000, which sorts after 23:59:59.999999999 and before the next midnight.
  instant.nanos = nanos + (leap_second ? 1'000'000'000 : 0);
  return instant;
}

// Time zones

bool known_zone(std::string_view name) { return morvel_base::zones::known_zone(name); }

}  // namespace morvel_show_core::agenda
