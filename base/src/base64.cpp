/*
 * Turns bytes into base64 text and back, in the standard alphabet with padding and in the URL
 * alphabet without it. The public functions only choose an alphabet and a padding rule; one shared
 * encoder and one shared decoder do the work, the decoder through reverse tables built at compile
 * time. Decoding is strict: malformed text gives nullopt rather than partial bytes, while empty
 * text gives an empty vector. No state is kept between calls.
 */
#include "base/src/base64.h"

#include <array>
#include <cstddef>

namespace morvel_base::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kNotInAlphabet = 0xff;

using Reverse = std::array<std::uint8_t, 256>;

// Inverts an alphabet into a table indexed by byte value, so "T" at position 19 gives 19. Every
// other byte keeps the 0xff marker, which cannot clash with a real value because those end at 63.
constexpr Reverse reverse_of(std::string_view alphabet) {
  Reverse reverse{};
  for (std::uint8_t& value : reverse) {
    value = kNotInAlphabet;
  }
  for (std::size_t index = 0; index < alphabet.size(); ++index) {
    reverse[static_cast<unsigned char>(alphabet[index])] = static_cast<std::uint8_t>(index);
  }
  return reverse;
}

constexpr Reverse kStandardReverse = reverse_of(kStandard);
constexpr Reverse kUrlReverse = reverse_of(kUrl);

// The span borrows the text's storage, so the text must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string encode_with(std::span<const std::uint8_t> bytes, std::string_view alphabet,
                        bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters, exact with padding and an upper bound
  // without.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t index = 0;
  for (; index + 3 <= bytes.size(); index += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[index]} << 16) |
                                (std::uint32_t{bytes[index + 1]} << 8) | bytes[index + 2];
    out.push_back(alphabet[(group >> 18) & 63]);
    out.push_back(alphabet[(group >> 12) & 63]);
    out.push_back(alphabet[(group >> 6) & 63]);
    out.push_back(alphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - index;
  if (rest == 0) {
    return out;
  }
  // The missing low bytes stay zero, which the decoder insists on. The single byte 0x4D gives the
  // values 19 and 16, so "TQ", then "==" when padded.
  std::uint32_t group = std::uint32_t{bytes[index]} << 16;
  if (rest == 2) {
    group |= std::uint32_t{bytes[index + 1]} << 8;
  }
  out.push_back(alphabet[(group >> 18) & 63]);
  out.push_back(alphabet[(group >> 12) & 63]);
  if (rest == 2) {
    out.push_back(alphabet[(group >> 6) & 63]);
  }
  if (pad) {
    out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Decodes characters of one alphabet, without padding; refuses a length of 4n+1 and a last
// character whose unused low bits are not zero.
std::optional<std::vector<std::uint8_t>> decode_bare(std::string_view text,
                                                     const Reverse& reverse) {
  // One leftover character carries 6 bits, too few for a byte; the tail handling below has no case
  // for it and would drop it silently.
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  std::size_t count = 0;
  for (const char c : text) {
    const std::uint8_t value = reverse[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet) {
      return std::nullopt;
    }
    group = (group << 6) | value;
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // "TQ" leaves 0x4D0 here and yields 0x4D; "TR" leaves 0x4D1 and is refused, so two texts cannot
  // decode to the same byte.
  if (count == 2) {  // 12 bits: one byte and four unused bits.
    if ((group & 0x0f) != 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {  // 18 bits: two bytes and two unused bits.
    if ((group & 0x03) != 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes, kStandard, true);
}

std::string encode(std::string_view bytes) { return encode(as_bytes(bytes)); }

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  // Padding is mandatory here: "TQ==" decodes, "TQ" does not.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  // The bare part then has a length of 4n, 4n+3 or 4n+2, and the bare decoder refuses any
  // "=" left inside it (a third one, or one in the middle).
  return decode_bare(text.substr(0, text.size() - padding), kStandardReverse);
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes, kUrl, false);
}

std::string encode_url(std::string_view bytes) { return encode_url(as_bytes(bytes)); }

// Padded text is refused, since "=" is not in this alphabet.
std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
  return decode_bare(text, kUrlReverse);
}

}  // namespace morvel_base::base64
