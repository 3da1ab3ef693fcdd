// The MIDI rehearsal: a dry run of what a song's presets would send, step by step, with the
// device, the moment and the exact bytes of each step. Nothing is sent; the controller shows
// rehearsals to the page and keeps recent ones in the library. Plain values, pure functions.
//
//   const simulation::Rehearsal rehearsal = TRY(simulation::Rehearsal::build(id, song, presets));
//   data.rehearsals.push_back(rehearsal);  // Passes validate(), as the library loader asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/midi.h"
#include "core/src/records.h"

namespace morvel_show_core::simulation {

using morvel_base::Result;

inline constexpr std::string_view kMissingPreset =
    "Een gekoppeld preset ontbreekt of heeft een conflict";
inline constexpr std::string_view kTooLong = "Presetvolgorde is te lang";
inline constexpr std::string_view kTooBig =
    "Gebruik maximaal 256 stappen en 16 KiB aan MIDI-gegevens per proef.";
inline constexpr std::string_view kInvalidRehearsal = "MIDI-proefhistorie ongeldig";
inline constexpr std::string_view kInvalidPlannedStep = "MIDI-proefstap ongeldig";

inline constexpr std::size_t kMaxSteps = 256;
inline constexpr std::size_t kMaxBytes = 16'384;
inline constexpr std::size_t kMaxText = 80;  // title, preset_name, device
inline constexpr std::uint32_t kMaxGapMs = 10'000;

// Reading (both records): an object with exactly the record's keys, all required (a missing
// or unknown key, another JSON type, an `at_ms` outside 32 bits or a byte outside 0..255
// refuses it), or an array of exactly all field values in declaration order. Failures are
// the reader's neutral description. Reading does not validate. Writing: an object with the
// keys in declaration order, `bytes` as an array of numbers.

// One step as it would go out.
struct PlannedStep {
  std::string preset_id;  // As the song lists it.
  std::string preset_name;
  std::string device;       // The step's device text.
  std::uint32_t at_ms = 0;  // From the start of the rehearsal.
  std::vector<std::uint8_t> bytes;

  boost::json::value to_json() const;
  static Result<PlannedStep> from_json(const boost::json::value& json);

  friend bool operator==(const PlannedStep&, const PlannedStep&) = default;
};

// A rehearsal; copying it copies everything (the library keeps its own copies).
struct Rehearsal {
  std::string request_id;
  std::string song_id;
  std::string title;
  std::vector<PlannedStep> steps;  // In time order.

  // The rehearsal of every step of every preset that `song` lists, in song order (a preset
  // listed twice plays twice): each step at the sum of the `delay_ms` of all steps up to
  // and including it, across presets. Each listed id is the first of `presets` with exactly
  // that `id`. Refuses, at the first problem, in this order per preset: kMissingPreset; the
  // sentence of Preset::validate; "Preset '<name>' is geblokkeerd: <reason>" for a blocked
  // preset; then per step kTooLong when the time passes 32 bits, the sentence of
  // Message::bytes, kTooBig for a 257th step or more than 16,384 bytes in all.
  // The result always passes validate(), so whatever build answers may be stored: a request
  // id, song id, title or preset id that a stored rehearsal may not hold is refused with the
  // sentence validate() gives for it. No partial rehearsal is returned.
  static Result<Rehearsal> build(std::string request_id, const Song& song,
                                 std::span<const midi::Preset> presets);

  // In this order, the first failure answered: kInvalidRehearsal unless `request_id` and
  // `song_id` are UUID texts, `title` has 1..80 characters without control character, there
  // are at most 256 steps and at most 16,384 bytes in all; then per step kInvalidPlannedStep unless
  // `preset_id` is a UUID text, `preset_name` and `device` have 1..80 characters without
  // control character and `at_ms` is 0..10,000 ms after the previous step's (the first
  // measured from 0), and the sentence of Message::bytes unless `bytes` is valid raw MIDI.
  Result<void> validate() const;

  boost::json::value to_json() const;
  static Result<Rehearsal> from_json(const boost::json::value& json);

  friend bool operator==(const Rehearsal&, const Rehearsal&) = default;
};

}  // namespace morvel_show_core::simulation
