#include "output/src/codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "base/src/text.h"
#include "core/src/midi.h"

namespace morvel_output::codec {
namespace {

using morvel_base::Error;
using morvel_base::Result;
using morvel_show_core::trigger::Osc;
using morvel_show_core::trigger::OscValue;

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;
constexpr std::size_t kMaxOscExtra = morvel_show_core::trigger::kMaxOscExtra;

constexpr std::uint8_t kRtpVersion2 = 0x80;      // V=2, no padding, extension or CSRC.
constexpr std::uint8_t kRtpMarkerType97 = 0xE1;  // Marker set, payload type 97.
constexpr std::uint8_t kLongLengthFlag = 0x80;   // B: the length takes 12 bits.
constexpr std::size_t kMaxShortLength = 15;      // What fits the 4-bit length.

bool is_status(std::uint8_t byte) { return byte >= 0x80; }
using morvel_show_core::midi::is_real_time;

// Data bytes after a status byte other than SysEx and real time. The stream passed the raw
// check, so every status byte here starts a known message.
std::size_t data_count(std::uint8_t status) {
  return morvel_show_core::midi::data_byte_count(status).value_or(0);
}

// Walks a stream that already passed midi::valid_raw. The bounds are still checked, so a
// stream the raw check should have refused is refused here rather than read past its end.
class CommandSplitter {
 public:
  explicit CommandSplitter(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<std::vector<Bytes>> split() {
    while (pos_ < bytes_.size()) {
      const std::uint8_t byte = bytes_[pos_++];
      Result<void> step = is_real_time(byte)    ? emit({byte})
                          : byte == kSysExStart ? system_exclusive()
                          : is_status(byte)     ? command(byte)
                                                : running_command(byte);
      if (!step) {
        return Error(std::move(step).error());
      }
    }
    return std::move(commands_);
  }

 private:
  Result<void> emit(Bytes command) {
    commands_.push_back(std::move(command));
    return {};
  }

  // From just after 0xF0 to its 0xF7. Splitting a real-time byte out of a SysEx command would
  // change what the receiver sees, so such a stream is refused as a whole.
  Result<void> system_exclusive() {
    Bytes sysex{kSysExStart};
    while (pos_ < bytes_.size()) {
      const std::uint8_t byte = bytes_[pos_++];
      sysex.push_back(byte);
      if (byte == kSysExEnd) {
        running_status_ = 0;
        return emit(std::move(sysex));
      }
      if (is_status(byte)) {
        return Error(kRealTimeInSysEx);
      }
    }
    return Error(morvel_show_core::midi::kBadRaw);
  }

  Result<void> command(std::uint8_t status) {
    // Channel messages set the running status; system common messages clear it.
    running_status_ = status < 0xF0 ? status : 0;
    return collect(Bytes{status}, data_count(status));
  }

  Result<void> running_command(std::uint8_t first_data) {
    if (running_status_ == 0) {
      return Error(morvel_show_core::midi::kBadRaw);
    }
    return collect(Bytes{running_status_, first_data}, data_count(running_status_) - 1);
  }

  // The remaining data bytes of `command`; a real-time byte among them goes out at once.
  Result<void> collect(Bytes command, std::size_t missing) {
    while (missing > 0) {
      if (pos_ == bytes_.size()) {
        return Error(morvel_show_core::midi::kBadRaw);
      }
      const std::uint8_t byte = bytes_[pos_++];
      if (is_real_time(byte)) {
        commands_.push_back(Bytes{byte});
        continue;
      }
      if (is_status(byte)) {
        return Error(morvel_show_core::midi::kBadRaw);
      }
      command.push_back(byte);
      --missing;
    }
    return emit(std::move(command));
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::uint8_t running_status_ = 0;  // 0: none (0 is never a status byte).
  std::vector<Bytes> commands_;
};

void append_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void append_u32(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Space and below, the system's control characters and Unicode White_Space would each be
// taken by some receiver as the end of the address or as a separator.
bool valid_osc_address(std::string_view address) {
  if (address.empty() || address.front() != '/' || address.size() > kMaxOscAddressBytes) {
    return false;
  }
  for (std::size_t pos = 0; pos < address.size();) {
    const char32_t c = morvel_base::text::next_scalar(address, pos);
    if (c < U'\u0021' || morvel_base::text::is_control(c) || morvel_base::text::is_white_space(c)) {
      return false;
    }
  }
  return true;
}

bool valid_osc_argument(const OscValue& argument) {
  if (const float* number = std::get_if<float>(&argument.value)) {
    return std::isfinite(*number);
  }
  if (const std::string* text = std::get_if<std::string>(&argument.value)) {
    return text->size() <= kMaxOscStringBytes && text->find('\0') == std::string::npos;
  }
  return true;
}

Result<void> check_osc_arguments(const Osc& message) {
  if (message.extra.size() > kMaxOscExtra ||
      (!message.extra.empty() && !message.value.has_value())) {
    return Error(kBadOscValue);
  }
  if (message.value.has_value() && !valid_osc_argument(*message.value)) {
    return Error(kBadOscValue);
  }
  for (const OscValue& argument : message.extra) {
    if (!valid_osc_argument(argument)) {
      return Error(kBadOscValue);
    }
  }
  return {};
}

char type_tag(const OscValue& argument) {
  constexpr char kTags[] = {'i', 'f', 's'};
  return kTags[argument.value.index()];
}

void append_argument(Bytes& out, const OscValue& argument) {
  if (const std::int32_t* number = std::get_if<std::int32_t>(&argument.value)) {
    append_u32(out, static_cast<std::uint32_t>(*number));
  } else if (const float* real = std::get_if<float>(&argument.value)) {
    append_u32(out, std::bit_cast<std::uint32_t>(*real));
  } else {
    string(out, std::get<std::string>(argument.value));
  }
}

}  // namespace

Result<std::vector<Bytes>> midi_commands(std::span<const std::uint8_t> bytes) {
  if (!morvel_show_core::midi::valid_raw(bytes)) {
    return Error(morvel_show_core::midi::kBadRaw);
  }
  return CommandSplitter(bytes).split();
}

std::vector<Bytes> segments(std::span<const std::uint8_t> command) {
  if (command.size() <= kMaxSegment) {
    return {Bytes(command.begin(), command.end())};
  }
  constexpr std::size_t kChunk = kMaxSegment - 2;  // Room for the two framing bytes.
  const std::span<const std::uint8_t> inner = command.subspan(1, command.size() - 2);
  std::vector<Bytes> result;
  result.reserve((inner.size() + kChunk - 1) / kChunk);
  for (std::size_t start = 0; start < inner.size(); start += kChunk) {
    const std::span<const std::uint8_t> chunk =
        inner.subspan(start, std::min(kChunk, inner.size() - start));
    const bool first = start == 0;
    const bool last = start + chunk.size() == inner.size();
    Bytes segment;
    segment.reserve(chunk.size() + 2);
    segment.push_back(first ? kSysExStart : kSysExEnd);
    segment.insert(segment.end(), chunk.begin(), chunk.end());
    segment.push_back(last ? kSysExEnd : kSysExStart);
    result.push_back(std::move(segment));
  }
  return result;
}

Result<Bytes> osc(const Osc& message) {
  if (!valid_osc_address(message.address)) {
    return Error(kBadOscAddress);
  }
  TRY(check_osc_arguments(message));
  std::string tags = ",";
  if (message.value.has_value()) {
    tags.push_back(type_tag(*message.value));
  }
  for (const OscValue& argument : message.extra) {
    tags.push_back(type_tag(argument));
  }
  Bytes out;
  string(out, message.address);
  string(out, tags);
  if (message.value.has_value()) {
    append_argument(out, *message.value);
  }
  for (const OscValue& argument : message.extra) {
    append_argument(out, argument);
  }
  return out;
}

Result<Bytes> rtp(std::span<const std::uint8_t> payload, std::uint16_t sequence,
                  std::uint32_t timestamp, std::uint32_t ssrc) {
  if (payload.empty() || payload.size() > kMaxRtpPayload) {
    return Error(kPacketTooLarge);
  }
  Bytes out;
  out.reserve(14 + payload.size());
  out.push_back(kRtpVersion2);
  out.push_back(kRtpMarkerType97);
  append_u16(out, sequence);
  append_u32(out, timestamp);
  append_u32(out, ssrc);
  if (payload.size() <= kMaxShortLength) {
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    out.push_back(static_cast<std::uint8_t>(kLongLengthFlag | (payload.size() >> 8)));
    out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void string(Bytes& buffer, std::string_view bytes) {
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  buffer.push_back(0x00);
  while (buffer.size() % 4 != 0) {
    buffer.push_back(0x00);
  }
}

}  // namespace morvel_output::codec
