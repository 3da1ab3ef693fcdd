// The MIDI set-up of the band library: MIDI messages and the exact bytes they send, the MIDI
// devices with their own network destinations, and the presets whose steps send messages to
// devices. Plain values with their JSON forms and checks; pure functions, no state.
//
//   const midi::Preset preset = TRY(midi::Preset::from_json(stored));
//   TRY(preset.validate());
//   const std::vector<std::uint8_t> wire = TRY(preset.steps[0].message.bytes());
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/field_checks.h"
#include "core/src/trigger_settings.h"

namespace morvel_show_core::midi {

using morvel_base::Result;
using PresetOptions = trigger::PresetOptions;

// The refusals of Message::bytes, the only ones it has.
inline constexpr std::string_view kBadChannel = "Het MIDI-kanaal moet tussen 1 en 16 liggen.";
inline constexpr std::string_view kBadValue = "MIDI-waarden moeten tussen 0 en 127 liggen.";
inline constexpr std::string_view kEmptyBank = "Leeg bankbericht";
inline constexpr std::string_view kBadRaw = "Ongeldige of onvolledige raw MIDI-data";

// The refusals of the record checks.
inline constexpr std::string_view kInvalidDestination = "Ongeldige eigen MIDI-bestemming";
inline constexpr std::string_view kInvalidDevice = "MIDI-apparaat ongeldig";
inline constexpr std::string_view kInvalidPreset = "Ongeldig MIDI-preset";
inline constexpr std::string_view kInvalidStep = "Ongeldig presetdoel of wachttijd";
inline constexpr std::string_view kInvalidPaired = "Ongeldig gepaard preset";

// Item keys of the library store: the prefix followed by the record's `id` as written.
inline constexpr std::string_view kDeviceKeyPrefix = "device:";
inline constexpr std::string_view kPresetKeyPrefix = "preset:";

inline constexpr std::size_t kMaxRawBytes = 4'096;
inline constexpr std::size_t kMaxSteps = 128;
inline constexpr std::uint16_t kMaxStepDelayMs = 10'000;
// The program numberings a device may name; they only change how the user interface counts.
inline constexpr std::string_view kNumberings[] = {"0..127", "1..128", "legacy:1", "legacy:2"};
inline constexpr std::string_view kTransports[] = {"rtp_midi", "android_midi"};

// The alternatives of a Message. Every number is held as read (0..255); the MIDI ranges
// (channel 1..16, data 0..127) are enforced only when the message is encoded.
struct Program {
  std::uint8_t channel = 1;  // As users count: 1..16.
  std::optional<std::uint8_t> bank_msb;
  std::optional<std::uint8_t> bank_lsb;
  std::uint8_t program = 0;
  friend bool operator==(const Program&, const Program&) = default;
};

struct Bank {
  std::uint8_t channel = 1;
  std::optional<std::uint8_t> bank_msb;
  std::optional<std::uint8_t> bank_lsb;
  friend bool operator==(const Bank&, const Bank&) = default;
};

struct Control {
  std::uint8_t channel = 1;
  std::uint8_t controller = 0;
  std::uint8_t value = 0;
  friend bool operator==(const Control&, const Control&) = default;
};

struct Raw {
  std::vector<std::uint8_t> bytes;  // Complete MIDI messages, sent as they stand.
  friend bool operator==(const Raw&, const Raw&) = default;
};

// One MIDI message as a preset step stores it, tagged in JSON by "kind": "program", "bank",
// "control" or "raw".
//
//   const midi::Message volume{midi::Control{.channel = 10, .controller = 7, .value = 100}};
//   volume.bytes();  // B9 07 64
struct Message {
  using Program = midi::Program;
  using Bank = midi::Bank;
  using Control = midi::Control;
  using Raw = midi::Raw;

  std::variant<Program, Bank, Control, Raw> kind;

  // The exact bytes on the wire, each message with its own status byte (never running
  // status): bank select MSB (CC 0) before LSB (CC 32) before the program change; a control
  // change as three bytes; raw data unchanged once it scans as complete MIDI messages.
  // Refuses with kBadChannel, kBadValue, kEmptyBank (a bank message with neither value) or
  // kBadRaw; the channel is checked before the other fields.
  Result<std::vector<std::uint8_t>> bytes() const;

  // The "kind" text of the alternative held.
  std::string_view tag() const;

  // "kind" and every field of the alternative; absent bank values as null, raw bytes as an
  // array of numbers.
  boost::json::value to_json() const;
  // Accepts an object tagged by "kind" (in any position) with exactly the alternative's
  // members (bank values absent or null meaning none), or an array of the tag and then every
  // field in declaration order. Numbers must be JSON integers 0..255. Does not encode.
  static Result<Message> from_json(const boost::json::value& json);

