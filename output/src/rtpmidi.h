// AppleMIDI (RTP-MIDI) sessions with the band's network MIDI equipment, this side always the
// initiator: invitation from an even local control port and the data port above it, clock
// synchronisation, MIDI packets, goodbye. A Session owns its two non-blocking IPv4 UDP sockets and
// no thread: its owner drives it with poll(). Timing comes from base/src/clock.h's monotonic clock.
//
//   rtpmidi::Session session = TRY(rtpmidi::Session::connect({192, 168, 1, 20}, 5004, cancelled));
//   TRY(session.send(command));
//   TRY(session.poll());  // Regularly, while the session is kept.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/src/result.h"
#include "output/src/udp_socket.h"

namespace morvel_output::rtpmidi {

using udp_socket::Endpoint;
using udp_socket::Ipv4;

// The name this side gives in every session command packet.
inline constexpr std::string_view kSessionName = "MORVEL Diredadi";

inline constexpr std::string_view kNoRoute = "MIDI-route niet beschikbaar";
inline constexpr std::string_view kNeedsIpv4 = "MIDI vereist IPv4";
inline constexpr std::string_view kNoPort = "MIDI-poort niet beschikbaar";
inline constexpr std::string_view kNoPortPair = "Geen aansluitend MIDI-poortpaar beschikbaar";
inline constexpr std::string_view kSocketsFailed = "MIDI-sockets konden niet starten";
inline constexpr std::string_view kPortTooHigh = "MIDI-poort te hoog";
inline constexpr std::string_view kNoAnswer =
    "MIDI-sessie antwoordt niet; er zijn geen MIDI-berichten verstuurd";
inline constexpr std::string_view kCancelled = "MIDI-verbinding geannuleerd";
inline constexpr std::string_view kUnreachable = "MIDI-sessie niet bereikbaar";
inline constexpr std::string_view kRefused = "MIDI-sessie heeft de uitnodiging geweigerd";
// The peer answered an invitation, or the first clock synchronisation, with a goodbye.
inline constexpr std::string_view kEndedWhileConnecting =
    "MIDI-apparaat heeft de sessie beëindigd tijdens het verbinden";
inline constexpr std::string_view kNoIdentity = "MIDI-sessie heeft geen geldige identiteit";
inline constexpr std::string_view kIdentityDiffers =
    "MIDI-sessie-identiteit verschilt tussen de twee poorten";
inline constexpr std::string_view kClockUnconfirmed =
    "MIDI-kloksynchronisatie niet bevestigd; niets verstuurd";
inline constexpr std::string_view kInterrupted = "MIDI-sessie onderbroken";
inline constexpr std::string_view kExpired =
    "MIDI-sessie is verlopen; deze cue wordt niet herhaald";
inline constexpr std::string_view kSendFailed = "MIDI-netwerkverbinding onderbroken";

inline constexpr std::size_t kExchangeSize = 32;
inline constexpr std::size_t kClockSize = 36;

// A session command packet: 0xFF 0xFF, the two letters of `command` ("IN", "BY", ...),
// protocol version 2, `token`, `ssrc` and kSessionName with its closing 0x00, all numbers
// big-endian. Precondition: `command` is two bytes long.
std::array<std::uint8_t, kExchangeSize> exchange(std::string_view command, std::uint32_t token,
                                                 std::uint32_t ssrc);

// A clock synchronisation packet "CK" from `ssrc` with `count` (0, 1 or 2) and the three
// 64-bit timestamps, big-endian.
std::array<std::uint8_t, kClockSize> clock(std::uint32_t ssrc, std::uint8_t count,
                                           std::uint64_t timestamp1, std::uint64_t timestamp2,
                                           std::uint64_t timestamp3);

// Sends `datagram` from `socket` to `to`. A send error, or fewer bytes sent than given, is
// kSendFailed.
morvel_base::Result<void> send(udp_socket::Socket& socket, std::span<const std::uint8_t> datagram,
                               const Endpoint& to);

// One open AppleMIDI session. Move-only; used by one thread at a time, with no locking of its
// own. Destroying (dropping) it sends "BY" to the peer's control port and then to its data
// port, ignoring send errors, and closes both sockets; a moved-from session sends nothing.
class Session {
 public:
  // True when the caller no longer wants the session. Called between the waiting steps.
  using CancelCheck = std::function<bool()>;

  // Opens a session with the peer at `address`, whose control port is `control_port` (its
  // data port the one after): from the local address that routes to the peer, on two
  // local ports, an even control port and the odd data port above it, it invites the control port,
  // then the data port, and completes a first clock synchronisation. Blocks for up to about 8
  // seconds, sleeping in 5 ms steps; consults `cancelled` on every step. Refuses with the sentences
  // above (kNoRoute through kClockUnconfirmed, or kSendFailed); a refusal after both invitations
  // were accepted sends "BY" to both of the peer's ports.
  static morvel_base::Result<Session> connect(const Ipv4& address, std::uint16_t control_port,
                                              const CancelCheck& cancelled);

  ~Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads what the peer sent (at most 64 datagrams per socket), answers its clock requests,
  // completes a pending synchronisation, and starts a new one when the last was sent more
  // than 20 s ago. Never blocks. Fails with kInterrupted on a receive error, with kSendFailed
  // when an answer cannot be sent, and with kExpired once the peer said goodbye or no
  // synchronisation completed for more than 55 s; an expired session stays expired.
  morvel_base::Result<void> poll();

  // Polls, then sends `payload` (one MIDI command or one SysEx segment) as one RTP-MIDI
  // packet on the data port; the sequence number moves on only when the packet went out.
  // Fails with poll's sentences, codec::kPacketTooLarge or kSendFailed.
  morvel_base::Result<void> send(std::span<const std::uint8_t> payload);

  // Sends a count-0 clock packet with the session clock to the peer's data port and waits
  // (through later polls) for its answer. On failure (kSendFailed) nothing changes.
  morvel_base::Result<void> sync();

 private:
  using Instant = std::chrono::steady_clock::time_point;

  Session(udp_socket::Socket control, udp_socket::Socket data);
  // Moves every field but the sockets over from `other`, which then owes no goodbye.
  void take_values(Session& other);
  // The 10 kHz session clock: clock_base_ plus the time since started_.
  std::uint64_t clock_now() const;
  morvel_base::Result<void> poll_socket(udp_socket::Socket& socket, const Endpoint& peer,
                                        bool data_socket);
  morvel_base::Result<void> handle(std::span<const std::uint8_t> datagram, bool data_socket);
  morvel_base::Result<void> handle_clock(std::span<const std::uint8_t> datagram);
  // Sends the goodbyes once; afterwards the sockets are closed.
  void close();

  udp_socket::Socket control_;
  udp_socket::Socket data_;
  Endpoint control_address_;
  Endpoint data_address_;
  std::uint32_t token_ = 0;
  std::uint32_t ssrc_ = 1;
  std::uint32_t peer_ssrc_ = 0;
  std::uint16_t sequence_ = 0;
  std::uint64_t clock_base_ = 0;
  Instant started_{};
  bool sync_pending_ = false;
  std::uint64_t sync_timestamp_ = 0;
  Instant last_sync_sent_{};
  Instant last_sync_{};
  bool open_ = false;
  bool owns_sockets_ = false;  // False once moved from or closed: no goodbye to send.
};

}  // namespace morvel_output::rtpmidi
