/*
 * Converts the trigger records to and from JSON and checks their limits, as two separate steps:
 * from_json() refuses input of the wrong form or a number that does not fit its field, while
 * validate() tests lengths, ranges and combinations. A value that was read can therefore still be
 * invalid until validate() has passed. Calls nest as the records do: PresetOptions hands each
 * message to Osc, which hands each argument to OscValue, and the first failure ends the whole read
 * or check. Settings stands apart from that chain and shares just the helpers for reading lists.
 * Nothing is kept between calls.
 */
#include "core/src/trigger_settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "base/src/record.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/field_checks.h"
#include "core/src/validation.h"

namespace morvel_show_core::trigger {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

// The tags that OscValue::to_json writes and from_json compares exactly; a changed spelling would
// make records already written unreadable.
constexpr std::string_view kInteger = "integer";
constexpr std::string_view kFloat = "float";
constexpr std::string_view kString = "string";

// Copies an array field of strings. The first entry of another type refuses the whole field, under
// the field's name and without the entry's position. The texts themselves are not looked at here;
// validate() tests whether they are UUIDs.
Result<std::vector<std::string>> texts(const record::Fields& fields, std::size_t index) {
  const bj::array* array = TRY(fields.array(index));
  std::vector<std::string> result;
  result.reserve(array->size());
  for (const bj::value& entry : *array) {
    const bj::string* text = entry.if_string();
    if (text == nullptr) {
      return record::invalid_field(fields.name(index));
    }
    result.emplace_back(*text);
  }
  return result;
}

// Only a missing field gives the empty list. A null counts as present, goes on to texts() and is
// refused there.
Result<std::vector<std::string>> texts_or_empty(const record::Fields& fields, std::size_t index) {
  if (fields.find(index) == nullptr) {
    return std::vector<std::string>();
  }
  return texts(fields, index);
}

// The double nearest to the shortest decimal digits that read back as `number`, so that a
// float typed as 0.1 is written as 0.1 rather than as the digits of its exact binary value.
double shortest_double(float number) {
  if (number == 0.0F) {
    return static_cast<double>(number);  // Keeps the sign of -0.0.
  }
  std::array<char, 32> digits;
  // Without a format or precision, to_chars writes the fewest digits that read back as the same
  // float: 0.1f, really about 0.10000000149, gives "0.1".
  const std::to_chars_result written =
      std::to_chars(digits.data(), digits.data() + digits.size(), number);
  double result = 0.0;
  // Reads the digits as a double, not as a float, so "0.1" becomes the double 0.1. The end comes
  // from written.ptr because to_chars adds no terminating zero.
  const std::from_chars_result read = std::from_chars(digits.data(), written.ptr, result);
  if (written.ec != std::errc() || read.ec != std::errc()) {
    return static_cast<double>(number);
  }
  return result;
}

// The nearest float, rounding to nearest-even as the hardware does; numbers beyond the float
// range give infinity with their sign. The explicit bound keeps the conversion defined.
float nearest_float(double number) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // Half a unit in the last place above the largest float: from here on the nearest float
  // is infinity.
  constexpr double kOverflow = kLargest + 0x1p103;
  const double magnitude = std::fabs(number);
  // NaN needs its own test: it fails every comparison, so it would otherwise fall through to the
  // lines below and come out as infinity.
  if (std::isnan(number) || magnitude <= kLargest) {
    return static_cast<float>(number);
  }
  // Only magnitudes above the largest float arrive here. 3.4028235e38 lies just above it but below
  // kOverflow and gives the largest float; 1e39 gives infinity. A number exactly at kOverflow is a
  // tie, which nearest-even also sends to infinity, hence "<".
  const float limit = magnitude < kOverflow ? std::numeric_limits<float>::max()
                                            : std::numeric_limits<float>::infinity();
  return std::signbit(number) ? -limit : limit;
}

// Boost.JSON keeps a number in one of three forms, so 3 and 3.0 arrive as different kinds. All
// three are tried, which lets a "float" argument be written without a decimal point; a value that
// is no number gives none.
std::optional<double> json_number(const bj::value& value) {
  if (const double* number = value.if_double()) {
    return *number;
  }
  if (const std::int64_t* number = value.if_int64()) {
    return static_cast<double>(*number);
  }
  if (const std::uint64_t* number = value.if_uint64()) {
    return static_cast<double>(*number);
  }
  return std::nullopt;
}

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // next_scalar moves `pos` past the character it reads, which is why the loop has no step of
    // its own. Reading whole characters rather than bytes lets white space of more than one byte
    // be recognised.
    if (morvel_base::text::is_white_space(morvel_base::text::next_scalar(text, pos))) {
      return true;
    }
  }
  return false;
}

