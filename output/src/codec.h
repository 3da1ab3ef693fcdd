// The wire encoders between a trigger plan and the network: MIDI bytes split into single
// commands, long SysEx cut into RTP-MIDI segments, OSC 1.0 messages and RTP-MIDI packets.
// Pure functions of their arguments: no state, no I/O, no clock. Thread-safe.
//
//   const std::vector<codec::Bytes> commands = TRY(codec::midi_commands(event_bytes));
//   for (const codec::Bytes& command : commands) {
//     for (const codec::Bytes& payload : codec::segments(command)) {
//       const codec::Bytes packet = TRY(codec::rtp(payload, sequence, timestamp, ssrc));
//     }
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "core/src/trigger_settings.h"

namespace morvel_output::codec {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kRealTimeInSysEx =
    "Realtime midden in SysEx wordt niet uitgevoerd; splits dit bronbericht bewust";
inline constexpr std::string_view kBadOscAddress = "OSC-adres ongeldig";
inline constexpr std::string_view kBadOscValue = "OSC-waarde ongeldig";
inline constexpr std::string_view kPacketTooLarge = "MIDI-pakket te groot";

// The longest payload sent as one piece; a longer SysEx command travels in segments.
inline constexpr std::size_t kMaxSegment = 1'024;
inline constexpr std::size_t kMaxOscAddressBytes = 256;
inline constexpr std::size_t kMaxOscStringBytes = 4'096;
// The largest payload the 12-bit length of an RTP-MIDI command section can carry.
inline constexpr std::size_t kMaxRtpPayload = 4'095;

// The MIDI commands of one trigger event's bytes, in the order in which they complete: each
// command begins with its own status byte (running status written out), a SysEx command runs
// from 0xF0 to its 0xF7, and each real-time byte is a command of its own placed before the
// command it interrupted. Refuses what midi::valid_raw refuses with midi::kBadRaw, and a
// real-time byte inside a SysEx command with kRealTimeInSysEx.
morvel_base::Result<std::vector<Bytes>> midi_commands(std::span<const std::uint8_t> bytes);

// What to send in place of `command`: the command itself when it is at most kMaxSegment
// bytes long, else its SysEx segments (F0 .. F0, F7 .. F0, ..., F7 .. F7), none longer than
// kMaxSegment. Precondition: `command` is one result of midi_commands, so only a SysEx
// command can be that long.
std::vector<Bytes> segments(std::span<const std::uint8_t> command);

// `message` (its address, value and extra values; its device is not used) as one OSC 1.0
// message. Refuses with kBadOscAddress an address that is empty, does not begin with "/",
// is over 256 bytes or holds a control, space or white-space character; and with
// kBadOscValue more than 14 extra values, extra values without a value, a float that is not
// finite, and a string over 4,096 bytes or holding a 0x00 byte. Every check runs before any
// byte is written.
morvel_base::Result<Bytes> osc(const morvel_show_core::trigger::Osc& message);

// One RTP-MIDI packet (RFC 6295, payload type 97, marker set, no journal, no delta time)
// carrying `payload` as its command section. Refuses an empty payload or one over
// kMaxRtpPayload bytes with kPacketTooLarge.
morvel_base::Result<Bytes> rtp(std::span<const std::uint8_t> payload, std::uint16_t sequence,
                               std::uint32_t timestamp, std::uint32_t ssrc);

// Appends `bytes` to `buffer` as one OSC string: the bytes, one 0x00, then 0x00 until the
// buffer's length is a multiple of 4. `bytes` is written as it stands; callers make sure it
// holds no 0x00.
void string(Bytes& buffer, std::string_view bytes);

}  // namespace morvel_output::codec
