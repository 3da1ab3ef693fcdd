// The MIDI steps and OSC messages of one BandHelper preset row, read out of its packed text
// cells (programs, controllers, raw MIDI, OSC messages), and the reader of the raw MIDI cell.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/text.h"
#include "core/src/bandhelper.h"
#include "core/src/cell_numbers.h"

namespace morvel_show_core::bandhelper {
namespace {

using morvel_base::Error;
namespace text = morvel_base::text;

constexpr std::string_view kLegacyCount = "De geïmporteerde programmalijst moet 16 kanalen hebben.";
constexpr std::string_view kBadLegacyProgram = "Ongeldig legacy-programma";
constexpr std::string_view kBadProgram = "Programma verwacht apparaat|MSB|LSB|programma";
constexpr std::string_view kBadController = "Controller verwacht apparaat|nummer|waarde";
constexpr std::string_view kRawTooLong = "Raw MIDI is te lang";
constexpr std::string_view kOpenComment = "Onvolledig MIDI-commentaar";
constexpr std::string_view kBadRawToken = "Ongeldig raw MIDI-token";
constexpr std::string_view kBadOscItem = "Ongeldig OSC-bronitem";
constexpr std::string_view kBadOscAddress =
    "OSC-adres moet met / beginnen en mag geen spaties bevatten";
constexpr std::string_view kEmptyOscArgument = "Leeg OSC-argument";
constexpr std::string_view kUnknownOscType = "Onbekend OSC-type";
constexpr std::string_view kBadOscNumber = "Ongeldig OSC-getal";
constexpr std::string_view kMidiFile = "SMF-bestand bewaard; afspeelondersteuning ontbreekt";

constexpr std::string_view kOscPrefix = "osc:";
constexpr std::string_view kPortOff = "0";  // A preset port that sends nowhere.

constexpr std::size_t kLegacyChannels = 16;
constexpr std::size_t kMaxRawText = 32'000;
// An OSC item: a device, an address and at most 15 arguments.
constexpr std::size_t kMinOscParts = 2;
constexpr std::size_t kMaxOscParts = 17;

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (text::is_white_space(text::next_scalar(text, pos))) {
      return true;
    }
  }
  return false;
}

// The first converted device that came from the BandHelper row `row_id` and is not switched
// off at its origin; nullptr when there is none. A device imported although inactive is
// never addressed by a step.
const midi::Device* find_device(const std::vector<midi::Device>& devices, std::string_view row_id) {
  const auto found = std::find_if(devices.begin(), devices.end(), [&](const midi::Device& device) {
    return device.source_id.has_value() && *device.source_id == row_id &&
           get(device.source_fields, "active") != "0";
  });
  return found != devices.end() ? &*found : nullptr;
}

// Where the row's own port sends: every port, a named port, or nowhere (none).
std::optional<std::string> port_device(const Row& preset) {
  const std::string_view port = get(preset, "port");
  if (port.empty()) {
    return std::string(midi::kAllPorts);
  }
  if (port == kPortOff) {
    return std::nullopt;
  }
  return std::string(midi::kPortPrefix).append(port);
}

// A program step, a bank step when only bank numbers are given, or nothing.
Result<void> add_program(std::string device, std::uint8_t channel, std::string_view msb_text,
                         std::string_view lsb_text, std::string_view program_text,
                         std::vector<midi::Step>& steps) {
  const std::optional<std::uint8_t> msb = TRY(cell_numbers::optional_byte(msb_text));
  const std::optional<std::uint8_t> lsb = TRY(cell_numbers::optional_byte(lsb_text));
  const std::optional<std::uint8_t> program = TRY(cell_numbers::optional_byte(program_text));
  if (program.has_value()) {
    steps.push_back(
        {.device = std::move(device),
         .message = {midi::Program{
             .channel = channel, .bank_msb = msb, .bank_lsb = lsb, .program = *program}}});
  } else if (msb.has_value() || lsb.has_value()) {
    steps.push_back(
        {.device = std::move(device),
         .message = {midi::Bank{.channel = channel, .bank_msb = msb, .bank_lsb = lsb}}});
  }
  return {};
}

