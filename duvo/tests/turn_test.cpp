// The turn stream against the assistant's stand-in as the developer origin: the line rules of
// the event stream, a broken stream, non-stream answers, and events delivered one by one as
// their pieces arrive.
#include "duvo/src/turn.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "duvo/src/lib.h"
#include "test_support/assistant_service.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_duvo {
namespace {

namespace bj = boost::json;
using morvel_test_support::AssistantService;
using morvel_test_support::Cue;
using morvel_test_support::http_answer;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::Scheme;
using morvel_test_support::ScopedEnv;
using morvel_test_support::Serving;
using morvel_test_support::sse;
using morvel_test_support::TempFolder;

using Events = std::vector<std::pair<std::string, bj::value>>;

class DuvoTurn : public ::testing::Test {
 protected:
  DuvoTurn()
      : stand_in_(folder_.path(), Scheme::Http, Serving::Concurrent),
        duvo_(stand_in_),
        origin_("http://127.0.0.1:" + std::to_string(stand_in_.port())),
        headless_("MORVEL_SHOW_HEADLESS", std::string("1")),
        dev_(kDevOriginVariable, origin_),
        id_(duvo_.add_conversation("member")) {}

  // Runs one turn to its end and collects its events in order. The callback returns true each
  // time, so the stream is never stopped from this side; StopEndsTheStreamWithSuccess passes its
  // own callback for that.
  Result<void> run(Events& events, std::optional<std::string_view> key = std::nullopt) {
    return turn_inner(origin_, "t", id_, bj::object{{"message", "Hoi"}}, key,
                      [&events](std::string_view name, bj::value data) {
                        events.emplace_back(std::string(name), std::move(data));
                        return true;
                      });
  }

  TempFolder folder_{"duvo-turn"};
  HttpsStandIn stand_in_;
  AssistantService duvo_;
  const std::string origin_;
  const ScopedEnv headless_;
  const ScopedEnv dev_;
  const std::string id_;
};

TEST_F(DuvoTurn, LineRulesOfTheStream) {
  // Eight characters over the 32 that an event name keeps, and sent with spaces around it, so both
  // the trimming and the cut are seen.
  const std::string long_name(40, 'n');
  duvo_.script_turn({
      "event: delta\r\ndata: {\"delta\":\"a\"}\r\n\r\n",  // CRLF.
      ": keep-alive\n",                                   // A comment.
      "event:   " + long_name + "  \ndata: [1,\n",        // Long name, data split over
      "data: 2]\n\n",                                     // two lines and two pieces.
      "data: gewoon woorden\n\n",                         // No name, not JSON.
      "id: 7\nretry: 10\ndata:\n\n",                      // Ignored fields, empty data.
      "event: done\ndata: {\"x\":1}",                     // Unfinished: dropped.
  });
  Events events;
  const Result<void> done = run(events);
  ASSERT_TRUE(done.has_value()) << done.error();
  // The comment line yields a "ping" at once, with no blank line needed. The two data lines join
  // to "[1,\n2]", which parses as one array. Words that are not JSON become null under the default
  // name "message", while the block with empty data yields no event at all.
  const Events expected{{"delta", bj::object{{"delta", "a"}}},
                        {"ping", bj::object()},
                        {std::string(32, 'n'), bj::array{1, 2}},
                        {"message", nullptr}};
  EXPECT_EQ(events, expected);
  const auto seen = stand_in_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/bandapp/v1/assistant/conversations/" + id_ + "/turn");
  EXPECT_EQ(seen[0].accept, "text/event-stream");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"message":"Hoi"})");
}

