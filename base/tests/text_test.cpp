#include "base/src/text.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace morvel_base::text {
namespace {

using namespace std::string_view_literals;

// Where Debian's unicode-data puts the database; the build reads the same files by default.
const std::filesystem::path kUnicodeDir = "/usr/share/unicode";

std::string read_data_file(const std::string& name) {
  const std::filesystem::path file = kUnicodeDir / name;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size > 32u * 1024u * 1024u) {
    ADD_FAILURE() << "cannot read " << file;
    return {};
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// Whether `part` is a view into `whole`, as the trim functions promise.
bool is_view_into(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

TEST(TextScalarCount, CountsCharactersNotBytes) {
  struct Case {
    std::string_view name, text;
    std::size_t count;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"two-byte e acute", "\u00e9", 1},
      {"e and combining acute", "e\u0301", 2},
      {"three-byte euro", "\u20ac", 1},
      {"four-byte emoji", "\U0001F600", 1},
      {"mixed", "Zo\u00eb \U0001F600 \u20ac5", 8},
      {"nul counts", "a\0b"sv, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scalar_count(c.text), c.count);
  }
}

TEST(TextDecode, ReadsEachBadByteAsOneReplacementCharacter) {
  struct Case {
    std::string_view name, bytes;
    std::u32string_view scalars;
  };
  const Case cases[] = {
      {"stray continuation byte", "\x80", U"\uFFFD"},
      {"byte never used", "a\xff", U"a\uFFFD"},
      {"truncated two-byte", "\xc3", U"\uFFFD"},
      {"truncated three-byte", "\xe2\x82", U"\uFFFD\uFFFD"},
      {"truncated four-byte before ascii",
       "\xf0\x9f\x98"
       "A",
       U"\uFFFD\uFFFD\uFFFDA"},
      {"continuation after a whole character", "\xe2\x82\xac\x80", U"\u20ac\uFFFD"},
      {"lead byte interrupted",
       "\xe2"
       "A\xac",
       U"\uFFFDA\uFFFD"},
      {"overlong two-byte", "\xc0\xaf", U"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xe0\x80\xaf", U"\uFFFD\uFFFD\uFFFD"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes), c.scalars);
    EXPECT_EQ(scalar_count(c.bytes), c.scalars.size());
  }
}

TEST(TextIsUtf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string_view name, bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii with nul", "a\0b"sv, true},
      {"two-byte", "caf\xc3\xa9", true},
      {"replacement character itself", "\xef\xbf\xbd", true},
      {"last before the surrogates", "\xed\x9f\xbf", true},
      {"first after the surrogates", "\xee\x80\x80", true},
      {"highest scalar", "\xf4\x8f\xbf\xbf", true},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead byte beyond U+10FFFF", "\xf5\x80\x80\x80", false},
      {"overlong nul", "\xc0\x80", false},
      {"overlong slash", "a\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x9f\xbf", false},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
      {"first surrogate", "a\xed\xa0\x80", false},
      {"last surrogate", "\xed\xbf\xbf", false},
      {"lone continuation", "\x80", false},
      {"stray byte", "BEGIN:VCALENDAR\xff\r\n", false},
      {"cut sequence at the end", "caf\xc3", false},
      {"continuation missing inside", "\xc3(", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_utf8(c.bytes), c.valid);
  }
}

TEST(TextEncode, WritesTheShortestFormAtEachLengthBoundary) {
  struct Case {
    char32_t scalar;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0x0000, "\0"sv},
      {0x007F, "\x7f"},
      {0x0080, "\xc2\x80"},
      {0x07FF, "\xdf\xbf"},
      {0x0800, "\xe0\xa0\x80"},
      {0xD7FF, "\xed\x9f\xbf"},
      {0xE000, "\xee\x80\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},    // A surrogate is no scalar value.
      {0x110000, "\xef\xbf\xbd"},  // Beyond the code space.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.scalar));
    EXPECT_EQ(utf8(c.scalar), c.bytes);
  }
}