// "midiPrograms": either 16 items MSB|LSB|program, one per channel, for the row's own port
// (an older export form, recognised by its first item), or items device|MSB|LSB|program.
Result<void> add_programs(const Row& preset, const std::vector<midi::Device>& devices,
                          std::vector<midi::Step>& steps) {
  const std::string_view cell = get(preset, "midiPrograms");
  if (cell.empty()) {
    return {};
  }
  const bool legacy = text::split(cell.substr(0, cell.find(',')), '|').size() == 3;
  const std::vector<std::string_view> items = text::split(cell, ',');
  if (legacy && items.size() != kLegacyChannels) {
    return Error(kLegacyCount);
  }
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (items[index].empty()) {
      continue;
    }
    const std::vector<std::string_view> parts = text::split(items[index], '|');
    if (legacy) {
      if (parts.size() != 3) {
        return Error(kBadLegacyProgram);
      }
      std::optional<std::string> device = port_device(preset);
      if (!device.has_value()) {
        continue;
      }
      const auto channel = static_cast<std::uint8_t>(index + 1);
      TRY(add_program(std::move(*device), channel, parts[0], parts[1], parts[2], steps));
    } else {
      if (parts.size() != 4) {
        return Error(kBadProgram);
      }
      const midi::Device* device = find_device(devices, parts[0]);
      if (device == nullptr) {
        continue;  // Its numbers are not read: a device left out refuses nothing.
      }
      TRY(add_program(device->id, device->channel, parts[1], parts[2], parts[3], steps));
    }
  }
  return {};
}

// "midiControllers": items device|controller|value; an item with an empty number sends
// nothing.
Result<void> add_controllers(const Row& preset, const std::vector<midi::Device>& devices,
                             std::vector<midi::Step>& steps) {
  for (const std::string_view item : text::split(get(preset, "midiControllers"), ',')) {
    if (item.empty()) {
      continue;
    }
    const std::vector<std::string_view> parts = text::split(item, '|');
    if (parts.size() != 3) {
      return Error(kBadController);
    }
    const midi::Device* device = find_device(devices, parts[0]);
    if (device == nullptr) {
      continue;
    }
    const std::optional<std::uint8_t> controller = TRY(cell_numbers::optional_byte(parts[1]));
    const std::optional<std::uint8_t> value = TRY(cell_numbers::optional_byte(parts[2]));
    if (controller.has_value() && value.has_value()) {
      steps.push_back(
          {.device = device->id,
           .message = {midi::Control{
               .channel = device->channel, .controller = *controller, .value = *value}}});
    }
  }
  return {};
}

// "midiRaw", sent to "midiDevice" when the row names one, else to the row's own port.
Result<void> add_raw(const Row& preset, const std::vector<midi::Device>& devices,
                     std::vector<midi::Step>& steps) {
  const std::string_view cell = get(preset, "midiRaw");
  if (text::trim(cell).empty()) {
    return {};
  }
  std::string target;
  if (const std::string_view named = get(preset, "midiDevice"); !named.empty()) {
    const midi::Device* device = find_device(devices, named);
    if (device == nullptr) {
      return {};
    }
    target = device->id;
  } else {
    std::optional<std::string> port = port_device(preset);
    if (!port.has_value()) {
      return {};
    }
    target = std::move(*port);
  }
  std::vector<std::uint8_t> bytes = TRY(raw_bytes(cell));
  if (bytes.empty()) {
    return {};
  }
  midi::Message message{midi::Raw{.bytes = std::move(bytes)}};
  TRY(message.bytes());  // Only complete MIDI messages, at most 4,096 bytes, may be sent.
  steps.push_back({.device = std::move(target), .message = std::move(message)});
  return {};
}

