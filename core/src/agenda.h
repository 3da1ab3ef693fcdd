// The band's gig agenda: the appointment record and the cached online agenda with their JSON
// forms and checks, the rule for the address of the agenda feed, the identifier, time-zone
// and date-time helpers every agenda reader shares, and the reader of an iCalendar feed.
// Pure functions on plain values; no state, file or thread.
//
//   const agenda::Event event = TRY(agenda::Event::from_json(value));  // Callers replace
//   TRY(event.validate());                                             // the reader's text.
//   TRY(agenda::validate_feed(url));  // The address itself is stored as written.
//   const std::vector<agenda::Event> events = TRY(agenda::parse(feed_text));
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/field_checks.h"
#include "core/src/icalendar.h"

namespace morvel_show_core::agenda {

using morvel_base::Result;

// Item key prefix of an appointment in the library store; the event id follows.
inline constexpr std::string_view kItemPrefix = "agenda:";

// The host of the service's agenda feed, the only host a feed address may name.
inline constexpr std::string_view kAgendaHost = "app.morvel.nl";

inline constexpr std::size_t kMaxUid = 512;                  // characters
inline constexpr std::size_t kMaxTitle = 240;                // characters
inline constexpr std::size_t kMaxLocation = 2'048;           // bytes
inline constexpr std::size_t kMaxDescription = 24'000;       // bytes
inline constexpr std::size_t kMaxSourceFields = 128;         // entries
inline constexpr std::size_t kMaxSourceFieldKey = 160;       // characters
inline constexpr std::size_t kMaxSourceFieldValue = 24'000;  // characters
inline constexpr std::size_t kMaxEventText = 60'000;         // bytes of compact JSON
inline constexpr std::size_t kMaxEvents = 1'000;
inline constexpr std::size_t kMaxFeedAddress = 2'048;  // bytes

// The sentences of the checks below.
inline constexpr std::string_view kInvalidEvent = "Agenda-afspraak ongeldig";
inline constexpr std::string_view kInvalidDate = "Agendadatum ongeldig";
inline constexpr std::string_view kEndDateNotAfter = "Einddatum moet na begindatum liggen";
inline constexpr std::string_view kInvalidTime = "Agendatijd ongeldig";
inline constexpr std::string_view kEndBeforeStart = "Eindtijd ligt voor begintijd";
inline constexpr std::string_view kUnwritableEvent = "Afspraak ongeldig";
inline constexpr std::string_view kEventTooLarge = "Agenda-afspraak is te groot";
inline constexpr std::string_view kInvalidFetchedAt = "Agendaversie ongeldig";
inline constexpr std::string_view kTooManyEvents = "Te veel agenda-afspraken";
inline constexpr std::string_view kDuplicateEvent = "Dubbele agenda-afspraak";
inline constexpr std::string_view kFeedTooLong = "Agenda-adres is te lang";
inline constexpr std::string_view kFeedInvalid = "Agenda-adres ongeldig";
// Followed by kAgendaHost.
inline constexpr std::string_view kFeedWrongHostPrefix = "Gebruik de HTTPS-agendafeed van ";

// ---------------------------------------------------------------------------------------------
// Records

// Reading (both records): an object with exactly the record's keys, in any order (any other
// key, a missing key or a wrong JSON type fails; only "set_id" may be missing or null, both
// meaning none), or an array of all field values in declaration order. Reading does not
// validate. Failures are the reader's neutral description; callers answer their own sentence
// (for example "Online agenda ongeldig").
// Writing: an object with every key in declaration order, "set_id" null when none and
// "source_fields" in ascending key order.

// One appointment of the agenda feed.
struct Event {
  std::string id;           // event_id(uid); the tail of the item key.
  std::string uid;          // The feed's UID, as written there.
  std::string title;        // "Afspraak" when the feed gives none.
  std::string location;     // May be empty.
  std::string description;  // May be empty.
  std::string start;        // all_day: YYYY-MM-DD; else an RFC 3339 date-time.
  std::string end;          // As `start`; for all-day events the first day after (exclusive).
  bool all_day = false;
  std::string zone;  // The IANA name of the feed's calendar zone, for display.
  bool cancelled = false;
  bool source_present = false;        // The appointment is part of the latest feed.
  std::optional<std::string> set_id;  // A linked setlist's UUID text.
  SourceFields source_fields;         // "NAME:position" → compact JSON of the property.

