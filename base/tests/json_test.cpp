#include "base/src/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json_memory.h"

namespace morvel_base::json {
namespace {

boost::json::value parsed(std::string_view text) {
  Result<boost::json::value> value = parse(text, 1 << 20);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error();
  return value.has_value() ? std::move(value).value() : boost::json::value();
}

// The library file's way to read: the held arena, with the counts compared as its owner
// compares them.
Result<Document> read_counted(std::string_view text, std::size_t max_bytes) {
  Result<UncountedDocument> read = read_document_uncounted(text, max_bytes);
  if (!read.has_value()) {
    return Error(read.error());
  }
  if (count_members(read->document.root) != read->members) {
    return Error(refusal(text, max_bytes).value_or("De JSON-tekst is ongeldig."));
  }
  return std::move(read->document);
}

TEST(JsonParse, RefusesWhatAStrictReaderMust) {
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"duplicate key", R"({"a":1,"a":2})"},
      {"duplicate key deep down", R"({"x":[{"y":{"b":true,"c":0,"b":false}}]})"},
      {"lone high surrogate", R"("\ud800")"},
      {"lone low surrogate", R"("\udc00")"},
      {"high surrogate then letter", R"("\ud800\u0041")"},
      {"invalid UTF-8 byte", "\"\xff\""},
      {"encoded surrogate", "\"\xed\xa0\x80\""},
      {"overlong encoding", "\"\xc0\xaf\""},
      {"number beyond a double", "1e400"},
      {"trailing comma", "[1,2,]"},
      {"trailing content", "{} {}"},
      {"comment", "[1 /* no */]"},
      {"empty text", ""},
      {"unterminated", R"({"a":)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<boost::json::value> value = parse(c.text, 1 << 20);
    ASSERT_FALSE(value.has_value());
    EXPECT_FALSE(value.error().empty());
  }
}

TEST(JsonParse, NamesTheFirstRepeatedKeyWhereverItIs) {
  // An object of 40 members, which Boost keeps in a hash table rather than a list.
  std::string large = "{";
  for (int i = 39; i >= 0; --i) {
    large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  large += R"("k7":{}})";
  struct Case {
    std::string name, text, sentence;
  };
  const Case cases[] = {
      {"flat", R"({"a":1,"a":2})", R"(De JSON-sleutel "a" komt twee keer voor.)"},
      {"in a large object", large, R"(De JSON-sleutel "k7" komt twee keer voor.)"},
      {"an empty object twice, deep down", R"({"x":[{"b":{},"b":{}}]})",
       R"(De JSON-sleutel "b" komt twee keer voor.)"},
      {"escaped the second time", R"({"\u00e9":1,"\u00e9":2})",
       "De JSON-sleutel \"\xc3\xa9\" komt twee keer voor."},
      {"before a number beyond a double", R"({"d":1,"d":2,"n":1e400})",
       R"(De JSON-sleutel "d" komt twee keer voor.)"},
      {"after a number beyond a double", R"({"n":1e400,"d":1,"d":2})",
       "Het JSON-getal is te groot."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<boost::json::value> value = parse(c.text, 1 << 20);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), c.sentence);
  }
}

TEST(JsonParse, KeepsEveryMemberInTheOrderOfTheText) {
  // The text as the record writer writes it back, but for the escape \u00e9 of "é", which it
  // writes as the character itself.
  const auto document = [](std::string_view e_acute) {
    std::string text = R"({"y":{)";
    for (int i = 39; i >= 0; --i) {
      text += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + ",-0.5,null],";
    }
    text += R"("z":{"b":true,"a":"t)" + std::string(e_acute) + R"(kst\n"}},)";
    text += R"("x":[{},[],18446744073709551615,-1,1.0]})";
    return text;
  };
  EXPECT_EQ(record_text(parsed(document("\\u00e9"))), document("\xc3\xa9"));
}

// A document's values outlive its tree and its arena's owner, and may be copied and dropped on
// several threads at once (the arena is sealed once parse_document returns).
TEST(JsonParseDocument, ValuesKeepTheArenaAndCopyOnAnyThread) {
  constexpr std::string_view kText =
      R"({"keep":{"title":"Een lange titel van een nummer","list":[1,2.5,"een lange tekst erin"]},"drop":[{"a":"b"}]})";
  std::optional<boost::json::value> kept;
  {
    Result<boost::json::value> tree = parse_document(kText, kText.size());
    ASSERT_TRUE(tree.has_value()) << tree.error();
    EXPECT_TRUE(in_document_arena(*tree));
    kept.emplace(std::move(tree->as_object()["keep"]));
  }
  EXPECT_TRUE(in_document_arena(*kept));
  std::vector<std::thread> copiers;
  for (int t = 0; t < 4; ++t) {
    copiers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        boost::json::value copy = *kept;
        copy.as_object()["extra"] = "een nieuwe lange tekst van een kopie";
        EXPECT_EQ(copy.at("title").as_string(), "Een lange titel van een nummer");
      }
    });
  }
  for (std::thread& copier : copiers) {
    copier.join();
  }
  EXPECT_EQ(record_text(*kept),
            R"({"title":"Een lange titel van een nummer","list":[1,2.5,"een lange tekst erin"]})");
  EXPECT_FALSE(in_document_arena(*parse(kText, kText.size())));
  // The size limit and the reader's refusals hold as for parse.
  EXPECT_EQ(parse_document(kText, kText.size() - 1).error(), "De JSON-tekst is te groot.");
  EXPECT_EQ(parse_document(R"({"a":1,"a":2})", 64).error(),
            "De JSON-sleutel \"a\" komt twee keer voor.");
}