// The test for empty must stay first, since front() on an empty view is undefined. "/" alone
// passes.
bool valid_address(std::string_view address) {
  return !address.empty() && address.front() == '/' && valid_text(address, 1, kMaxOscAddress) &&
         !has_white_space(address);
}

// A permutation of 1..6.
bool valid_component_order(const std::vector<std::uint8_t>& order) {
  // With exactly six entries, finding each of 1..6 leaves no room for a duplicate or another
  // number: {1, 4, 6, 2, 3, 3} has the right length but fails when 5 is sought.
  if (order.size() != 6) {
    return false;
  }
  for (std::uint8_t component = 1; component <= 6; ++component) {
    if (std::find(order.begin(), order.end(), component) == order.end()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// OscValue ------------------------------------------------------------------------------------

Result<void> OscValue::validate() const {
  if (const float* number = std::get_if<float>(&value)) {
    if (!std::isfinite(*number)) {
      return Error(kInvalidOsc);
    }
  } else if (const std::string* text = std::get_if<std::string>(&value)) {
    // The minimum length is 0, so an empty string is a valid argument, unlike an empty device or
    // address.
    if (!valid_text(*text, 0, kMaxOscString)) {
      return Error(kInvalidOsc);
    }
  }
  return {};
}

bj::value OscValue::to_json() const {
  bj::object object;
  // type() is the variant's index cast to the enum, so the enumerators must keep the order of the
  // variant's alternatives; otherwise std::get below would ask for the wrong one and throw.
  switch (type()) {
    case Type::Integer:
      object.emplace("type", kInteger);
      object.emplace("value", std::get<std::int32_t>(value));
      break;
    case Type::Float: {
      const float number = std::get<float>(value);
      object.emplace("type", kFloat);
      // The null written for a float that is not finite cannot be read back: from_json takes
      // numbers only under "float".
      object.emplace("value",
                     std::isfinite(number) ? bj::value(shortest_double(number)) : bj::value());
      break;
    }
    case Type::String:
      object.emplace("type", kString);
      object.emplace("value", std::get<std::string>(value));
      break;
  }
  return object;
}

Result<OscValue> OscValue::from_json(const bj::value& json) {
  const record::TypedValue typed = TRY(record::read_typed_value(json));
  if (typed.type == kInteger) {
    // A number outside the signed 32 bits is refused rather than cut down, so 2147483648 fails
    // here.
    const std::optional<std::int32_t> number = record::fitting_integer<std::int32_t>(*typed.value);
    if (!number.has_value()) {
      return record::invalid_field("value");
    }
    return OscValue{*number};
  }
  if (typed.type == kFloat) {
    const std::optional<double> number = json_number(*typed.value);
    if (!number.has_value()) {
      return record::invalid_field("value");
    }
    // A number too large for a float is no failure at this point: 1e39 is read as infinity, and
    // validate() refuses it afterwards.
    return OscValue{nearest_float(*number)};
  }
  if (typed.type == kString) {
    const bj::string* text = typed.value->if_string();
    if (text == nullptr) {
      return record::invalid_field("value");
    }
    return OscValue{std::string(*text)};
  }
  return record::invalid_field("type");
}

// Osc -----------------------------------------------------------------------------------------

Result<void> Osc::validate() const {
  if (!valid_text(device, 1, kMaxOscDevice) || !valid_address(address)) {
    return Error(kInvalidOsc);
  }
  // `value` is the first argument, so `extra` without it would be a list lacking its start.
  // Together they allow at most 15 arguments.
  if (extra.size() > kMaxOscExtra || (!value.has_value() && !extra.empty())) {
    return Error(kInvalidOsc);
  }
  if (value.has_value()) {
    TRY(value->validate());
  }
  for (const OscValue& argument : extra) {
    TRY(argument.validate());
  }
  return {};
}

bj::value Osc::to_json() const {
  bj::object object;
  object.emplace("device", device);
  object.emplace("address", address);
  object.emplace("value", value.has_value() ? value->to_json() : bj::value());
  // Leaving out an empty "extra" loses nothing, as from_json reads a missing one as empty.
  if (!extra.empty()) {
    bj::array arguments;
    arguments.reserve(extra.size());
    for (const OscValue& argument : extra) {
      arguments.push_back(argument.to_json());
    }
    object.emplace("extra", std::move(arguments));
  }
  return object;
}

Result<Osc> Osc::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"device", "address", "value", "extra"};
  // Positions in kFields and also in the array form, so the two lists must keep the same order.
  enum Field : std::size_t { kDevice, kAddress, kValue, kExtra };
  // UpToFields lets trailing entries be left out and a missing "value" reads as none, so without
  // this test [device, address] would pass. The array form has to write its null; an object may
  // omit the key.
  if (const bj::array* array = json.if_array(); array != nullptr && array->size() < 3) {
    return Error("Het record heeft het verkeerde aantal velden.");
  }
  const record::Fields fields = TRY(record::Fields::read(
      json, kFields, {record::UnknownKeys::Refuse, record::ArrayLength::UpToFields}));
  Osc osc;
  osc.device = TRY(fields.text(kDevice));
  osc.address = TRY(fields.text(kAddress));
  // absent() covers a null as well as a missing key, so both mean no argument. The find() test for
  // "extra" below covers only a missing key.
  if (!fields.absent(kValue)) {
    osc.value = TRY(OscValue::from_json(*fields.find(kValue)));
  }
  if (fields.find(kExtra) != nullptr) {
    const bj::array* arguments = TRY(fields.array(kExtra));
    osc.extra.reserve(arguments->size());
    for (const bj::value& argument : *arguments) {
      OscValue value = TRY(OscValue::from_json(argument));
      osc.extra.push_back(std::move(value));
    }
  }
  return osc;
}

// PresetOptions -------------------------------------------------------------------------------

Result<void> PresetOptions::validate() const {
  // The count is tested before the ids, so an overlong list is refused without looking at its
  // entries. An empty list passes, as all_of is true for it.
  if (attached.size() > kMaxAttached ||
      !std::all_of(attached.begin(), attached.end(),
                   [](const std::string& id) { return morvel_base::uuid::is_uuid(id); })) {
    return Error(kInvalidPresetLinks);
  }
  if (osc.size() > kMaxOscMessages) {
    return Error(kInvalidPresetLinks);
  }
  for (const Osc& message : osc) {
    TRY(message.validate());
  }
  return {};
}

bj::value PresetOptions::to_json() const {
  bj::array messages;
  messages.reserve(osc.size());
  for (const Osc& message : osc) {
    messages.push_back(message.to_json());
  }
  bj::object object;
  object.emplace("active", active);
  object.emplace("pinned", pinned);
  object.emplace("pinned_breaks", pinned_breaks);
  object.emplace("pinned_pauses", pinned_pauses);
  object.emplace("attached", record::texts_to_json(attached));
  object.emplace("osc", std::move(messages));
  return object;
}

Result<PresetOptions> PresetOptions::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"active",        "pinned",   "pinned_breaks",
                                                 "pinned_pauses", "attached", "osc"};
  enum Field : std::size_t { kActive, kPinned, kPinnedBreaks, kPinnedPauses, kAttached, kOsc };
  const record::Fields fields = TRY(record::Fields::read(
      json, kFields, {record::UnknownKeys::Refuse, record::ArrayLength::UpToFields}));
  PresetOptions options;
  // `options` starts with the member initialisers, and each field is its own fallback, so the
  // defaults stand in one place: a missing "active" stays true.
  options.active = TRY(fields.boolean_or(kActive, options.active));
  options.pinned = TRY(fields.boolean_or(kPinned, options.pinned));
  options.pinned_breaks = TRY(fields.boolean_or(kPinnedBreaks, options.pinned_breaks));
  options.pinned_pauses = TRY(fields.boolean_or(kPinnedPauses, options.pinned_pauses));
  options.attached = TRY(texts_or_empty(fields, kAttached));
  if (fields.find(kOsc) != nullptr) {
    const bj::array* messages = TRY(fields.array(kOsc));
    options.osc.reserve(messages->size());
    for (const bj::value& message : *messages) {
      Osc read = TRY(Osc::from_json(message));
      options.osc.push_back(std::move(read));
    }
  }
  return options;
}

