/*
 * Turns a route's device record into a Target and back, and decides whether it can be used. Any
 * field that fails to read ends from_json at once, so no half-filled target gets out. Limits on
 * names, address and port are left to validate, which callers must run themselves.
 */
#include "output/src/native_target.h"

#include <array>
#include <boost/json/object.hpp>
#include <cstddef>

#include "base/src/record.h"
#include "base/src/text.h"

namespace morvel_output::native_target {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
namespace text = morvel_base::text;
using morvel_base::Error;
using morvel_base::Result;

enum Field : std::size_t { kBleName, kBleAddress, kUsbName, kUsbId, kPort };
constexpr std::string_view kFields[] = {"ble_name", "ble_address", "usb_name", "usb_id", "port"};

constexpr std::size_t kMaxNameBytes = 240;

// An absent name passes here; whether enough is present to find a device is decided in validate.
bool valid_name(const std::optional<std::string>& name) {
  return !name.has_value() ||
         (!text::trim(*name).empty() && name->size() <= kMaxNameBytes && !text::has_control(*name));
}

// "AA:bb:01:23:45:67": six pairs of hexadecimal digits, either case, joined by colons.
bool valid_ble_address(std::string_view address) {
  // Twelve digits and five colons make 17 characters; checking the length first keeps the loop's
  // indexing within the text.
  constexpr std::size_t kLength = 6 * 2 + 5;
  if (address.size() != kLength) {
    return false;
  }
  for (std::size_t pos = 0; pos < kLength; ++pos) {
    const bool colon_place = pos % 3 == 2;
    if (colon_place ? address[pos] != ':' : !text::hex_digit(address[pos]).has_value()) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<Target> Target::from_json(const bj::value& json) {
  // An array may stop early: one holding just a name sets ble_name, leaves the other texts absent
  // and gives port 0.
  const record::Fields fields = TRY(record::Fields::read(
      json, kFields, {record::UnknownKeys::Refuse, record::ArrayLength::UpToFields}));
  Target target;
  target.ble_name = TRY(fields.optional_text(kBleName));
  target.ble_address = TRY(fields.optional_text(kBleAddress));
  target.usb_name = TRY(fields.optional_text(kUsbName));
  target.usb_id = TRY(fields.optional_text(kUsbId));
  const std::optional<std::uint8_t> port = TRY(fields.optional_integer<std::uint8_t>(kPort));
  target.port = port.value_or(0);
  return target;
}

bj::value Target::to_json() const {
  const Target& target = *this;
  bj::object object;
  // Assigning to a new key appends it, so the order of these statements is the order of the keys
  // in the output.
  object[kFields[kBleName]] = record::optional_json(target.ble_name);
  object[kFields[kBleAddress]] = record::optional_json(target.ble_address);
  object[kFields[kUsbName]] = record::optional_json(target.usb_name);
  object[kFields[kUsbId]] = record::optional_json(target.usb_id);
  object[kFields[kPort]] = target.port;
  return object;
}

Result<void> Target::validate() const {
  const Target& target = *this;
  constexpr std::uint8_t kMaxPort = 31;
  const bool names_valid =
      valid_name(target.ble_name) && valid_name(target.usb_name) && valid_name(target.usb_id);
  // A present address decides this alone: a malformed one is refused even when a valid ble_name
  // stands beside it. Without an address, any one of the three texts will do.
  const bool reachable =
      target.ble_address.has_value()
          ? valid_ble_address(*target.ble_address)
          : target.ble_name.has_value() || target.usb_name.has_value() || target.usb_id.has_value();
  // Port 31 is the last one accepted. The three causes share one error, so a caller cannot tell
  // which of them failed.
  if (target.port > kMaxPort || !names_valid || !reachable) {
    return Error(kInvalidTarget);
  }
  return {};
}

}  // namespace morvel_output::native_target
