#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/agenda.h"
#include "core/src/icalendar.h"

namespace morvel_show_core::agenda {
namespace {

constexpr std::string_view kInvalidEventSentence = "Agenda-afspraak ongeldig";
constexpr std::string_view kDaylightSaving =
    "Agendatijd is dubbelzinnig of bestaat niet door zomer-/wintertijd";

// Content lines joined with CRLF, each line ended.
std::string lines(std::initializer_list<std::string_view> content) {
  std::string text;
  for (const std::string_view line : content) {
    text += line;
    text += "\r\n";
  }
  return text;
}

std::string calendar(std::string_view body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(body) + "END:VCALENDAR\r\n";
}

std::string vevent(std::string_view uid, std::string_view body) {
  return "BEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\n" + std::string(body) + "END:VEVENT\r\n";
}

// A valid timed event.
std::string gig(std::string_view uid, std::string_view start = "20240501T200000") {
  return vevent(uid, "DTSTART:" + std::string(start) + "\r\n");
}

std::vector<Event> parsed(std::string_view feed) {
  Result<std::vector<Event>> events = parse(feed);
  EXPECT_TRUE(events.has_value()) << events.error();
  return events.has_value() ? *events : std::vector<Event>();
}

icalendar::Property property(std::string_view line) {
  Result<icalendar::Property> read = icalendar::read_property(line);
  EXPECT_TRUE(read.has_value()) << line;
  return read.has_value() ? *read : icalendar::Property();
}

TEST(AgendaParse, ReadsAFeedWithByteOrderMarkBlankLinesAndCrlf) {
  const std::string feed = "\xEF\xBB\xBF\r\n\r\n  " +
                           calendar(lines({
                               "BEGIN:VEVENT",
                               "UID:gig-1@morvel",
                               "SUMMARY:Optreden in ",
                               " de Melkweg",
                               "DTSTART;TZID=Europe/Amsterdam:20240501T200000",
                               R"(DTEND;TZID="Europe/Amsterdam":20240501T233000)",
                               R"(LOCATION:Zaal B\, ingang 2\nachterzijde)",
                               R"(DESCRIPTION:Soundcheck 17:00\; eten 18:30)",
                               "STATUS:cancelled",
                               "END:VEVENT",
                           })) +
                           "\r\n\r\n";
  Event expected;
  expected.id = event_id("gig-1@morvel");
  expected.uid = "gig-1@morvel";
  expected.title = "Optreden in de Melkweg";
  expected.location = "Zaal B, ingang 2\nachterzijde";
  expected.description = "Soundcheck 17:00; eten 18:30";
  expected.start = "2024-05-01T18:00:00Z";
  expected.end = "2024-05-01T21:30:00Z";
  expected.all_day = false;
  expected.zone = "Europe/Amsterdam";
  expected.cancelled = true;
  expected.source_present = true;
  expected.source_fields = {
      {"UID:0", R"({"params":null,"value":"gig-1@morvel"})"},
      {"SUMMARY:1", R"({"params":null,"value":"Optreden in de Melkweg"})"},
      {"DTSTART:2", R"({"params":[["TZID",["Europe/Amsterdam"]]],"value":"20240501T200000"})"},
      {"DTEND:3", R"({"params":[["TZID",["\"Europe/Amsterdam\""]]],"value":"20240501T233000"})"},
      {"LOCATION:4", R"({"params":null,"value":"Zaal B\\, ingang 2\\nachterzijde"})"},
      {"DESCRIPTION:5", R"({"params":null,"value":"Soundcheck 17:00\\; eten 18:30"})"},
      {"STATUS:6", R"({"params":null,"value":"cancelled"})"},
  };
  const std::vector<Event> events = parsed(feed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], expected);
}

TEST(AgendaParse, ChecksTheCalendarFrame) {
  EXPECT_TRUE(parsed("begin:vcalendar\nend:vcalendar").empty());
  for (const std::string_view feed :
       {"", " \r\n\t", "BEGIN:VCALENDAR", "BEGIN:VCALENDAR\nEND:VCALENDAR\nX-A:1",
        "X-A:1\nBEGIN:VCALENDAR\nEND:VCALENDAR", "BEGIN:VCALENDAR;X=1\nEND:VCALENDAR",
        "\xEF\xBB\xBF \xEF\xBB\xBF"
        "BEGIN:VCALENDAR\nEND:VCALENDAR"}) {
    SCOPED_TRACE(feed);
    const Result<std::vector<Event>> events = parse(feed);
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error(), "Kies een compleet ICS-agendabestand");
  }
}