// A document's values live in its arena, which the document holds; copies of them are their
// own, and outlive the document and the next documents that reuse its arena, on any thread.
TEST(JsonReadDocument, CopiesOutliveTheDocumentAndItsArenasNextUse) {
  constexpr std::string_view kText =
      R"({"keep":{"title":"Een lange titel van een nummer","list":[1,2.5,"een lange tekst erin"]},"drop":[{"a":"b"}]})";
  std::vector<boost::json::value> copies;
  for (int round = 0; round < 3; ++round) {
    Result<Document> document = read_counted(kText, kText.size());
    ASSERT_TRUE(document.has_value()) << document.error();
    EXPECT_TRUE(in_held_arena(document->root));
    EXPECT_TRUE(in_held_arena(document->root.at("keep").at("list")));
    EXPECT_FALSE(in_document_arena(document->root));
    EXPECT_TRUE(identical(document->root, *parse(kText, kText.size())));
    std::vector<std::thread> copiers;
    std::vector<boost::json::value> copied(4);
    for (std::size_t t = 0; t < copied.size(); ++t) {
      copiers.emplace_back([&, t] {
        copied[t] = document->root.at("keep");  // Into the default resource: a plain copy.
        boost::json::value copy = document->root.at("keep");
        copy.as_object()["extra"] = "een nieuwe lange tekst van een kopie";
        EXPECT_EQ(copy.at("title").as_string(), "Een lange titel van een nummer");
      });
    }
    for (std::thread& copier : copiers) {
      copier.join();
    }
    copies.push_back(document->root.at("keep"));  // Keeps the arena's storage, not its blocks.
    EXPECT_TRUE(in_held_arena(copies.back()));
  }
  // Every document is gone and its arena released (and reused); the copies stand.
  for (const boost::json::value& copy : copies) {
    EXPECT_EQ(
        record_text(copy),
        R"({"title":"Een lange titel van een nummer","list":[1,2.5,"een lange tekst erin"]})");
  }
  copies.front().as_object()["list"].as_array().emplace_back("nog een lange tekst erbij");
  copies.clear();
  // The size limit and the reader's refusals hold as for parse.
  EXPECT_EQ(read_counted(kText, kText.size() - 1).error(), "De JSON-tekst is te groot.");
  EXPECT_EQ(read_counted(R"({"a":1,"a":2})", 64).error(),
            "De JSON-sleutel \"a\" komt twee keer voor.");
  EXPECT_EQ(read_counted(R"({"a":1e400})", 64).error(), "Het JSON-getal is te groot.");
  // A tree many times larger than its text, which takes several blocks.
  std::string large = "[";
  for (int i = 0; i < 20000; ++i) {
    large += i == 0 ? "" : ",";
    large += R"({"n":[1,2,3,4,5,6,7,8],"t":"een tekst die niet in de waarde zelf past"})";
  }
  large += "]";
  const Result<Document> big = read_counted(large, large.size());
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(record_text(big->root), large);
}

