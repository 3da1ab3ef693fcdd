// The trigger records that live beside a plan: the library-wide trigger settings, the trigger
// options of one MIDI preset and the OSC messages a preset sends, with their JSON forms and
// checks. Plain values and pure functions; no state of its own.
//
//   const trigger::Settings settings = TRY(trigger::Settings::from_json(stored));
//   TRY(settings.validate());
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_show_core::trigger {

using morvel_base::Result;

inline constexpr std::string_view kInvalidSettings = "Ongeldige triggerinstellingen";
inline constexpr std::string_view kInvalidPresetLinks = "Ongeldige presetkoppelingen";
inline constexpr std::string_view kInvalidOsc = "Ongeldig OSC-bericht";

inline constexpr std::size_t kMaxAccompanyDevices = 128;
inline constexpr std::uint32_t kMaxWaitMs = 10'000;
inline constexpr std::size_t kMaxAttached = 128;
inline constexpr std::size_t kMaxOscMessages = 128;
inline constexpr std::size_t kMaxOscDevice = 160;
inline constexpr std::size_t kMaxOscAddress = 256;
inline constexpr std::size_t kMaxOscExtra = 14;
inline constexpr std::size_t kMaxOscString = 1'024;

// One OSC argument, tagged in JSON by "type" ("integer", "float", "string") with its content
// under "value".
struct OscValue {
  enum class Type { Integer, Float, String };
  std::variant<std::int32_t, float, std::string> value;

  Type type() const { return static_cast<Type>(value.index()); }

  // Nothing, or kInvalidOsc for a float that is infinite or NaN, or a string of more than
  // 1,024 characters or with a control character. Integers are always valid.
  Result<void> validate() const;

  // {"type": ..., "value": ...}. A float is written as the double nearest to its shortest
  // decimal digits, so 0.1f comes out as 0.1; a float that is not finite is written as null
  // (JSON has no such numbers; such a value never passes validate()).
  boost::json::value to_json() const;
  // Accepts {"type", "value"} in either order (both required, no other key) or the array
  // [type, value]. "integer" takes a JSON integer of signed 32 bits; "float" any JSON number,
  // narrowed to the nearest 32-bit float (beyond its range: infinity with the number's sign);
  // "string" a JSON string. Does not validate. Failures are the reader's own description.
  static Result<OscValue> from_json(const boost::json::value& json);

  friend bool operator==(const OscValue&, const OscValue&) = default;
};

// One OSC message of a preset: `value` is the first argument, `extra` the further ones.
struct Osc {
  std::string device;  // The name of the output the message goes to.
  std::string address;
  std::optional<OscValue> value;
  std::vector<OscValue> extra;

  // Nothing, or kInvalidOsc: `device` 1..160 characters without control character;
  // `address` 1..256 characters beginning with "/", without control or white-space
  // character; at most 14 `extra`, none without `value`; every argument valid.
  Result<void> validate() const;

  // "device", "address", "value" (null when absent), then "extra" only when not empty.
  boost::json::value to_json() const;
  // Accepts an object ("device" and "address" required, "value" absent or null meaning none,
  // "extra" absent meaning empty; any other key refused) or the array
  // [device, address, value] / [device, address, value, extra]. Does not validate.
  static Result<Osc> from_json(const boost::json::value& json);

  friend bool operator==(const Osc&, const Osc&) = default;
};

// How one MIDI preset takes part in trigger plans (the preset's field `trigger`).
struct PresetOptions {
  bool active = true;
  bool pinned = false;
  bool pinned_breaks = false;
  bool pinned_pauses = false;
  std::vector<std::string> attached;  // Preset ids, as written.
  std::vector<Osc> osc;               // In sending order.

  // In this order: more than 128 `attached` or one that is no UUID text, or more than 128
  // `osc`: kInvalidPresetLinks; then the first message failing Osc::validate: kInvalidOsc.
  // Duplicates and attached ids naming no preset pass here.
  Result<void> validate() const;

  // All six keys in declaration order.
  boost::json::value to_json() const;
  // Accepts an object (every key optional, absent meaning its default; unknown keys, null
  // and wrong types refused) or an array of at most six entries in declaration order
  // (missing trailing entries take their defaults). Does not validate.
  static Result<PresetOptions> from_json(const boost::json::value& json);

  friend bool operator==(const PresetOptions&, const PresetOptions&) = default;
};

// The library-wide trigger settings. The member initialisers are the defaults.
struct Settings {
  bool all_presets = false;
  bool external_sampler = true;
  bool sample_device_audio = false;
  std::vector<std::string> accompany_devices;  // Extra device ids, as written.
  bool devices_only = false;
  std::uint32_t between_presets_ms = 0;
  std::vector<std::uint8_t> component_order = {1, 4, 6, 2, 3, 5};
  std::uint32_t after_component_ms = 0;
  bool serial_queue = false;
  bool wrap = false;
  bool song_select = false;
  bool selection_action = false;

  // The settings of a fresh library and of a library file without "trigger_settings":
  // `external_sampler` on, every other switch off, waits 0, order 1, 4, 6, 2, 3, 5.
  static Settings default_();

  // Nothing, or kInvalidSettings when `devices_only` and `all_presets` are both on, there
  // are more than 128 extra devices, one is no UUID text or two are the same text (compared
  // exactly), a wait is above 10,000 ms, or `component_order` is no permutation of 1..6.
  Result<void> validate() const;

  // The keys in declaration order, leaving out "sample_device_audio" and "devices_only"
  // when off and "accompany_devices" when empty.
  boost::json::value to_json() const;
  // Accepts an object (every key optional, absent meaning its default; unknown keys, null,
  // wrong types and numbers outside the field's width refused) or an array of at most twelve
  // entries in declaration order (missing trailing entries take their defaults). Does not
  // validate.
  static Result<Settings> from_json(const boost::json::value& json);

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace morvel_show_core::trigger
