// Where a device stands in the show, as followers receive it (the show position and its
// stamped form, with their JSON forms), and what band devices, browsers and the online
// library compare to see whether a library moved: the revision digest over the heads of
// every item of the revisioned store. Pure values and functions; nothing is cached.
//
//   const StampedPosition leader = TRY(StampedPosition::from_text(message_part));
//   if (following::revision_digest(before) != following::revision_digest(after)) { sync(); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/sync.h"

namespace morvel_show_core::following {

using morvel_base::Result;

// The longest position text `from_text` reads; a real one is a few hundred bytes.
inline constexpr std::size_t kMaxPositionText = 64 * 1024;

// Reading (both records): an object with only the listed keys, or an array of exactly three
// values in declaration order. A repeated key, an unknown key, a wrong JSON type, a float
// or a number outside 0 to 2^64 - 1 is refused. Texts are taken as they are: no UUID or
// length check. Failures are the reader's neutral description; callers answer their own.

// Where a device stands in the show.
struct ShowPosition {
  std::optional<std::string> current;  // Id of the current song.
  std::optional<std::string> set;      // Id of the active setlist; none: the whole library.
  std::optional<std::uint64_t> index;  // Place of the current song in the playing order.

  // {"current", "set", "index"} in that order, null for an unset value.
  boost::json::value to_json() const;
  // The compact text of peer messages: to_json() without white space, in that key order.
  std::string to_text() const;
  // A missing key reads as null.
  static Result<ShowPosition> from_json(const boost::json::value& json);
  // At most kMaxPositionText bytes of strict JSON (no repeated keys), then from_json.
  static Result<ShowPosition> from_text(std::string_view text);

  friend bool operator==(const ShowPosition&, const ShowPosition&) = default;
};

// A show position as followers receive it, stamped so that a newer report can be told from
// an older one.
struct StampedPosition {
  std::string session;         // The position session of the run that made the stamp.
  std::uint64_t sequence = 0;  // The run's position sequence at the time of the stamp.
  ShowPosition position;

  // {"session", "sequence", "position"} in that order.
  boost::json::value to_json() const;
  // The compact text of peer messages, in that key order.
  std::string to_text() const;
  // All three keys are required; "position" must be a show position (null is refused).
  static Result<StampedPosition> from_json(const boost::json::value& json);
  // At most kMaxPositionText bytes of strict JSON (no repeated keys), then from_json.
  static Result<StampedPosition> from_text(std::string_view text);

  friend bool operator==(const StampedPosition&, const StampedPosition&) = default;
};

// 64 lower-case hexadecimal digits: the SHA-256 of the compact JSON object that maps every
// item key of `store`, in ascending byte order, to the array of its head revision ids in
// ascending byte order ("{}" for an empty store). Depends only on keys and heads, never on
// revision contents, so any new revision of any item changes it. Never fails. The caller's
// lock on the store covers the call.
std::string revision_digest(const sync::Store& store);
// The text revision_digest hashes, and its digest: for a holder that keeps the text.
std::string revision_digest_text(const sync::Store& store);
std::string digest_of_text(std::string_view text);
// Brings `text`, the revision_digest_text of the store before its last change, up to date
// with `store` after that change was an edit of the item `key` alone. False, with `text`
// unchanged, when the item is new to the text (its place in it must be found anew).
bool update_digest_text(std::string& text, const sync::Store& store, std::string_view key);

}  // namespace morvel_show_core::following
