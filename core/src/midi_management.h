// The checks and request records around saving and deleting MIDI devices and presets: the
// check of a preset's paired and attached links against the library store before it is
// saved, and the bodies of the device-save and delete actions. Pure functions over values
// the caller owns; no state of its own.
//
//   const midi_management::Edit edit = TRY(midi_management::Edit::from_json(body));
//   TRY(preset.validate());
//   TRY(midi_management::validate_attachments(store, preset));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/midi.h"
#include "core/src/sync.h"

namespace morvel_show_core::midi_management {

using morvel_base::Result;

inline constexpr std::string_view kMissingPartner =
    "Gepaard preset ontbreekt of heeft een conflict";
inline constexpr std::string_view kCyclicOrDeep = "Cyclische of te diepe presetkoppeling";
inline constexpr std::string_view kMissingAttached =
    "Gekoppelde preset ontbreekt of heeft een conflict";
inline constexpr std::string_view kDeletedAttached = "Gekoppelde preset is verwijderd";
inline constexpr std::string_view kInvalidAttached = "Gekoppelde preset ongeldig";
inline constexpr std::string_view kAttachedTwice = "Dezelfde preset is tweemaal gekoppeld";
// The answers of the actions whose bodies do not read; the readers' own texts stay inside.
inline constexpr std::string_view kInvalidEdit = "Apparaatvelden ongeldig";
inline constexpr std::string_view kInvalidDelete = "Verwijderkeuze ongeldig";

// How many presets one check may expand, the candidate included.
inline constexpr std::size_t kMaxVisits = 256;

// Checks the links of `preset`, about to be saved, against the presets of `store`; the
// caller has run Preset::validate on it. In this order, the first failure answered:
// - the paired preset (preset_navigation::paired, midi::kInvalidPaired unchanged) must be
//   one live item with a single head, looked up under "preset:" plus the id as written
//   (kMissingPartner); its record is not read and its own links are not followed;
// - when the stored item of `preset` has one live head whose "trigger"."attached" equals
//   the candidate's list as JSON, the attachments are as they were and pass unexamined;
// - otherwise a depth-first walk from the candidate through the attached lists (stored
//   presets as stored, read but not validated) refuses a preset met again on its own path
//   or more than kMaxVisits expansions (kCyclicOrDeep), an attached item that is missing or
//   in conflict (kMissingAttached), deleted (kDeletedAttached) or not a preset record
//   (kInvalidAttached), and one list naming a preset twice (kAttachedTwice) before any of
//   its entries is looked up. A preset reached by two routes is expanded once per route.
// Reads `store` only through Store::values.
Result<void> validate_attachments(const sync::Store& store, const midi::Preset& preset);

// Reading rules of both request bodies: an object with the record's keys (any other key, a
// missing key or a value of another JSON type refuses it; only "destination" may be absent
// or null) or an array of exactly all field values in declaration order. Any other JSON
// value is refused. The failures are the reader's neutral description; the actions answer
// kInvalidEdit / kInvalidDelete instead. Nothing is trimmed or validated here.

// The body of "midi/device/save".
struct Edit {
  std::string id;
  std::string name;          // As sent; the action trims it.
  std::uint8_t channel = 0;  // Any JSON integer 0..255; the device check narrows it to 1..16.
  std::string numbering;
  bool enabled = false;
  std::optional<midi::Destination> destination;  // Read by Destination::from_json.
  std::set<std::string> heads;  // The item's head revision ids as the page read them.

  static Result<Edit> from_json(const boost::json::value& json);

  friend bool operator==(const Edit&, const Edit&) = default;
};

// The body of "midi/device/delete" and "midi/preset/delete".
struct Delete {
  std::string id;
  std::set<std::string> heads;

  static Result<Delete> from_json(const boost::json::value& json);

  friend bool operator==(const Delete&, const Delete&) = default;
};

}  // namespace morvel_show_core::midi_management
