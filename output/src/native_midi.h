// Bluetooth and USB MIDI devices that an output route names directly, and the interface of the
// platform component that reaches them. The desktop installs no such sender; routes and the
// send journal still read, check and write the targets. Owns no state, thread or device.
//
//   const native_midi::Target target = TRY(native_midi::Target::from_json(json));
//   TRY(target.validate());
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_output::native_midi {

// The one refusal of Target::validate.
inline constexpr std::string_view kInvalidTarget =
    "Kies een Bluetooth-MIDI-apparaat of een eigen USB-MIDI-terugval";

// One native MIDI device. Two targets are equal when all five fields are (an absent text equals
// only an absent text; texts compare byte for byte).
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
  // description that the caller replaces by its own sentence) any other key, a key given
  // twice, a text that is no string and a port outside 0..255; a missing or null text is
  // absent, a missing port is 0. Checks nothing else: that is validate()'s job.
  static morvel_base::Result<Target> from_json(const boost::json::value& json);

  friend bool operator==(const Target&, const Target&) = default;
};

// The platform's Bluetooth and USB MIDI sender, held by the output service as a shared handle
// when a platform installs one. It is called from the output worker and from command threads
// (under the service's state lock, except connect() and disconnect(), which the connection
// keeper calls with no lock held), so implementations must be thread-safe. Every operation may
// block; failures are Dutch sentences for the output status.
class Sender {
 public:
  virtual ~Sender() = default;
  // The sender's own report of its devices and connections, answered by the native status
  // action.
  virtual boost::json::value status() = 0;
  // Opens a connection to `target` (or keeps the one that is open).
  virtual morvel_base::Result<void> connect(const Target& target) = 0;
  // Sends `bytes` (complete MIDI messages) to `target`.
  virtual morvel_base::Result<void> send(const Target& target,
                                         std::span<const std::uint8_t> bytes) = 0;
  // Ends every connection that connect() opened.
  virtual void disconnect() = 0;
};

}  // namespace morvel_output::native_midi
