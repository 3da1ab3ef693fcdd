/*
 * Reads MIDI records from JSON, checks them and encodes messages into the bytes to send. Reading
 * and checking are separate passes: from_json tests shape and type, so a message can hold channel
 * 0 or program 200 until validate() or bytes() refuses it. Preset::validate reaches the encoders
 * through validate_step and Message::bytes, so a step's message is checked by the very code that
 * encodes it. Raw data has no encoding of its own; RawScanner walks it as a MIDI stream before it
 * is handed out. TRY leaves at the first failure, so the order of checks decides which refusal the
 * caller gets.
 */
#include "core/src/midi.h"

#include <algorithm>
#include <utility>

#include "base/src/record.h"
#include "base/src/text.h"
#include "base/src/uuid.h"

namespace morvel_show_core::midi {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

// Used in both directions: Message::tag writes these texts and read_variant compares against them.
// Changing one makes messages stored with the old text unreadable.
constexpr std::string_view kProgramTag = "program";
constexpr std::string_view kBankTag = "bank";
constexpr std::string_view kControlTag = "control";
constexpr std::string_view kRawTag = "raw";

// Data bytes have seven bits; 128 or more would set the top bit and read as a status byte.
constexpr std::uint8_t kMaxData = 127;
// This and the next are status bytes with an empty low nibble, into which the encoders OR the
// channel: 0xC0 | 9 gives C9 for channel 10.
constexpr std::uint8_t kControlChange = 0xB0;
constexpr std::uint8_t kProgramChange = 0xC0;
// A controller number like the next one, sent as the first data byte of a control change, not as a
// status byte.
constexpr std::uint8_t kBankSelectMsb = 0x00;
constexpr std::uint8_t kBankSelectLsb = 0x20;
constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;

constexpr std::size_t kMaxName = 80;
constexpr std::size_t kMaxPort = 160;
constexpr std::size_t kMaxBlockedReason = 300;

// A text of three spaces is blank although it has three characters, so a length check alone does
// not find it.
bool blank(std::string_view text) { return morvel_base::text::trim(text).empty(); }

// 1..80 characters, no control character, something left after trimming white space.
bool valid_name(std::string_view name) { return valid_text(name, 1, kMaxName) && !blank(name); }

// Raw scan --------------------------------------------------------------------------------

bool is_data(std::uint8_t byte) { return byte < 0x80; }

// Carries the position and the running status from one message to the next: in B0 07 64 0A 40 the
// last two bytes are a second control change under B0. It holds only a view, so the bytes must
// outlive it, and it serves one scan, as neither field is reset.
class RawScanner {
 public:
  explicit RawScanner(std::span<const std::uint8_t> data) : data_(data) {}

  // Ends because each message() call consumes at least one byte. Empty data would pass here;
  // valid_raw refuses it beforehand.
  bool scan() {
    while (pos_ < data_.size()) {
      if (!message()) {
        return false;
      }
    }
    return true;
  }

 private:
  // One message (or one real-time byte) where a message may begin.
  bool message() {
    // Needs no bounds test: scan() calls message() only while a byte is left.
    const std::uint8_t byte = data_[pos_++];
    // Returns before the running status is touched, so in B0 07 64 F8 0A 40 the clock byte F8 does
    // not stop 0A 40 from continuing under B0.
    if (is_real_time(byte)) {
      return true;
    }
    if (byte == kSysExStart) {
      // System Exclusive cancels the running status: in B0 07 64 F0 01 F7 0A 40 the 0A has no
      // status to belong to, and the scan fails.
      running_status_ = 0;
      return system_exclusive();
    }
    // Empty for a data byte. The branch for 0x80..0xEF may dereference it without a test because
    // data_byte_count answers for that whole range.
    const std::optional<std::size_t> count = data_byte_count(byte);
    if (byte >= 0x80 && byte <= 0xEF) {
      running_status_ = byte;
      return data_bytes(*count);
    }
    if (is_data(byte)) {
      // The first data byte of a message under the running status.
      return running_status_ != 0 && data_bytes(*data_byte_count(running_status_) - 1);
    }
    // Only 0xF1..0xF7, 0xF9 and 0xFD get this far. They end the running status too, so 90 3C 40 F6
    // 3C 40 is refused at the second 3C.
    running_status_ = 0;
    // 0xF4, 0xF5, a stray 0xF7, 0xF9 and 0xFD start nothing.
    return count.has_value() && data_bytes(*count);
  }

