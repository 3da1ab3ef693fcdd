/*
 * Runs the initiating side of an AppleMIDI session, from choosing local ports to the goodbye.
 * Session::connect binds a port pair, invites the peer's control port and then its data port with
 * one token, and polls until a first clock exchange completes. From then on the owner's calls
 * drive it: poll() reads both sockets through poll_socket, handle and handle_clock, checks expiry
 * and renews the synchronisation, while send() polls before it transmits. These steps share the
 * session clock, the pending synchronisation and the flag that a goodbye is owed.
 */
#include "output/src/rtpmidi.h"

#include <cassert>
#include <optional>
#include <thread>
#include <utility>

#include "base/src/clock.h"
#include "base/src/uuid.h"
#include "output/src/codec.h"

namespace morvel_output::rtpmidi {
namespace {

using morvel_base::Error;
using morvel_base::Result;
using udp_socket::Received;
using udp_socket::Socket;
using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

// The session clock counts in units of 100 microseconds.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000>>;

constexpr std::uint32_t kProtocolVersion = 2;
// The fixed part of an answer: signature and command (4 bytes), version, token and SSRC (4 each).
// The name after it is not required.
constexpr std::size_t kMinAnswer = 16;
constexpr std::size_t kMinPeerPacket = 8;
constexpr std::size_t kInviteBuffer = 1'024;
constexpr std::size_t kPollBuffer = 8'192;
constexpr std::size_t kMaxDatagramsPerPoll = 64;
constexpr int kPortPairAttempts = 32;
constexpr std::uint16_t kHighestPort = 65'535;

constexpr auto kStep = 5ms;
constexpr auto kInvitationRepeat = 1s;
constexpr std::int64_t kInvitationWaitSeconds = 2;  // Given up once more whole seconds passed.
constexpr std::int64_t kFirstSyncWaitSeconds = 1;
// Renewal counts from the last request sent, expiry from the last exchange completed. With an
// exchange completed at 0 s and no answers after it, requests go out just past 20 s and 40 s, and
// the session expires past 55 s.
constexpr auto kSyncRenewal = 20s;
constexpr auto kExpiry = 55s;
// last_sync_ starts this far back, so the first synchronisation is due within 5 s.
constexpr auto kFirstSyncHeadStart = 50s;

Instant now() { return morvel_base::clock::monotonic_now(); }

// Drops the fraction, so a limit tested with > runs to the next full second: 2.9 s counts as 2 and
// passes a limit of 2, and 3.0 s is the first to exceed it.
std::int64_t whole_seconds(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

// Writes big-endian: the shift goes 24, 16, 8, 0, so 0x01020304 becomes 01 02 03 04. The caller
// must leave four bytes of room from `at`; nothing checks it here.
void put_u32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    out[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

void put_u64(std::span<std::uint8_t> out, std::size_t at, std::uint64_t value) {
  put_u32(out, at, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, at + 4, static_cast<std::uint32_t>(value));
}

std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
  // Each byte is widened before its shift; a plain uint8_t would be promoted to int, and a top
  // byte of 0x80 or more would then reach the sign bit.
  return static_cast<std::uint32_t>(in[at]) << 24 | static_cast<std::uint32_t>(in[at + 1]) << 16 |
         static_cast<std::uint32_t>(in[at + 2]) << 8 | static_cast<std::uint32_t>(in[at + 3]);
}

std::uint64_t get_u64(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint64_t>(get_u32(in, at)) << 32 | get_u32(in, at + 4);
}

bool has_signature(std::span<const std::uint8_t> packet) {
  return packet.size() >= 2 && packet[0] == 0xFF && packet[1] == 0xFF;
}

// Looks at bytes 2 and 3 alone; callers test has_signature first, as a packet of another kind
// could hold the same letters there.
bool is_command(std::span<const std::uint8_t> packet, std::string_view command) {
  return packet.size() >= 4 && packet[2] == static_cast<std::uint8_t>(command[0]) &&
         packet[3] == static_cast<std::uint8_t>(command[1]);
}

// The random values of one session, all from one fresh version 4 UUID.
struct Draw {
  std::uint32_t token = 0;
  std::uint32_t ssrc = 1;
  std::uint16_t sequence = 0;
  std::uint64_t clock_base = 0;
};

Draw draw() {
  const morvel_base::uuid::Bytes bytes = morvel_base::uuid::new_v4_bytes();
  Draw values;
  values.token = get_u32(bytes, 0);
  values.ssrc = get_u32(bytes, 4);
  // Zero is the value invite() rejects as no identity, so this side does not present it either.
  if (values.ssrc == 0) {
    values.ssrc = 1;
  }
  values.sequence = static_cast<std::uint16_t>(bytes[8] << 8 | bytes[9]);
  values.clock_base = get_u32(bytes, 10);
  return values;
}

// The local IPv4 address through which the system routes to `peer`; nothing is sent.
Result<udp_socket::Ipv4> local_address_towards(const Endpoint& peer) {
  Result<Socket> probe = Socket::bind({udp_socket::kAnyAddress, 0});
  if (!probe) {
    return Error(kNoRoute);
  }
  // Connecting a UDP socket makes the system choose a route and fix the local address, which
  // local() then reports. The probe's own port is not reused for the session.
  if (!probe->connect(peer)) {
    return Error(kNoRoute);
  }
  const Result<std::optional<Endpoint>> local = probe->local();
  if (!local) {
    return Error(kNoRoute);
  }
  if (!local->has_value()) {
    return Error(kNeedsIpv4);
  }
  return (*local)->address;
}

struct PortPair {
  Socket control;
  Socket data;
};

// Two sockets on `local` on an even control port and the odd data port above it. Partners
// that answer from the socket whose parity matches the asking port (as the AppleMIDI
// convention pairs them) would otherwise answer the control invitation from their data port.
// The system picks one port; as the kernel tends to hand out odd ones, an odd pick becomes the
// data port and its even neighbour below is bound for control.
Result<PortPair> bind_port_pair(const udp_socket::Ipv4& local) {
  for (int attempt = 0; attempt < kPortPairAttempts; ++attempt) {
    Result<Socket> picked = Socket::bind({local, 0});
    if (!picked) {
      return Error(kNoPort);
    }
    const Result<std::optional<Endpoint>> bound = picked->local();
    if (!bound || !bound->has_value()) {
      return Error(kNoPort);
    }
    const std::uint16_t port = (*bound)->port;
    if (port % 2 == 1) {
      // A pick of 50001 becomes the data port and 50000 is tried for control.
      Result<Socket> control = Socket::bind({local, static_cast<std::uint16_t>(port - 1)});
      if (control) {
        return PortPair{std::move(*control), std::move(*picked)};
      }
      // The even neighbour could not be bound. The picked socket is dropped here and the next
      // attempt starts with a new port.
      continue;
    }
    // An even pick is at most 65534, so adding one cannot overflow: 50000 stays control and 50001
    // is tried for data.
    Result<Socket> data = Socket::bind({local, static_cast<std::uint16_t>(port + 1)});
    if (data) {
      return PortPair{std::move(*picked), std::move(*data)};
    }
  }
  return Error(kNoPortPair);
}

// What an answer to an invitation says, once it passed the checks of invite().
struct Answer {
  enum class Kind { Accepted, Refused, Ended };
  Kind kind = Kind::Refused;
  std::uint32_t ssrc = 0;
};

// Returns nothing for a packet that is too short, carries another version or token, or has another
// command; invite() then goes on waiting instead of failing. The token ties an answer to this
// connection attempt.
std::optional<Answer> read_answer(std::span<const std::uint8_t> packet, std::uint32_t token) {
  if (packet.size() < kMinAnswer || !has_signature(packet) ||
      get_u32(packet, 4) != kProtocolVersion || get_u32(packet, 8) != token) {
    return std::nullopt;
  }
  if (is_command(packet, "OK")) {
    return Answer{Answer::Kind::Accepted, get_u32(packet, 12)};
  }
  if (is_command(packet, "NO")) {
    return Answer{Answer::Kind::Refused, 0};
  }
  if (is_command(packet, "BY")) {
    return Answer{Answer::Kind::Ended, 0};
  }
  return std::nullopt;
}

// Invites `peer` from `socket` until it accepts; the SSRC the peer gave.
Result<std::uint32_t> invite(Socket& socket, const Endpoint& peer,
                             std::span<const std::uint8_t> invitation, std::uint32_t token,
                             const Session::CancelCheck& cancelled) {
  const Instant first = now();
  std::optional<Instant> sent_at;
  std::array<std::uint8_t, kInviteBuffer> buffer{};
  for (;;) {
    // With a limit of 2 whole seconds this ends the wait at about 3 s. As invitations go out one
    // second apart, a silent peer gets about three of them.
    if (whole_seconds(now() - first) > kInvitationWaitSeconds) {
      return Error(kNoAnswer);
    }
    if (cancelled()) {
      return Error(kCancelled);
    }
    if (!sent_at.has_value() || now() - *sent_at >= kInvitationRepeat) {
      TRY(rtpmidi::send(socket, invitation, peer));
      sent_at = now();
    }
    // The socket is non-blocking, so an empty result means nothing has arrived yet; the loop then
    // sleeps one step and repeats the timeout and cancel checks.
    const Result<std::optional<Received>> received = socket.receive(buffer);
    if (!received) {
      return Error(kUnreachable);
    }
    // Both sender address and port must match, so a datagram from elsewhere cannot accept or
    // refuse the invitation.
    if (received->has_value() && (*received)->from == peer) {
      const std::span<const std::uint8_t> packet(buffer.data(), (*received)->size);
      if (const std::optional<Answer> answer = read_answer(packet, token)) {
        if (answer->kind == Answer::Kind::Refused) {
          return Error(kRefused);
        }
        if (answer->kind == Answer::Kind::Ended) {
          return Error(kEndedWhileConnecting);
        }
        if (answer->ssrc == 0) {
          return Error(kNoIdentity);
        }
        return answer->ssrc;
      }
    }
    std::this_thread::sleep_for(kStep);
  }
}

}  // namespace

std::array<std::uint8_t, kExchangeSize> exchange(std::string_view command, std::uint32_t token,
                                                 std::uint32_t ssrc) {
  assert(command.size() == 2);
  std::array<std::uint8_t, kExchangeSize> packet{};
  packet[0] = 0xFF;
  packet[1] = 0xFF;
  packet[2] = static_cast<std::uint8_t>(command[0]);
  packet[3] = static_cast<std::uint8_t>(command[1]);
  put_u32(packet, 4, kProtocolVersion);
  put_u32(packet, 8, token);
  put_u32(packet, 12, ssrc);
  // The name's 15 characters and its closing zero fill exactly the 16 bytes after the header. A
  // name of another length needs a different kExchangeSize.
  static_assert(kSessionName.size() + 1 == kExchangeSize - 16);
  std::copy(kSessionName.begin(), kSessionName.end(), packet.begin() + 16);  // 0x00 follows.
  return packet;
}

std::array<std::uint8_t, kClockSize> clock(std::uint32_t ssrc, std::uint8_t count,
                                           std::uint64_t timestamp1, std::uint64_t timestamp2,
                                           std::uint64_t timestamp3) {
  // Starts as all zeros, which leaves bytes 9 to 11 as padding between the count and the first
  // timestamp. The three timestamps then take bytes 12 to 35.
  std::array<std::uint8_t, kClockSize> packet{};
  packet[0] = 0xFF;
  packet[1] = 0xFF;
  packet[2] = 'C';
  packet[3] = 'K';
  put_u32(packet, 4, ssrc);
  packet[8] = count;
  put_u64(packet, 12, timestamp1);
  put_u64(packet, 20, timestamp2);
  put_u64(packet, 28, timestamp3);
  return packet;
}

// Member functions of Session must call this as rtpmidi::send, because there the plain name finds
// Session::send, which polls and builds an RTP packet.
Result<void> send(Socket& socket, std::span<const std::uint8_t> datagram, const Endpoint& to) {
  const Result<std::size_t> sent = socket.send_to(datagram, to);
  if (!sent || *sent != datagram.size()) {
    return Error(kSendFailed);
  }
  return {};
}

// Session -----------------------------------------------------------------------------------

Result<Session> Session::connect(const Ipv4& address, std::uint16_t control_port,
                                 const CancelCheck& cancelled) {
  const Endpoint control_address{address, control_port};
  const Ipv4 local = TRY(local_address_towards(control_address));
  PortPair ports = TRY(bind_port_pair(local));
  // The waiting loops and poll() rely on receive returning at once; a blocking socket would stall
  // the timeout and cancel checks.
  if (!ports.control.set_non_blocking() || !ports.data.set_non_blocking()) {
    return Error(kSocketsFailed);
  }
  const Draw values = draw();
  if (control_port == kHighestPort) {
    return Error(kPortTooHigh);  // The peer's data port would not exist.
  }
  const Endpoint data_address{address, static_cast<std::uint16_t>(control_port + 1)};
  // Both ports get the same invitation, so the peer can recognise the two as one session and
  // either answer can be checked against the same token.
  const auto invitation = exchange("IN", values.token, values.ssrc);
  const std::uint32_t control_ssrc =
      TRY(invite(ports.control, control_address, invitation, values.token, cancelled));
  const std::uint32_t data_ssrc =
      TRY(invite(ports.data, data_address, invitation, values.token, cancelled));
  // The two ports must report the same SSRC, since the session keeps a single peer_ssrc_ and
  // checks goodbyes from both sockets and clock packets against it.
  if (data_ssrc != control_ssrc) {
    return Error(kIdentityDiffers);
  }

  // From here on every way out drops the session, which says goodbye on both ports.
  Session session(std::move(ports.control), std::move(ports.data));
  // Set before sync(), the first step after this that can fail, so that the destructor's close()
  // sends the goodbyes. The constructor leaves it false.
  session.owns_sockets_ = true;
  session.control_address_ = control_address;
  session.data_address_ = data_address;
  session.token_ = values.token;
  session.ssrc_ = values.ssrc;
  session.peer_ssrc_ = control_ssrc;
  session.sequence_ = values.sequence;
  session.clock_base_ = values.clock_base;
  const Instant opened = now();
  session.started_ = opened;
  session.last_sync_sent_ = opened;
  // 55 s minus this 50 s head start leaves 5 s before poll() would report expiry. Completing the
  // first exchange replaces the value with the real time.
  session.last_sync_ = opened - kFirstSyncHeadStart;
  session.open_ = true;

  TRY(session.sync());
  const Instant wait_start = now();
  while (session.sync_pending_) {
    if (whole_seconds(now() - wait_start) > kFirstSyncWaitSeconds) {
      return Error(kClockUnconfirmed);
    }
    if (cancelled()) {
      return Error(kCancelled);
    }
    // A goodbye clears open_ and makes poll() fail as expired; here that becomes the sentence for
    // a peer that left while connecting. Other failures keep their own sentence.
    if (const Result<void> polled = session.poll(); !polled.has_value()) {
      return session.open_ ? Error(polled.error()) : Error(kEndedWhileConnecting);
    }
    if (session.sync_pending_) {
      std::this_thread::sleep_for(kStep);
    }
  }
  return session;
}

Session::~Session() { close(); }

Session::Session(Socket control, Socket data)
    : control_(std::move(control)), data_(std::move(data)) {}

Session::Session(Session&& other) noexcept
    : control_(std::move(other.control_)), data_(std::move(other.data_)) {
  take_values(other);
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // The session being replaced must say its goodbye while its own sockets, addresses and token
    // are still in place.
    close();
    control_ = std::move(other.control_);
    data_ = std::move(other.data_);
    take_values(other);
  }
  return *this;
}

void Session::take_values(Session& other) {
  control_address_ = other.control_address_;
  data_address_ = other.data_address_;
  token_ = other.token_;
  ssrc_ = other.ssrc_;
  peer_ssrc_ = other.peer_ssrc_;
  sequence_ = other.sequence_;
  clock_base_ = other.clock_base_;
  started_ = other.started_;
  sync_pending_ = other.sync_pending_;
  sync_timestamp_ = other.sync_timestamp_;
  last_sync_sent_ = other.last_sync_sent_;
  last_sync_ = other.last_sync_;
  open_ = other.open_;
  // Hands over the duty to say goodbye, so destroying `other` does not end the session that now
  // lives here.
  owns_sockets_ = std::exchange(other.owns_sockets_, false);
}

// Runs at most once per owned session: the flag is cleared first, and a moved-from or already
// closed session returns at once.
void Session::close() {
  if (!owns_sockets_) {
    return;
  }
  owns_sockets_ = false;
  const auto goodbye = exchange("BY", token_, ssrc_);
  // The peer may already be gone; the goodbye is a courtesy and its failure changes nothing.
  (void)rtpmidi::send(control_, goodbye, control_address_);
  (void)rtpmidi::send(data_, goodbye, data_address_);
  // Moving the sockets into locals closes them when this function returns, after both goodbyes
  // were handed to the system.
  const Socket closing_control = std::move(control_);
  const Socket closing_data = std::move(data_);
}

std::uint64_t Session::clock_now() const {
  // One tick is 100 microseconds, so 1.5 s adds 15,000 to the base. A negative span is held at
  // zero, as the unsigned cast would turn it into a huge jump.
  const std::int64_t elapsed = std::chrono::duration_cast<Ticks>(now() - started_).count();
  return clock_base_ + static_cast<std::uint64_t>(elapsed > 0 ? elapsed : 0);
}

Result<void> Session::poll() {
  TRY(poll_socket(control_, control_address_, false));
  TRY(poll_socket(data_, data_address_, true));
  const Instant polled = now();
  // Checked after both sockets are read, so a goodbye or a completed exchange from this same round
  // counts, and before renewal, so an expired session sends no new request.
  if (!open_ || polled - last_sync_ > kExpiry) {
    return Error(kExpired);
  }
  if (polled - last_sync_sent_ > kSyncRenewal) {
    return sync();
  }
  return {};
}

Result<void> Session::poll_socket(Socket& socket, const Endpoint& peer, bool data_socket) {
  std::array<std::uint8_t, kPollBuffer> buffer{};
  // The limit keeps a steady stream of datagrams from holding the caller here. Those from other
  // senders count towards it too; what is left waits for the next poll.
  for (std::size_t count = 0; count < kMaxDatagramsPerPoll; ++count) {
    const Result<std::optional<Received>> received = socket.receive(buffer);
    if (!received) {
      return Error(kInterrupted);
    }
    if (!received->has_value()) {
      return {};
    }
    if ((*received)->from != peer) {
      continue;
    }
    TRY(handle(std::span<const std::uint8_t>(buffer.data(), (*received)->size), data_socket));
  }
  return {};
}

// Acts on goodbyes from either socket and on clock packets from the data socket. Anything else,
// incoming MIDI data included, is dropped without an error.
Result<void> Session::handle(std::span<const std::uint8_t> datagram, bool data_socket) {
  if (datagram.size() < kMinPeerPacket || !has_signature(datagram)) {
    return {};
  }
  if (is_command(datagram, "BY")) {
    // The SSRC at byte 12 must be the peer's, so a goodbye belonging to another session does not
    // end this one.
    if (datagram.size() >= 16 && get_u32(datagram, 12) == peer_ssrc_) {
      open_ = false;
    }
    return {};
  }
  if (is_command(datagram, "CK") && data_socket && datagram.size() == kClockSize &&
      get_u32(datagram, 4) == peer_ssrc_) {
    return handle_clock(datagram);
  }
  return {};
}

// Needs a datagram of exactly kClockSize bytes, which handle() has checked. Count 0 is the peer's
// own request, answered with count 1; count 1 answers our request and is closed with count 2.
Result<void> Session::handle_clock(std::span<const std::uint8_t> datagram) {
  const std::uint8_t count = datagram[8];
  const std::uint64_t timestamp1 = get_u64(datagram, 12);
  if (count == 0) {
    const auto answer = clock(ssrc_, 1, timestamp1, clock_now(), 0);
    return rtpmidi::send(data_, answer, data_address_);
  }
  // The echoed timestamp must be that of the latest request. A late answer to an earlier one is
  // ignored, and so is a duplicate, because the first match clears sync_pending_.
  if (count == 1 && sync_pending_ && timestamp1 == sync_timestamp_) {
    const auto answer = clock(ssrc_, 2, sync_timestamp_, get_u64(datagram, 20), clock_now());
    // If this send fails, the synchronisation stays pending and last_sync_ does not move, so an
    // exchange the peer never saw finished does not extend the session.
    TRY(rtpmidi::send(data_, answer, data_address_));
    sync_pending_ = false;
    last_sync_ = now();
  }
  return {};
}

Result<void> Session::sync() {
  const std::uint64_t timestamp = clock_now();
  TRY(rtpmidi::send(data_, clock(ssrc_, 0, timestamp, 0, 0), data_address_));
  // State changes after the send succeeded. A new request replaces the timestamp of one still
  // unanswered, so just one exchange can be pending.
  sync_pending_ = true;
  sync_timestamp_ = timestamp;
  last_sync_sent_ = now();
  return {};
}

Result<void> Session::send(std::span<const std::uint8_t> payload) {
  // Polling first reports a goodbye or expiry before the payload goes out, and gives the peer's
  // waiting clock requests their answers.
  TRY(poll());
  const std::uint32_t timestamp = static_cast<std::uint32_t>(clock_now());  // Wraps at 2^32.
  const codec::Bytes packet = TRY(codec::rtp(payload, sequence_, timestamp, ssrc_));
  TRY(rtpmidi::send(data_, packet, data_address_));
  // Reached after a successful send, so a failed one leaves no gap: if packet 700 fails, the next
  // attempt uses 700 again.
  ++sequence_;  // Wraps at 65,536.
  return {};
}

}  // namespace morvel_output::rtpmidi