TEST(TextEncode, EveryScalarValueSurvivesTheRoundTrip) {
  std::size_t failures = 0;
  for (char32_t c = 0; c <= 0x10FFFF && failures < 5; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    }
    const std::string bytes = utf8(c);
    if (decode(bytes) != std::u32string(1, c) || !is_utf8(bytes)) {
      ++failures;
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
  const std::u32string mixed = U"a\u00e9\u20ac\U0001F600";
  EXPECT_EQ(decode(encode(mixed)), mixed);
}

TEST(TextControl, FollowsTheRuleAtItsEdges) {
  struct Case {
    char32_t c;
    bool control;
  };
  const Case cases[] = {
      {0x0000, true},  {0x0009, true},  {0x001F, true},  {0x0020, false},
      {0x007E, false}, {0x007F, true},  {0x0080, true},  {0x0085, true},
      {0x009F, true},  {0x00A0, false}, {0x200B, false}, {0xFFFD, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(is_control(c.c), c.control);
  }
}

TEST(TextControl, FindsControlsInTextAndHonoursTheAllowedOnes) {
  struct Case {
    std::string_view name, text;
    bool any, multi_line;
  };
  const Case cases[] = {
      {"plain", "Intro \u20ac5", false, false},
      {"tab", "a\tb", true, false},
      {"line breaks", "a\r\nb\nc", true, false},
      {"nul", "a\0b"sv, true, true},
      {"vertical tab", "a\vb", true, true},
      {"unit separator U+001F", "a\x1f", true, true},
      {"delete U+007F", "\x7f", true, true},
      {"next line U+0085", "a\u0085b", true, true},
      {"U+009F", "\u009f", true, true},
      {"no-break space U+00A0", "a\u00a0b", false, false},
      {"bad byte", "a\xff", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_control(c.text), c.any);
    EXPECT_EQ(has_control_except(c.text, kMultiLineControls), c.multi_line);
  }
  EXPECT_FALSE(has_control_except("a\u0085b", U"\u0085"));
}

// Long plain runs are checked eight bytes at a time: a byte that ends a run must be found at
// every offset of a word, and in the tail shorter than a word.
TEST(TextChecks, FindEveryKindOfByteAtEveryOffsetOfALongText) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    bool utf8;
    std::size_t scalars;  // Characters the bytes add.
    bool control;
    bool multiline_control;
  };
  const Case cases[] = {
      {"letter", "a", true, 1, false, false},
      {"tilde", "~", true, 1, false, false},
      {"space", " ", true, 1, false, false},
      {"line feed", "\n", true, 1, true, false},
      {"unit separator", "\x1f", true, 1, true, true},
      {"delete", "\x7f", true, 1, true, true},
      {"C1 control", "\xc2\x85", true, 1, true, true},
      {"e acute", "\xc3\xa9", true, 1, false, false},
      {"emoji", "\xf0\x9f\x8e\xb8", true, 1, false, false},
      {"bad byte", "\xff", false, 1, false, false},
      {"cut sequence", "\xc3", false, 1, false, false},
  };
  for (const Case& c : cases) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(offset));
      const std::string text =
          std::string(offset, 'x') + std::string(c.bytes) + std::string(19 - offset, 'y');
      EXPECT_EQ(is_utf8(text), c.utf8);
      if (c.utf8) {
        EXPECT_EQ(scalar_count(text), 19 + c.scalars);
        EXPECT_EQ(has_control(text), c.control);
        EXPECT_EQ(has_control_except(text, kMultiLineControls), c.multiline_control);
      }
    }
  }
}