TEST(AgendaParse, RefusesTheWholeFeedWithTheFirstFailure) {
  std::string many;
  for (int i = 0; i <= 1000; ++i) {
    many += "BEGIN:VEVENT\r\nEND:VEVENT\r\n";
  }
  std::string crowded = "DTSTART:20240501T200000\r\n";
  for (int i = 0; i < 127; ++i) {  // With UID and DTSTART 129 properties.
    crowded += "X-N:" + std::to_string(i) + "\r\n";
  }
  constexpr std::string_view kRecurrence =
      "Deze agenda bevat herhaling of duurregels die nog niet worden ondersteund; bestaande "
      "agenda behouden";
  struct Case {
    std::string_view name;
    std::string feed;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"over 2 MiB", calendar("X-A:" + std::string(kMaxFeedText, 'a') + "\r\n"),
       "Het agendabestand is groter dan 2 MiB."},
      {"two calendars", calendar("") + calendar(""), "Gebruik één agenda per import"},
      {"malformed line", calendar("VERSION\r\n"), "ICS-agenda ongeldig"},
      {"event left open", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VCALENDAR\r\n",
       "ICS-agenda ongeldig"},
      {"1,001 events", calendar(many), "Te veel agenda-afspraken"},
      {"unknown calendar zone", calendar("X-WR-TIMEZONE:Mars/Olympus\r\n" + gig("a")),
       "Onbekende agenda-tijdzone"},
      {"calendar zone in lower case", calendar("X-WR-TIMEZONE:europe/amsterdam\r\n"),
       "Onbekende agenda-tijdzone"},
      {"calendar zone twice", calendar("X-WR-TIMEZONE:UTC\r\nX-WR-TIMEZONE:UTC\r\n"),
       "Dubbel agendaveld X-WR-TIMEZONE"},
      {"recurrence after a valid event",
       calendar(gig("a") + vevent("b", "DTSTART:20240501T200000\r\nRRULE:FREQ=WEEKLY\r\n")),
       kRecurrence},
      {"recurrence in lower case", calendar(vevent("a", "rdate:20240508T200000\r\n")), kRecurrence},
      {"duration", calendar(vevent("a", "DTSTART:20240501T200000\r\nDURATION:PT1H\r\n")),
       kRecurrence},
      {"an earlier failure first",
       calendar(vevent("", "DTSTART:20240501T200000\r\n") + vevent("b", "EXDATE:20240508\r\n")),
       "Afspraak zonder UID"},
      {"no UID", calendar("BEGIN:VEVENT\r\nDTSTART:20240501\r\nEND:VEVENT\r\n"),
       "Afspraak zonder UID"},
      {"UID twice", calendar(vevent("a", "UID:b\r\nDTSTART:20240501\r\n")),
       "Dubbel agendaveld UID"},
      {"same UID twice", calendar(gig("a") + gig("a", "20240601T200000")),
       "Dubbele afspraak-ID in agenda"},
      {"no DTSTART", calendar(vevent("a", "SUMMARY:Optreden\r\n")), "Begintijd ontbreekt"},
      {"DTSTART twice",
       calendar(vevent("a", "DTSTART:20240501T200000\r\ndtstart:20240502T200000\r\n")),
       "Dubbel agendaveld DTSTART"},
      {"DTEND twice",
       calendar(vevent("a", "DTSTART:20240501\r\nDTEND:20240502\r\nDTEND:20240503\r\n")),
       "Dubbel agendaveld DTEND"},
      {"SUMMARY twice", calendar(vevent("a", "DTSTART:20240501\r\nSUMMARY:a\r\nSUMMARY:b\r\n")),
       "Dubbel agendaveld SUMMARY"},
      {"DTSTART without value", calendar(vevent("a", "DTSTART:\r\n")), "Datum/tijd ontbreekt"},
      {"timed start with an all-day end",
       calendar(vevent("a", "DTSTART:20240501T200000\r\nDTEND;VALUE=DATE:20240502\r\n")),
       "Begin- en einddatum gebruiken verschillende formaten"},
      {"no day after the start", calendar(vevent("a", "DTSTART:99991231\r\n")),
       "Datum buiten bereik"},
      {"a TZID in a daylight-saving gap",
       calendar(gig("a") + vevent("b", "DTSTART;TZID=Europe/Amsterdam:20240331T023000\r\n")),
       kDaylightSaving},
      {"bad escape in SUMMARY", calendar(vevent("a", "DTSTART:20240501\r\nSUMMARY:a\\tb\r\n")),
       "Ongeldige tekstcodering in agenda"},
      {"line break in SUMMARY",
       calendar(vevent("a", "DTSTART:20240501\r\nSUMMARY:Zaal B\\, ingang 2\\nachter\r\n")),
       kInvalidEventSentence},
      {"129 properties", calendar(vevent("a", crowded)), kInvalidEventSentence},
      {"description whose source field is too long",
       calendar(
           vevent("a", "DTSTART:20240501\r\nDESCRIPTION:" + std::string(23'975, 'x') + "\r\n")),
       kInvalidEventSentence},
      {"end before start",
       calendar(vevent("a", "DTSTART:20240501T200000Z\r\nDTEND:20240501T190000Z\r\n")),
       "Eindtijd ligt voor begintijd"},
      {"all-day end on its start", calendar(vevent("a", "DTSTART:20240501\r\nDTEND:20240501\r\n")),
       "Einddatum moet na begindatum liggen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<Event>> events = parse(c.feed);
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error(), c.sentence);
  }
}

TEST(AgendaParse, TakesAnEventAtItsLimits) {
  std::string crowded = "DTSTART:20240501T200000\r\n";
  for (int i = 0; i < 126; ++i) {  // With UID and DTSTART 128 properties.
    crowded += "X-N:" + std::to_string(i) + "\r\n";
  }
  const std::string description = std::string(23'974, 'x');
  const std::vector<Event> events =
      parsed(calendar(vevent("a", crowded) +
                      vevent("b", "DTSTART:20240502\r\nDESCRIPTION:" + description + "\r\n")));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].source_fields.size(), 128u);
  EXPECT_EQ(events[1].description, description);
}

TEST(AgendaParse, ReadsZonedTimesOnBothSidesOfEachDaylightSavingChange) {
  const std::vector<Event> events = parsed(calendar(
      vevent("voor-zomertijd", "DTSTART;TZID=Europe/Amsterdam:20240331T013000\r\n") +
      vevent("na-zomertijd", "DTSTART;TZID=Europe/Amsterdam:20240331T033000\r\n") +
      vevent("voor-wintertijd", "DTSTART;TZID=Europe/Amsterdam:20241027T013000\r\n") +
      vevent("na-wintertijd", "DTSTART;TZID=Europe/Amsterdam:20241027T033000\r\n" +
                                  std::string("DTEND;TZID=Europe/Amsterdam:20241027T040000\r\n"))));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].uid, "voor-zomertijd");
  EXPECT_EQ(events[0].start, "2024-03-31T00:30:00Z");
  EXPECT_EQ(events[0].end, "2024-03-31T00:30:00Z");  // No DTEND: ends at its start.
  EXPECT_EQ(events[1].start, "2024-03-31T01:30:00Z");
  EXPECT_EQ(events[2].start, "2024-10-26T23:30:00Z");
  EXPECT_EQ(events[3].start, "2024-10-27T02:30:00Z");
  EXPECT_EQ(events[3].end, "2024-10-27T03:00:00Z");
}