// Settings ------------------------------------------------------------------------------------

Settings Settings::default_() { return Settings{}; }

Result<void> Settings::validate() const {
  if (devices_only && all_presets) {
    return Error(kInvalidSettings);
  }
  if (accompany_devices.size() > kMaxAccompanyDevices) {
    return Error(kInvalidSettings);
  }
  // Views into `accompany_devices`, which does not change during the check, so no id is copied.
  std::set<std::string_view> seen;
  for (const std::string& id : accompany_devices) {
    // insert() reports false for a text already in the set, which is how a repeated id is found.
    // The ids are compared as text, not as parsed UUIDs.
    if (!morvel_base::uuid::is_uuid(id) || !seen.insert(id).second) {
      return Error(kInvalidSettings);
    }
  }
  // The limit itself is allowed: 10,000 ms passes and 10,001 is refused.
  if (between_presets_ms > kMaxWaitMs || after_component_ms > kMaxWaitMs) {
    return Error(kInvalidSettings);
  }
  if (!valid_component_order(component_order)) {
    return Error(kInvalidSettings);
  }
  return {};
}

bj::value Settings::to_json() const {
  bj::array order;
  order.reserve(component_order.size());
  for (const std::uint8_t component : component_order) {
    // A std::uint8_t is stored as a JSON number, not as a character, so the default order is
    // written as [1,4,6,2,3,5].
    order.emplace_back(component);
  }
  bj::object object;
  object.emplace("all_presets", all_presets);
  object.emplace("external_sampler", external_sampler);
  // This key, "accompany_devices" and "devices_only" are written only when they differ from their
  // defaults. from_json fills in the same defaults, so what is written reads back equal; a changed
  // default would break that.
  if (sample_device_audio) {
    object.emplace("sample_device_audio", true);
  }
  if (!accompany_devices.empty()) {
    object.emplace("accompany_devices", record::texts_to_json(accompany_devices));
  }
  if (devices_only) {
    object.emplace("devices_only", true);
  }
  object.emplace("between_presets_ms", between_presets_ms);
  object.emplace("component_order", std::move(order));
  object.emplace("after_component_ms", after_component_ms);
  object.emplace("serial_queue", serial_queue);
  object.emplace("wrap", wrap);
  object.emplace("song_select", song_select);
  object.emplace("selection_action", selection_action);
  return object;
}

