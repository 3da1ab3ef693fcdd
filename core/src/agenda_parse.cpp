// The reader of an iCalendar agenda feed: from the content lines of icalendar::Reader to
// validated agenda events, all or nothing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/civil.h"
#include "base/src/json.h"
#include "base/src/text.h"
#include "base/src/zones.h"
#include "core/src/agenda.h"

namespace morvel_show_core::agenda {
namespace {

namespace bj = boost::json;
namespace zones = morvel_base::zones;
using morvel_base::Error;
using morvel_base::civil::civil_from_days;
using morvel_base::civil::days_from_civil;
using morvel_base::civil::days_in_month;
using morvel_base::civil::floor_div;
using morvel_base::text::ascii_iequal;
using morvel_base::text::fixed_digits;

constexpr std::string_view kFeedTooLarge = "Het agendabestand is groter dan 2 MiB.";
constexpr std::string_view kIncomplete = "Kies een compleet ICS-agendabestand";
constexpr std::string_view kNoCalendar = "Agenda ontbreekt";
constexpr std::string_view kUnreadable = "ICS-agenda ongeldig";
constexpr std::string_view kSeveralCalendars = "Gebruik één agenda per import";
constexpr std::string_view kUnknownCalendarZone = "Onbekende agenda-tijdzone";
constexpr std::string_view kRecurrence =
    "Deze agenda bevat herhaling of duurregels die nog niet worden ondersteund; bestaande "
    "agenda behouden";
constexpr std::string_view kNoUid = "Afspraak zonder UID";
constexpr std::string_view kDuplicateUid = "Dubbele afspraak-ID in agenda";
constexpr std::string_view kNoStart = "Begintijd ontbreekt";
constexpr std::string_view kMixedForms = "Begin- en einddatum gebruiken verschillende formaten";
constexpr std::string_view kDateOutOfRange = "Datum buiten bereik";
// This is only the start of a sentence: one() appends the name it was asked for, so a second UID
// gives "Dubbel agendaveld UID".
constexpr std::string_view kDuplicateFieldPrefix = "Dubbel agendaveld ";
constexpr std::string_view kBadParameter = "Dubbele/ongeldige agendaparameter";
constexpr std::string_view kNoMoment = "Datum/tijd ontbreekt";
constexpr std::string_view kUnknownForm = "Onbekend agenda-datumformaat";
constexpr std::string_view kDateWithZone = "Heledagdatum met tijdzone wordt niet ondersteund";
constexpr std::string_view kBadDate = "Ongeldige agendadatum";
constexpr std::string_view kBadTime = "Ongeldige agendatijd";
constexpr std::string_view kUtcWithZone = "UTC-tijd mag geen tweede tijdzone hebben";
constexpr std::string_view kUnknownZone = "Onbekende agendatijdzone";
constexpr std::string_view kDaylightSaving =
    "Agendatijd is dubbelzinnig of bestaat niet door zomer-/wintertijd";
constexpr std::string_view kBadEscape = "Ongeldige tekstcodering in agenda";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kDefaultTitle = "Afspraak";
// Recurrence and duration properties, matched exactly as the reader names them.
constexpr std::array<std::string_view, 5> kUnsupported = {"RRULE", "RDATE", "EXDATE", "DURATION",
                                                          "RECURRENCE-ID"};

// ---------------------------------------------------------------------------------------------
// Civil dates

using Civil = zones::CivilTime;

// Rounding the division down keeps in_day within 0 to 86,399 for instants before 1970 too. For -1
// the day is -1 and in_day is 86,399, which gives 1969-12-31 at 23:59:59; a truncating division
// would leave a negative time of day.
Civil civil_from_seconds(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86'400);
  const std::int64_t in_day = seconds - days * 86'400;
  const morvel_base::civil::Date date = civil_from_days(days);
  Civil out;
  out.year = static_cast<int>(date.year);
  out.month = date.month;
  out.day = date.day;
  out.hour = static_cast<int>(in_day / 3'600);
  out.minute = static_cast<int>(in_day % 3'600 / 60);
  out.second = static_cast<int>(in_day % 60);
  return out;
}

// YYYYMMDD, a real calendar day.
std::optional<Civil> read_basic_date(std::string_view text) {
  if (text.size() != 8) {
    return std::nullopt;
  }
  const std::optional<int> year = fixed_digits(text, 0, 4);
  const std::optional<int> month = fixed_digits(text, 4, 2);
  const std::optional<int> day = fixed_digits(text, 6, 2);
  // The order matters: days_in_month() is reached only once the month is known to be 1 to 12.
  // 20230229 passes the digit checks but is refused here, because February 2023 has 28 days.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 ||
      *day > days_in_month(*year, *month)) {
    return std::nullopt;
  }
  Civil civil;
  civil.year = *year;
  civil.month = *month;
  civil.day = *day;
  return civil;
}

// YYYYMMDDTHHMMSS, a real calendar day and a time of 00:00:00 to 23:59:59.
std::optional<Civil> read_basic_date_time(std::string_view text) {
  if (text.size() != 15 || text[8] != 'T') {
    return std::nullopt;
  }
  std::optional<Civil> civil = read_basic_date(text.substr(0, 8));
  const std::optional<int> hour = fixed_digits(text, 9, 2);
  const std::optional<int> minute = fixed_digits(text, 11, 2);
  const std::optional<int> second = fixed_digits(text, 13, 2);
  // The limits are strict at the upper end: 240000 is no way to write midnight, and a leap second
  // such as 235960 is refused as well.
  if (!civil || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  civil->hour = *hour;
  civil->minute = *minute;
  civil->second = *second;
  return civil;
}

// Pads with zeros on the left up to `width`, so 7 in width 2 becomes "07". A longer number is
// written in full; the max() keeps the negative difference from becoming a huge unsigned count.
void append_number(std::string& out, int number, int width) {
  std::string digits_text = std::to_string(number);
  out.append(static_cast<std::size_t>(std::max(0, width - static_cast<int>(digits_text.size()))),
             '0');
  out += digits_text;
}

// For years 0 to 9999 the result is exactly ten characters. next_day() relies on these fixed
// positions, and parse() on the text sorting in date order.
std::string date_text(const Civil& civil) {
  std::string out;
  append_number(out, civil.year, 4);
  out += '-';
  append_number(out, civil.month, 2);
  out += '-';
  append_number(out, civil.day, 2);
  return out;
}

// The UTC instant `seconds` as YYYY-MM-DDTHH:MM:SSZ; nothing outside the years 0000 to 9999.
std::optional<std::string> utc_text(std::int64_t seconds) {
  const Civil civil = civil_from_seconds(seconds);
  // A valid local time can still leave the range on its way to UTC: late on 9999-12-31 in a zone
  // behind UTC falls in the year 10000, which no longer fits four digits.
  if (civil.year < 0 || civil.year > 9999) {
    return std::nullopt;
  }
  std::string out = date_text(civil);
  out += 'T';
  append_number(out, civil.hour, 2);
  out += ':';
  append_number(out, civil.minute, 2);
  out += ':';
  append_number(out, civil.second, 2);
  out += 'Z';
  return out;
}

// The day after the YYYY-MM-DD date `start`; nothing after 9999-12-31.
std::optional<std::string> next_day(std::string_view start) {
  // The offsets 0, 5 and 8 step over the hyphens. The results are used unchecked below, so `start`
  // must be text that date_text() wrote, as the text of an all-day Moment is.
  const std::optional<int> year = fixed_digits(start, 0, 4);
  const std::optional<int> month = fixed_digits(start, 5, 2);
  const std::optional<int> day = fixed_digits(start, 8, 2);
  // Going through a day count lets month and year ends carry over without special cases:
  // 2024-02-28 becomes 2024-02-29, and 2023-12-31 becomes 2024-01-01.
  const Civil next =
      civil_from_seconds((days_from_civil(*year, *month, *day) + 1) * std::int64_t{86'400});
  if (next.year > 9999) {
    return std::nullopt;
  }
  return date_text(next);
}

// ---------------------------------------------------------------------------------------------
// Feed structure

// The feed without leading byte order marks and surrounding White_Space.
std::string_view trimmed(std::string_view feed) {
  // Marks come off before white space does, so this loop does not reach a mark that stands behind
  // leading white space.
  while (feed.starts_with(kByteOrderMark)) {
    feed.remove_prefix(kByteOrderMark.size());
  }
  return morvel_base::text::trim(feed);
}

// Looks only at the first and last line, ignoring case. A download that was cut off lacks the
// closing line and is refused as incomplete before the reader runs. The feed must already be
// trimmed, or a final line break would make the last line empty.
bool framed(std::string_view feed) {
  if (feed.empty()) {
    return false;
  }
  // Without a line break find() returns npos, and min() then takes the whole feed. Such a feed is
  // both first and last line, cannot match both texts, and is refused.
  std::string_view first = feed.substr(0, std::min(feed.find('\n'), feed.size()));
  const std::size_t last_break = feed.rfind('\n');
  std::string_view last = last_break == std::string_view::npos ? feed : feed.substr(last_break + 1);
  if (first.ends_with('\r')) {
    first.remove_suffix(1);
  }
  if (last.ends_with('\r')) {
    last.remove_suffix(1);
  }
  return ascii_iequal(first, "BEGIN:VCALENDAR") && ascii_iequal(last, "END:VCALENDAR");
}

Result<icalendar::Calendar> single_calendar(std::string_view feed) {
  icalendar::Reader reader(feed);
  std::optional<Result<icalendar::Calendar>> first = reader.next();
  if (!first.has_value()) {
    return Error(kNoCalendar);
  }
  if (!first->has_value()) {
    return Error(kUnreadable);
  }
  // This tests whether the reader yields anything more, not whether that is readable: a broken
  // second calendar also ends in kSeveralCalendars.
  if (reader.next().has_value()) {
    return Error(kSeveralCalendars);
  }
  return std::move(*first).value();
}

// The compact JSON of one property: {"params": null or [[name, [values]], ...], "value":
// the raw value or null}.
std::string source_field(const icalendar::Property& property) {
  bj::value params = nullptr;
  if (!property.parameters.empty()) {
    // Parameters become a list of pairs instead of an object, because an object would lose
    // repeated names. param() refuses a repeat only for the names it is asked for, so others can
    // reach this point.
    bj::array list;
    for (const icalendar::Parameter& parameter : property.parameters) {
      bj::array values;
      for (const std::string& entry : parameter.values) {
        values.emplace_back(entry);
      }
      list.emplace_back(bj::array{bj::value(parameter.name), bj::value(std::move(values))});
    }
    params = std::move(list);
  }
  bj::object object;
  object.emplace("params", std::move(params));
  object.emplace("value",
                 property.value.has_value() ? bj::value(*property.value) : bj::value(nullptr));
  return morvel_base::json::record_text(object);
}

// The position in the whole property list makes each key unique, so repeated properties all
// survive: two ATTENDEE properties at positions 4 and 5 become "ATTENDEE:4" and "ATTENDEE:5".
SourceFields source_fields(const std::vector<icalendar::Property>& properties) {
  SourceFields fields;
  for (std::size_t i = 0; i < properties.size(); ++i) {
    fields.emplace(properties[i].name + ":" + std::to_string(i), source_field(properties[i]));
  }
  return fields;
}

// The fallback stands in for a property that is absent or has no value, and is returned without
// decoding. A value that is present but empty stays empty, so an empty SUMMARY does not become
// "Afspraak".
Result<std::string> text_or(std::span<const icalendar::Property> properties, std::string_view name,
                            std::string_view fallback) {
  const std::optional<std::string> raw = TRY(value(properties, name));
  if (!raw.has_value()) {
    return std::string(fallback);
  }
  return text(*raw);
}

// Turns one VEVENT into an Event, or returns the first problem found, which parse() passes on as
// the refusal of the whole feed. `uids` is shared by all calls for one feed and grows with each
// event.
Result<Event> read_event(const icalendar::Event& vevent, std::string_view zone,
                         std::set<std::string>& uids) {
  const std::vector<icalendar::Property>& properties = vevent.properties;
  for (const icalendar::Property& property : properties) {
    // Checked before any other property, so an event with several problems reports this one first.
    // A single such property in one event refuses the entire agenda.
    if (std::find(kUnsupported.begin(), kUnsupported.end(), property.name) != kUnsupported.end()) {
      return Error(kRecurrence);
    }
  }
  const std::optional<std::string> uid = TRY(value(properties, "UID"));
  if (!uid.has_value() || uid->empty()) {
    return Error(kNoUid);
  }
  // insert() both tests and records the UID. The raw text is compared, so UIDs that differ only in
  // case count as different.
  if (!uids.insert(*uid).second) {
    return Error(kDuplicateUid);
  }
  const icalendar::Property* dtstart = TRY(one(properties, "DTSTART"));
  if (dtstart == nullptr) {
    return Error(kNoStart);
  }
  const Moment start = TRY(moment(*dtstart, zone));
  Moment end;
  const icalendar::Property* dtend = TRY(one(properties, "DTEND"));
  if (dtend != nullptr) {
    end = TRY(moment(*dtend, zone));
    // Start and end must both be dates or both be times: DTSTART 20240501 with DTEND
    // 20240501T100000Z is refused.
    if (end.all_day != start.all_day) {
      return Error(kMixedForms);
    }
  } else if (start.all_day) {
    // An all-day event without DTEND lasts one day, and its end is the day after: a start of
    // 2024-05-01 gets the end 2024-05-02. A start on 9999-12-31 has no such day and is refused.
    const std::optional<std::string> after = next_day(start.text);
    if (!after.has_value()) {
      return Error(kDateOutOfRange);
    }
    end = Moment{*after, true};
  } else {
    // A timed event without DTEND gets no assumed length: it ends at the moment it starts.
    end = start;
  }

  Event event;
  event.source_fields = source_fields(properties);
  event.id = event_id(*uid);
  event.uid = *uid;
  event.title = TRY(text_or(properties, "SUMMARY", kDefaultTitle));
  event.location = TRY(text_or(properties, "LOCATION", ""));
  event.description = TRY(text_or(properties, "DESCRIPTION", ""));
  const std::optional<std::string> status = TRY(value(properties, "STATUS"));
  event.start = start.text;
  event.end = end.text;
  event.all_day = start.all_day;
  // This is the calendar's zone even when DTSTART names another one in TZID. Timed starts and ends
  // are already in UTC here, so the zone does not alter them.
  event.zone = std::string(zone);
  event.cancelled = status.has_value() && ascii_iequal(*status, "CANCELLED");
  event.source_present = true;
  // Comes last because all fields have to be filled in before the event can be judged as a whole.
  TRY(event.validate());
  return event;
}

}  // namespace

Result<std::vector<Event>> parse(std::string_view feed) {
  // Measured on the feed as received, so byte order marks and surrounding white space count
  // towards the limit, and nothing is parsed before it is checked.
  if (feed.size() > kMaxFeedText) {
    return Error(kFeedTooLarge);
  }
  feed = trimmed(feed);
  if (!framed(feed)) {
    return Error(kIncomplete);
  }
  const icalendar::Calendar calendar = TRY(single_calendar(feed));
  if (calendar.events.size() > kMaxEvents) {
    return Error(kTooManyEvents);
  }
  const std::string zone =
      TRY(value(calendar.properties, "X-WR-TIMEZONE")).value_or(std::string(kDefaultZone));
  // The zone is checked even if every event uses UTC or its own TZID, since it is stored in each
  // event.
  if (!known_zone(zone)) {
    return Error(kUnknownCalendarZone);
  }
  std::vector<Event> events;
  events.reserve(calendar.events.size());
  std::set<std::string> uids;
  for (const icalendar::Event& vevent : calendar.events) {
    // An early return here drops the events read so far, which is what makes the import all or
    // nothing.
    Event event = TRY(read_event(vevent, zone, uids));
    events.push_back(std::move(event));
  }
  // Start texts have fixed widths, so comparing them as text orders them in time. "2024-05-01" is
  // a prefix of "2024-05-01T08:00:00Z", so all-day events come before timed events of the same
  // date. Equal starts are ordered by id.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return std::tie(a.start, a.id) < std::tie(b.start, b.id);
  });
  return events;
}

// Finding nothing is no error but a null pointer, which callers must test. The search goes on
// after a match to detect a repeat. The pointer refers into `properties` and is valid only as long
// as those elements are.
Result<const icalendar::Property*> one(std::span<const icalendar::Property> properties,
                                       std::string_view name) {
  const icalendar::Property* found = nullptr;
  for (const icalendar::Property& property : properties) {
    if (!ascii_iequal(property.name, name)) {
      continue;
    }
    if (found != nullptr) {
      return Error(std::string(kDuplicateFieldPrefix) + std::string(name));
    }
    found = &property;
  }
  return found;
}

// An empty optional means either that the property is absent or that it has no value; callers that
// need to tell these apart use one(), as read_event() does for DTSTART.
Result<std::optional<std::string>> value(std::span<const icalendar::Property> properties,
                                         std::string_view name) {
  const icalendar::Property* found = TRY(one(properties, name));
  if (found == nullptr) {
    return std::optional<std::string>();
  }
  return found->value;
}

Result<std::optional<std::string>> param(const icalendar::Property& property,
                                         std::string_view name) {
  const icalendar::Parameter* found = nullptr;
  for (const icalendar::Parameter& parameter : property.parameters) {
    if (!ascii_iequal(parameter.name, name)) {
      continue;
    }
    if (found != nullptr) {
      return Error(kBadParameter);
    }
    found = &parameter;
  }
  if (found == nullptr) {
    return std::optional<std::string>();
  }
  // A parameter with no value or with several, such as TZID=A,B, is refused rather than reduced to
  // its first value.
  if (found->values.size() != 1) {
    return Error(kBadParameter);
  }
  std::string_view single = found->values.front();
  // Quotes are stripped at both ends only, so "Europe/Amsterdam" in quotes matches the bare name.
  // A value of nothing but quotes becomes empty text, which still counts as present for the
  // callers.
  while (single.starts_with('"')) {
    single.remove_prefix(1);
  }
  while (single.ends_with('"')) {
    single.remove_suffix(1);
  }
  return std::optional<std::string>(std::string(single));
}

// Reads a date or a time into the text form of an Event. Dates are kept as written, without any
// zone; times are converted to UTC from a trailing Z, the property's TZID or `calendar_zone`, in
// that order.
Result<Moment> moment(const icalendar::Property& property, std::string_view calendar_zone) {
  if (!property.value.has_value()) {
    return Error(kNoMoment);
  }
  const std::string& raw = *property.value;
  const std::optional<std::string> form = TRY(param(property, "VALUE"));
  // Without a VALUE parameter the length decides: "20240501" has 8 characters and is a date,
  // anything else is tried as a time. VALUE overrides this guess, so VALUE=DATE on a text with a
  // time fails as a bad date.
  bool date = raw.size() == 8;
  if (form.has_value()) {
    if (ascii_iequal(*form, "DATE-TIME")) {
      date = false;
    } else if (ascii_iequal(*form, "DATE")) {
      date = true;
    } else {
      return Error(kUnknownForm);
    }
  }
  if (date) {
    const std::optional<std::string> zone_param = TRY(param(property, "TZID"));
    if (zone_param.has_value()) {
      return Error(kDateWithZone);
    }
    const std::optional<Civil> day = read_basic_date(raw);
    if (!day.has_value()) {
      return Error(kBadDate);
    }
    return Moment{date_text(*day), true};
  }
  std::string_view local = raw;
  // `raw` stays intact so that the difference in length can show further on that the time was in
  // UTC. A lowercase z is not removed and makes the time invalid.
  while (local.ends_with('Z')) {
    local.remove_suffix(1);
  }
  const std::optional<Civil> civil = read_basic_date_time(local);
  if (!civil.has_value()) {
    return Error(kBadTime);
  }
  const std::optional<std::string> tzid = TRY(param(property, "TZID"));
  std::int64_t instant = 0;
  if (local.size() != raw.size()) {
    if (tzid.has_value()) {
      return Error(kUtcWithZone);
    }
    // The fields are already UTC, so counting seconds since 1970 needs no zone: 19700102T000001Z
    // gives 1 * 86,400 + 1 = 86,401.
    instant = days_from_civil(civil->year, civil->month, civil->day) * 86'400 +
              civil->hour * 3'600 + civil->minute * 60 + civil->second;
  } else {
    const std::string_view zone = tzid.has_value() ? std::string_view(*tzid) : calendar_zone;
    const zones::Conversion conversion = zones::to_utc(zone, *civil);
    switch (conversion.mapping) {
      case zones::Mapping::Unique:
        instant = conversion.utc_seconds;
        break;
      case zones::Mapping::Nonexistent:
      // No choice is made between two possible instants. In Europe/Amsterdam, 02:30 on 2024-03-31
      // was skipped and 02:30 on 2024-10-27 occurred twice; both are refused.
      case zones::Mapping::Ambiguous:
        return Error(kDaylightSaving);
      case zones::Mapping::UnknownZone:
        return Error(kUnknownZone);
      case zones::Mapping::InvalidTime:
        return Error(kBadTime);
    }
  }
  std::optional<std::string> written = utc_text(instant);
  if (!written.has_value()) {
    return Error(kBadTime);
  }
  return Moment{std::move(*written), false};
}

// Undoes the backslash escapes of iCalendar text: the escaped comma, semicolon and backslash stand
// for themselves, and \n or \N becomes a line break. Any other escape is an error rather than
// being copied through.
Result<std::string> text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    // Has to come before the ++i below, which would otherwise step past the end when the text
    // finishes with a lone backslash.
    if (i + 1 == raw.size()) {
      return Error(kBadEscape);
    }
    // Taking the escaped character here keeps it from being read again: two backslashes followed
    // by n give one backslash and the letter n, not a line break.
    switch (raw[++i]) {
      case ',':
      case ';':
      case '\\':
        out += raw[i];
        break;
      case 'n':
      case 'N':
        out += '\n';
        break;
      default:
        return Error(kBadEscape);
    }
  }
  return out;
}

}  // namespace morvel_show_core::agenda