  // `count` data bytes, with real-time bytes allowed between them.
  bool data_bytes(std::size_t count) {
    while (count > 0) {
      // The data ends inside a message: 90 3C lacks its second data byte and is refused.
      if (pos_ == data_.size()) {
        return false;
      }
      const std::uint8_t byte = data_[pos_++];
      // Skipped without lowering the count: 90 3C F8 40 is a complete note with a clock byte
      // inside it.
      if (is_real_time(byte)) {
        continue;
      }
      // A new status byte before the count is reached cuts the message short, as in 90 3C 80.
      if (!is_data(byte)) {
        return false;
      }
      --count;
    }
    return true;
  }

  // After 0xF0: data and real-time bytes up to and including the first 0xF7.
  bool system_exclusive() {
    // Has no count to go by; the end byte alone closes the message, so F0 F7 with nothing between
    // passes.
    while (pos_ < data_.size()) {
      const std::uint8_t byte = data_[pos_++];
      // Must precede the next test, which would refuse 0xF7 as neither data nor real time.
      if (byte == kSysExEnd) {
        return true;
      }
      if (!is_data(byte) && !is_real_time(byte)) {
        return false;
      }
    }
    // No end byte was found: F0 01 02 is incomplete.
    return false;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::uint8_t running_status_ = 0;  // 0: none (0 is never a status byte).
};

// Encoding --------------------------------------------------------------------------------

Result<std::uint8_t> channel_nibble(std::uint8_t channel) {
  // Checked before the subtraction: channel 0 would become 255 and, ORed into a status byte, turn
  // it into 0xFF.
  if (channel < 1 || channel > 16) {
    return Error(kBadChannel);
  }
  // The wire counts channels from 0, so 1..16 becomes 0..15 and fits the low nibble.
  return static_cast<std::uint8_t>(channel - 1);
}

Result<void> append_control(std::vector<std::uint8_t>& out, std::uint8_t nibble,
                            std::uint8_t controller, std::uint8_t value) {
  // Both values are checked before anything is appended, so a refusal leaves `out` as it was.
  if (controller > kMaxData || value > kMaxData) {
    return Error(kBadValue);
  }
  // With nibble 0, controller 32 and value 5 this appends B0 20 05.
  out.insert(out.end(), {static_cast<std::uint8_t>(kControlChange | nibble), controller, value});
  return {};
}

Result<void> append_bank(std::vector<std::uint8_t>& out, std::uint8_t nibble,
                         const std::optional<std::uint8_t>& msb,
                         const std::optional<std::uint8_t>& lsb) {
  // A missing half is left out, not sent as 0; an MSB that is present with value 0 does go out, as
  // B0 00 00 on channel 1.
  if (msb.has_value()) {
    TRY(append_control(out, nibble, kBankSelectMsb, *msb));
  }
  if (lsb.has_value()) {
    TRY(append_control(out, nibble, kBankSelectLsb, *lsb));
  }
  return {};
}

Result<std::vector<std::uint8_t>> encode(const Program& message) {
  const std::uint8_t nibble = TRY(channel_nibble(message.channel));
  std::vector<std::uint8_t> out;
  // The bank goes first because a bank select takes effect at the program change that follows.
  // Channel 1, MSB 1, LSB 2, program 5 gives B0 00 01 B0 20 02 C0 05.
  TRY(append_bank(out, nibble, message.bank_msb, message.bank_lsb));
  // The bank bytes may already be in `out` here; it is local, so a refusal drops them with it.
  if (message.program > kMaxData) {
    return Error(kBadValue);
  }
  out.insert(out.end(), {static_cast<std::uint8_t>(kProgramChange | nibble), message.program});
  return out;
}

Result<std::vector<std::uint8_t>> encode(const Bank& message) {
  const std::uint8_t nibble = TRY(channel_nibble(message.channel));
  std::vector<std::uint8_t> out;
  TRY(append_bank(out, nibble, message.bank_msb, message.bank_lsb));
  // append_bank adds three bytes per value present, so an empty result means that neither was
  // given.
  if (out.empty()) {
    return Error(kEmptyBank);
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode(const Control& message) {
  const std::uint8_t nibble = TRY(channel_nibble(message.channel));
  std::vector<std::uint8_t> out;
  TRY(append_control(out, nibble, message.controller, message.value));
  return out;
}

Result<std::vector<std::uint8_t>> encode(const Raw& message) {
  // The whole sequence is scanned before it is copied out, so no part of a refused one is
  // returned.
  if (!valid_raw(message.bytes)) {
    return Error(kBadRaw);
  }
  return message.bytes;
}

// JSON ------------------------------------------------------------------------------------

bj::value optional_byte(const std::optional<std::uint8_t>& value) {
  // Null keeps the key in the object, so a message's keys depend on its kind alone, not on which
  // bank values are set.
  return value.has_value() ? bj::value(*value) : bj::value();
}

Result<Message> read_variant(const bj::value& json, std::string_view tag) {
  // Strictness is per kind: a "program" key in a bank message is refused although another kind has
  // that field.
  constexpr record::Shape kShape{record::UnknownKeys::Refuse, record::ArrayLength::Exact};
  if (tag == kProgramTag) {
    static constexpr std::string_view kFields[] = {"kind", "channel", "bank_msb", "bank_lsb",
                                                   "program"};
    const record::Fields fields = TRY(record::Fields::read(json, kFields, kShape));
    // These are indices into kFields, so both lists must keep the same order. kKind is not read,
    // as the caller already knows the tag, but it holds place 0, where the array form has the tag.
    // The other kinds below follow the same pattern.
    enum : std::size_t { kKind, kChannel, kBankMsb, kBankLsb, kProgram };
    Program message;
    message.channel = TRY(fields.integer<std::uint8_t>(kChannel));
    message.bank_msb = TRY(fields.optional_integer<std::uint8_t>(kBankMsb));
    message.bank_lsb = TRY(fields.optional_integer<std::uint8_t>(kBankLsb));
    message.program = TRY(fields.integer<std::uint8_t>(kProgram));
    return Message{message};
  }
  if (tag == kBankTag) {
    static constexpr std::string_view kFields[] = {"kind", "channel", "bank_msb", "bank_lsb"};
    const record::Fields fields = TRY(record::Fields::read(json, kFields, kShape));
    enum : std::size_t { kKind, kChannel, kBankMsb, kBankLsb };
    Bank message;
    message.channel = TRY(fields.integer<std::uint8_t>(kChannel));
    message.bank_msb = TRY(fields.optional_integer<std::uint8_t>(kBankMsb));
    message.bank_lsb = TRY(fields.optional_integer<std::uint8_t>(kBankLsb));
    return Message{message};
  }
  if (tag == kControlTag) {
    static constexpr std::string_view kFields[] = {"kind", "channel", "controller", "value"};
    const record::Fields fields = TRY(record::Fields::read(json, kFields, kShape));
    enum : std::size_t { kKind, kChannel, kController, kValue };
    Control message;
    message.channel = TRY(fields.integer<std::uint8_t>(kChannel));
    message.controller = TRY(fields.integer<std::uint8_t>(kController));
    message.value = TRY(fields.integer<std::uint8_t>(kValue));
    return Message{message};
  }
  if (tag == kRawTag) {
    static constexpr std::string_view kFields[] = {"kind", "bytes"};
    const record::Fields fields = TRY(record::Fields::read(json, kFields, kShape));
    enum : std::size_t { kKind, kBytes };
    std::vector<std::uint8_t> bytes = TRY(fields.bytes(kBytes));
    // The bytes are taken unscanned; an incomplete sequence reads here and is refused when the
    // message is encoded.
    return Message{Raw{std::move(bytes)}};
  }
  // The tag matched no kind.
  return record::invalid_field("kind");
}

Result<SourceFields> read_source_fields(const record::Fields& fields, std::size_t index) {
  SourceFields result;
  if (fields.absent(index)) {
    return result;
  }
  const bj::object* object = TRY(fields.object(index));
  for (const bj::key_value_pair& member : *object) {
    // Values are not converted: a number or null as one member's value refuses the whole field.
    const bj::string* text = member.value().if_string();
    if (text == nullptr) {
      return record::invalid_field(fields.name(index));
    }
    result.emplace(std::string(member.key()), std::string(*text));
  }
  return result;
}

bj::object source_fields_json(const SourceFields& source_fields) {
  bj::object object;
  for (const auto& [key, value] : source_fields) {
    object.emplace(key, value);
  }
  return object;
}

bj::value optional_text(const std::optional<std::string>& text) {
  return text.has_value() ? bj::value(*text) : bj::value();
}

template <std::size_t N>
bool one_of(std::string_view text, const std::string_view (&choices)[N]) {
  // An exact comparison, so "RTP_MIDI" does not match "rtp_midi".
  return std::find(std::begin(choices), std::end(choices), text) != std::end(choices);
}

Result<void> validate_step(const Step& step) {
  // Looks only at the form of the device text; whether it leads to a device or port is not checked
  // here.
  if (!valid_name(step.device) || step.delay_ms > kMaxStepDelayMs) {
    return Error(kInvalidStep);
  }
  // The encoded bytes are thrown away; only a refusal counts. Encoding instead of repeating the
  // ranges keeps this check and the sending in agreement.
  TRY(step.message.bytes());
  return {};
}

}  // namespace

bool is_real_time(std::uint8_t byte) {
  return byte == 0xF8 || byte == 0xFA || byte == 0xFB || byte == 0xFC || byte == 0xFE ||
         byte == 0xFF;
}

std::optional<std::size_t> data_byte_count(std::uint8_t status) {
  if (status >= 0x80 && status <= 0xEF) {
    // The low nibble is the channel and plays no part in the length: C9 becomes C0 and has one
    // data byte, 99 becomes 90 and has two.
    const std::uint8_t high = status & 0xF0;
    return high == 0xC0 || high == 0xD0 ? 1 : 2;
  }
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 1;
    case 0xF2:
      return 2;
    // Zero differs from no answer: the scanner accepts F6 as a complete message, but refuses F4,
    // which has no count.
    case 0xF6:
      return 0;
    // Also reached by 0xF0, whose length is open, and by data and real-time bytes; the scanner
    // handles these without using a count.
    default:
      return std::nullopt;
  }
}

bool valid_raw(std::span<const std::uint8_t> data) {
  // The size tests come first: empty data would pass the scan, and oversized data is refused
  // without being walked.
  return !data.empty() && data.size() <= kMaxRawBytes && RawScanner(data).scan();
}

// Message ---------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> Message::bytes() const {
  // Overload resolution picks the encoder, so a new alternative without its own encode() fails to
  // compile.
  return std::visit([](const auto& message) { return encode(message); }, kind);
}

std::string_view Message::tag() const {
  // Indexed by the variant's position, so the order must be that of `kind`; a new alternative
  // needs its tag at the same place, or the index picks the wrong one or runs past the end.
  constexpr std::string_view kTags[] = {kProgramTag, kBankTag, kControlTag, kRawTag};
  return kTags[kind.index()];
}

bj::value Message::to_json() const {
  bj::object object;
  object.emplace("kind", tag());
  if (const Program* program = std::get_if<Program>(&kind)) {
    object.emplace("channel", program->channel);
    object.emplace("bank_msb", optional_byte(program->bank_msb));
    object.emplace("bank_lsb", optional_byte(program->bank_lsb));
    object.emplace("program", program->program);
  } else if (const Bank* bank = std::get_if<Bank>(&kind)) {
    object.emplace("channel", bank->channel);
    object.emplace("bank_msb", optional_byte(bank->bank_msb));
    object.emplace("bank_lsb", optional_byte(bank->bank_lsb));
  } else if (const Control* control = std::get_if<Control>(&kind)) {
    object.emplace("channel", control->channel);
    object.emplace("controller", control->controller);
    object.emplace("value", control->value);
  } else {
    // The last branch assumes Raw; with any further alternative, std::get would throw here.
    object.emplace("bytes", record::bytes_to_json(std::get<Raw>(kind).bytes));
  }
  return object;
}

Result<Message> Message::from_json(const bj::value& json) {
  if (const bj::array* array = json.if_array()) {
    // Both tests protect the front() and get_string() calls that follow. In the array form the tag
    // has to be the first element.
    if (array->empty() || !array->front().is_string()) {
      return record::invalid_field("kind");
    }
    return read_variant(json, array->front().get_string());
  }
  const record::Tagged tagged = TRY(record::read_tagged(json, "kind"));
  return read_variant(json, tagged.tag);
}

// Destination -----------------------------------------------------------------------------

Result<void> Destination::validate() const {
  if (!morvel_base::uuid::is_uuid(id) || !valid_name(name) || !one_of(transport, kTransports)) {
    return Error(kInvalidDestination);
  }
  return {};
}

bj::value Destination::to_json() const {
  bj::object object;
  object.emplace("id", id);
  object.emplace("name", name);
  object.emplace("transport", transport);
  return object;
}

Result<Destination> Destination::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"id", "name", "transport"};
  enum Field : std::size_t { kId, kName, kTransport };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
  Destination destination;
  destination.id = TRY(fields.text(kId));
  destination.name = TRY(fields.text(kName));
  destination.transport = TRY(fields.text(kTransport));
  return destination;
}

