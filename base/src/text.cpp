/*
 * Decodes, classifies and rewrites UTF-8 text, with one decoder, next_scalar, setting what counts
 * as a character and how far a bad byte moves the position. Forward walks call it in a loop, and
 * the backward step of trimming calls it too, so both directions stop at the same boundaries.
 * Character properties come from sorted range tables by binary search, with small ASCII arrays
 * built from those tables at compile time in front. Checks and counts first skip runs of printable
 * ASCII eight bytes at a time and decode only what stops a run. The hex, digit, ASCII-case and
 * splitting helpers work on single bytes and never decode. Nothing here keeps state between calls.
 */
#include "base/src/text.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>

#include "base/unicode_tables.inc"

namespace morvel_base::text {
namespace {

using tables::LowerExpansion;
using tables::LowerRun;
using tables::Range;

constexpr char32_t kMaxScalar = 0x10FFFF;
// Sigma is the one character whose lower case to_lower picks by its neighbours, so it is handled
// there and bypasses append_lower.
constexpr char32_t kCapitalSigma = U'\u03A3';
constexpr char32_t kSmallSigma = U'\u03C3';
constexpr char32_t kFinalSmallSigma = U'\u03C2';

constexpr bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

constexpr bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0u) == 0x80u;
}

// Finds the first range that starts after `c`; the range before it is then the only one that can
// hold `c`. This needs `ranges` sorted by `first` and not overlapping. A `c` below the first range
// has no range before it, hence the test against begin().
constexpr bool in_ranges(std::span<const Range> ranges, char32_t c) {
  const auto after = std::ranges::upper_bound(ranges, c, {}, &Range::first);
  return after != ranges.begin() && c <= std::prev(after)->last;
}

// Looks up the run as in_ranges does, then checks the stride: in a run from 0x100 with stride 2
// and delta 1, 0x100 maps to 0x101, while 0x101 is at an odd offset and comes back unchanged.
constexpr char32_t simple_lower(char32_t c) {
  const std::span<const LowerRun> runs = tables::kLowerRuns;
  const auto after = std::ranges::upper_bound(runs, c, {}, &LowerRun::first);
  if (after == runs.begin()) {
    return c;
  }
  const LowerRun& run = *std::prev(after);
  if (c > run.last || (c - run.first) % run.stride != 0) {
    return c;
  }
  // Signed 64-bit arithmetic lets a run carry a negative delta without wrapping.
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
}

// The ASCII fast paths read these, built from the same tables, so they cannot disagree with
// the general lookups.
enum AsciiFlag : std::uint8_t { kWhiteSpaceFlag = 1, kCasedFlag = 2, kCaseIgnorableFlag = 4 };

constexpr std::array<std::uint8_t, 128> kAsciiFlags = [] {
  std::array<std::uint8_t, 128> flags{};
  for (char32_t c = 0; c < flags.size(); ++c) {
    flags[c] =
        static_cast<std::uint8_t>((in_ranges(tables::kWhiteSpace, c) ? kWhiteSpaceFlag : 0) |
                                  (in_ranges(tables::kCased, c) ? kCasedFlag : 0) |
                                  (in_ranges(tables::kCaseIgnorable, c) ? kCaseIgnorableFlag : 0));
  }
  return flags;
}();

// Computed at compile time, so where asserts are enabled a mapping that left ASCII would stop the
// build, not a running program.
constexpr std::array<char, 128> kAsciiLower = [] {
  std::array<char, 128> lower{};
  for (char32_t c = 0; c < lower.size(); ++c) {
    const char32_t mapped = simple_lower(c);
    assert(mapped < 0x80);  // ASCII lower-cases within ASCII.
    lower[c] = static_cast<char>(mapped);
  }
  return lower;
}();

// Precondition: c < 0x80. The array has 128 entries and the index is not checked, so callers test
// the range first.
bool has_ascii_flag(char32_t c, AsciiFlag flag) { return (kAsciiFlags[c] & flag) != 0; }

bool is_cased(char32_t c) {
  return c < 0x80 ? has_ascii_flag(c, kCasedFlag) : in_ranges(tables::kCased, c);
}

bool is_case_ignorable(char32_t c) {
  return c < 0x80 ? has_ascii_flag(c, kCaseIgnorableFlag) : in_ranges(tables::kCaseIgnorable, c);
}

// The scalar value that ends at the end of `text` (non-empty), read the way next_scalar reads
// it from the front, and where it starts. Used from the end of the text backwards, always at
// a boundary next_scalar would also stop at.
char32_t last_scalar(std::string_view text, std::size_t& start) {
  assert(!text.empty());
  std::size_t lead = text.size() - 1;
  // Steps back over at most three continuation bytes, since the longest sequence is four bytes.
  while (lead > 0 && text.size() - lead < 4 && is_continuation(text[lead])) {
    --lead;
  }
  std::size_t pos = lead;
  const char32_t c = next_scalar(text, pos);
  // The sequence counts only if it ends exactly at the end of `text`. For "A" followed by a stray
  // 0x82, the walk back lands on "A", which decodes to one byte and leaves 0x82 over, so that byte
  // is reported alone.
  if (pos == text.size()) {
    start = lead;
    return c;
  }
  start = text.size() - 1;  // A bad byte on its own.
  return kReplacementCharacter;
}

