/*
 * Reads, checks and writes the record of one MIDI device. Reading and checking are separate steps:
 * from_json settles shape and types only, so a record with port 40 is read without complaint and
 * then refused by validate. Both JSON directions take their key names from kFields.
 */
#include "output/src/native_midi.h"

#include <cstddef>

#include <boost/json/object.hpp>

#include "base/src/record.h"
#include "base/src/text.h"

namespace morvel_output::native_midi {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
namespace text = morvel_base::text;
using morvel_base::Error;
using morvel_base::Result;

constexpr std::uint8_t kPorts = 32;
constexpr std::size_t kMaxNameBytes = 240;
constexpr std::size_t kAddressPairs = 6;

// These values index kFields and are also the positions in the array form, so the two lists must
// keep the same order.
enum Field : std::size_t { kBleName, kBleAddress, kUsbName, kUsbId, kPort };
constexpr std::string_view kFields[] = {"ble_name", "ble_address", "usb_name", "usb_id", "port"};

bool valid_name(const std::optional<std::string>& name) {
  return !name.has_value() ||
         (name->size() <= kMaxNameBytes && !text::trim(*name).empty() && !text::has_control(*name));
}

// Six pairs of ASCII hexadecimal digits joined by colons: "a1:b2:c3:d4:e5:f6".
bool valid_address(std::string_view address) {
  // 6 * 3 - 1 = 17 characters: each pair brings a colon except the last.
  if (address.size() != kAddressPairs * 3 - 1) {
    return false;
  }
  for (std::size_t i = 0; i < address.size(); ++i) {
    // Counting from 0, the colons belong at 2, 5, 8, 11 and 14; every other position needs a
    // hexadecimal digit.
    const bool separator = i % 3 == 2;
    if (separator ? address[i] != ':' : !text::hex_digit(address[i]).has_value()) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<void> Target::validate() const {
  // Names and ids are checked even when an address is present, so a blank usb_name refuses a
  // target whose address is well formed.
  if (port >= kPorts || !valid_name(ble_name) || !valid_name(usb_name) || !valid_name(usb_id)) {
    return Error(kInvalidTarget);
  }
  if (ble_address.has_value()) {
    return valid_address(*ble_address) ? Result<void>() : Error(kInvalidTarget);
  }
  // Without an address one name or id is enough, and the check above has already ruled out blank
  // ones.
  if (!ble_name.has_value() && !usb_name.has_value() && !usb_id.has_value()) {
    return Error(kInvalidTarget);
  }
  return {};
}

bj::value Target::to_json() const {
  bj::object object;
  object.reserve(std::size(kFields));
  // Absent texts are written as null, which from_json reads back as absent, so a round trip gives
  // an equal target.
  object.emplace(kFields[kBleName], record::optional_json(ble_name));
  object.emplace(kFields[kBleAddress], record::optional_json(ble_address));
  object.emplace(kFields[kUsbName], record::optional_json(usb_name));
  object.emplace(kFields[kUsbId], record::optional_json(usb_id));
  object.emplace(kFields[kPort], port);
  return object;
}

Result<Target> Target::from_json(const bj::value& json) {
  // Every field may be absent, JSON null included, so a shorter array leaves the trailing
  // fields absent; an absent port is port 0.
  const record::Fields fields = TRY(record::Fields::read(
      json, kFields, {record::UnknownKeys::Refuse, record::ArrayLength::UpToFields}));
  Target read;
  read.ble_name = TRY(fields.optional_text(kBleName));
  read.ble_address = TRY(fields.optional_text(kBleAddress));
  read.usb_name = TRY(fields.optional_text(kUsbName));
  read.usb_id = TRY(fields.optional_text(kUsbId));
  const std::optional<std::uint8_t> port = TRY(fields.optional_integer<std::uint8_t>(kPort));
  read.port = port.value_or(0);
  return read;
}

}  // namespace morvel_output::native_midi