// Device ----------------------------------------------------------------------------------

Result<void> Device::validate() const {
  if (destination.has_value()) {
    TRY(destination->validate());
  }
  // The name goes through valid_text, without the blank test that valid_name adds for destinations
  // and presets.
  const bool valid = morvel_base::uuid::is_uuid(id) && valid_text(name, 1, kMaxName) &&
                     channel >= 1 && channel <= 16 && one_of(numbering, kNumberings) &&
                     valid_text(port, 0, kMaxPort) && valid_source(source_id, source_fields);
  if (!valid) {
    return Error(kInvalidDevice);
  }
  return {};
}

bj::value Device::to_json() const {
  bj::object object;
  object.emplace("id", id);
  object.emplace("name", name);
  object.emplace("channel", channel);
  object.emplace("numbering", numbering);
  object.emplace("port", port);
  // This and "enabled" are left out when unset, while "source_id" is written as null; a reader of
  // the output must expect both forms of "none".
  if (destination.has_value()) {
    object.emplace("destination", destination->to_json());
  }
  if (enabled.has_value()) {
    object.emplace("enabled", *enabled);
  }
  object.emplace("source_id", optional_text(source_id));
  object.emplace("source_fields", source_fields_json(source_fields));
  return object;
}

Result<Device> Device::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"id",        "name",      "channel",
                                                 "numbering", "port",      "destination",
                                                 "enabled",   "source_id", "source_fields"};
  // Indices into kFields and, for the array form, element positions; a field inserted in one list
  // but not the other shifts every later read.
  enum Field : std::size_t {
    kId,
    kName,
    kChannel,
    kNumbering,
    kPort,
    kDestination,
    kEnabled,
    kSourceId,
    kSourceFields
  };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
  Device device;
  device.id = TRY(fields.text(kId));
  device.name = TRY(fields.text(kName));
  device.channel = TRY(fields.integer<std::uint8_t>(kChannel));
  device.numbering = TRY(fields.text(kNumbering));
  device.port = TRY(fields.text(kPort));
  // The test must come first, as the result of find() is dereferenced.
  if (!fields.absent(kDestination)) {
    device.destination = TRY(Destination::from_json(*fields.find(kDestination)));
  }
  // Keeps unset apart from false, so a device without the key is not read as switched off.
  device.enabled = TRY(fields.optional_boolean(kEnabled));
  device.source_id = TRY(fields.optional_text(kSourceId));
  device.source_fields = TRY(read_source_fields(fields, kSourceFields));
  return device;
}

