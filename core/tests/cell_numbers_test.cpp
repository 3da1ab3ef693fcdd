/*
 * Checks how free text from cells becomes numbers. first_integer() finds the first run of digits,
 * and the byte and seconds readers show the same reading with their own rules for blank text,
 * range and defaults added. decimal() is the strict counterpart: it accepts a text as a whole or
 * not at all.
 */
#include "core/src/cell_numbers.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace morvel_show_core::cell_numbers {
namespace {

constexpr std::string_view kTooLarge = "Getal te groot";
constexpr std::string_view kByteRange = "De MIDI-bronwaarde moet tussen 0 en 127 liggen.";
constexpr std::string_view kBadDuration = "Ongeldige duur in bron";

TEST(CellNumbers, FirstIntegerReadsTheFirstDigitRun) {
  struct Case {
    std::string_view text;
    std::int64_t expected;
  };
  // A minus counts when it stands directly before the first digit: "--5" gives -5, but "- 5" and
  // "-+5" give 5. Reading stops at the first character that is no digit, so "3.75" gives 3 and
  // "1-2" gives 1. Text without digits gives 0 and no error.
  const Case cases[] = {
      {"12", 12},
      {"v-3", -3},
      {"3.75", 3},
      {"BPM 120 (live)", 120},
      {"", 0},
      {"abc", 0},
      {"1-2", 1},
      {"a-7b", -7},
      {"- 5", 5},
      {"+5", 5},
      {"-+5", 5},
      {"--5", -5},
      {"007", 7},
      {"\xD9\xA3", 0},  // ARABIC-INDIC DIGIT THREE is no ASCII digit.
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775807", -9223372036854775807},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::int64_t> read = first_integer(c.text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
  // The lowest 64-bit value is refused although the type could hold it: the digits must fit as a
  // positive number before the sign applies. A result can therefore be negated without overflow.
  for (const std::string_view text : {"9223372036854775808", "-9223372036854775808",
                                      "99999999999999999999", "abc 12345678901234567890"}) {
    SCOPED_TRACE(text);
    const Result<std::int64_t> read = first_integer(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), kTooLarge);
  }
}

TEST(CellNumbers, OptionalByteIsNoneOnlyForBlankText) {
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> expected;
  };
  // Blank includes the no-break space, not just ASCII white space. Text such as "x" is not blank,
  // so it yields 0 and not nullopt.
  const Case cases[] = {
      {"", std::nullopt}, {"  ", std::nullopt}, {"\xC2\xA0\t", std::nullopt},  // NBSP, tab.
      {"x", 0},           {"ch 5", 5},          {"0", 0},
      {" 127 ", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::optional<std::uint8_t>> read = optional_byte(c.text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
  struct Refusal {
    std::string_view text, sentence;
  };
  // The range applies to the number found, sign included: "ch-5" reads as -5 and is refused. A
  // number too long for 64 bits fails earlier and keeps the sentence of first_integer().
  const Refusal refusals[] = {
      {"128", kByteRange},
      {"-1", kByteRange},
      {"ch-5", kByteRange},
      {"99999999999999999999", kTooLarge},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    const Result<std::optional<std::uint8_t>> read = optional_byte(r.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), r.sentence);
  }
}

TEST(CellNumbers, SecondsTakeTheDefaultOnlyForEmptyText) {
  struct Case {
    std::string_view text;
    std::uint16_t fallback, expected;
  };
  // The upper limit of 10800 is itself allowed. "3:30" gives 3, since the digit run ends at the
  // colon and minutes are not understood.
  const Case cases[] = {
      {"", 240, 240},   {"10800", 240, 10800},
      {"0", 240, 0},    {"  ", 240, 0},  // Not empty, so it is read, and has no digits.
      {"3:30", 240, 3}, {" 45 s", 240, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::uint16_t> read = seconds(c.text, c.fallback);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
  struct Refusal {
    std::string_view text, sentence;
  };
  // 70000 does not fit the 16-bit result. Narrowed before the range check it would become 4464 and
  // pass, so the check has to come first.
  const Refusal refusals[] = {
      {"10801", kBadDuration},
      {"-1", kBadDuration},
      {"70000", kBadDuration},
      {"99999999999999999999", kTooLarge},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    const Result<std::uint16_t> read = seconds(r.text, 240);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), r.sentence);
    // The default replaces a zero, not a bad value: negative or too large input is refused here
    // just as in seconds().
    const Result<std::uint16_t> positive = positive_seconds(r.text, 240);
    ASSERT_FALSE(positive.has_value());
    EXPECT_EQ(positive.error(), r.sentence);
  }
}

TEST(CellNumbers, PositiveSecondsTrimAndReplaceZeroByTheDefault) {
  struct Case {
    std::string_view text;
    std::uint16_t expected;
  };
  // "0:30" yields the default because its first digit run is 0, whatever follows the colon.
  const Case cases[] = {
      {" 0 ", 300},
      {"", 300},
      {"   ", 300},
      {"0:30", 300},
      {" 45 ", 45},
      {"\xE3\x80\x80"
       "600",
       600},  // After an IDEOGRAPHIC SPACE.
      {"10800", 10800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::uint16_t> read = positive_seconds(c.text, 300);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(DecimalFloat, ReadsTheDecimalFormAndRefusesEverythingElse) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    std::optional<double> expected;
  };
  // The text must match from end to end, with no trimming, and digits may be missing on one side
  // of the point but not on both. A number out of range is no refusal: it becomes an infinity or
  // zero. Of the words for infinity, the short and the full form are taken, but not a part such as
  // "infin".
  const Case cases[] = {
      {"1", 1.0},
      {"+2.5", 2.5},
      {"-0.125", -0.125},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"007", 7.0},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"Infinity", kInf},
      {"-inf", -kInf},
      {"", std::nullopt},
      {".", std::nullopt},
      {"+-1", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {" 1", std::nullopt},
      {"0x1", std::nullopt},
      {"infin", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decimal<double>(c.text, NanForm::Bare), c.expected);
  }
  // Out of range the sign stays: underflow of a negative number is negative zero.
  EXPECT_TRUE(std::signbit(*decimal<double>("-1e-400", NanForm::Bare)));
  // 1e39 is an ordinary double but lies above the largest float, about 3.4e38, so the limits
  // follow the type asked for.
  EXPECT_EQ(decimal<float>("1e39", NanForm::Bare), std::numeric_limits<float>::infinity());
  EXPECT_EQ(decimal<float>("0.1", NanForm::Bare), 0.1F);
  // Far more leading zeros than any exponent cap still tell underflow from overflow.
  const std::string tiny = "0." + std::string(2'000, '0') + "1e1000";
  // The 1 stands at decimal place 2001, so the value is 1e-2001 times 1e1000, or 1e-1001, which
  // underflows to zero. Judging by the written exponent alone would give infinity.
  EXPECT_EQ(decimal<double>(tiny, NanForm::Bare), 0.0);
}

TEST(DecimalFloat, NanFormDecidesPayloadAndSign) {
  struct Case {
    std::string_view text;
    bool bare_nan;
    bool payload_nan;
    bool payload_negative;
  };
  // Bare takes the plain word with an optional sign. WithPayload also takes parentheses, empty or
  // holding letters, digits and underscores; a hyphen inside, a missing bracket or text after it
  // is refused.
  const Case cases[] = {
      {"nan", true, true, false},       {"NaN", true, true, false},
      {"-nan", true, true, true},       {"+nan", true, true, false},
      {"nan()", false, true, false},    {"-nan(ab_1)", false, true, true},
      {"nan(", false, false, false},    {"nan(a-b)", false, false, false},
      {"nan(a)b", false, false, false}, {"nanx", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> bare = decimal<double>(c.text, NanForm::Bare);
    // NaN is unequal even to itself, so the value cannot be compared with an expected one and is
    // tested with isnan.
    EXPECT_EQ(bare.has_value() && std::isnan(*bare), c.bare_nan);
    // Bare drops the sign, so "-nan" must come out positive here, while WithPayload below keeps
    // it.
    if (bare.has_value()) {
      EXPECT_FALSE(std::signbit(*bare));
    }
    const std::optional<float> payload = decimal<float>(c.text, NanForm::WithPayload);
    EXPECT_EQ(payload.has_value() && std::isnan(*payload), c.payload_nan);
    if (payload.has_value()) {
      EXPECT_EQ(std::signbit(*payload), c.payload_negative);
    }
  }
}

}  // namespace
}  // namespace morvel_show_core::cell_numbers