// Events of exactly 1,024 bytes each, numbered from `first`, in pieces of 64.
std::vector<std::string> kilobyte_events(int first, int count) {
  std::vector<std::string> pieces;
  std::string piece;
  for (int i = first; i < first + count; ++i) {
    char number[8];
    // Five digits with leading zeros keep the number's width fixed, so every event has the same
    // overhead and the last one can be checked by its text.
    std::snprintf(number, sizeof number, "%05d", i);
    std::string event = "event: text\ndata: {\"i\":\"" + std::string(number) + "\",\"pad\":\"";
    // The 4 is for the closing quote, the brace and the two line ends added after the padding,
    // which brings the event to exactly 1,024 bytes.
    event += std::string(1024 - event.size() - 4, 'x') + "\"}\n\n";
    piece += event;
    // Equality is enough because 64 events of 1,024 bytes land exactly on 65,536; an event of
    // another size would step over it and the piece would grow on.
    if (piece.size() == 64 * 1024) {
      pieces.push_back(std::move(piece));
      // A string that was moved from has an unspecified value, so it is emptied before the next
      // piece starts.
      piece.clear();
    }
  }
  // Needed when the count is no multiple of 64: 8,191 events make 127 full pieces and a last one
  // of 63.
  if (!piece.empty()) {
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

TEST_F(DuvoTurn, TheStreamEndsAtEightMebibytesWithSuccess) {
  constexpr int kFitting = static_cast<int>(kMaxStream / 1024);
  // The positions worked out below hold for events of exactly this size, so a wrong size stops the
  // test here.
  ASSERT_EQ(kilobyte_events(0, 1).front().size(), 1024u);
  struct Case {
    std::string_view name;
    std::vector<std::string> pieces;
    std::size_t delivered;
  };
  // What the cap leaves whole: the events up to the 8,388,608th byte.
  std::vector<std::string> exact = kilobyte_events(0, kFitting);
  // This event lies wholly past the cap. It must not arrive, and the turn must end without an
  // error all the same.
  exact.push_back(sse("done", "{}"));
  // The last event's blank line lies past the cap: it never counts.
  std::vector<std::string> straddling = kilobyte_events(0, kFitting - 1);
  // The 8,191 events before it take 8,387,584 bytes and leave 1,024. This event has over 2,000, so
  // the cap falls inside its data line.
  straddling.push_back("event: text\ndata: {\"i\":\"" + std::string(2000, 'y') + "\"}\n\n");
  straddling.push_back(sse("done", "{}"));
  const Case cases[] = {
      {"an event ending at the cap", exact, static_cast<std::size_t>(kFitting)},
      {"an event across the cap", straddling, static_cast<std::size_t>(kFitting - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    duvo_.script_turn(c.pieces);
    Events events;
    const Result<void> done = run(events);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(events.size(), c.delivered);
    char last[8];
    // Events are numbered from 0, so the last is one below the count: "08191" for the exact stream
    // and "08190" for the straddling one.
    std::snprintf(last, sizeof last, "%05zu", c.delivered - 1);
    EXPECT_EQ(events.back().first, "text");
    EXPECT_EQ(events.back().second.at("i"), bj::value(last));
  }
}

TEST_F(DuvoTurn, ALineAboveItsCapIsCutAndItsRestReadAsTheNextLine) {
  // 524,288 bytes of a data line without its end, then the rest, which reads as a name.
  const std::string cut = "data: " + std::string(kMaxLine - 6, 'a');
  duvo_.script_turn({sse("text", R"({"delta":"voor"})"), cut + "event: rest\n", "data: 1\n\n",
                     sse("done", "{}")});
  Events events;
  const Result<void> done = run(events);
  ASSERT_TRUE(done.has_value()) << done.error();
  // The event's data is the cut line's and then "1": no JSON, so null.
  const Events expected{
      {"text", bj::object{{"delta", "voor"}}}, {"rest", nullptr}, {"done", bj::object()}};
  EXPECT_EQ(events, expected);
}

// A cap that falls inside a character cuts before it: the turn still ends with success.
TEST_F(DuvoTurn, ACapInsideACharacterCutsBeforeIt) {
  constexpr int kFitting = static_cast<int>(kMaxStream / 1024);
  // The stream's cap between the two bytes of "é": the last event has no blank line.
  std::vector<std::string> stream = kilobyte_events(0, kFitting - 1);
  const std::string head = "event: text\ndata: {\"i\":\"";
  // The head and the filling make 1,023 bytes, so the first byte of "é" is the last one under the
  // stream's cap and the second falls outside. Half a character is invalid UTF-8, which would
  // otherwise break the turn, as InvalidUtf8BreaksTheTurn shows.
  stream.push_back(head + std::string(1024 - head.size() - 1, 'y') + "\xc3\xa9\"}\n\n");
  stream.push_back(sse("done", "{}"));
  duvo_.script_turn(stream);
  Events events;
  Result<void> done = run(events);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kFitting - 1));

  // A line's cap there: "é" begins the next line, which no field name starts.
  const std::string line = "data: " + std::string(kMaxLine - 7, 'a') + "\xc3\xa9\n\n";
  duvo_.script_turn({line, sse("done", "{}")});
  // run() appends, so the thousands of events of the first part must go before the second is
  // compared.
  events.clear();
  done = run(events);
  ASSERT_TRUE(done.has_value()) << done.error();
  const Events expected{{"message", nullptr}, {"done", bj::object()}};
  EXPECT_EQ(events, expected);
}

TEST_F(DuvoTurn, EachEventArrivesBeforeTheNextPieceIsSent) {
  duvo_.script_turn(
      {sse("text", R"({"delta":"1"})"), sse("text", R"({"delta":"2"})"), sse("done", "{}")},
      Cue::EachPiece);
  // The first cue must be given before the turn starts: turn_inner() does not return until the
  // stream ends, and the later cues come from its callback.
  duvo_.cue();
  std::vector<std::size_t> sent_at_event;
  const Result<void> done =
      turn_inner(origin_, "t", id_, bj::object(), std::nullopt, [&](std::string_view, bj::value) {
        // At event n exactly n pieces may have been sent. A client that held an event back until
        // more data came would never reach the cue for the next piece, and the stream would stand
        // still.
        sent_at_event.push_back(duvo_.pieces_sent());
        duvo_.cue();  // Only now may the next piece go.
        return true;
      });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(sent_at_event, (std::vector<std::size_t>{1, 2, 3}));
}

TEST_F(DuvoTurn, StopEndsTheStreamWithSuccess) {
  Events events;
  const Result<void> done = turn_inner(origin_, "t", id_, bj::object(), std::nullopt,
                                       [&events](std::string_view name, bj::value data) {
                                         events.emplace_back(std::string(name), std::move(data));
                                         // The event is stored before the answer is given, so the
                                         // second event, which asks for the stop, is itself
                                         // counted. Stopping is the caller's choice and therefore
                                         // no error.
                                         return events.size() < 2;
                                       });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(DuvoTurn, InvalidUtf8BreaksTheTurn) {
  // C3 opens a two-byte character, but 28 is "(" and cannot be its second byte. Unlike a character
  // split by a cap, this is an error in the stream itself.
  duvo_.script_turn({sse("text", R"({"delta":"a"})"), "data: \xC3\x28\n\n"});
  Events events;
  const Result<void> broken = run(events);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "Verbinding met Duvo onderbroken");
  EXPECT_EQ(events.size(), 1u);  // What arrived stays delivered.
}

// An answer that is no event stream becomes one event: "error" if its JSON has an error or the
// status is 404, else "result". The turn itself succeeds each time, so a caller must look at the
// event's name to see a failure. The content type "text/event-strea" misses its last letter, so
// its body is not read as a stream and yields an empty object.
TEST_F(DuvoTurn, NonStreamAnswersArriveAsOneEvent) {
  const std::string turn = "/conversations/" + id_ + "/turn";
  struct Case {
    std::string raw;
    std::string name;
    bj::value data;
  };
  const Case cases[] = {
      {http_answer("200 OK", R"({"error":"druk"})", "Content-Type: application/json\r\n"), "error",
       bj::object{{"error", "druk"}}},
      {http_answer("200 OK", R"({"answer":1})", "Content-Type: application/json\r\n"), "result",
       bj::object{{"answer", 1}}},
      {http_answer("200 OK", ""), "result", bj::object()},
      {http_answer("200 OK", "event: x\n\n", "Content-Type: text/event-strea\r\n"), "result",
       bj::object()},
      {http_answer("404 Not Found", ""), "error",
       bj::object{{"error", "Duvo of dit gesprek bestaat niet (meer)"}, {"status", 404}}},
  };
  for (const Case& row : cases) {
    duvo_.fail_next("POST", turn, row.raw);
    Events events;
    const Result<void> done = run(events);
    ASSERT_TRUE(done.has_value()) << done.error();
    const Events expected{{row.name, row.data}};
    EXPECT_EQ(events, expected) << row.raw;
  }
}

TEST_F(DuvoTurn, RefusedTurnsStayUnsent) {
  Events events;
  const Result<void> unknown = turn_inner(origin_, "t", "nee", bj::object(), std::nullopt,
                                          [](std::string_view, bj::value) { return true; });
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Onbekend gesprek");
  // This key has the same length as the good one below but consists of capitals, so length alone
  // does not make a key valid.
  const Result<void> key = turn_web(origin_, "t", std::string(64, 'A'), id_, bj::object(),
                                    [](std::string_view, bj::value) { return true; });
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "Ongeldige Duvo-webkoppeling");
  // Both refusals must come before anything is sent. This also makes the request read at index 0
  // below the one with the good key.
  EXPECT_TRUE(stand_in_.requests().empty());
  const std::string good_key(64, 'b');
  const Result<void> web = turn_web(origin_, "t", good_key, id_, bj::object(),
                                    [](std::string_view, bj::value) { return true; });
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(stand_in_.requests().at(0).duvo_client, good_key);
}

}  // namespace
}  // namespace morvel_duvo
