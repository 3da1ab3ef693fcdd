/*
 * Converts UUIDs between bytes and text. Parsing picks the form by length alone, as the four
 * accepted lengths (32, 36, 38 and 45) all differ; it strips whatever wraps a hyphenated text and
 * brings every form down to one routine that decodes 32 hex digits. Generation overwrites the six
 * fixed bits of random bytes and then goes through the public formatter. All working state is
 * local to a call.
 */
#include "base/src/uuid.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "base/src/random.h"
#include "base/src/text.h"

namespace morvel_base::uuid {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kSimpleLength = 32;
constexpr std::size_t kHyphenatedLength = 36;
// Where the hyphens of the 8-4-4-4-12 form stand.
constexpr std::size_t kHyphens[] = {8, 13, 18, 23};

// `digits` must hold exactly 32 hexadecimal digits.
std::optional<Bytes> parse_digits(std::string_view digits) {
  if (digits.size() != kSimpleLength) {
    return std::nullopt;
  }
  Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::optional<std::uint8_t> high = text::hex_digit(digits[2 * i]);
    const std::optional<std::uint8_t> low = text::hex_digit(digits[2 * i + 1]);
    if (!high || !low) {
      return std::nullopt;
    }
    // The first digit of a pair is the high nibble: "67" gives 6 << 4 | 7 = 0x67.
    bytes[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return bytes;
}

std::optional<Bytes> parse_hyphenated(std::string_view text) {
  if (text.size() != kHyphenatedLength) {
    return std::nullopt;
  }
  std::array<char, kSimpleLength> digits{};
  std::size_t count = 0;
  std::size_t next_hyphen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bounds test must come first: after the hyphen at 23, `next_hyphen` is 4, one past the
    // end of kHyphens.
    const bool hyphen_here = next_hyphen < std::size(kHyphens) && i == kHyphens[next_hyphen];
    if (hyphen_here) {
      if (text[i] != '-') {
        return std::nullopt;
      }
      ++next_hyphen;
    } else {
      // Cannot overrun `digits`: of the 36 positions four are hyphens, which leaves 32.
      digits[count++] = text[i];  // A stray '-' here fails as a non-hex digit.
    }
  }
  return parse_digits(std::string_view(digits.data(), count));
}

bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    // Only `text` is folded, so a capital in `lower_prefix` would never match.
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != lower_prefix[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

Bytes new_v4_bytes() {
  Bytes bytes{};
  random::fill(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // Keeps the low six bits: 0xff becomes 0xbf, so the fourth group starts with 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return bytes;
}

std::string new_v4() { return hyphenated(new_v4_bytes()); }

std::string hyphenated(const Bytes& bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(kHyphenatedLength);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two characters per byte plus the hyphens already written put these at text offsets 8, 13, 18
    // and 23, where the parser expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::optional<Bytes> parse(std::string_view text) {
  switch (text.size()) {
    case kSimpleLength:
      return parse_digits(text);
    case kHyphenatedLength:
      return parse_hyphenated(text);
    case kHyphenatedLength + 2:
      if (text.front() != '{' || text.back() != '}') {
        return std::nullopt;
      }
      return parse_hyphenated(text.substr(1, kHyphenatedLength));
    case kUrnPrefix.size() + kHyphenatedLength:
      if (!starts_with_ignoring_case(text, kUrnPrefix)) {
        return std::nullopt;
      }
      return parse_hyphenated(text.substr(kUrnPrefix.size()));
    default:
      return std::nullopt;
  }
}

bool is_uuid(std::string_view text) { return parse(text).has_value(); }

}  // namespace morvel_base::uuid
