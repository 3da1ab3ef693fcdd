// The controls at hand on this one device (Bluetooth keys, a MIDI controller's notes and
// control changes, layout gestures) and the show action each one triggers, as taken from
// another setlist app's export, and the local profile an import carries them in. Kept in
// the library file beside the revisioned store, never synchronised. Pure functions.
//
//   const Controls controls = TRY(Controls::from_source(device_name, device_fields));
//   const LocalProfile profile{std::nullopt, controls, "BandHelper-export"};
//   TRY(profile.validate());
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/field_checks.h"
#include "core/src/trigger_settings.h"

namespace morvel_show_core::device_controls {

using morvel_base::Result;

inline constexpr std::size_t kMaxBindings = 256;
inline constexpr std::size_t kMaxSourceDevice = 80;
inline constexpr std::size_t kMaxSourceKey = 100;
inline constexpr std::size_t kMaxProvenance = 160;

// This system's name of the control named `source_key` by the source app: "gesture:...",
// "song:...", "keyboard:<suffix>", "midi:cc:<n>", "midi:note:<n>" (n 0..127, written without
// sign or leading zeros), or "legacy:device:" and the whole source key. Never fails.
std::string own_key(std::string_view source_key);

// This system's action for the source app's action id: 5 "song:previous", 6 "song:next",
// 98 "midi:send"; none for any other id.
std::optional<std::string> own_action(std::uint16_t source_action_id);

// One control bound to one action.
struct Binding {
  std::string key;                     // own_key(source_key); unique within its Controls.
  std::string source_key;              // 1 to 100 characters, of one of the input families.
  std::uint16_t source_action_id = 0;  // Not 0 in a valid binding.
  std::optional<std::string> action;   // own_action(source_action_id).

  // All four keys in declaration order, "action" null when none.
  boost::json::value to_json() const;
  // An object ("key", "source_key", "source_action_id" required; "action" a string, null
  // or absent) or an array of all four values. Refuses unknown keys, other JSON types and
  // an id outside 0..65535 or with a fraction. Shape only; the failure is the reader's text.
  static Result<Binding> from_json(const boost::json::value& json);

  friend bool operator==(const Binding&, const Binding&) = default;
};

// The device's controls. The member initialisers are the defaults of a fresh library.
struct Controls {
  std::string source_device;                // At most 80 characters; may be empty.
  std::optional<std::string> button_style;  // "momentary", "latch" or none.
  std::vector<Binding> bindings;            // At most 256, in the order they were built.

  // Controls of `source_device` from the source app's fields of that device: the field
  // "midiButtonStyle" ("1" momentary, "2" latch, anything else "Onbekende MIDI-knopstijl"),
  // then every field of an input family ("layoutInput", "bluetoothInput", "midiInput",
  // "flicInput") in ascending byte order of its name, whose value must be an action id
  // (ASCII digits with an optional "+", 0..65535; else "Toestelactie moet een actie-ID
  // zijn"); id 0 binds nothing. Other fields are ignored. The result is validated.
  static Result<Controls> from_source(std::string source_device, const SourceFields& source_fields);

  // "Ongeldige lokale toestelacties" unless: `source_device` at most 80 characters without
  // control characters, `button_style` none, "momentary" or "latch", at most 256 bindings
  // with distinct keys, and each binding's source key 1 to 100 characters without control
  // characters and of an input family, its key and action those own_key and own_action
  // give, and its action id not 0.
  Result<void> validate() const;

  // All three keys in declaration order, "button_style" null when none.
  boost::json::value to_json() const;
  // An object whose keys are all optional ("source_device" a string, absent or null giving
  // the empty text; "button_style" a string or null; "bindings" an array of Binding), so {}
  // reads as the defaults; or an array of at most three values in order. Refuses unknown
  // keys and other JSON types. Shape only; the failure is the reader's neutral text.
  static Result<Controls> from_json(const boost::json::value& json);

  friend bool operator==(const Controls&, const Controls&) = default;
};

// The device settings an import carries: trigger settings, controls or both, and where
// they came from.
struct LocalProfile {
  std::optional<trigger::Settings> settings;
  std::optional<Controls> controls;
  std::string provenance;  // 1 to 160 characters.

  // In this order: a provenance that is not 1 to 160 characters free of control
  // characters: "Lokaal bronprofiel ongeldig"; settings that fail their own check: that
  // sentence; settings that switch `selection_action` on: "Bronimport activeert geen
  // selectie-MIDI"; neither settings nor controls: "Lokaal bronprofiel ongeldig"; then
  // the controls' check.
  Result<void> validate() const;

  // All three keys in declaration order, absent settings and controls as null.
  boost::json::value to_json() const;
  // An object ("settings" and "controls" optional, absent or null meaning none;
  // "provenance" a required string) or an array of all three values. Refuses unknown keys
  // and other JSON types. Shape only; the failure is the reader's neutral text.
  static Result<LocalProfile> from_json(const boost::json::value& json);

  friend bool operator==(const LocalProfile&, const LocalProfile&) = default;
};

}  // namespace morvel_show_core::device_controls
