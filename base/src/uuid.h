// Random (version 4) UUIDs and the check of UUID text. Ids are stored as the text the
// user or peer wrote; parse() only decides whether that text is a UUID, it never
// normalises it. Owns no state; new ids take their bytes from base/src/random.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvel_base::uuid {

using Bytes = std::array<std::uint8_t, 16>;

// 16 random bytes from random::fill() with the version nibble set to 4 and the RFC 4122
// variant bits (10xx). Thread-safe.
Bytes new_v4_bytes();
// A new version 4 UUID as 36 lower-case characters, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
// Thread-safe.
std::string new_v4();

// `bytes` in the hyphenated 8-4-4-4-12 form, lower case. Thread-safe.
std::string hyphenated(const Bytes& bytes);

// The bytes of `text` if it is a UUID in exactly one of these forms, hex digits in either
// case, any version and variant:
//   simple      "67e5504410b1426f9247bb680e5fe0c8"
//   hyphenated  "67e55044-10b1-426f-9247-bb680e5fe0c8"
//   braced      "{67e55044-10b1-426f-9247-bb680e5fe0c8}"
//   URN         "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8" (prefix in either case)
// Refuses (nullopt) everything else: other lengths, hyphens elsewhere, surrounding spaces,
// braces or the URN prefix around the simple form. Thread-safe.
std::optional<Bytes> parse(std::string_view text);

// Whether parse(text) accepts `text`. Thread-safe.
bool is_uuid(std::string_view text);

}  // namespace morvel_base::uuid