Result<Settings> Settings::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"all_presets",         "external_sampler",
                                                 "sample_device_audio", "accompany_devices",
                                                 "devices_only",        "between_presets_ms",
                                                 "component_order",     "after_component_ms",
                                                 "serial_queue",        "wrap",
                                                 "song_select",         "selection_action"};
  // These follow the order of kFields, which is also the order of the array form. A key inserted
  // in the middle would shift the later entries of arrays already written; one added at the end
  // leaves them readable.
  enum Field : std::size_t {
    kAllPresets,
    kExternalSampler,
    kSampleDeviceAudio,
    kAccompanyDevices,
    kDevicesOnly,
    kBetweenPresetsMs,
    kComponentOrder,
    kAfterComponentMs,
    kSerialQueue,
    kWrap,
    kSongSelect,
    kSelectionAction
  };
  const record::Fields fields = TRY(record::Fields::read(
      json, kFields, {record::UnknownKeys::Refuse, record::ArrayLength::UpToFields}));
  Settings settings;
  settings.all_presets = TRY(fields.boolean_or(kAllPresets, settings.all_presets));
  settings.external_sampler = TRY(fields.boolean_or(kExternalSampler, settings.external_sampler));
  settings.sample_device_audio =
      TRY(fields.boolean_or(kSampleDeviceAudio, settings.sample_device_audio));
  settings.accompany_devices = TRY(texts_or_empty(fields, kAccompanyDevices));
  settings.devices_only = TRY(fields.boolean_or(kDevicesOnly, settings.devices_only));
  // Only the width of the field is tested while reading: 20,000 is accepted here and refused by
  // validate().
  settings.between_presets_ms =
      TRY(fields.integer_or(kBetweenPresetsMs, settings.between_presets_ms));
  if (fields.find(kComponentOrder) != nullptr) {
    const bj::array* order = TRY(fields.array(kComponentOrder));
    // The default order is already in the list and must go first, or six entries read would make
    // twelve. An empty array thus leaves an empty order, which validate() refuses.
    settings.component_order.clear();
    for (const bj::value& entry : *order) {
      // 300 does not fit eight bits and is refused here; 7 fits, is kept and fails later in
      // validate().
      const std::optional<std::uint8_t> component = record::fitting_integer<std::uint8_t>(entry);
      if (!component.has_value()) {
        return record::invalid_field(fields.name(kComponentOrder));
      }
      settings.component_order.push_back(*component);
    }
  }
  settings.after_component_ms =
      TRY(fields.integer_or(kAfterComponentMs, settings.after_component_ms));
  settings.serial_queue = TRY(fields.boolean_or(kSerialQueue, settings.serial_queue));
  settings.wrap = TRY(fields.boolean_or(kWrap, settings.wrap));
  settings.song_select = TRY(fields.boolean_or(kSongSelect, settings.song_select));
  settings.selection_action = TRY(fields.boolean_or(kSelectionAction, settings.selection_action));
  return settings;
}

}  // namespace morvel_show_core::trigger