  // Nothing, or the first failing check's sentence, in this order: kInvalidEvent (id not
  // event_id(uid) byte for byte; uid not 1-512 characters without control characters; title
  // not 1-240 characters without control characters, or only white space; location over
  // 2,048 bytes or description over 24,000 bytes, or either with a control character other
  // than tab, line feed and carriage return; zone not an IANA zone name as spelled there;
  // set_id no UUID text; more than 128 source fields, a key not 1-160 characters or a value
  // over 24,000 characters, either with any control character); then for all-day events
  // kInvalidDate (start or end no YYYY-MM-DD date) or kEndDateNotAfter (end not after
  // start), for timed events kInvalidTime (start or end no RFC 3339 date-time) or
  // kEndBeforeStart (the end instant before the start instant; equal passes); then
  // kEventTooLarge when the compact JSON text exceeds 60,000 bytes.
  Result<void> validate() const;

  boost::json::value to_json() const;
  static Result<Event> from_json(const boost::json::value& json);

  friend bool operator==(const Event&, const Event&) = default;
};

// The online agenda as fetched: its appointments and when the feed was fetched.
struct Cache {
  std::vector<Event> events;  // At most 1,000, ids unique.
  std::string fetched_at;     // An RFC 3339 date-time; orders caches by their instant.

  // Nothing, or the first failure: kInvalidFetchedAt, kTooManyEvents (checked before any
  // event), then for each event in list order its own sentence, or kDuplicateEvent when its
  // id occurred earlier in the list.
  Result<void> validate() const;

  boost::json::value to_json() const;
  static Result<Cache> from_json(const boost::json::value& json);