// Step ------------------------------------------------------------------------------------

bj::value Step::to_json() const {
  bj::object object;
  object.emplace("device", device);
  object.emplace("delay_ms", delay_ms);
  object.emplace("message", message.to_json());
  return object;
}

Result<Step> Step::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"device", "delay_ms", "message"};
  enum Field : std::size_t { kDevice, kDelayMs, kMessage };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
  std::string device = TRY(fields.text(kDevice));
  // The type admits delays up to 65535; one of 20000 reads here and is refused only by
  // validate_step.
  const std::uint16_t delay_ms = TRY(fields.integer<std::uint16_t>(kDelayMs));
  const bj::value* message = TRY(fields.value(kMessage));
  Message read = TRY(Message::from_json(*message));
  return Step{std::move(device), delay_ms, std::move(read)};
}

// Preset ----------------------------------------------------------------------------------

Result<void> Preset::validate() const {
  TRY(trigger.validate());
  // Only the refusal matters; the partner id it finds is dropped.
  TRY(preset_navigation::paired(*this));
  // A blocked reason that is present but empty fails on the minimum of 1, while none at all
  // passes. The step count is settled here, so the loop below encodes at most kMaxSteps messages.
  const bool valid =
      valid_name(name) && steps.size() <= kMaxSteps && valid_source(source_id, source_fields) &&
      (!blocked_reason.has_value() || valid_text(*blocked_reason, 1, kMaxBlockedReason));
  if (!valid) {
    return Error(kInvalidPreset);
  }
  for (const Step& step : steps) {
    TRY(validate_step(step));
  }
  return {};
}