// The reader that leaves the walk for repeated keys to its owner: the members it reports match
// the tree's count exactly when no key was given twice, at any depth, and the refusal names the
// key as parse would.
TEST(JsonReadDocumentUncounted, MembersTellARepeatedKeyAndRefusalNamesIt) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> refused;  // What parse answers; none when it reads.
  };
  const Case cases[] = {
      {R"({"a":{"b":[{"c":1,"d":{}}],"e":"f"},"g":[]})", std::nullopt},
      {R"([{"a":1},{"a":1}])", std::nullopt},
      {R"({"a":1,"a":2})", "De JSON-sleutel \"a\" komt twee keer voor."},
      {R"({"a":{"b":[{"c":1,"c":{}}]}})", "De JSON-sleutel \"c\" komt twee keer voor."},
      {R"([{},{"x":{"y":1,"z":2,"y":3}}])", "De JSON-sleutel \"y\" komt twee keer voor."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<UncountedDocument> read = read_document_uncounted(c.text, c.text.size());
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(in_held_arena(read->document.root));
    EXPECT_EQ(count_members(read->document.root) == read->members, !c.refused.has_value());
    EXPECT_EQ(refusal(c.text, c.text.size()), c.refused);
    const Result<boost::json::value> parsed = parse(c.text, c.text.size());
    EXPECT_EQ(parsed.has_value() ? std::nullopt : std::optional(parsed.error()), c.refused);
  }
  // What it refuses at once, as parse does.
  EXPECT_EQ(read_document_uncounted(R"({"a":1e400})", 64).error(), "Het JSON-getal is te groot.");
  EXPECT_EQ(read_document_uncounted("[1,]", 64).error(), "De JSON-tekst is ongeldig.");
  EXPECT_EQ(read_document_uncounted("[1]", 2).error(), "De JSON-tekst is te groot.");
  EXPECT_EQ(refusal("[1]", 2), "De JSON-tekst is te groot.");
}

// A count that leaves out one part of the tree, the part's own members included.
TEST(JsonCountMembers, LeavesOutTheSkippedPart) {
  const boost::json::value tree =
      *parse(R"({"a":{"b":1,"c":{"d":2}},"e":[{"f":3},{"g":4,"h":5}]})", 256);
  EXPECT_EQ(count_members(tree), 8u);
  EXPECT_EQ(count_members(tree, &tree.at("a")), 5u);
  EXPECT_EQ(count_members(tree, &tree.at("a").at("c")), 7u);
  EXPECT_EQ(count_members(tree, &tree.at("e").at(1)), 6u);
  EXPECT_EQ(count_members(tree, &tree), 0u);
}

TEST(JsonParse, LimitsNestingWithoutCrashing) {
  const std::string megabyte_of_brackets(1 << 20, '[');
  EXPECT_FALSE(parse(megabyte_of_brackets, 2 << 20).has_value());

  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse(nested(kMaxDepth), 1 << 20).has_value());
  const Result<boost::json::value> too_deep = parse(nested(kMaxDepth + 1), 1 << 20);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), "De JSON-tekst is te diep genest.");
}

TEST(JsonParse, ChecksTheSizeBeforeParsing) {
  EXPECT_TRUE(parse("[1,2]", 5).has_value());
  // One byte over the limit is refused even though the text is not valid JSON at all,
  // which shows the parser never saw it.
  const Result<boost::json::value> over = parse("[1,2]x", 5);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "De JSON-tekst is te groot.");
}

TEST(JsonParse, KeepsIntegersApartFromFloats) {
  const boost::json::value one = parsed("1");
  const boost::json::value one_float = parsed("1.0");
  EXPECT_TRUE(one.is_int64());
  EXPECT_TRUE(one_float.is_double());
  EXPECT_FALSE(equal(one, one_float));
  EXPECT_TRUE(parsed("18446744073709551615").is_uint64());
  EXPECT_TRUE(parsed("18446744073709551616").is_double());
  EXPECT_TRUE(parsed("1e2").is_double());
  // The integer -0 is the integer 0; the float -0.0 keeps its sign.
  EXPECT_EQ(canonical_text(parsed("-0")), "0");
  EXPECT_EQ(canonical_text(parsed("-0.0")), "-0.0");
  EXPECT_TRUE(parsed("-0").is_int64());
}

