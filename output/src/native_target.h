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

// The sentence of every refused combination.
inline constexpr std::string_view kInvalid =
    "Kies een Bluetooth-MIDI-apparaat of een eigen USB-MIDI-terugval";

struct Target {
  std::optional<std::string> ble_name;
  std::optional<std::string> ble_address;
  std::optional<std::string> usb_name;
  std::optional<std::string> usb_id;
  std::uint8_t port = 0;

  friend bool operator==(const Target&, const Target&) = default;
};

// Reads an object with at most the five keys "ble_name", "ble_address", "usb_name", "usb_id"
// and "port" (or an array of those values in that order). Refuses any other key, a text field
// that is no string, and a port that is no integer 0 to 255; null or missing reads as absent,
// a missing port as 0. The failure is a neutral description for the caller to replace.
morvel_base::Result<Target> read(const boost::json::value& json);

// All five keys in declaration order, absent texts as null.
boost::json::value to_json(const Target& target);

// Nothing when the target can be reached, else kInvalid: the port is at most 31; each name
// or id that is present is not blank, at most 240 bytes and free of control characters; and
// either a Bluetooth address of six colon-separated pairs of hexadecimal digits is given, or
// no address and at least one name or id.
morvel_base::Result<void> validate(const Target& target);

}  // namespace morvel_output::native_target
