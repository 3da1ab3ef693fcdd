// Random (version 4) and name-based UUIDs, and the check of UUID text. Ids are stored as the
// text the user or peer wrote; parse() only decides whether that text is a UUID, it never
// normalises it. Owns no state; new ids take their bytes from base/src/random.h, name-based
// ones from base/src/sha256.h.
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

// The id of the record `id` of the family `kind` (a record made from another app's row, an
// appointment of a feed), the same on every device and every run: the SHA-256 of
// "morvel:bandhelper:" + kind + ":" + id, its first 16 bytes with version 5 and the RFC 4122
// variant, as a lower-case hyphenated UUID text. `kind` and `id` are used as they come, never
// trimmed. The prefix is part of every id already stored, so it stays as it is for every
// kind. Thread-safe. Defined in the platform part (uuid_stable.cpp), as it hashes.
std::string stable_id(std::string_view kind, std::string_view id);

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