TEST(TextTrim, RemovesWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string_view name, text, both, start, end;
  };
  const Case cases[] = {
      {"empty", "", "", "", ""},
      {"ascii", "  a b  ", "a b", "a b  ", "  a b"},
      {"ascii controls", "\t\n\v\f\r a\r\n", "a", "a\r\n", "\t\n\v\f\r a"},
      {"no-break space", "\u00a0x\u00a0", "x", "x\u00a0", "\u00a0x"},
      {"em space", "\u2003x\u2003", "x", "x\u2003", "\u2003x"},
      {"ideographic space", "\u3000x\u3000", "x", "x\u3000", "\u3000x"},
      {"next line", "\u0085x\u0085", "x", "x\u0085", "\u0085x"},
      {"zero width space stays", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b",
       "\u200bx\u200b"},
      {"only white space", " \u3000\u2003\n", "", "", ""},
      {"bad byte stops", " \xff x \xff ", "\xff x \xff", "\xff x \xff ", " \xff x \xff"},
      {"truncated em space stays", "\xe2\x80 x \xe2\x80", "\xe2\x80 x \xe2\x80",
       "\xe2\x80 x \xe2\x80", "\xe2\x80 x \xe2\x80"},
      {"stray byte before em space", "x\x80\u2003", "x\x80", "x\x80\u2003", "x\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim(c.text), c.both);
    EXPECT_EQ(trim_start(c.text), c.start);
    EXPECT_EQ(trim_end(c.text), c.end);
    EXPECT_TRUE(is_view_into(trim(c.text), c.text));
  }
}

TEST(TextToLower, LowerCasesLikeRust) {
  struct Case {
    std::string_view name, text, lower;
  };
  const Case cases[] = {
      {"ascii", "Hello, WORLD! 123", "hello, world! 123"},
      {"latin accents", "\u00c0\u00c9\u00ce", "\u00e0\u00e9\u00ee"},
      {"final sigma", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"sigma alone", "\u03a3", "\u03c3"},
      {"sigma before punctuation", "\u0391\u03a3.", "\u03b1\u03c2."},
      {"sigma before punctuation and a letter", "\u0391\u03a3.\u0391", "\u03b1\u03c3.\u03b1"},
      {"sigma inside a word", "\u0391\u03a3\u0391", "\u03b1\u03c3\u03b1"},
      {"two words", "\u039f\u0394\u039f\u03a3 \u039f\u0394\u039f\u03a3",
       "\u03bf\u03b4\u03bf\u03c2 \u03bf\u03b4\u03bf\u03c2"},
      {"sigma after only an apostrophe", "'\u03a3", "'\u03c3"},
      {"sigma after a letter and an apostrophe", "\u0391'\u03a3", "\u03b1'\u03c2"},
      {"sigma after a combining mark", "\u0391\u0301\u03a3", "\u03b1\u0301\u03c2"},
      {"sigma before a combining mark", "\u0391\u03a3\u0301", "\u03b1\u03c2\u0301"},
      {"sigma after a latin letter", "A\u03a3", "a\u03c2"},
      {"sigma after a digit", "1\u03a3", "1\u03c3"},
      {"dotted capital I", "\u0130", "i\u0307"},
      {"dotted capital I in a word", "\u0130STANBUL", "i\u0307stanbul"},
      {"plain capital I", "I", "i"},
      {"deseret", "\U00010400", "\U00010428"},
      {"cherokee", "\u13a0\u13f5", "\uab70\u13fd"},
      {"title case digraph", "\u01c5", "\u01c6"},
      {"ohm and kelvin signs", "\u2126\u212a", "\u03c9k"},
      {"bad byte",
       "A\xff"
       "B",
       "a\xef\xbf\xbd"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.text), c.lower);
  }
}

TEST(TextAsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("HTTPS://Ex\xc3\x89mple-[Z]@"), "https://ex\xc3\x89mple-[z]@");
  EXPECT_TRUE(ascii_iequal("Infinity", "iNFINITY"));
  EXPECT_FALSE(ascii_iequal("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII, so not folded.
  EXPECT_FALSE(ascii_iequal("inf", "infinity"));
  EXPECT_FALSE(ascii_iequal("@", "`"));  // Neighbours of the letters stay apart.
}

TEST(TextToLower, ReturnsTextWithoutUpperCaseByteIdentical) {
  const std::string_view cases[] = {
      "",
      "already lower case, with digits 42 and !?",
      "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8",
      "\U0001F600 \u20ac \u00a0\u200b",
      "\u00df \ufb01 \u0149 \u1f80",  // Their special lowercase mappings are themselves.
      "\u03c3\u03c2 \u03b1\u03b2\u03b3",
      "e\u0301 \u0085 \x7f",
      "\U0001e922 \U00010428",
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_lower(text), text);
  }
}