  friend bool operator==(const Message&, const Message&) = default;
};

// Whether `data` is what a raw message may hold: 1 to 4,096 bytes forming complete MIDI
// messages (running status, System Exclusive and real-time bytes allowed). The same rule as
// Message::bytes of a Raw message, without the copy.
bool valid_raw(std::span<const std::uint8_t> data);

// The MIDI 1.0 byte classes that the raw check and the output's command splitter share.
// Real time: 0xF8, 0xFA..0xFC, 0xFE, 0xFF (0xF9 and 0xFD are undefined, not real time).
bool is_real_time(std::uint8_t byte);
// Data bytes after a status byte that starts a channel (0x80..0xEF) or system common
// (0xF1..0xF3, 0xF6) message; none for any other byte.
std::optional<std::size_t> data_byte_count(std::uint8_t status);

// An own network MIDI destination of a device, reached by its `id`.
struct Destination {
  std::string id;
  std::string name;
  std::string transport;  // "rtp_midi" or "android_midi".

  // Nothing, or kInvalidDestination unless `id` is a UUID text, `name` has 1..80 characters,
  // no control character and is not blank, and `transport` is one of kTransports.
  Result<void> validate() const;

  // "id", "name", "transport".
  boost::json::value to_json() const;
  // An object with exactly the three text members, or the array [id, name, transport].
  static Result<Destination> from_json(const boost::json::value& json);

  friend bool operator==(const Destination&, const Destination&) = default;
};

struct Device {
  std::string id;
  std::string name;
  std::uint8_t channel = 1;
  std::string numbering;                   // One of kNumberings, kept as written.
  std::string port;                        // Empty: all ports.
  std::optional<Destination> destination;  // Replaces the port when present.
  std::optional<bool> enabled;             // Unset: the planner decides from the origin.
  std::optional<std::string> source_id;
  SourceFields source_fields;

  // In this order: the destination's check (its kInvalidDestination unchanged); then
  // kInvalidDevice unless `id` is a UUID text, `name` has 1..80 characters without control
  // character, `channel` is 1..16, `numbering` one of kNumberings, `port` at most 160
  // characters without control character, and the origin passes valid_source.
  Result<void> validate() const;

  // "id", "name", "channel", "numbering", "port", then "destination" and "enabled" only when
  // set, then "source_id" (null when none) and "source_fields".
  boost::json::value to_json() const;
  // An object (unknown keys refused; "destination", "enabled", "source_id" absent or null
  // meaning none, "source_fields" absent or null meaning empty) or an array of all nine
  // fields in declaration order. Does not validate.
  static Result<Device> from_json(const boost::json::value& json);

  friend bool operator==(const Device&, const Device&) = default;
};

// The port references a step's `device` may hold instead of a device id: kAllPorts goes to
// every port, kPortPrefix + a port name to that port (the name "0" to none).
inline constexpr std::string_view kAllPorts = "All Ports";
inline constexpr std::string_view kPortPrefix = "port:";

// One step of a preset: after `delay_ms` (from the previous step, or the preset's start),
// send `message` towards `device`.
struct Step {
  std::string device;  // A device id or a port reference, resolved by the planner.
  std::uint16_t delay_ms = 0;
  Message message;

  // "device", "delay_ms", "message".
  boost::json::value to_json() const;
  // An object with exactly the three members, or the array [device, delay_ms, message].
  // `delay_ms` must be a JSON integer 0..65535. Does not validate.
  static Result<Step> from_json(const boost::json::value& json);

  friend bool operator==(const Step&, const Step&) = default;
};

struct Preset {
  std::string id;
  std::string name;
  std::vector<Step> steps;  // In sending order.
  std::optional<std::string> source_id;
  SourceFields source_fields;  // "morvel.paired_preset" names the paired preset.
  std::optional<std::string> blocked_reason;
  PresetOptions trigger;

  // In this order, the first failure returned: PresetOptions::validate (its sentence);
  // preset_navigation::paired (kInvalidPaired); kInvalidPreset for a blank name or one
  // outside 1..80 characters or with a control character, more than 128 steps, an origin
  // failing valid_source, or a blocked reason outside 1..300 characters or with a control
  // character; then per step in order: kInvalidStep for a device text that is blank, outside
  // 1..80 characters or with a control character, or a delay above 10,000 ms, and the
  // sentence of Message::bytes when the message does not encode. `id` is not examined.
  Result<void> validate() const;

  // All seven keys in declaration order; "source_id" and "blocked_reason" null when none.
  boost::json::value to_json() const;
  // An object (unknown keys refused; "source_id", "blocked_reason" absent or null meaning
  // none, "source_fields" absent or null meaning empty, "trigger" absent or null meaning the
  // default options) or an array of all seven fields in declaration order. Does not
  // validate.
  static Result<Preset> from_json(const boost::json::value& json);

  friend bool operator==(const Preset&, const Preset&) = default;
};

}  // namespace morvel_show_core::midi

namespace morvel_show_core::preset_navigation {

// The origin field of a preset that names its on/off partner preset.
inline constexpr std::string_view kPairedPresetField = "morvel.paired_preset";

// The paired preset's id, exactly as stored, as a view into `preset.source_fields` (valid as
// long as `preset` is unchanged); none when the field is missing or empty. Refuses with
// midi::kInvalidPaired when the value is no UUID text or equals the preset's own `id` byte
// for byte (never normalised before the comparison).
morvel_base::Result<std::optional<std::string_view>> paired(const midi::Preset& preset);

}  // namespace morvel_show_core::preset_navigation
