// The RFC 5545 content-line reader under the agenda feed: undoes line folding, cuts the
// text into components, properties and parameters, and hands over the calendars of the
// text one after another. Keeps nothing but a view of the text; no file, thread or clock.
//
//   icalendar::Reader reader(text);
//   while (std::optional<Result<icalendar::Calendar>> calendar = reader.next()) {
//     if (!calendar->has_value()) { ... }  // Malformed: the reader has stopped.
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"

namespace morvel_show_core::icalendar {

using morvel_base::Result;

// The largest text a reader takes, and the most properties one calendar may hold in its
// own properties and its events together (1,000 events of 128 properties stay well below).
inline constexpr std::size_t kMaxText = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxProperties = 200'000;
// How deep components may nest, the calendar itself counted.
inline constexpr std::size_t kMaxDepth = 32;

// One parameter of a property: "TZID=Europe/Amsterdam" or `MEMBER="a@b","c@d"`.
struct Parameter {
  std::string name;                 // In ASCII upper case, as every name here.
  std::vector<std::string> values;  // As written: a quoted value keeps its double quotes.
};

// One content line, folding undone.
struct Property {
  std::string name;  // In ASCII upper case: names are case-insensitive, and recurrence
                     // properties written in lower case must still be recognised.
  std::vector<Parameter> parameters;  // In file order.
  // The raw text after the colon, backslash escapes kept. A property with nothing after its
  // colon has no value (nothing, not an empty text), so that lookups fall back to their
  // defaults: "SUMMARY:" reads as a missing summary.
  std::optional<std::string> value;
};

// A VEVENT: its own properties in file order. Components nested in it (VALARM, ...) are
// skipped.
struct Event {
  std::vector<Property> properties;
};

// A VCALENDAR: its own properties and its VEVENTs, each in file order. Every other
// component (VTIMEZONE, VTODO, VJOURNAL, VFREEBUSY, unknown ones) is skipped with all it
// contains.
struct Calendar {
  std::vector<Property> properties;
  std::vector<Event> events;
};

// Reads the calendars of one text in order. Lines end with LF or CRLF; a line that begins
// with a space or a tab continues the one before it (the break and that one character are
// removed); empty lines are skipped. Between calendars only empty lines may stand.
//
// A malformed text gives one failure with a neutral Dutch description, after which the
// reader yields nothing more: a property outside a calendar, a line without a colon, a name
// that is not letters, digits and "-", a parameter without "=" or with a stray double quote,
// BEGIN or END without a component name, an END that does not close the open component, a
// VCALENDAR inside another, a text that ends inside a component, nesting deeper than
// kMaxDepth, more than kMaxProperties properties in one calendar, or a text over kMaxText.
class Reader {
 public:
  // `text` must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  // The next calendar, a failure, or nothing when the text has no more.
  std::optional<Result<Calendar>> next();

 private:
  // The next logical line (folding undone), or nothing at the end of the text.
  std::optional<std::string> next_line();

  std::string_view text_;
  std::size_t pos_ = 0;
  bool stopped_ = false;
};

// One content line, folding already undone. The neutral failure when it is malformed.
Result<Property> read_property(std::string_view line);

}  // namespace morvel_show_core::icalendar