TEST(JsonParse, ReadsEveryWrittenFloatBackExactly) {
  // Devices hash what they write and read back: the digits of any double must read as that
  // same double, correctly rounded (the hard cases sit near halfway between two doubles).
  std::uint64_t bits = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20'000; ++i) {
    bits ^= bits << 13;
    bits ^= bits >> 7;
    bits ^= bits << 17;
    double number = 0.0;
    std::memcpy(&number, &bits, sizeof number);
    if (!std::isfinite(number)) {
      continue;
    }
    const std::string text = format_double(number);
    const Result<boost::json::value> back = parse(text, 64);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_TRUE(back->is_double()) << text;
    ASSERT_EQ(back->get_double(), number) << text;
  }
  for (const std::string_view text : {"0.1", "2.2250738585072011e-308", "9007199254740993.0",
                                      "1.00000000000000011102230246251565"}) {
    SCOPED_TRACE(text);
    double expected = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    EXPECT_EQ(parsed(text).get_double(), expected);
  }
  EXPECT_EQ(parsed("1e-400").get_double(), 0.0);
}

TEST(JsonParse, AllowsWhiteSpaceAroundTheDocument) {
  EXPECT_EQ(canonical_text(parsed(" \n\t{\"a\" : [ 1 , 2 ] }\r\n ")), R"({"a":[1,2]})");
}

TEST(JsonEqual, ComparesAsTheStoreDoes) {
  struct Case {
    std::string name;
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"int and float", "1", "1.0", false},
      {"object key order", R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})", true},
      {"arrays of other length", "[1,2]", "[1,2,3]", false},
      {"array order", "[1,2]", "[2,1]", false},
      {"texts byte for byte", R"("é")", R"("e\u0301")", false},
      {"null and false", "null", "false", false},
      {"negative ints", "-5", "-5", true},
      {"big unsigned and int", "18446744073709551615", "9223372036854775807", false},
      {"object with extra key", R"({"a":1})", R"({"a":1,"b":2})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equal(parsed(c.a), parsed(c.b)), c.equal);
  }
  // An int64 and a uint64 holding the same non-negative value are the same integer.
  EXPECT_TRUE(equal(boost::json::value(std::int64_t{5}), boost::json::value(std::uint64_t{5})));
}