// An optional "+" or "-" and decimal digits that fit 32 signed bits.
std::optional<std::int32_t> read_int32(std::string_view number) {
  if (!number.empty() && number[0] == '+') {
    number.remove_prefix(1);
    if (!number.empty() && number[0] == '-') {
      return std::nullopt;
    }
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return value;
}

// One OSC argument: a text followed by its type "(i)", "(f)" or "(s)".
Result<trigger::OscValue> read_argument(std::string_view argument) {
  if (argument.empty()) {
    return Error(kEmptyOscArgument);
  }
  if (argument.size() < 3) {
    return Error(kUnknownOscType);
  }
  const std::string_view type = argument.substr(argument.size() - 3);
  const std::string_view content = argument.substr(0, argument.size() - 3);
  if (type == "(i)") {
    const std::optional<std::int32_t> number = read_int32(content);
    if (!number.has_value()) {
      return Error(kBadOscNumber);
    }
    return trigger::OscValue{*number};
  }
  if (type == "(f)") {
    const std::optional<float> number =
        cell_numbers::decimal<float>(content, cell_numbers::NanForm::WithPayload);
    if (!number.has_value()) {
      return Error(kBadOscNumber);
    }
    return trigger::OscValue{*number};
  }
  if (type == "(s)") {
    return trigger::OscValue{std::string(content)};
  }
  return Error(kUnknownOscType);
}

// "oscMessages": items device|address|argument|... for the OSC device rows of the export.
Result<void> add_osc(const Row& preset, const Table& osc_devices, const Context& context,
                     Steps& result) {
  for (const std::string_view item : text::split(get(preset, "oscMessages"), ',')) {
    if (item.empty()) {
      continue;
    }
    const std::vector<std::string_view> parts = text::split(item, '|');
    if (parts.size() < kMinOscParts || parts.size() > kMaxOscParts) {
      return Error(kBadOscItem);
    }
    const std::string_view address = parts[1];
    if (address.empty() || address[0] != '/' || has_white_space(address)) {
      return Error(kBadOscAddress);
    }
    const auto row = osc_devices.find(parts[0]);
    if (row == osc_devices.end()) {
      result.warnings.push_back("OSC-bestemming " + std::string(parts[0]) +
                                " staat niet in de export: OSC-deel overgeslagen, bron bewaard");
      continue;
    }
    if (get(row->second, "active") == "0" || !scoped(row->second, context)) {
      continue;
    }
    // "device|address|" is a message without arguments, not one with an empty argument.
    const bool bare = parts.size() == 3 && parts[2].empty();
    trigger::Osc osc{.device = std::string(kOscPrefix).append(parts[0]),
                     .address = std::string(address),
                     .value = std::nullopt,
                     .extra = {}};
    for (std::size_t index = 2; !bare && index < parts.size(); ++index) {
      trigger::OscValue value = TRY(read_argument(parts[index]));
      if (!osc.value.has_value()) {
        osc.value = std::move(value);
      } else {
        osc.extra.push_back(std::move(value));
      }
    }
    TRY(osc.validate());
    result.osc.push_back(std::move(osc));
  }
  return {};
}

// The raw MIDI text with each comment replaced by one space, so that a comment also
// separates the tokens around it. The markers are ASCII and never part of a longer UTF-8
// sequence, so the bytes can be walked one by one.
Result<std::string> without_comments(std::string_view cell) {
  std::string bare;
  bare.reserve(cell.size());
  for (std::size_t pos = 0; pos < cell.size();) {
    const std::string_view rest = cell.substr(pos);
    if (rest.starts_with("//")) {
      pos = std::min(cell.find_first_of("\n\r", pos + 2), cell.size());
      bare.push_back(' ');
    } else if (rest.starts_with("/*")) {
      const std::size_t end = cell.find("*/", pos + 2);  // "/*/" does not close itself.
      if (end == std::string_view::npos) {
        return Error(kOpenComment);
      }
      pos = end + 2;
      bare.push_back(' ');
    } else {
      bare.push_back(cell[pos]);
      ++pos;
    }
  }
  return bare;
}

// A token of exactly two hexadecimal digits as its byte.
std::optional<std::uint8_t> hex_byte(std::string_view token) {
  if (token.size() != 2) {
    return std::nullopt;
  }
  const std::optional<std::uint8_t> high = text::hex_digit(token[0]);
  const std::optional<std::uint8_t> low = text::hex_digit(token[1]);
  if (!high.has_value() || !low.has_value()) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(*high << 4 | *low);
}

}  // namespace

Result<Steps> steps(const Row& preset, const std::vector<midi::Device>& devices,
                    const Table& osc_devices, const Context& context) {
  Steps result;
  TRY(add_programs(preset, devices, result.steps));
  TRY(add_controllers(preset, devices, result.steps));
  TRY(add_raw(preset, devices, result.steps));
  TRY(add_osc(preset, osc_devices, context, result));
  // Tested last, so that an earlier problem of the same preset is the one reported.
  if (!get(preset, "midiFile").empty()) {
    return Error(kMidiFile);
  }
  return result;
}

Result<std::vector<std::uint8_t>> raw_bytes(std::string_view cell) {
  if (cell.size() > kMaxRawText) {
    return Error(kRawTooLong);
  }
  const std::string bare = TRY(without_comments(cell));
  std::vector<std::uint8_t> bytes;
  std::size_t token_start = 0;
  const auto take_token = [&](std::size_t token_end) -> Result<void> {
    if (token_end > token_start) {
      const std::optional<std::uint8_t> byte =
          hex_byte(std::string_view(bare).substr(token_start, token_end - token_start));
      if (!byte.has_value()) {
        return Error(kBadRawToken);
      }
      bytes.push_back(*byte);
    }
    return {};
  };
  for (std::size_t pos = 0; pos < bare.size();) {
    const std::size_t scalar_start = pos;
    if (text::is_white_space(text::next_scalar(bare, pos))) {
      TRY(take_token(scalar_start));
      token_start = pos;
    }
  }
  TRY(take_token(bare.size()));
  return bytes;
}

}  // namespace morvel_show_core::bandhelper
