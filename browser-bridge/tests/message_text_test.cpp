/*
 * Holds the message writer to byte-for-byte agreement with the canonical JSON writer in
 * morvel_base. One helper builds awkward strings, and the first test sends them through both
 * writers, once directly and once wrapped in a JSON value. The second test does the same with
 * whole values, from a bare null to a nested reply that carries a long store string. Expected text
 * comes from the canonical writer at run time, so a change there moves the expectation along with
 * it.
 */
#include "browser-bridge/src/message_text.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/src/json.h"

namespace morvel_browser_bridge::server {
namespace {

namespace bj = boost::json;

// The text starts with "kept:" so that a writer that clears or overwrites its output, instead of
// appending to it, fails the comparison.
std::string written(const bj::value& value) {
  std::string out = "kept:";
  append_message(out, value);
  return out;
}

// A library store as it travels: JSON inside a string, long enough for the block escaper.
std::string store_text() {
  bj::object song{{"id", "9c1e2f4a-0000-4000-8000-000000000001"},
                  {"title", "Één \"lied\" met\ttab\\slash"},
                  {"notes", "regel 1\nregel 2\r\n\xC3\x28"}};
  bj::array songs;
  for (int i = 0; i < 400; ++i) {
    // Overwrites one member per round and pushes a copy, so the songs run from bpm 90 to 489.
    song["bpm"] = 90 + i;
    songs.push_back(song);
  }
  return morvel_base::json::canonical_text(bj::object{{"songs", songs}});
}

// Every byte value, alone and next to its neighbours, at every place of a sixteen-byte block
// and in the tail after the last whole block: the escapes, the checked sequences beyond
// ASCII, and the bytes that start none (each written as U+FFFD).
std::vector<std::string> hard_texts() {
  std::vector<std::string> texts;
  std::string all;
  // The counter is an int because an eight-bit one would wrap before reaching 256 and the loop
  // would not end.
  for (int byte = 0; byte < 256; ++byte) {
    all.push_back(static_cast<char>(byte));
  }
  texts.push_back(all);
  // The NUL piece is built with a length, since a plain "\0" literal would become an empty string.
  // Among the broken pieces are a surrogate (ED A0 80), an overlong slash (C0 AF) and a value
  // above U+10FFFF (F4 90 80 80).
  const std::vector<std::string> pieces = {
      "\"",
      "\\",
      "\b\t\n\f\r",
      std::string(1, '\0'),
      "\x1f\x7f",
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x8E\xB8",
      "\xEF\xBF\xBD",
      "\xC3",
      "\x80",
      "\xE2\x82",
      "\xF0\x9F\x8E",
      "\xED\xA0\x80",
      "\xC0\xAF",
      "\xF4\x90\x80\x80",
      "/",
      "\xFF\xFE",
  };
  for (const std::string& piece : pieces) {
    // With 15 letters before it, a three-byte piece straddles the first block boundary and one b
    // follows. With 14, nothing follows, so the text ends in the piece itself.
    for (std::size_t before = 0; before < 40; ++before) {
      texts.push_back(std::string(before, 'a') + piece + std::string(before % 7, 'b'));
    }
  }
  texts.push_back(store_text());
  std::mt19937 random(60);
  for (int round = 0; round < 200; ++round) {
    std::string text(std::uniform_int_distribution<std::size_t>(0, 9000)(random), '\0');
    for (char& c : text) {
      // Mostly plain text with the bytes that are not.
      const unsigned draw = std::uniform_int_distribution<unsigned>(0, 99)(random);
      // A draw of 27 gives 'b'. Draws 80 to 99, a fifth of them, take an arbitrary byte, which may
      // again be plain ASCII.
      c = static_cast<char>(draw < 80 ? 'a' + draw % 26 : random() % 256);
    }
    texts.push_back(text);
  }
  return texts;
}

TEST(MessageText, WritesEveryStringAsTheCanonicalWriterDoes) {
  for (const std::string& text : hard_texts()) {
    std::string plain = "kept:";
    morvel_base::json::append_string(plain, text);
    std::string fast = "kept:";
    append_long_string(fast, text);
    ASSERT_EQ(fast, plain) << bj::serialize(bj::value(bj::string_view(plain)));
    ASSERT_EQ(written(bj::value(bj::string_view(text))), plain);
  }
}

TEST(MessageText, WritesWholeMessagesAsTheCanonicalWriterDoes) {
  const std::string store = store_text();
  // Covers an integer above the signed 64-bit range, negative zero, empty containers, and an
  // object with unsorted, accented and empty names. The reply puts the long store string inside
  // nested objects, so long-string writing is also tried in the middle of a message.
  const std::vector<bj::value> messages = {
      bj::value(nullptr),
      bj::value(true),
      bj::value(-12),
      bj::value(std::uint64_t{18446744073709551615U}),
      bj::value(0.1),
      bj::value(-0.0),
      bj::value(1e300),
      bj::array{},
      bj::object{},
      bj::parse(R"({"z":1,"a":[{"b":null,"a":false},[],{}],"é":"x","E":2.5,"":"leeg"})"),
      bj::object{{"type", "reply"},
                 {"ok", true},
                 {"id", "c6b4b2e0-1a7c-4c1e-9f5e-5c3a7a0b8d11"},
                 {"value", bj::object{{"store", store},
                                      {"digest", "abc"},
                                      {"agenda", nullptr},
                                      {"sharing", false},
                                      {"leadership", bj::object{{"version", 3}}}}},
                 {"endpoints", bj::array{bj::object{{"port", 17770}, {"host", "a.b"}}}}},
  };
  for (const bj::value& message : messages) {
    EXPECT_EQ(written(message), "kept:" + morvel_base::json::canonical_text(message))
        << bj::serialize(message);
  }
}

}  // namespace
}  // namespace morvel_browser_bridge::server