// Whether the first character of `text` that is not Case_Ignorable is Cased: the "followed by"
// half of Final_Sigma.
bool cased_follows(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_scalar(text, pos);
    if (!is_case_ignorable(c)) {
      return is_cased(c);
    }
  }
  return false;
}

// Expansions are searched first because they take precedence over the one-to-one mapping and may
// append several scalars.
void append_lower(std::string& out, char32_t c) {
  const std::span<const LowerExpansion> expansions = tables::kLowerExpansions;
  const auto expansion = std::ranges::lower_bound(expansions, c, {}, &LowerExpansion::from);
  if (expansion != expansions.end() && expansion->from == c) {
    for (std::size_t i = 0; i < expansion->size; ++i) {
      append_utf8(out, expansion->to[i]);
    }
    return;
  }
  append_utf8(out, simple_lower(c));
}

}  // namespace

// On success `pos` moves by the whole sequence, on any failure by one byte, so the bytes after a
// bad lead are each tried again as a start: E2 82 41 gives U+FFFD, U+FFFD, "A". Either way `pos`
// advances, which is what ends the callers' loops.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  assert(pos < text.size());
  const auto byte_at = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte_at(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t scalar = 0;
  char32_t smallest = 0;  // Anything below is an overlong form.
  // C0 and C1 could only begin overlong two-byte forms and F5 upwards only values beyond U+10FFFF,
  // so these leads are refused here, along with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1Fu;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0Fu;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07u;
    smallest = 0x10000;
  } else {
    ++pos;
    return kReplacementCharacter;
  }
  // Must come before the loop below, which reads `length` bytes without checking the end.
  if (text.size() - pos < length) {
    ++pos;
    return kReplacementCharacter;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char byte = byte_at(pos + i);
    if ((byte & 0xC0u) != 0x80u) {
      ++pos;
      return kReplacementCharacter;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    scalar = (scalar << 6) | (byte & 0x3Fu);
  }
  // The lead and continuation bits alone let some bad forms through: E0 80 80 yields 0, below
  // 0x800, and F4 90 80 80 yields 0x110000.
  if (scalar < smallest || is_surrogate(scalar) || scalar > kMaxScalar) {
    ++pos;
    return kReplacementCharacter;
  }
  pos += length;
  return scalar;
}

std::u32string decode(std::string_view text) {
  std::u32string scalars;
  // Enough for any input, since every scalar uses at least one byte.
  scalars.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    scalars.push_back(next_scalar(text, pos));
  }
  return scalars;
}

// The length follows from the size of `c`; the lead byte takes the top bits and each later byte
// six more. U+20AC gives 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C, so E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (is_surrogate(c) || c > kMaxScalar) {
    c = kReplacementCharacter;
  }
  const auto put = [&out](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

std::string encode(std::u32string_view scalars) {
  std::string out;
  // Exact for ASCII only; other text makes the string grow.
  out.reserve(scalars.size());
  for (const char32_t c : scalars) {
    append_utf8(out, c);
  }
  return out;
}

namespace {

// Where the run of printable ASCII bytes (U+0020 to U+007E) that starts at `pos` ends, found
// eight bytes at a time: nearly every text of a library is such runs, which need no decoding.
std::size_t printable_ascii_end(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    // memcpy reads the word at any alignment. Byte order doesn't matter, as the test only asks
    // whether some byte of the word stops the run.
    std::memcpy(&word, text.data() + pos, sizeof word);
    // A byte at or above 0x80, below 0x20, or equal to 0x7F (then word ^ 0x7F.. has a zero byte).
    const std::uint64_t deleted = word ^ (0x7F * kOnes);
    // A subtraction sets the high bit of a byte that was too small. Its borrow can also mark the
    // byte above, but only when a lower byte really matched, so the answer for the whole word is
    // right; the loop below finds the exact byte.
    if (((word | ((word - 0x20 * kOnes) & ~word) | ((deleted - kOnes) & ~deleted)) & kHigh) != 0) {
      break;
    }
    pos += 8;
  }
  // Bytes from 0x80 up fail one of the two comparisons whether char is signed or not.
  while (pos < text.size() && text[pos] >= 0x20 && text[pos] < 0x7F) {
    ++pos;
  }
  return pos;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    pos = printable_ascii_end(bytes, pos);
    if (pos == bytes.size()) {
      break;
    }
    const std::size_t start = pos;
    // A bad byte decodes as U+FFFD and moves one byte; a real U+FFFD takes three.
    if (next_scalar(bytes, pos) == kReplacementCharacter && pos - start == 1) {
      return false;
    }
  }
  return true;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  // The loop's ++count stands for the one scalar decoded at the end of each round; the break skips
  // it when the text ends with a plain run.
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const std::size_t plain_end = printable_ascii_end(text, pos);
    count += plain_end - pos;
    pos = plain_end;
    if (pos == text.size()) {
      break;
    }
    next_scalar(text, pos);
  }
  return count;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// With nothing allowed, the search in `allowed` never finds a match, so each control counts.
