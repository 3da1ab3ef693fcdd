// Base64 of RFC 4648 in its two strict forms: the standard alphabet with "=" padding, and
// the URL-safe alphabet without padding. The decoders accept only the one text the encoder
// would write for the bytes: no white space, no other alphabet, no missing or extra padding
// and no stray bits in the last character, so two different texts never carry the same
// bytes. Owns nothing; every function is thread-safe.
//
//   const std::string text = base64::encode(bytes);                   // "AAE=" for {0, 1}
//   const std::optional<std::vector<std::uint8_t>> back = base64::decode(text);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvel_base::base64 {

// Standard alphabet ("+", "/"), padded with "=" to a multiple of four characters.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// The bytes of `text` when it is exactly what encode() writes for them; nullopt otherwise.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding: a length of 4n, 4n+2 or 4n+3 characters.
std::string encode_url(std::span<const std::uint8_t> bytes);
std::string encode_url(std::string_view bytes);
// The bytes of `text` when it is exactly what encode_url() writes for them (no "=", no
// length of 4n+1, no stray bits); nullopt otherwise.
std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text);

}  // namespace morvel_base::base64