TEST(TextData, WhiteSpaceMatchesPropList) {
  std::vector<bool> expected(0x110000, false);
  std::istringstream lines(read_data_file("PropList.txt"));
  std::string line;
  std::size_t listed = 0;
  while (std::getline(lines, line)) {
    // "0009..000D    ; White_Space # ..." or "0020          ; White_Space # ...".
    const std::size_t semicolon = line.find(';');
    if (line.empty() || line[0] == '#' || semicolon == std::string::npos ||
        line.compare(semicolon, 14, "; White_Space ") != 0) {
      continue;
    }
    const std::size_t dots = line.find("..");
    const unsigned long first = std::stoul(line, nullptr, 16);
    const unsigned long last =
        dots < semicolon ? std::stoul(line.substr(dots + 2), nullptr, 16) : first;
    for (unsigned long c = first; c <= last; ++c) {
      expected[c] = true;
      ++listed;
    }
  }
  ASSERT_GT(listed, 20u);
  for (char32_t c = 0; c < expected.size(); ++c) {
    if (is_white_space(c) != expected[c]) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
}

TEST(TextData, SingleCharactersLowerCaseAsUnicodeDataSays) {
  // UnicodeData.txt field 13, the simple lowercase mapping. Of the characters it maps, only
  // U+0130 has a different, unconditional full mapping in SpecialCasing.txt (tested above).
  std::map<char32_t, char32_t> lower;
  std::istringstream lines(read_data_file("UnicodeData.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ';');) {
      fields.push_back(field);
    }
    if (fields.size() >= 14 && !fields[13].empty()) {
      lower[static_cast<char32_t>(std::stoul(fields[0], nullptr, 16))] =
          static_cast<char32_t>(std::stoul(fields[13], nullptr, 16));
    }
  }
  ASSERT_GT(lower.size(), 1000u);
  std::size_t failures = 0;
  for (char32_t c = 0; c <= 0x10FFFF && failures < 10; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0x0130) {
      continue;
    }
    const auto found = lower.find(c);
    const std::string expected = utf8(found != lower.end() ? found->second : c);
    if (to_lower(utf8(c)) != expected) {
      ++failures;
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
}

TEST(TextHexDigit, ReadsTheSixteenDigitsInEitherCaseAndNothingElse) {
  constexpr std::string_view kLower = "0123456789abcdef";
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  for (int code = -128; code < 128; ++code) {
    const char c = static_cast<char>(code);
    SCOPED_TRACE(code);
    std::size_t expected = kLower.find(c);
    if (expected == std::string_view::npos) {
      expected = kUpper.find(c);
    }
    const std::optional<std::uint8_t> digit = hex_digit(c);
    if (expected == std::string_view::npos) {
      EXPECT_FALSE(digit.has_value());
    } else {
      ASSERT_TRUE(digit.has_value());
      EXPECT_EQ(*digit, expected);
    }
  }
}

TEST(TextFixedDigits, ReadsExactlyTheFieldOrNothing) {
  EXPECT_EQ(fixed_digits("2024-05-01", 0, 4), 2024);
  EXPECT_EQ(fixed_digits("2024-05-01", 5, 2), 5);
  EXPECT_EQ(fixed_digits("0009", 0, 4), 9);
  EXPECT_EQ(fixed_digits("2024-05-01", 3, 2), std::nullopt);  // "4-" has no second digit.
  EXPECT_EQ(fixed_digits("12", 1, 2), std::nullopt);          // Ends before the field.
  EXPECT_EQ(fixed_digits("12", 5, 1), std::nullopt);
  EXPECT_EQ(fixed_digits("１２", 0, 2), std::nullopt);  // Only ASCII digits.
}

TEST(TextSplit, KeepsEveryPieceEmptyOnesIncludedAndWalksTheSamePieces) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"", {""}},
      {",", {"", ""}},
      {"a", {"a"}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
      {" a , b ", {" a ", " b "}},
      {"a|b,c", {"a|b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split(c.text, ','), c.pieces);
    std::vector<std::string_view> walked;
    for (std::size_t pos = 0; pos != std::string_view::npos;) {
      walked.push_back(next_piece(c.text, ',', pos));
    }
    EXPECT_EQ(walked, c.pieces);
  }
}

}  // namespace
}  // namespace morvel_base::text
