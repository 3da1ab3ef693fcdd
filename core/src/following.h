// What band devices, browsers and the online library compare to see whether a library moved:
// the revision digest over the heads of every item of the revisioned store. Pure function;
// it keeps no cache, so every call walks the whole store.
//
//   if (following::revision_digest(before) != following::revision_digest(after)) { sync(); }
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/src/sync.h"

namespace morvel_show_core::following {

// Where a device stands in the show.
struct ShowPosition {
  std::optional<std::string> current;   // Id of the current song.
  std::optional<std::string> set;       // Id of the active setlist; none: the whole library.
  std::optional<std::uint64_t> index;   // Place of the current song in the playing order.

  friend bool operator==(const ShowPosition&, const ShowPosition&) = default;
};

// A show position as followers receive it, stamped so that a newer report can be told from
// an older one.
struct StampedPosition {
  std::string session;        // The position session of the run that made the stamp.
  std::uint64_t sequence = 0;  // The run's position sequence at the time of the stamp.
  ShowPosition position;

  friend bool operator==(const StampedPosition&, const StampedPosition&) = default;
};

// 64 lower-case hexadecimal digits: the SHA-256 of the compact JSON object that maps every
// item key of `store`, in ascending byte order, to the array of its head revision ids in
// ascending byte order ("{}" for an empty store). Depends only on keys and heads, never on
// revision contents, so any new revision of any item changes it. Never fails. The caller's
// lock on the store covers the call.
std::string revision_digest(const sync::Store& store);

}  // namespace morvel_show_core::following