bj::value Preset::to_json() const {
  bj::array step_list;
  step_list.reserve(steps.size());
  for (const Step& step : steps) {
    step_list.push_back(step.to_json());
  }
  bj::object object;
  object.emplace("id", id);
  object.emplace("name", name);
  object.emplace("steps", std::move(step_list));
  object.emplace("source_id", optional_text(source_id));
  object.emplace("source_fields", source_fields_json(source_fields));
  object.emplace("blocked_reason", optional_text(blocked_reason));
  object.emplace("trigger", trigger.to_json());
  return object;
}

Result<Preset> Preset::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {
      "id", "name", "steps", "source_id", "source_fields", "blocked_reason", "trigger"};
  enum Field : std::size_t {
    kId,
    kName,
    kSteps,
    kSourceId,
    kSourceFields,
    kBlockedReason,
    kTrigger
  };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
  Preset preset;
  preset.id = TRY(fields.text(kId));
  preset.name = TRY(fields.text(kName));
  const bj::array* steps = TRY(fields.array(kSteps));
  preset.steps.reserve(steps->size());
  // The order of the array is kept, since each delay counts from the step before it.
  for (const bj::value& step : *steps) {
    Step read = TRY(Step::from_json(step));
    preset.steps.push_back(std::move(read));
  }
  preset.source_id = TRY(fields.optional_text(kSourceId));
  preset.source_fields = TRY(read_source_fields(fields, kSourceFields));
  preset.blocked_reason = TRY(fields.optional_text(kBlockedReason));
  // Without the key the preset keeps the default options it was constructed with.
  if (!fields.absent(kTrigger)) {
    preset.trigger = TRY(PresetOptions::from_json(*fields.find(kTrigger)));
  }
  return preset;
}

}  // namespace morvel_show_core::midi

namespace morvel_show_core::preset_navigation {

morvel_base::Result<std::optional<std::string_view>> paired(const midi::Preset& preset) {
  const auto found = preset.source_fields.find(kPairedPresetField);
  // An empty text means no partner and must leave here, before the UUID test would refuse it.
  if (found == preset.source_fields.end() || found->second.empty()) {
    return std::optional<std::string_view>();
  }
  // A reference, not a copy: the returned view points into the preset's own text and would dangle
  // if it pointed into a local string.
  const std::string& partner = found->second;
  // A preset may not be its own partner. Whether a preset with the partner's id exists is not
  // looked up here.
  if (!morvel_base::uuid::is_uuid(partner) || partner == preset.id) {
    return morvel_base::Error(std::string(midi::kInvalidPaired));
  }
  return std::optional<std::string_view>(partner);
}

}  // namespace morvel_show_core::preset_navigation