TEST(AgendaParse, GivesEveryEventTheCalendarZone) {
  const std::vector<Event> events = parsed(
      calendar("X-WR-TIMEZONE:Europe/London\r\n" +
               vevent("ny", "DTSTART;TZID=America/New_York:20240501T200000\r\n") + gig("londen")));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].uid, "londen");
  EXPECT_EQ(events[0].start, "2024-05-01T19:00:00Z");
  EXPECT_EQ(events[1].start, "2024-05-02T00:00:00Z");
  EXPECT_EQ(events[1].zone, "Europe/London");
  // Without X-WR-TIMEZONE, or with nothing after its colon, the calendar is Amsterdam's.
  for (const std::string_view prefix : {"", "X-WR-TIMEZONE:\r\n"}) {
    const std::vector<Event> amsterdam = parsed(calendar(std::string(prefix) + gig("a")));
    ASSERT_EQ(amsterdam.size(), 1u);
    EXPECT_EQ(amsterdam[0].start, "2024-05-01T18:00:00Z");
    EXPECT_EQ(amsterdam[0].zone, "Europe/Amsterdam");
  }
}

TEST(AgendaParse, ReadsAllDayEvents) {
  struct Case {
    std::string_view name, body, start, end;
  };
  const Case cases[] = {
      {"VALUE=DATE without DTEND", "DTSTART;VALUE=DATE:20240501\r\n", "2024-05-01", "2024-05-02"},
      {"eight characters", "DTSTART:20240501\r\n", "2024-05-01", "2024-05-02"},
      {"with DTEND", "DTSTART:20240501\r\nDTEND;VALUE=DATE:20240504\r\n", "2024-05-01",
       "2024-05-04"},
      {"last day of the year", "DTSTART:20241231\r\n", "2024-12-31", "2025-01-01"},
      {"leap day", "DTSTART:20240228\r\n", "2024-02-28", "2024-02-29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Event> events = parsed(calendar(vevent("dag", c.body)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].all_day);
    EXPECT_EQ(events[0].start, c.start);
    EXPECT_EQ(events[0].end, c.end);
  }
}

TEST(AgendaParse, FillsDefaultsAndSortsByStartThenId) {
  const std::vector<Event> events = parsed(calendar(
      gig("laat", "20240501T210000Z") + vevent("leeg", "DTSTART:20240501T200000Z\r\nSUMMARY:\r\n") +
      gig("b", "20240501T200000Z") + vevent("dag", "DTSTART:20240501\r\nSTATUS:Confirmed\r\n")));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].uid, "dag");  // A date is a prefix of the times on its day.
  EXPECT_FALSE(events[0].cancelled);
  const bool b_first = event_id("b") < event_id("leeg");
  EXPECT_EQ(events[1].uid, b_first ? "b" : "leeg");
  EXPECT_EQ(events[2].uid, b_first ? "leeg" : "b");
  EXPECT_EQ(events[3].uid, "laat");
  for (const Event& event : events) {
    EXPECT_EQ(event.title, "Afspraak");
    EXPECT_EQ(event.location, "");
    EXPECT_EQ(event.description, "");
  }
  const Event& empty_summary = events[b_first ? 2 : 1];
  EXPECT_EQ(empty_summary.source_fields.at("SUMMARY:2"), R"({"params":null,"value":null})");
}