  friend bool operator==(const Cache&, const Cache&) = default;
};

// ---------------------------------------------------------------------------------------------
// The feed address

// Nothing when `address` is an https address of kAgendaHost, else one sentence:
// kFeedTooLong (over 2,048 bytes, checked before parsing), kFeedInvalid (no absolute URL by
// the WHATWG URL rules, as morvel_base::url::parse reads them), or kFeedWrongHostPrefix +
// kAgendaHost when the parsed URL's scheme is not "https", its host is not exactly kAgendaHost
// (scheme and host compare in any case; a sub-domain fails), it carries a user name,
// password, fragment or a port other than 443.
// Because the address is stored and later fetched exactly as written, it must also name the
// host plainly, so that no URL reader can take it elsewhere: "https://", the host, then the
// end, a port, "/" or "?", with no white space or control character anywhere, no
// percent-encoding in the host and no other slashes or backslashes in front of it; anything
// else gets the same sentence. Path and query are otherwise free.
Result<void> validate_feed(std::string_view address);

// ---------------------------------------------------------------------------------------------
// Shared helpers

// The stable id of the appointment with `uid`, the same on every device and every import:
// the SHA-256 of "morvel:bandhelper:morvel_agenda:" + uid, its first 16 bytes with version 5
// and the RFC 4122 variant, as a lower-case hyphenated UUID text.
std::string event_id(std::string_view uid);

// Whether `name` is a zone or link name of the IANA time-zone database as the system holds
// it, spelled exactly ("Europe/Amsterdam", "UTC"; not "europe/amsterdam", "localtime" or a
// path): morvel_base::zones::known_zone.
bool known_zone(std::string_view name);

// A calendar date of the form YYYY-MM-DD (years 0000 to 9999, real month lengths).
bool is_date(std::string_view text);

// A moment on the UTC time line, to the nanosecond. A leap second (":60") counts as the last
// nanoseconds of its minute, before the next minute starts.
struct Instant {
  std::int64_t seconds = 0;  // Since 1970-01-01T00:00:00Z.
  std::uint32_t nanos = 0;   // Up to 1,999,999,999 during a leap second.
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The instant of an RFC 3339 date-time: YYYY-MM-DD, "T", HH:MM:SS, optional fraction, then
// "Z" or an offset ±HH:MM ("t" and "z" in lower case too). Nothing for any other text.
std::optional<Instant> read_date_time(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The iCalendar feed (agenda_parse.cpp). Every sentence below refuses the whole feed: a feed
// is taken whole or not at all.

inline constexpr std::size_t kMaxFeedText = 2'097'152;  // bytes
// The calendar zone of a feed without X-WR-TIMEZONE.
inline constexpr std::string_view kDefaultZone = "Europe/Amsterdam";

// A DTSTART or DTEND as an event stores it.
struct Moment {
  std::string text;  // all_day: YYYY-MM-DD; else the instant in UTC, YYYY-MM-DDTHH:MM:SSZ.
  bool all_day = false;
  friend bool operator==(const Moment&, const Moment&) = default;
};

// The appointments of the iCalendar text `feed`, each validated, sorted by `start` text and
// then by id (byte order, stable); or the first failure's sentence. In order: "Het
// agendabestand is groter dan 2 MiB." (over kMaxFeedText bytes); "Kies een compleet
// ICS-agendabestand" (after dropping leading U+FEFF and White_Space at both ends, the first
// line is not BEGIN:VCALENDAR or the last not END:VCALENDAR, in any ASCII case); "Agenda
// ontbreekt", "ICS-agenda ongeldig" (the content-line reader refused the calendar), "Gebruik
// één agenda per import" (anything after the first calendar); "Te veel agenda-afspraken"
// (over 1,000 VEVENTs); "Onbekende agenda-tijdzone" (X-WR-TIMEZONE, default kDefaultZone, no
// IANA name). Then per VEVENT in file order: "Deze agenda bevat herhaling of duurregels die
// nog niet worden ondersteund; bestaande agenda behouden" (RRULE, RDATE, EXDATE, DURATION or
// RECURRENCE-ID), "Afspraak zonder UID", "Dubbele afspraak-ID in agenda", "Begintijd
// ontbreekt", the sentences of `one`, `moment` and `text`, "Begin- en einddatum gebruiken
// verschillende formaten", "Datum buiten bereik" (no day after an all-day start without
// DTEND), and Event::validate's. Each event's zone is the calendar zone, never a TZID; its
// source_fields hold every property ("NAME:position" → {"params", "value"} as compact JSON,
// parameter values as written, the raw value or null).
Result<std::vector<Event>> parse(std::string_view feed);

// The one property named `name` (any ASCII case), null when there is none, or "Dubbel
// agendaveld " + `name` when there are more. Callers ask in upper case.
Result<const icalendar::Property*> one(std::span<const icalendar::Property> properties,
                                       std::string_view name);

// The value of the one property named `name`: nothing when it is missing or has no value;
// `one`'s sentence when it occurs more than once.
Result<std::optional<std::string>> value(std::span<const icalendar::Property> properties,
                                         std::string_view name);

// The single value of the parameter `name` (any ASCII case) with every leading and trailing
// double quote removed; nothing when the property has none; "Dubbele/ongeldige
// agendaparameter" when it occurs more than once or does not hold exactly one value.
Result<std::optional<std::string>> param(const icalendar::Property& property,
                                         std::string_view name);

// The moment of a DTSTART or DTEND property in a calendar whose zone is `calendar_zone`:
// a date (VALUE=DATE, or no VALUE and a value of 8 bytes) written YYYY-MM-DD, or a local
// date-time in its TZID's zone (else the calendar zone) or in UTC (a trailing "Z") as the
// UTC instant. Refusals: "Datum/tijd ontbreekt", `param`'s sentence, "Onbekend
// agenda-datumformaat", "Heledagdatum met tijdzone wordt niet ondersteund", "Ongeldige
// agendadatum", "Ongeldige agendatijd" (also a second 60, and an instant outside the years
// 0000 to 9999), "UTC-tijd mag geen tweede tijdzone hebben", "Onbekende agendatijdzone",
// "Agendatijd is dubbelzinnig of bestaat niet door zomer-/wintertijd".
Result<Moment> moment(const icalendar::Property& property, std::string_view calendar_zone);

// `raw` with the text escapes undone (\\ \; \, \n \N); any other backslash, or one at the
// end, gives "Ongeldige tekstcodering in agenda".
Result<std::string> text(std::string_view raw);

}  // namespace morvel_show_core::agenda
