// Who holds the MIDI cue role (the one band device that sends the show's MIDI cues): an
// ownership chain from the first holder through every hand-over, the hand-over itself, the
// merge of two devices' chains and their checks, and the band's cue binding. Pure functions
// over values; only a hand-over draws a random id. Texts are compared byte for byte and
// never normalised.
//
//   const Ownership handed = TRY(chain.transfer(own_device_id, std::move(receiver)));
//   const Ownership merged = handed.merge(received);  // Check `received` first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_show_core::cue_ownership {

using morvel_base::Result;

// The most hand-overs a valid chain holds.
inline constexpr std::size_t kMaxTransfers = 128;

// One hand-over of the role.
struct Transfer {
  std::string id;    // A UUID text, unique within its chain.
  std::string from;  // The holder before this hand-over.
  std::string to;    // The new holder, a UUID text other than `from`.

  // {"id", "from", "to"} in that order.
  boost::json::value to_json() const;
  // An object with exactly those three keys, all strings, or an array of exactly three
  // strings. Shape only; the failure is the reader's neutral text.
  static Result<Transfer> from_json(const boost::json::value& json);

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// The chain: the first holder and every hand-over since, oldest first.
struct Ownership {
  std::string root;                 // Device id of the first holder, a UUID text.
  std::vector<Transfer> transfers;  // At most kMaxTransfers in a valid chain.
  bool conflict = false;            // Came out of a merge of disagreeing chains.

  // The current holder: the `to` of the last transfer, or `root`. Ignores `conflict` and
  // validity. The view lives as long as this chain is unchanged.
  std::string_view owner() const;

  // A new chain with one hand-over from `from` to `to` appended under a fresh version 4
  // id, `conflict` false. Refuses with "Alleen het huidige MIDI-apparaat kan de rol
  // overdragen" a chain in conflict or a `from` that is not exactly the holder; then with
  // the new chain's check ("Ongeldige MIDI-overdracht" for a `to` that is no UUID text or
  // is the holder, "MIDI-eigenaarschap ongeldig of overdrachtshistorie vol" for a 129th
  // hand-over). This chain stays as it was.
  Result<Ownership> transfer(std::string_view from, std::string to) const;

  // When the two chains agree (equal roots, one's transfers a prefix of the other's,
  // neither in conflict): the longer one, this one on a tie, with `conflict` false.
  // Otherwise this chain's root and transfers with `conflict` true, so a conflict sticks
  // through every later merge. Checks neither chain; never fails.
  Ownership merge(const Ownership& other) const;

  // A UUID `root` and at most kMaxTransfers transfers, else "MIDI-eigenaarschap ongeldig
  // of overdrachtshistorie vol"; then from the root on, each transfer with a UUID id not
  // used before, `from` the holder of that moment and a UUID `to` other than the holder,
  // else "Ongeldige MIDI-overdracht". `conflict` is not checked.
  Result<void> validate() const;

  // {"root", "transfers"}, then "conflict": true only when in conflict.
  boost::json::value to_json() const;
  // An object with "root" (string) and "transfers" (array of Transfer) and optionally
  // "conflict" (boolean, false when absent; null is refused), no other key; or an array of
  // those two or three values in order. Shape only; the failure is the reader's text.
  static Result<Ownership> from_json(const boost::json::value& json);

  // Equal roots, transfers and conflict flags.
  friend bool operator==(const Ownership&, const Ownership&) = default;
};

// The band's cue binding, kept in the library record.
struct Binding {
  std::string group;    // The band group of the peer link: 32 hexadecimal digits.
  Ownership ownership;  // The chain of that band.

  // `group` exactly 32 ASCII hexadecimal digits in either case, else "MIDI-bandbinding
  // ongeldig"; then the chain's check with its own sentences.
  Result<void> validate() const;

  // {"group", "ownership"} in that order.
  boost::json::value to_json() const;
  // An object with exactly those two keys, both required, or an array of the two values.
  // Shape only; the failure is the reader's neutral text.
  static Result<Binding> from_json(const boost::json::value& json);

  friend bool operator==(const Binding&, const Binding&) = default;
};

}  // namespace morvel_show_core::cue_ownership
