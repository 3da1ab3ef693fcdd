// The Bluetooth or USB MIDI device that an "android_midi" output route names: the record, its
// strict JSON reader and writer, and the check of which combinations can be reached. Routes
// read, check and write it on every platform, also where no native MIDI sender exists.
// Plain values; no state.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"

namespace morvel_output::native_target {

// The one refusal of Target::validate.
inline constexpr std::string_view kInvalidTarget =
    "Kies een Bluetooth-MIDI-apparaat of een eigen USB-MIDI-terugval";

struct Target {
  std::optional<std::string> ble_name;     // The Bluetooth MIDI device's advertised name.
  std::optional<std::string> ble_address;  // "a1:b2:c3:d4:e5:f6"; when present it picks the device.
  std::optional<std::string> usb_name;     // The USB MIDI device's name, the fallback.
  std::optional<std::string> usb_id;       // The USB MIDI device's id.
  std::uint8_t port = 0;                   // The port on that device.

  // Nothing when the target can name a device, else kInvalidTarget: `port` at most 31; each
  // name or id that is present at most 240 bytes, not blank after trimming white space, without
  // control characters; then either a `ble_address` of six colon-separated pairs of hexadecimal
  // digits (either case), or no address and at least one name or id.
  morvel_base::Result<void> validate() const;

  // {"ble_name", "ble_address", "usb_name", "usb_id", "port"} in this order, absent texts as
  // null.
  boost::json::value to_json() const;
  // Reads that object, or an array of the five values in that order. Refuses (with a neutral
  // description for the caller to replace) any other key, a text that is no string and a port
  // outside 0..255; a missing or null text is absent, a missing port is 0.
  static morvel_base::Result<Target> from_json(const boost::json::value& json);

  friend bool operator==(const Target&, const Target&) = default;
};

}  // namespace morvel_output::native_target
