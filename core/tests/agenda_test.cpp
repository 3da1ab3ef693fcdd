#include "core/src/agenda.h"

#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/uuid.h"

namespace morvel_show_core::agenda {
namespace {

namespace bj = boost::json;
using morvel_base::Result;

const std::string kHostSentence = "Gebruik de HTTPS-agendafeed van app.morvel.nl";

Event valid_event(std::string uid = "20240501-gig@morvel") {
  Event event;
  event.id = event_id(uid);
  event.uid = std::move(uid);
  event.title = "Concert Paradiso";
  event.location = "Weteringschans 6";
  event.description = "Soundcheck om 17:00";
  event.start = "2024-05-01T18:00:00Z";
  event.end = "2024-05-01T21:00:00Z";
  event.zone = "Europe/Amsterdam";
  event.source_present = true;
  event.source_fields = {{"UID:0", R"({"params":null,"value":"20240501-gig@morvel"})"}};
  return event;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

TEST(EventId, IsTheStableIdentifierOfTheUid) {
  EXPECT_EQ(event_id("20240501-gig@morvel"), "4738c2de-9fc1-5bcc-932b-11e436b72719");
  EXPECT_NE(event_id("20240501-gig@morvel "), event_id("20240501-gig@morvel"));
  // Appointments have a kind of their own among the stable ids.
  EXPECT_EQ(event_id("gig-42@example"),
            morvel_base::uuid::stable_id("morvel_agenda", "gig-42@example"));
  EXPECT_NE(event_id("42"), morvel_base::uuid::stable_id("set", "42"));
}

TEST(EventValidate, AcceptsEachFieldAtItsEdges) {
  using Change = std::function<void(Event&)>;
  struct Case {
    std::string_view name;
    Change change;
  };
  const auto with_uid = [](std::string uid) {
    return [uid](Event& e) {
      e.uid = uid;
      e.id = event_id(uid);
    };
  };
  const Case cases[] = {
      {"as built", [](Event&) {}},
      {"uid of 512 characters", with_uid(repeat("u", 512))},
      {"title of 240 multi-byte characters", [](Event& e) { e.title = repeat("é", 240); }},
      {"multi-line location and description",
       [](Event& e) {
         e.location = "Zaal B, ingang 2\nachterzijde\t(links)\r\n";
         e.description = "Regel 1\nRegel 2\tmet tab";
       }},
      {"empty location and description",
       [](Event& e) {
         e.location.clear();
         e.description.clear();
       }},
      {"location of 2,048 bytes", [](Event& e) { e.location = repeat("a", 2'048); }},
      {"description of 24,000 bytes", [](Event& e) { e.description = repeat("é", 12'000); }},
      {"zone UTC", [](Event& e) { e.zone = "UTC"; }},
      {"zone three levels deep", [](Event& e) { e.zone = "America/Argentina/Buenos_Aires"; }},
      {"set_id hyphenated", [](Event& e) { e.set_id = "67e55044-10b1-426f-9247-bb680e5fe0c8"; }},
      {"set_id braced", [](Event& e) { e.set_id = "{67E55044-10B1-426F-9247-BB680E5FE0C8}"; }},
      {"set_id simple", [](Event& e) { e.set_id = "67e5504410b1426f9247bb680e5fe0c8"; }},
      {"set_id URN", [](Event& e) { e.set_id = "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"; }},
      {"128 source fields",
       [](Event& e) {
         for (int i = 0; e.source_fields.size() < 128; ++i) {
           e.source_fields["X-" + std::to_string(i)] = "{}";
         }
       }},
      {"source field key of 160 characters",
       [](Event& e) { e.source_fields[repeat("K", 160)] = "{}"; }},
      {"source field value of 24,000 characters",
       [](Event& e) { e.source_fields["DESCRIPTION:1"] = repeat("é", 24'000); }},
      {"source field value with an escaped line feed",
       [](Event& e) { e.source_fields["LOCATION:1"] = R"({"params":null,"value":"a\\nb"})"; }},
      {"all-day over one day",
       [](Event& e) {
         e.all_day = true;
         e.start = "2024-05-01";
         e.end = "2024-05-02";
       }},
      {"all-day on a leap day",
       [](Event& e) {
         e.all_day = true;
         e.start = "2024-02-29";
         e.end = "2024-03-01";
       }},
      {"timed, end equal to start", [](Event& e) { e.end = e.start; }},
      {"timed, end later as an instant though earlier as text",
       [](Event& e) {
         e.start = "2024-05-01T20:00:00+02:00";
         e.end = "2024-05-01T18:30:00Z";
       }},
      {"timed with fraction, lower-case letters and negative offset",
       [](Event& e) {
         e.start = "2024-05-01t18:00:00.5z";
         e.end = "2024-05-01T14:00:01.000-04:00";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event event = valid_event();
    c.change(event);
    const Result<void> checked = event.validate();
    EXPECT_TRUE(checked.has_value()) << checked.error();
  }
}

TEST(EventValidate, RefusesEachBrokenRuleWithItsSentence) {
  using Change = std::function<void(Event&)>;
  struct Case {
    std::string_view name;
    Change change;
    std::string_view sentence;
  };
  const auto with_uid = [](std::string uid) {
    return [uid](Event& e) {
      e.uid = uid;
      e.id = event_id(uid);
    };
  };
  const auto all_day = [](std::string start, std::string end) {
    return [start, end](Event& e) {
      e.all_day = true;
      e.start = start;
      e.end = end;
    };
  };
  const auto timed = [](std::string start, std::string end) {
    return [start, end](Event& e) {
      e.start = start;
      e.end = end;
    };
  };
  const Case cases[] = {
      {"id of another uid", [](Event& e) { e.id = event_id("other"); }, kInvalidEvent},
      {"id in upper case",
       [](Event& e) {
         for (char& ch : e.id) {
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         }
       },
       kInvalidEvent},
      {"empty uid", with_uid(""), kInvalidEvent},
      {"uid of 513 characters", with_uid(repeat("u", 513)), kInvalidEvent},
      {"uid with a line feed", with_uid("a\nb"), kInvalidEvent},
      {"empty title", [](Event& e) { e.title.clear(); }, kInvalidEvent},
      {"title of three spaces", [](Event& e) { e.title = "   "; }, kInvalidEvent},
      {"title of only non-breaking spaces", [](Event& e) { e.title = "\u00a0\u3000"; },
       kInvalidEvent},
      {"title with a tab", [](Event& e) { e.title = "Gig\tavond"; }, kInvalidEvent},
      {"title with a line feed", [](Event& e) { e.title = "Gig\navond"; }, kInvalidEvent},
      {"title with a stray continuation byte", [](Event& e) { e.title = "Gig\x80"; },
       kInvalidEvent},
      {"location cut inside a character", [](Event& e) { e.location = "Caf\xC3"; }, kInvalidEvent},
      {"description with a surrogate", [](Event& e) { e.description = "\xED\xB0\x80"; },
       kInvalidEvent},
      {"title of 241 characters", [](Event& e) { e.title = repeat("é", 241); }, kInvalidEvent},
      {"location of 2,049 bytes in fewer characters",
       [](Event& e) { e.location = repeat("é", 1'024) + "a"; }, kInvalidEvent},
      {"location with another control character", [](Event& e) { e.location = "Zaal\x01"; },
       kInvalidEvent},
      {"location with a C1 control", [](Event& e) { e.location = "Zaal\u0085"; }, kInvalidEvent},
      {"description of 24,001 bytes", [](Event& e) { e.description = repeat("a", 24'001); },
       kInvalidEvent},
      {"description with a form feed", [](Event& e) { e.description = "a\fb"; }, kInvalidEvent},
      {"zone in lower case", [](Event& e) { e.zone = "europe/amsterdam"; }, kInvalidEvent},
      {"zone with a space", [](Event& e) { e.zone = "Europe/Amsterdam "; }, kInvalidEvent},
      {"zone of a Windows calendar", [](Event& e) { e.zone = "W. Europe Standard Time"; },
       kInvalidEvent},
      {"empty zone", [](Event& e) { e.zone.clear(); }, kInvalidEvent},
      {"set_id no UUID", [](Event& e) { e.set_id = "set-1"; }, kInvalidEvent},
      {"set_id empty", [](Event& e) { e.set_id = ""; }, kInvalidEvent},
      {"129 source fields",
       [](Event& e) {
         for (int i = 0; e.source_fields.size() < 129; ++i) {
           e.source_fields["X-" + std::to_string(i)] = "{}";
         }
       },
       kInvalidEvent},
      {"empty source field key", [](Event& e) { e.source_fields[""] = "{}"; }, kInvalidEvent},
      {"source field key of 161 characters",
       [](Event& e) { e.source_fields[repeat("K", 161)] = "{}"; }, kInvalidEvent},
      {"source field value of 24,001 characters",
       [](Event& e) { e.source_fields["DESCRIPTION:1"] = repeat("é", 24'001); }, kInvalidEvent},
      {"source field value with a raw line feed",
       [](Event& e) { e.source_fields["LOCATION:1"] = "{\"value\":\"a\nb\"}"; }, kInvalidEvent},
      {"source field value with a tab", [](Event& e) { e.source_fields["LOCATION:1"] = "a\tb"; },
       kInvalidEvent},
      {"all-day end equal to start", all_day("2024-05-01", "2024-05-01"), kEndDateNotAfter},
      {"all-day end before start", all_day("2024-05-02", "2024-05-01"), kEndDateNotAfter},
      {"all-day with date-times", all_day("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"),
       kInvalidDate},
      {"all-day on a day that does not exist", all_day("2023-02-29", "2023-03-01"), kInvalidDate},
      {"all-day in month 13", all_day("2024-12-31", "2024-13-01"), kInvalidDate},
      {"all-day without leading zeros", all_day("2024-5-1", "2024-05-02"), kInvalidDate},
      {"all-day in basic form", all_day("20240501", "20240502"), kInvalidDate},
      {"timed end before start", timed("2024-05-01T20:00:00Z", "2024-05-01T19:59:59Z"),
       kEndBeforeStart},
      {"timed end before start as an instant though later as text",
       timed("2024-05-01T20:00:00Z", "2024-05-01T21:00:00+02:00"), kEndBeforeStart},
      {"timed with dates", timed("2024-05-01", "2024-05-02"), kInvalidTime},
      {"timed without zone", timed("2024-05-01T20:00:00", "2024-05-01T21:00:00Z"), kInvalidTime},
      {"timed with a space for T", timed("2024-05-01 20:00:00Z", "2024-05-01T21:00:00Z"),
       kInvalidTime},
      {"timed at hour 24", timed("2024-05-01T20:00:00Z", "2024-05-01T24:00:00Z"), kInvalidTime},
      {"timed with an empty fraction", timed("2024-05-01T20:00:00.Z", "2024-05-01T21:00:00Z"),
       kInvalidTime},
      {"timed with an offset without colon",
       timed("2024-05-01T20:00:00+0200", "2024-05-01T21:00:00Z"), kInvalidTime},
      {"timed with trailing text", timed("2024-05-01T20:00:00Z ", "2024-05-01T21:00:00Z"),
       kInvalidTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event event = valid_event();
    c.change(event);
    const Result<void> checked = event.validate();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.sentence);
  }
}

TEST(EventValidate, LimitsTheJsonTextTo60000Bytes) {
  Event event = valid_event();
  event.source_fields["X-FILL:1"] = repeat("a", 20'000);
  event.source_fields["X-FILL:2"] = repeat("a", 20'000);
  event.source_fields["X-FILL:3"] = "";
  // From here on, every further "a" adds one byte to the text.
  const std::size_t used = morvel_base::json::record_text(event.to_json()).size();
  ASSERT_LT(used, kMaxEventText);
  event.source_fields["X-FILL:3"] = repeat("a", kMaxEventText - used);
  ASSERT_EQ(morvel_base::json::record_text(event.to_json()).size(), kMaxEventText);
  const Result<void> at_limit = event.validate();
  EXPECT_TRUE(at_limit.has_value()) << at_limit.error();

  event.source_fields["X-FILL:3"] += "a";
  const Result<void> over = event.validate();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), kEventTooLarge);
}

TEST(EventJson, WritesEveryKeyInDeclarationOrder) {
  Event event = valid_event();
  event.source_fields = {{"UID:1", "b"}, {"DTSTART:0", "a"}};
  EXPECT_EQ(morvel_base::json::record_text(event.to_json()),
            R"({"id":"4738c2de-9fc1-5bcc-932b-11e436b72719","uid":"20240501-gig@morvel",)"
            R"("title":"Concert Paradiso","location":"Weteringschans 6",)"
            R"("description":"Soundcheck om 17:00","start":"2024-05-01T18:00:00Z",)"
            R"("end":"2024-05-01T21:00:00Z","all_day":false,"zone":"Europe/Amsterdam",)"
            R"("cancelled":false,"source_present":true,"set_id":null,)"
            R"("source_fields":{"DTSTART:0":"a","UID:1":"b"}})");
  event.set_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const Result<Event> back = Event::from_json(event.to_json());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, event);
}

TEST(EventJson, ReadsObjectsAndArraysStrictly) {
  const bj::object written = valid_event().to_json().as_object();
  const auto without = [&](std::string_view key) {
    bj::object object = written;
    object.erase(key);
    return bj::value(object);
  };
  const auto with = [&](std::string_view key, bj::value value) {
    bj::object object = written;
    object[key] = std::move(value);
    return bj::value(object);
  };
  bj::array positional;
  for (const auto& member : written) {
    positional.push_back(member.value());
  }

  struct Accepted {
    std::string_view name;
    bj::value json;
  };
  const Accepted accepted[] = {
      {"without set_id", without("set_id")},
      {"set_id null", with("set_id", nullptr)},
      {"positional array", positional},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.name);
    const Result<Event> event = Event::from_json(c.json);
    ASSERT_TRUE(event.has_value()) << event.error();
    EXPECT_EQ(*event, valid_event());
  }

  bj::array short_array = positional;
  short_array.pop_back();
  const Accepted refused[] = {
      {"extra key", with("colour", "red")},
      {"without cancelled", without("cancelled")},
      {"without source_fields", without("source_fields")},
      {"title null", with("title", nullptr)},
      {"title a number", with("title", 5)},
      {"all_day a text", with("all_day", "false")},
      {"set_id a number", with("set_id", 1)},
      {"source field not a text", with("source_fields", bj::object{{"UID:0", 1}})},
      {"array of twelve", short_array},
      {"a text", "event"},
  };
  for (const Accepted& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Event::from_json(c.json).has_value());
  }
}

std::vector<Event> numbered_events(std::size_t count) {
  std::vector<Event> events;
  for (std::size_t i = 0; i < count; ++i) {
    events.push_back(valid_event("gig-" + std::to_string(i)));
  }
  return events;
}

TEST(CacheValidate, AcceptsAThousandEvents) {
  const Cache cache{numbered_events(1'000), "2024-05-01T12:00:00+02:00"};
  const Result<void> checked = cache.validate();
  EXPECT_TRUE(checked.has_value()) << checked.error();
  EXPECT_TRUE((Cache{{}, "2024-05-01T12:00:00Z"}.validate().has_value()));
}

TEST(CacheValidate, RefusesWithTheFirstFailure) {
  std::vector<Event> broken = numbered_events(1'001);
  for (Event& event : broken) {
    event.title.clear();  // Must not be looked at: the count fails first.
  }
  std::vector<Event> second_and_fifth_equal_third_invalid = numbered_events(5);
  second_and_fifth_equal_third_invalid[4] = second_and_fifth_equal_third_invalid[1];
  second_and_fifth_equal_third_invalid[2].end = "2024-05-01T17:00:00Z";
  std::vector<Event> duplicate = numbered_events(3);
  duplicate[2] = duplicate[0];

  struct Case {
    std::string_view name;
    Cache cache;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"fetched_at no date-time", {numbered_events(1), "2024-05-01"}, kInvalidFetchedAt},
      {"fetched_at empty", {{}, ""}, kInvalidFetchedAt},
      {"1,001 events", {broken, "2024-05-01T12:00:00Z"}, kTooManyEvents},
      {"invalid event before a later duplicate",
       {second_and_fifth_equal_third_invalid, "2024-05-01T12:00:00Z"},
       kEndBeforeStart},
      {"duplicate id", {duplicate, "2024-05-01T12:00:00Z"}, kDuplicateEvent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> checked = c.cache.validate();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.sentence);
  }
}

TEST(CacheJson, RoundTripsAndRefusesOtherKeys) {
  const Cache cache{numbered_events(2), "2024-05-01T12:00:00Z"};
  const std::string text = morvel_base::json::record_text(cache.to_json());
  EXPECT_TRUE(text.starts_with(R"({"events":[{"id":")"));
  EXPECT_TRUE(text.ends_with(R"(}],"fetched_at":"2024-05-01T12:00:00Z"})"));
  const Result<Cache> back = Cache::from_json(bj::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, cache);

  const Result<Cache> positional = Cache::from_json(bj::array{bj::array{}, "2024-05-01T12:00:00Z"});
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_TRUE(positional->events.empty());

  EXPECT_FALSE(Cache::from_json(bj::parse(R"({"events":[],"fetched_at":"x","n":1})")));
  EXPECT_FALSE(Cache::from_json(bj::parse(R"({"events":[]})")));
  EXPECT_FALSE(Cache::from_json(bj::parse(R"({"events":[{"id":"x"}],"fetched_at":"x"})")));
}

TEST(ReadDateTime, ComparesInstantsAcrossOffsets) {
  EXPECT_EQ(read_date_time("2024-05-01T20:00:00+02:00"), read_date_time("2024-05-01T18:00:00Z"));
  EXPECT_EQ(read_date_time("1970-01-01T00:00:00Z"), (Instant{0, 0}));
  EXPECT_EQ(read_date_time("1969-12-31T23:59:59.25Z"), (Instant{-1, 250'000'000}));
  // A leap second lies after :59 and before the next minute.
  EXPECT_LT(read_date_time("2016-12-31T23:59:59.9Z"), read_date_time("2016-12-31T23:59:60Z"));
  EXPECT_LT(read_date_time("2016-12-31T23:59:60.5Z"), read_date_time("2017-01-01T00:00:00Z"));
  EXPECT_FALSE(read_date_time("2024-05-01T20:00:00+24:00"));
}

TEST(KnownZone, TakesIanaNamesSpelledExactly) {
  for (const std::string_view name : {"Europe/Amsterdam", "UTC", "Etc/GMT+5", "US/Eastern",
                                      "Africa/Abidjan", "Zulu", "America/Indiana/Knox"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(known_zone(name));
  }
  for (const std::string_view name : {"", "utc", "Europe/Amsterdam/", "Europe/Atlantis",
                                      "/usr/share/zoneinfo/Europe/Amsterdam", "CEST"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(known_zone(name));
  }
}

TEST(ValidateFeed, AcceptsHttpsAddressesOfTheAgendaHost) {
  for (const std::string_view address : {
           "https://app.morvel.nl/api/bandapp/v1/agenda/feed.ics?token=abc&x=%20y",
           "https://app.morvel.nl",
           "https://app.morvel.nl/",
           "https://app.morvel.nl?token=abc",
           "HTTPS://APP.Morvel.NL/Agenda",
           "https://app.morvel.nl:443/feed.ics",
           "https://app.morvel.nl/feed/@other.example/\\x?y=@z",
       }) {
    SCOPED_TRACE(address);
    const Result<void> checked = validate_feed(address);
    EXPECT_TRUE(checked.has_value()) << checked.error();
  }
}

TEST(ValidateFeed, RefusesEverythingElseWithItsSentence) {
  const std::string long_path =
      "https://app.morvel.nl/" +
      repeat("a", kMaxFeedAddress - std::string_view("https://app.morvel.nl/").size());
  ASSERT_EQ(long_path.size(), kMaxFeedAddress);
  ASSERT_TRUE(validate_feed(long_path).has_value());

  struct Case {
    std::string name;
    std::string address;
    std::string sentence;
  };
  const Case cases[] = {
      {"2,049 bytes", long_path + "a", std::string(kFeedTooLong)},
      {"2,049 bytes that are no URL", repeat(" ", 2'049), std::string(kFeedTooLong)},
      // Not a URL at all; the URL tests hold the parser's other refusals.
      {"empty", "", std::string(kFeedInvalid)},
      {"no scheme", "app.morvel.nl/feed.ics", std::string(kFeedInvalid)},
      {"port beyond 65535", "https://app.morvel.nl:65536/", std::string(kFeedInvalid)},
      {"bad IPv6", "https://[1:2:3]/", std::string(kFeedInvalid)},
      // URLs that name something else.
      {"http scheme", "http://app.morvel.nl/feed.ics", kHostSentence},
      {"webcal scheme", "webcal://app.morvel.nl/feed.ics", kHostSentence},
      {"wss scheme", "wss://app.morvel.nl/feed.ics", kHostSentence},
      {"file scheme", "file:///etc/passwd", kHostSentence},
      {"opaque path", "mailto:agenda@app.morvel.nl", kHostSentence},
      {"sub-domain", "https://agenda.app.morvel.nl/feed.ics", kHostSentence},
      {"parent domain", "https://morvel.nl/feed.ics", kHostSentence},
      {"host as prefix of another", "https://app.morvel.nl.evil.example/feed.ics", kHostSentence},
      {"host with a trailing dot", "https://app.morvel.nl./feed.ics", kHostSentence},
      {"host in the path", "https://evil.example/app.morvel.nl", kHostSentence},
      {"port 8443", "https://app.morvel.nl:8443/feed.ics", kHostSentence},
      {"port 80", "https://app.morvel.nl:80/feed.ics", kHostSentence},
      {"fragment", "https://app.morvel.nl/feed.ics#top", kHostSentence},
      {"bad byte in the path", "https://app.morvel.nl/feed\xFF.ics", kHostSentence},
      {"empty fragment", "https://app.morvel.nl/feed.ics#", kHostSentence},
      {"user name", "https://band@app.morvel.nl/feed.ics", kHostSentence},
      {"password", "https://:geheim@app.morvel.nl/feed.ics", kHostSentence},
      {"agenda host as user name", "https://app.morvel.nl@evil.example/", kHostSentence},
      {"agenda host as user and password", "https://app.morvel.nl:443@evil.example/",
       kHostSentence},
      {"IPv4 address", "https://127.0.0.1/feed.ics", kHostSentence},
      {"IPv4 in hexadecimal", "https://0x7f.1/feed.ics", kHostSentence},
      {"IPv6 address", "https://[::1]/feed.ics", kHostSentence},
      {"non-ASCII host", "https://äpp.morvel.nl/feed.ics", kHostSentence},
      // The URL rules would find the agenda host, but other URL readers need not.
      {"backslash before an at sign", "https://app.morvel.nl\\@evil.example/", kHostSentence},
      {"backslash after the port", "https://app.morvel.nl:443\\@evil.example/", kHostSentence},
      {"backslashes for slashes", "https:\\\\app.morvel.nl/feed.ics", kHostSentence},
      {"no slashes", "https:app.morvel.nl/feed.ics", kHostSentence},
      {"three slashes", "https:///app.morvel.nl/feed.ics", kHostSentence},
      {"empty credentials", "https://:@app.morvel.nl/feed.ics", kHostSentence},
      {"empty user name", "https://@app.morvel.nl/feed.ics", kHostSentence},
      {"percent-encoded host", "https://%61pp.morvel.nl/feed.ics", kHostSentence},
      {"tab inside the host", "https://app.mor\tvel.nl/feed.ics", kHostSentence},
      {"line feed in the path", "https://app.morvel.nl/feed\n.ics", kHostSentence},
      {"leading space", " https://app.morvel.nl/feed.ics", kHostSentence},
      {"trailing line feed", "https://app.morvel.nl/feed.ics\n", kHostSentence},
      {"leading control character", "\x01https://app.morvel.nl/feed.ics", kHostSentence},
      {"space in the path", "https://app.morvel.nl/my feed.ics", kHostSentence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> checked = validate_feed(c.address);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.sentence);
  }
}

}  // namespace
}  // namespace morvel_show_core::agenda
