/*
 * Exercises the calendar reader on small texts. Reader::next() gives one calendar at a time: an
 * empty optional means there is nothing more, while a result holding an error means the text is
 * malformed and reading ends there. Within a calendar, its own properties and its events are kept
 * in file order and other components are skipped. read_property() splits a single unfolded line
 * into name, parameters and raw value. The helpers at the top turn an unexpected failure into a
 * test failure and an empty object.
 */
#include "core/src/icalendar.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace morvel_show_core::icalendar {
namespace {

// The calendars of `text`, each of which must read.
std::vector<Calendar> calendars(std::string_view text) {
  std::vector<Calendar> read;
  Reader reader(text);
  // Two layers are checked: the optional ends the loop, the result inside it may hold an error.
  // The break keeps value() from being called on an error.
  while (std::optional<Result<Calendar>> next = reader.next()) {
    EXPECT_TRUE(next->has_value()) << next->error();
    if (!next->has_value()) {
      break;
    }
    read.push_back(std::move(*next).value());
  }
  return read;
}

Calendar only_calendar(std::string_view text) {
  std::vector<Calendar> read = calendars(text);
  EXPECT_EQ(read.size(), 1u);
  // The size mismatch is already recorded; the empty calendar only lets the caller go on without
  // reading past the end of the vector.
  return read.empty() ? Calendar() : read.front();
}

Property property(std::string_view line) {
  Result<Property> read = read_property(line);
  EXPECT_TRUE(read.has_value()) << line;
  return read.has_value() ? *read : Property();
}

TEST(ICalendarReader, UndoesFoldingOfCrlfAndLfLines) {
  // CRLF and bare LF are mixed on purpose, the blank line is skipped, and the last line has no
  // line break at all. "Optre" and " dens 2024" join without the space, since that space only
  // marks the continuation.
  const Calendar calendar = only_calendar(
      "BEGIN:VCALENDAR\r\n"
      "X-WR-CALNAME:Optre\r\n"
      " dens 2024\r\n"
      "\r\n"
      "DESCRIPTION:een\n"
      "\ttwee\n"
      "  drie\r\n"
      "END:VCALENDAR");
  ASSERT_EQ(calendar.properties.size(), 2u);
  EXPECT_EQ(calendar.properties[0].value, "Optredens 2024");
  // One space or tab goes with each break; a second space is content.
  EXPECT_EQ(calendar.properties[1].value, "eentwee drie");
}

TEST(ICalendarReader, KeepsTheCalendarsPropertiesAndEventsInFileOrderAndSkipsTheRest) {
  // The time zone's TZID must not end up among the calendar's properties, nor the alarm's ACTION
  // among those of the event, while Summary, which follows the alarm, still belongs to the event.
  // Names are given in mixed case: they match and come back in upper case, whereas values keep
  // theirs.
  const Calendar calendar = only_calendar(
      "begin:vcalendar\n"
      "VERSION:2.0\n"
      "BEGIN:VTIMEZONE\n"
      "TZID:Europe/Amsterdam\n"
      "BEGIN:DAYLIGHT\n"
      "TZOFFSETTO:+0200\n"
      "END:DAYLIGHT\n"
      "END:VTIMEZONE\n"
      "BEGIN:VEVENT\n"
      "uid:een\n"
      "BEGIN:VALARM\n"
      "ACTION:DISPLAY\n"
      "END:VALARM\n"
      "Summary:Eerste\n"
      "END:VEVENT\n"
      "BEGIN:VTODO\n"
      "UID:taak\n"
      "END:VTODO\n"
      "x-wr-timezone:Europe/London\n"
      "BEGIN:VEVENT\n"
      "UID:twee\n"
      "END:vevent\n"
      "END:VCALENDAR\n");
  ASSERT_EQ(calendar.properties.size(), 2u);
  EXPECT_EQ(calendar.properties[0].name, "VERSION");
  EXPECT_EQ(calendar.properties[1].name, "X-WR-TIMEZONE");
  ASSERT_EQ(calendar.events.size(), 2u);
  ASSERT_EQ(calendar.events[0].properties.size(), 2u);
  EXPECT_EQ(calendar.events[0].properties[0].name, "UID");
  EXPECT_EQ(calendar.events[0].properties[0].value, "een");
  EXPECT_EQ(calendar.events[0].properties[1].name, "SUMMARY");
  ASSERT_EQ(calendar.events[1].properties.size(), 1u);
  EXPECT_EQ(calendar.events[1].properties[0].value, "twee");
}

TEST(ICalendarReader, YieldsTheCalendarsOneAfterAnother) {
  const std::vector<Calendar> read =
      calendars("BEGIN:VCALENDAR\nX-A:1\nEND:VCALENDAR\n\nBEGIN:VCALENDAR\nX-A:2\nEND:VCALENDAR\n");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].properties.at(0).value, "2");
  // A text with no calendar, or with blank lines only, is not an error; it just yields nothing.
  EXPECT_TRUE(calendars("").empty());
  EXPECT_TRUE(calendars("\r\n\n").empty());
}

TEST(ICalendarReader, StopsAtTheFirstMalformedPart) {
  // The stray X-B line stands between two sound calendars. The first is delivered, the second call
  // reports the error, and the third finds nothing: the reader does not skip ahead to the calendar
  // after the fault.
  Reader reader("BEGIN:VCALENDAR\nX-A:1\nEND:VCALENDAR\nX-B:2\nBEGIN:VCALENDAR\nEND:VCALENDAR\n");
  std::optional<Result<Calendar>> first = reader.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  std::optional<Result<Calendar>> second = reader.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_FALSE(reader.next().has_value());
}

