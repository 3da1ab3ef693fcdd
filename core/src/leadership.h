// The leadership clock: every choice of a leading band device is stamped with a
// `Leadership` value, and of two values the newer one wins, so devices that hear of each
// other's choices late and in any order agree on the leader. Pure functions over values;
// only `next` reads the wall clock and draws a random id.
//
//   const Leadership mine = TRY(Leadership::next(stored, own_device_id));
//   if (received.validate() && received.newer_than(mine)) { adopt(received); }
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_show_core::leadership {

using morvel_base::Result;

// The largest valid `milliseconds`: 2^53 - 1, which every JSON reader keeps exactly.
inline constexpr std::uint64_t kMaxMilliseconds = 9'007'199'254'740'991;

struct Leadership {
  std::uint8_t version = 1;        // 1 in a valid record.
  std::string leader;              // Device id of the leading device, a UUID text.
  std::uint64_t milliseconds = 0;  // Wall-clock time of the choice; 1 to kMaxMilliseconds.
  std::uint32_t counter = 0;       // Orders choices that share one `milliseconds`.
  std::string choice;              // A UUID text that names this one choice.

  // Strictly newer than `other`: by `milliseconds`, then `counter`, then `choice` and then
  // `leader` as byte strings (a prefix is the smaller); `version` takes no part. A total
  // order: of two records that differ in those four, exactly one is newer.
  bool newer_than(const Leadership& other) const;

  // The record for a new choice of `leader`, newer than `previous` whatever the wall clock
  // says: the clock's milliseconds (1 before 1970) with counter 0 when it has moved past
  // `previous`, otherwise `previous`'s milliseconds with its counter plus one. `choice` is
  // a fresh version 4 UUID. Refuses an invalid `previous` or result with "Leidende
  // nummerkeuze ongeldig" (a `leader` that is no UUID text, a clock reading 0 or beyond
  // kMaxMilliseconds), and a full counter with "Leiderkeuzeklok is vol".
  static Result<Leadership> next(const std::optional<Leadership>& previous, std::string leader);

  // The record for a leader known only by its device id: `leader` and `choice` both that
  // text, milliseconds 1 and counter 0, older than any record `next` makes. "Leidende
  // nummerkeuze ongeldig" when the text is no UUID text.
  static Result<Leadership> legacy(std::string leader);

  // Version 1, `leader` and `choice` UUID texts in any of the four forms, milliseconds
  // from 1 to kMaxMilliseconds; any counter. Else "Leidende nummerkeuze ongeldig".
  Result<void> validate() const;

  // {"version", "leader", "milliseconds", "counter", "choice"} in that order; through
  // json::record_text the compact text of peer messages and peer.json.
  boost::json::value to_json() const;
  // An object with exactly those five keys, or an array of exactly the five values in that
  // order. Refuses a missing, unknown or null key, another JSON type, a float and an
  // integer outside its field's width. Checks the shape only; the failure is the reader's
  // neutral text.
  static Result<Leadership> from_json(const boost::json::value& json);

  // All five fields equal, texts byte for byte.
  friend bool operator==(const Leadership&, const Leadership&) = default;
};

}  // namespace morvel_show_core::leadership