TEST(AgendaMoment, ReadsDatesAndTimes) {
  struct Case {
    std::string_view line;
    Moment expected;
  };
  const Case cases[] = {
      {"DTSTART;VALUE=DATE:20240501", {"2024-05-01", true}},
      {"DTSTART:20240501", {"2024-05-01", true}},
      {"DTSTART;value=date-time:20240501T200000", {"2024-05-01T18:00:00Z", false}},
      {"DTSTART:20240501T200000", {"2024-05-01T18:00:00Z", false}},
      {"DTSTART:20240501T200000Z", {"2024-05-01T20:00:00Z", false}},
      {"DTSTART:20240501T200000ZZ", {"2024-05-01T20:00:00Z", false}},
      {R"(DTSTART;TZID="Europe/Amsterdam":20240501T200000)", {"2024-05-01T18:00:00Z", false}},
      {"DTSTART;tzid=America/New_York:20240501T200000", {"2024-05-02T00:00:00Z", false}},
      {"DTSTART;TZID=Asia/Kolkata:20240501T200000", {"2024-05-01T14:30:00Z", false}},
      {"DTSTART;TZID=Europe/Amsterdam:20240331T030000", {"2024-03-31T01:00:00Z", false}},
      {"DTSTART:00000101T000000Z", {"0000-01-01T00:00:00Z", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Result<Moment> read = moment(property(c.line), "Europe/Amsterdam");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(AgendaMoment, RefusesWithItsSentence) {
  constexpr std::string_view kParameter = "Dubbele/ongeldige agendaparameter";
  constexpr std::string_view kBadTime = "Ongeldige agendatijd";
  constexpr std::string_view kUnknownZone = "Onbekende agendatijdzone";
  struct Case {
    std::string_view line, sentence;
  };
  const Case cases[] = {
      {"DTSTART:", "Datum/tijd ontbreekt"},
      {"DTSTART;VALUE=PERIOD:20240501", "Onbekend agenda-datumformaat"},
      {"DTSTART;VALUE=DATE;VALUE=DATE:20240501", kParameter},
      {"DTSTART;VALUE=DATE,DATE-TIME:20240501", kParameter},
      {"DTSTART;TZID=Europe/Amsterdam;TZID=Europe/London:20240501T200000", kParameter},
      {"DTSTART;VALUE=DATE;TZID=Europe/Amsterdam:20240501",
       "Heledagdatum met tijdzone wordt niet ondersteund"},
      {"DTSTART:20240230", "Ongeldige agendadatum"},
      {"DTSTART;VALUE=DATE:2024-05-01", "Ongeldige agendadatum"},
      {"DTSTART:20240501T250000", kBadTime},
      {"DTSTART:20240501T235960", kBadTime},
      {"DTSTART:20240501 200000", kBadTime},
      {"DTSTART:20240501T200000z", kBadTime},
      {"DTSTART;VALUE=DATE-TIME:20240501", kBadTime},
      {"DTSTART;TZID=Asia/Tokyo:00000101T000000", kBadTime},        // Before the year 0000 in UTC.
      {"DTSTART;TZID=America/New_York:99991231T230000", kBadTime},  // After 9999 in UTC.
      {"DTSTART;TZID=Europe/Amsterdam:20240501T200000Z",
       "UTC-tijd mag geen tweede tijdzone hebben"},
      {"DTSTART;TZID=W. Europe Standard Time:20240501T200000", kUnknownZone},
      {"DTSTART;TZID=/mozilla.org/20070129_1/Europe/Amsterdam:20240501T200000", kUnknownZone},
      {"DTSTART;TZID=europe/amsterdam:20240501T200000", kUnknownZone},
      {"DTSTART;TZID=localtime:20240501T200000", kUnknownZone},
      {"DTSTART;TZID=Europe/Amsterdam:20240331T023000", kDaylightSaving},
      {"DTSTART;TZID=Europe/Amsterdam:20241027T023000", kDaylightSaving},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Result<Moment> read = moment(property(c.line), "Europe/Amsterdam");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.sentence);
  }
}

TEST(AgendaText, UndoesTheTextEscapes) {
  EXPECT_EQ(text(R"(a\,b\;c\\d\ne\Nf)").value(), "a,b;c\\d\ne\nf");
  EXPECT_EQ(text("").value(), "");
  EXPECT_EQ(text("zaal: één").value(), "zaal: één");
  for (const std::string_view raw : {R"(a\tb)", R"(a\)", R"(\:)", "a\\\xC3\xA9"}) {
    SCOPED_TRACE(raw);
    const Result<std::string> read = text(raw);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Ongeldige tekstcodering in agenda");
  }
}

TEST(AgendaLookups, MatchNamesInAnyCase) {
  icalendar::Property first;
  first.name = "Summary";
  first.value = "Een";
  icalendar::Property second = first;
  second.name = "summary";
  const std::vector<icalendar::Property> one_summary = {first};
  const std::vector<icalendar::Property> two_summaries = {first, second};

  EXPECT_EQ(one(one_summary, "SUMMARY").value(), &one_summary[0]);
  EXPECT_EQ(one(one_summary, "LOCATION").value(), nullptr);
  EXPECT_EQ(one(two_summaries, "SUMMARY").error(), "Dubbel agendaveld SUMMARY");
  EXPECT_EQ(value(one_summary, "SUMMARY").value(), "Een");
  EXPECT_EQ(value(one_summary, "LOCATION").value(), std::nullopt);
  EXPECT_EQ(value(two_summaries, "SUMMARY").error(), "Dubbel agendaveld SUMMARY");

  const icalendar::Property zoned = property(R"(DTSTART;Tzid="Europe/Amsterdam":20240501T200000)");
  EXPECT_EQ(param(zoned, "TZID").value(), "Europe/Amsterdam");
  EXPECT_EQ(param(zoned, "VALUE").value(), std::nullopt);
}

}  // namespace
}  // namespace morvel_show_core::agenda