TEST(JsonIdentical, TellsApartWhatAnyWriterWritesApart) {
  const boost::json::value tree = parsed(R"({"b":[1,-2,0.5,"x",null,true],"a":{}})");
  EXPECT_TRUE(identical(tree, parsed(R"({"b":[1,-2,0.5,"x",null,true],"a":{}})")));
  boost::json::value unsigned_one = tree;
  unsigned_one.at("b").as_array()[0] = std::uint64_t{1};
  struct Case {
    std::string name;
    boost::json::value other;
  };
  const Case cases[] = {
      {"members in another order", parsed(R"({"a":{},"b":[1,-2,0.5,"x",null,true]})")},
      {"an unsigned integer for a signed one", unsigned_one},
      {"a float for an integer", parsed(R"({"b":[1.0,-2,0.5,"x",null,true],"a":{}})")},
      {"one element less", parsed(R"({"b":[1,-2,0.5,"x",null],"a":{}})")},
      {"another text", parsed(R"({"b":[1,-2,0.5,"y",null,true],"a":{}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(identical(tree, c.other));
  }
  EXPECT_FALSE(identical(boost::json::value(0.0), boost::json::value(-0.0)));
}

TEST(JsonWrite, CanonicalNumberFormat) {
  struct Case {
    double number;
    std::string text;
  };
  const Case cases[] = {
      {120.0, "120.0"},
      {0.5, "0.5"},
      {0.001234, "0.001234"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {1.234e33, "1.234e+33"},
      {0.00001, "0.00001"},
      {9.999e-6, "9.999e-6"},
      {-2.5, "-2.5"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {-1e100, "-1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_double(c.number), c.text);
    // What is written reads back as the same float.
    const boost::json::value back = parsed(c.text);
    ASSERT_TRUE(back.is_double());
    EXPECT_EQ(back.get_double(), c.number);
  }
}

TEST(JsonWrite, CanonicalTextOfAMixedValue) {
  const boost::json::value value = parsed(
      "{\"tempo\":120.0,\"b\":[1,-7,0.5,1e16,1.5e-7,18446744073709551615],"
      "\"a\":\"q\\\"b\\\\s/\\u0001\\b\\t\\n\\f\\r\\u007f\\u00e9\u20ac\\ud83d\\ude00\","
      "\"\xc3\xa9\":null,\"Z\":{\"y\":false,\"x\":true}}");
  EXPECT_EQ(canonical_text(value),
            "{\"Z\":{\"x\":true,\"y\":false},\"a\":\"q\\\"b\\\\s/\\u0001\\b\\t\\n\\f\\r\x7f"
            "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"b\":[1,-7,0.5,1e+16,1.5e-7,"
            "18446744073709551615],\"tempo\":120.0,\"\xc3\xa9\":null}");
  // Record text keeps the order in which the keys came.
  EXPECT_EQ(record_text(parsed(R"({"z":1,"a":{"y":2,"b":3}})")), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(JsonWrite, WritesBadUtf8AsReplacementSoItReadsBack) {
  struct Case {
    std::string_view name, bytes, written;
  };
  const Case cases[] = {
      {"stray continuation",
       "a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated at the end", "caf\xC3", "caf\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid text kept", "\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80",
       "\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const boost::json::value value = {{std::string(c.bytes), std::string(c.bytes)}};
    const std::string text = canonical_text(value);
    const std::string quoted = "\"" + std::string(c.written) + "\"";
    EXPECT_EQ(text, "{" + quoted + ":" + quoted + "}");
    const Result<boost::json::value> back = parse(text, text.size());
    ASSERT_TRUE(back.has_value()) << back.error();
  }
}

// Plain runs are passed on eight bytes at a time: a byte that needs an escape or a check must
// be found at every offset of a word, and in the tail shorter than a word.
TEST(JsonWrite, EscapesEveryKindOfByteAtEveryOffsetOfALongString) {
  struct Case {
    std::string_view name, bytes, written;
  };
  const Case cases[] = {
      {"quotation mark", "\"", "\\\""},
      {"backslash", "\\", "\\\\"},
      {"tab", "\t", "\\t"},
      {"unit separator", "\x1f", "\\u001f"},
      {"slash", "/", "/"},
      {"delete", "\x7f", "\x7f"},
      {"e acute", "\xc3\xa9", "\xc3\xa9"},
      {"bad byte", "\xff", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(offset));
      const std::string head(offset, 'x');
      const std::string tail(19 - offset, 'y');
      const std::string expected = "\"" + head + std::string(c.written) + tail + "\"";
      std::string written;
      append_string(written, head + std::string(c.bytes) + tail);
      EXPECT_EQ(written, expected);
      EXPECT_EQ(string_size(head + std::string(c.bytes) + tail), expected.size());
    }
  }
}

// A library store as it travels in a reply: JSON inside a string, with escapes and sequences
// beyond ASCII throughout, long enough to pass the long strings' staging buffer many times.
std::string store_text() {
  boost::json::object song{{"id", "9c1e2f4a-0000-4000-8000-000000000001"},
                           {"title", "\xc3\x89\xc3\xa9n \"lied\" met\ttab\\slash \xf0\x9f\x8e\xb8"},
                           {"notes", "regel 1\nregel 2\r\n\x01"}};
  boost::json::array songs;
  for (int i = 0; i < 2000; ++i) {
    song["bpm"] = 90 + i;
    songs.push_back(song);
  }
  return canonical_text(boost::json::object{{"songs", songs}});
}

// Long strings are escaped by a writer of their own, a word at a time through a staging
// buffer. Every byte value, every escape, every well-formed sequence and every byte that
// starts none (written as U+FFFD), at every offset of a word, in the tail after the last
// whole word and where the staging buffer fills; the same bytes as the plain writer.
std::vector<std::string> long_texts() {
  std::vector<std::string> texts;
  std::string all;
  for (int byte = 0; byte < 256; ++byte) {
    all.push_back(static_cast<char>(byte));
  }
  std::string all_repeated;
  while (all_repeated.size() < 5000) {
    all_repeated += all;
  }
  texts.push_back(all_repeated);
  const std::vector<std::string> pieces = {
      "\"",
      "\\",
      "\b\t\n\f\r",
      std::string(1, '\0'),
      "\x1f\x7f",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x8e\xb8",
      "\xef\xbf\xbd",
      "\xc3",
      "\x80",
      "\xe2\x82",
      "\xf0\x9f\x8e",
      "\xed\xa0\x80",
      "\xc0\xaf",
      "\xf4\x90\x80\x80",
      "/",
      "\xff\xfe",
  };
  for (const std::string& piece : pieces) {
    for (std::size_t before = 0; before < 24; ++before) {
      // The piece at every offset of a word, and as the last bytes or nearly.
      texts.push_back(std::string(4096 + before, 'a') + piece + std::string(before % 9, 'b'));
    }
    // The staging buffer fills up with nothing but this piece's escape or sequence.
    std::string repeated;
    while (repeated.size() < 70'000) {
      repeated += piece;
    }
    texts.push_back(repeated);
  }
  texts.push_back(store_text());
  texts.push_back(std::string(100'000, 'p'));  // Plain: no byte needs a look.
  std::mt19937 random(60);
  for (int round = 0; round < 200; ++round) {
    std::string text(std::uniform_int_distribution<std::size_t>(4096, 9000)(random), '\0');
    for (char& c : text) {
      // Mostly plain text with the bytes that are not.
      const unsigned draw = std::uniform_int_distribution<unsigned>(0, 99)(random);
      c = static_cast<char>(draw < 80 ? 'a' + draw % 26 : random() % 256);
    }
    texts.push_back(text);
  }
  return texts;
}

TEST(JsonWrite, WritesLongStringsAsThePlainWriterDoes) {
  for (const std::string& text : long_texts()) {
    std::string plain = "kept:";
    append_string_plain(plain, text);
    std::string written = "kept:";
    append_string(written, text);
    ASSERT_EQ(written, plain) << text.size() << " bytes";
    EXPECT_EQ(string_size(text), plain.size() - 5);
    // The strict reader reads every literal back.
    EXPECT_TRUE(parse(std::string_view(plain).substr(5), plain.size()).has_value());
  }
}

TEST(JsonWrite, WritesAStoreInsideAMessageAsThePlainWriterDoes) {
  const std::string store = store_text();
  const boost::json::object message{
      {"type", "reply"}, {"value", boost::json::object{{"store", store}, {"digest", "abc"}}}};
  std::string expected = R"({"type":"reply","value":{"digest":"abc","store":)";
  append_string_plain(expected, store);
  expected += "}}";
  EXPECT_EQ(canonical_text(message), expected);
  std::string record = R"({"type":"reply","value":{"store":)";
  append_string_plain(record, store);
  record += R"(,"digest":"abc"}})";
  EXPECT_EQ(record_text(message), record);
  // And the reader gives the store back as it was.
  const Result<boost::json::value> back = parse(expected, expected.size());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->at("value").at("store").as_string(), store);
}

TEST(JsonWrite, SameValueSameTextWhateverTheKeyOrder) {
  const std::string a = canonical_text(parsed(R"({"b":{"d":1,"c":[2.0]},"a":"x"})"));
  const std::string b = canonical_text(parsed(R"({"a":"x","b":{"c":[2.0],"d":1}})"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(canonical_text(parsed(a)), a);
}

// `base` with the delta applied as its reader applies it: every listed place taken from
// `base`, the rest from the delta's text.
boost::json::value applied(const boost::json::value& base, const CanonicalDelta& delta) {
  boost::json::value result = parsed(delta.text);
  const boost::json::value places = parsed(delta.same);
  for (const boost::json::value& place : places.as_array()) {
    const boost::json::array& steps = place.as_array();
    if (steps.empty()) {
      return base;
    }
    boost::json::value* into = &result;
    const boost::json::value* from = &base;
    for (const boost::json::value& step : steps) {
      if (step.is_string()) {
        into = &into->as_object().at(step.get_string());
        from = &from->as_object().at(step.get_string());
      } else {
        into = &into->as_array().at(static_cast<std::size_t>(step.as_int64()));
        from = &from->as_array().at(static_cast<std::size_t>(step.as_int64()));
      }
    }
    EXPECT_TRUE(into->is_null()) << delta.text;
    *into = *from;
  }
  return result;
}

TEST(JsonCanonicalDelta, LeavesOutWhatTheReaderHoldsAndRebuildsTheValue) {
  const std::string odd_key = "q\"\\\xE2\x80\xA8\xF0\x9F\x98\x80</script>";
  boost::json::object odd_base{{odd_key, boost::json::array{1, 2}}, {"n", 1}};
  boost::json::object odd_next{{odd_key, boost::json::array{1, 2}}, {"n", 2}};
  struct Case {
    std::string_view name;
    boost::json::value base, next;
    std::string_view text, same;
  };
  const Case cases[] = {
      {"all the same", parsed(R"({"a":[1,{"b":2}],"c":"x"})"),
       parsed(R"({"c":"x","a":[1,{"b":2}]})"), "null", "[[]]"},
      {"a scalar changed", parsed(R"({"a":[1,2],"b":{"c":1},"n":1})"),
       parsed(R"({"n":2,"b":{"c":1},"a":[1,2]})"), R"({"a":null,"b":null,"n":2})",
       R"([["a"],["b"]])"},
      {"deep in an array", parsed(R"({"s":[{"t":"x"},{"t":"y"}],"k":[7]})"),
       parsed(R"({"s":[{"t":"x"},{"t":"z"}],"k":[7]})"), R"({"k":null,"s":[null,{"t":"z"}]})",
       R"([["k"],["s",0]])"},
      {"a longer array", parsed("[[1],[2]]"), parsed("[[1],[2],[3]]"), "[null,null,[3]]",
       "[[0],[1]]"},
      {"a shorter array", parsed("[[1],[2]]"), parsed("[[1]]"), "[null]", "[[0]]"},
      {"a member more", parsed(R"({"a":[1]})"), parsed(R"({"a":[1],"b":0})"), R"({"a":null,"b":0})",
       R"([["a"]])"},
      {"a member less", parsed(R"({"a":[1],"b":0})"), parsed(R"({"a":[1]})"), R"({"a":null})",
       R"([["a"]])"},
      {"another kind", parsed(R"({"a":[1]})"), parsed(R"({"a":{"x":1}})"), R"({"a":{"x":1}})",
       "[]"},
      {"int64 against uint64", parsed(R"({"a":[1]})"),
       boost::json::object{{"a", boost::json::array{std::uint64_t{1}}}}, R"({"a":[1]})", "[]"},
      {"empty containers as they are", parsed(R"({"a":{},"b":[]})"),
       parsed(R"({"a":{},"b":[],"c":1})"), R"({"a":{},"b":[],"c":1})", "[]"},
      {"an empty object", parsed("{}"), parsed("{}"), "{}", "[]"},
      {"no container", parsed(R"({"a":[1]})"), parsed(R"("x")"), R"("x")", "[]"},
      {"a key written as text is", odd_base, odd_next,
       "{\"n\":2,\"q\\\"\\\\\xE2\x80\xA8\xF0\x9F\x98\x80</script>\":null}",
       "[[\"q\\\"\\\\\xE2\x80\xA8\xF0\x9F\x98\x80</script>\"]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CanonicalDelta delta = canonical_delta(c.base, c.next);
    EXPECT_EQ(delta.text, c.text);
    EXPECT_EQ(delta.same, c.same);
    EXPECT_EQ(canonical_text(applied(c.base, delta)), canonical_text(c.next));
  }
}

TEST(JsonCanonicalDelta, RebuildsABigValueFromItsChangedParts) {
  boost::json::array songs;
  for (int i = 0; i < 500; ++i) {
    songs.push_back(boost::json::object{{"id", i},
                                        {"title", "Nummer " + std::to_string(i)},
                                        {"tags", boost::json::array{"a", i % 3}}});
  }
  const boost::json::value base = boost::json::object{{"songs", songs}, {"current", 3}};
  boost::json::value next = base;
  next.as_object()["current"] = 4;
  next.as_object()["songs"].as_array()[250].as_object()["title"] = "Zoutelande";
  next.as_object()["songs"].as_array().emplace_back(boost::json::object{{"id", 500}});
  const CanonicalDelta delta = canonical_delta(base, next);
  EXPECT_EQ(canonical_text(applied(base, delta)), canonical_text(next));
  // The unchanged songs are not written again, only marked.
  EXPECT_LT(delta.text.size() * 5, canonical_text(next).size()) << delta.text;
}

}  // namespace
}  // namespace morvel_base::json