TEST(ICalendarReader, RefusesMalformedTexts) {
  std::string deep = "BEGIN:VCALENDAR\n";
  // VCALENDAR itself is the first level, so starting at 1 opens kMaxDepth components in total, the
  // deepest nesting allowed.
  for (std::size_t i = 1; i < kMaxDepth; ++i) {
    deep += "BEGIN:X" + std::to_string(i) + "\n";
  }
  std::string fits = deep;
  // Components must close in reverse order. Counting down stops at 1, so the unsigned index never
  // has to pass below zero.
  for (std::size_t i = kMaxDepth - 1; i >= 1; --i) {
    fits += "END:X" + std::to_string(i) + "\n";
  }
  fits += "END:VCALENDAR\n";
  EXPECT_EQ(calendars(fits).size(), 1u);
  deep += "BEGIN:TOO-DEEP\nEND:TOO-DEEP\n";

  std::string crowded = "BEGIN:VCALENDAR\n";
  // Runs up to and including kMaxProperties, which makes one property more than is allowed.
  for (std::size_t i = 0; i <= kMaxProperties; ++i) {
    crowded += "X:\n";
  }
  crowded += "END:VCALENDAR\n";

  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"property outside a calendar", "VERSION:2.0\nBEGIN:VCALENDAR\nEND:VCALENDAR\n"},
      {"event outside a calendar", "BEGIN:VEVENT\nEND:VEVENT\n"},
      {"line without colon", "BEGIN:VCALENDAR\nVERSION\nEND:VCALENDAR\n"},
      {"name with a space", "BEGIN:VCALENDAR\nX WR:1\nEND:VCALENDAR\n"},
      {"line beginning with a colon", "BEGIN:VCALENDAR\n:1\nEND:VCALENDAR\n"},
      {"parameter without =", "BEGIN:VCALENDAR\nX;TZID:1\nEND:VCALENDAR\n"},
      {"stray double quote", "BEGIN:VCALENDAR\nX;A=b\"c:1\nEND:VCALENDAR\n"},
      {"unclosed double quote", "BEGIN:VCALENDAR\nX;A=\"b:1\nEND:VCALENDAR\n"},
      {"text after a quoted value", "BEGIN:VCALENDAR\nX;A=\"b\"c:1\nEND:VCALENDAR\n"},
      {"BEGIN without name", "BEGIN:VCALENDAR\nBEGIN:\nEND:\nEND:VCALENDAR\n"},
      {"END of another component", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VTODO\nEND:VCALENDAR\n"},
      {"calendar inside a calendar", "BEGIN:VCALENDAR\nBEGIN:VCALENDAR\nEND:VCALENDAR\n"},
      {"text ends inside a component", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VEVENT\n"},
      {"nesting too deep", deep},
      {"too many properties", crowded},
      {"text too large", "BEGIN:VCALENDAR\nX-A:" + std::string(kMaxText, 'a') + "\nEND:VCALENDAR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(c.text);
    std::optional<Result<Calendar>> read = reader.next();
    // The optional must be filled: a malformed text has to show up as an error and not look like
    // the end of the input.
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value());
    EXPECT_FALSE(reader.next().has_value());
  }
}

TEST(ICalendarProperty, ReadsQuotedParametersThatHoldSeparators) {
  // Quotes protect the semicolon, colon and comma inside them, so CN stays one value, and the
  // quotes themselves are kept. Unquoted, the comma splits ROLE in two. X-EMPTY= has one empty
  // value, not an empty list.
  const Property read =
      property("attendee;cn=\"Smit; J.: bas, zang\";ROLE=REQ-PARTICIPANT,CHAIR;X-EMPTY=:mailto:a");
  EXPECT_EQ(read.name, "ATTENDEE");
  ASSERT_EQ(read.parameters.size(), 3u);
  EXPECT_EQ(read.parameters[0].name, "CN");
  EXPECT_EQ(read.parameters[0].values, std::vector<std::string>{"\"Smit; J.: bas, zang\""});
  EXPECT_EQ(read.parameters[1].values, (std::vector<std::string>{"REQ-PARTICIPANT", "CHAIR"}));
  EXPECT_EQ(read.parameters[2].values, std::vector<std::string>{""});
  EXPECT_EQ(read.value, "mailto:a");  // Only the first colon after the parameters separates.
}

TEST(ICalendarProperty, KeepsTheRawValueAndReportsAnEmptyOneAsNone) {
  // Backslash escapes are left as written, and a semicolon after the colon is plain content, not a
  // parameter.
  EXPECT_EQ(property("SUMMARY:Zaal B\\, ingang 2\\nachter;zijde").value,
            "Zaal B\\, ingang 2\\nachter;zijde");
  // An empty value is reported as absent, but a single space is content and is kept.
  EXPECT_EQ(property("SUMMARY:").value, std::nullopt);
  EXPECT_EQ(property("SUMMARY: ").value, " ");
  EXPECT_TRUE(property("DTSTART;TZID=Europe/Amsterdam:20240501T200000").parameters.size() == 1);
}

}  // namespace
}  // namespace morvel_show_core::icalendar
