// Trigger plans: the timed list of MIDI bytes and OSC messages, each with its route, that the
// output engine sends when a song is chosen or one of its presets is fired; the builder that
// makes a plan from a song, the library's presets and devices and the trigger settings; the
// plan's JSON form; and the next/previous preset step. Pure functions, no state of their own.
//
//   const trigger::Plan plan = TRY(trigger::build(song, presets, devices, settings, {}));
//   answer["plan"] = plan.to_json();
//   const std::size_t next = TRY(trigger::navigate(current, +1, playable.size(), settings.wrap));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/src/trigger_settings.h"

namespace morvel_show_core::trigger {

// The refusals of build(), in the order in which they can arise. build() also passes on the
// sentences of Settings::validate, Preset::validate, Message::bytes and of reading the Song
// Select number (kSongSelectTooLarge, kSongSelectOutOfRange).
inline constexpr std::string_view kMissingSongPreset =
    "Een gekoppeld preset ontbreekt of heeft een conflict";
inline constexpr std::string_view kSongSelectTooLarge = "Getal te groot";
inline constexpr std::string_view kSongSelectOutOfRange =
    "De MIDI-bronwaarde moet tussen 0 en 127 liggen.";
inline constexpr std::string_view kTooLong = "Triggerplan duurt te lang";
inline constexpr std::string_view kCyclic = "Cyclische of te diepe presetkoppeling";
inline constexpr std::string_view kMissingPreset = "Preset ontbreekt of heeft een conflict";
inline constexpr std::string_view kBlocked = "Preset geblokkeerd; bekijk de bronwaarschuwing";
inline constexpr std::string_view kMissingAttached =
    "Gekoppelde preset ontbreekt of heeft een conflict";
inline constexpr std::string_view kMissingRoute = "MIDI-route ontbreekt of heeft een conflict";
inline constexpr std::string_view kTooLarge = "Triggerplan is te groot";
inline constexpr std::string_view kBadSchedule = "Ongeldige planning";
inline constexpr std::string_view kMissingExtraDevice =
    "Een extra MIDI-apparaat ontbreekt of heeft een conflict";

// The refusals of navigate().
inline constexpr std::string_view kNoStep = "Geen volgende/vorige preset";
inline constexpr std::string_view kEndOfList = "Einde van prediredadi";

// The limits build() keeps for one plan.
inline constexpr std::size_t kMaxEvents = 256;
inline constexpr std::size_t kMaxPlanBytes = 16'384;
inline constexpr std::uint32_t kMaxPlanMs = 3'600'000;
inline constexpr std::size_t kMaxExpansions = 256;

// The mode of every plan built here: the output engine decides what is really sent.
inline constexpr std::string_view kSimulation = "simulation";
// The `source_id` that marks the library's sampler device, whose steps follow the setting
// `external_sampler`.
inline constexpr std::string_view kSamplerSourceId = "VO8RuD";

// Where an event's bytes go, tagged in JSON by "kind": "all_ports", "named" (with "port") or
// "destination" (with "destination").
struct Route {
  struct AllPorts {
    friend bool operator==(const AllPorts&, const AllPorts&) = default;
  };
  struct Named {
    std::string port;  // A MIDI port or output name; for an OSC event the message's device.
    friend bool operator==(const Named&, const Named&) = default;
  };

  // midi::Destination: a copy of the device's own destination record.
  std::variant<AllPorts, Named, midi::Destination> kind;

  // {"kind": ...} with "port" or "destination" beside it.
  boost::json::value to_json() const;
  // An object with a string "kind" naming one of the three variants byte for byte and the
  // variant's own key ("port" a string; "destination" read by midi::Destination::from_json,
  // which refuses unknown keys); every other key is dropped. Or the array ["all_ports"],
  // ["named", port], ["destination", destination]. Failures are the reader's own text.
  static Result<Route> from_json(const boost::json::value& json);

  friend bool operator==(const Route&, const Route&) = default;
};

// One timed output of a plan: MIDI bytes, or (with empty bytes) one OSC message.
struct Event {
  std::uint32_t at_ms = 0;               // From the start of the plan.
  std::optional<std::string> preset_id;  // None for the Song Select event.
  Route route;
  std::vector<std::uint8_t> bytes;  // Complete MIDI messages; empty for an OSC event.
  std::optional<Osc> osc;           // Present exactly for OSC events.

  // All five keys in declaration order; an absent "preset_id" or "osc" as null.
  boost::json::value to_json() const;
  // An object ("at_ms" a JSON integer of 32 unsigned bits, "route" and "bytes" (integers
  // 0..255) required; "preset_id" and "osc" absent or null meaning none; unknown keys
  // dropped) or the array [at_ms, preset_id, route, bytes, osc]. Failures are the reader's own
  // text.
  static Result<Event> from_json(const boost::json::value& json);

  friend bool operator==(const Event&, const Event&) = default;
};

struct Plan {
  std::string song_id;
  std::vector<Event> events;  // By `at_ms`; equal times in the order they were made.
  std::string mode;           // kSimulation in every plan built here; read as any text.

  // {"song_id", "events", "mode"}.
  boost::json::value to_json() const;
  // An object with the three keys required (unknown keys dropped) or the array
  // [song_id, events, mode]. Checks form only: none of the builder's limits. A problem in
  // any event refuses the whole plan. Failures are the reader's own text, which callers
  // replace by their own sentence.
  static Result<Plan> from_json(const boost::json::value& json);

  friend bool operator==(const Plan&, const Plan&) = default;
};

// The plan of `song`: with `only` absent the whole song (Song Select when the settings ask
// for it, the playable presets of the song, then the steps of the extra devices); with `only`
// the expansion of that one preset, without Song Select and without the extra-device pass
// (whether `only` belongs to the song is the caller's check). `presets` and `devices` are
// the library's records in library order; ids are looked up exactly as written, the first
// match winning. Refuses with the first failure met, and then makes no plan: invalid
// settings, a song preset id naming no preset, an unreadable Song Select number, an invalid
// or blocked preset, a missing attached preset, attachments in a cycle or more than 256
// expansions, a step device that is a UUID naming no device, a message that does not encode,
// more than 256 events or 16,384 bytes, a cursor beyond 3,600,000 ms, or an extra device id
// naming no device.
Result<Plan> build(const Song& song, std::span<const midi::Preset> presets,
                   std::span<const midi::Device> devices, const Settings& settings,
                   std::optional<std::string_view> only);

// The index one step in `direction` (+1 or -1) from `current` in a list of `count` presets,
// starting from just before the first when there is no current one. Past either end: the
// index modulo `count` when `wrap` is on, else kEndOfList. kNoStep for an empty list or any
// other direction.
Result<std::size_t> navigate(std::optional<std::size_t> current, std::int64_t direction,
                             std::size_t count, bool wrap);

// Whether `preset`, or an active preset attached to it (directly or further down), has a
// step for one of `extra_device_ids` that names an enabled library device. An inactive
// preset answers false and is not followed. Each preset is looked at once: `visited` holds
// the ids already looked at and is extended by the call. Ignores the sampler rule, the
// component order and the pinned options.
bool has_extra(const midi::Preset& preset, std::span<const midi::Preset> presets,
               std::span<const midi::Device> devices, std::span<const std::string> extra_device_ids,
               std::set<std::string>& visited);

}  // namespace morvel_show_core::trigger