bool has_control(std::string_view text) { return has_control_except(text, {}); }

bool has_control_except(std::string_view text, std::u32string_view allowed) {
  for (std::size_t pos = 0; pos < text.size();) {
    pos = printable_ascii_end(text, pos);
    if (pos == text.size()) {
      break;
    }
    // Controls from U+0080 to U+009F are recognised only in their two-byte form, such as C2 85. A
    // lone 0x85 decodes as U+FFFD, which is no control.
    const char32_t c = next_scalar(text, pos);
    if (is_control(c) && allowed.find(c) == std::u32string_view::npos) {
      return true;
    }
  }
  return false;
}

bool is_white_space(char32_t c) {
  return c < 0x80 ? has_ascii_flag(c, kWhiteSpaceFlag) : in_ranges(tables::kWhiteSpace, c);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_start(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    // Decodes on a copy of the position, so `start` stays in front of the first character to keep.
    std::size_t next = start;
    if (!is_white_space(next_scalar(text, next))) {
      break;
    }
    start = next;
  }
  return text.substr(start);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // last_scalar sets `start` relative to the prefix, which begins where `text` does, so it
    // serves directly as the new end.
    std::size_t start = 0;
    if (!is_white_space(last_scalar(text.substr(0, end), start))) {
      break;
    }
    end = start;
  }
  return text.substr(0, end);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Whether the last character so far that is not Case_Ignorable is Cased: the "preceded by"
  // half of Final_Sigma, kept as we go instead of looking back.
  bool after_cased = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      // No expansion or sigma lookup is made for ASCII; only the flag for a later sigma is kept up
      // to date.
      out.push_back(kAsciiLower[byte]);
      if (!has_ascii_flag(byte, kCaseIgnorableFlag)) {
        after_cased = has_ascii_flag(byte, kCasedFlag);
      }
      ++pos;
      continue;
    }
    const char32_t c = next_scalar(text, pos);
    if (c == kCapitalSigma) {
      // `pos` is already past the sigma, so the rest of the text is what follows it. In "ΑΣ" the
      // sigma is final; in "ΑΣ.Α" the full stop is skipped, a Cased letter follows and it becomes
      // the ordinary small sigma.
      const bool word_final = after_cased && !cased_follows(text.substr(pos));
      append_utf8(out, word_final ? kFinalSmallSigma : kSmallSigma);
    } else {
      append_lower(out, c);
    }
    // Judged by the original character, not its lower case. An ignorable one leaves the flag
    // alone, so a letter before an apostrophe still counts.
    if (!is_case_ignorable(c)) {
      after_cased = is_cased(c);
    }
  }
  return out;
}

std::optional<int> fixed_digits(std::string_view text, std::size_t pos, std::size_t count) {
  // `pos` is tested first so that the subtraction can't wrap; adding pos + count instead could
  // overflow.
  if (pos > text.size() || count > text.size() - pos) {
    return std::nullopt;
  }
  // For "2024-05" with pos 5 and count 2 this goes 0, 0, 5. A count of 0 gives 0. Nine digits fit
  // a 32-bit int, and the limit is left to the caller.
  int number = 0;
  for (const char c : text.substr(pos, count)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    number = number * 10 + (c - '0');
  }
  return number;
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High half first: 0xAF picks entries 10 and 15, "af".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint8_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<std::uint8_t>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<std::uint8_t>(c - 'A' + 10);
  }
  return std::nullopt;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Works on UTF-8 as it stands, because the bytes of multi-byte characters lie outside A to Z.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = ascii_lower(c);
  }
  return lower;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // The sizes must be compared first, as std::equal reads as many bytes from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  // Ends on npos, not on the text's size: after "a," the position is 2, equal to the size, and one
  // more empty piece is due.
  for (std::size_t pos = 0; pos != std::string_view::npos;) {
    pieces.push_back(next_piece(text, separator, pos));
  }
  return pieces;
}

std::string_view next_piece(std::string_view text, char separator, std::size_t& pos) {
  // In "a,,b" `pos` goes 0, 2, 3, npos. A position equal to the size is valid and gives an empty
  // piece; beyond it, including npos, substr throws.
  const std::size_t end = text.find(separator, pos);
  const std::string_view piece = text.substr(pos, end == std::string_view::npos ? end : end - pos);
  pos = end == std::string_view::npos ? end : end + 1;
  return piece;
}

}  // namespace morvel_base::text
