// The band wire: the one encrypted channel of every link between the maker's programs. A Wire
// owns one blocking TCP stream on which a Noise NNpsk0 handshake has run; afterwards it carries
// whole JSON messages (send, read) until its deadline, or relays a plain TCP stream (pipe).
// A Wire owns no thread; send and read of a message of four frames or more seal or open its
// frames on a few helper threads for the length of the call, and pipe() runs two helper
// threads for as long as the relay lasts.
//
//   wire::Wire wire = TRY(wire::Wire::connect_domain(std::move(stream), key,
//                                                    wire::Role::Initiator, kPrologue));
//   TRY(wire.set_io_timeout(5s));
//   TRY(wire.send(request));
//   const boost::json::value answer = TRY(wire.read<boost::json::value>());
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/json.h"
#include "base/src/result.h"
#include "network/src/noise.h"
#include "network/src/tcp.h"

namespace morvel_network::wire {

using morvel_base::Result;
using noise::Role;  // Initiator: the end that dialled.

inline constexpr std::size_t kKeySize = noise::kKeySize;
using Key = std::span<const std::uint8_t, kKeySize>;

// A frame body is 1 to kMaxFrame bytes after its 2-byte big-endian length.
inline constexpr std::size_t kMaxFrame = 65535;
// The longest handshake frame a legitimate end sends: an ephemeral key, the largest payload
// and its tag. A longer announced length is refused before its body is read.
inline constexpr std::size_t kMaxHandshakeFrame = 32 + 1024 + 16;
// The largest JSON text of one message, and the chunk size a sender cuts it into.
inline constexpr std::size_t kMessageLimit = 7'340'032;
inline constexpr std::size_t kChunkSize = 60'000;
// The socket time-outs during set-up and until a user changes them.
inline constexpr std::chrono::seconds kDefaultIoTimeout{2};
// The whole handshake must end within this, however slowly the other end trickles bytes.
inline constexpr std::chrono::seconds kHandshakeLimit{5};
// How long after the handshake a Wire carries messages, unless its use asks for longer.
inline constexpr std::chrono::seconds kDefaultDeadline{15};
// What each byte a peer session's wire moves adds to its deadline: the time a byte takes on
// the slowest link a band shares, 1 Mbit/s. A session that moves its library at that rate or
// faster finishes however big the library is, while one that stalls or trickles bytes still
// ends at its deadline.
inline constexpr std::chrono::nanoseconds kPeerEarnedPerByte{8'000};
// The prologue of peer sessions, the one use with its own entry point (Wire::connect).
inline constexpr std::string_view kPeerPrologue =
    "MORVEL peer protocol v1: only shared library and show position";

// Writes one frame: the body's length, then the body. Refuses a body of 65536 bytes or more
// with "Netwerkframe te groot" before writing anything; a failed write gives
// "Netwerkverbinding onderbroken". Precondition: `body` is not empty.
Result<void> frame_write(tcp::Stream& stream, std::span<const std::uint8_t> body);
// Reads one frame and returns its body: "Netwerkverbinding onderbroken" when the length
// cannot be read (end, reset, read time-out), "Leeg netwerkframe" for length 0,
// "Netwerkframe onderbroken" when the body cannot be read.
Result<std::vector<std::uint8_t>> frame_read(tcp::Stream& stream);

// What a relay moved: plain stream to Wire, and Wire to plain stream.
struct Counts {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// What Wire::send can write: a free JSON value (written with its object keys in ascending
// byte order) or a record with `boost::json::value to_json() const` (written in its own key
// order).
template <typename T>
concept Sendable = std::same_as<T, boost::json::value> || requires(const T& record) {
  { record.to_json() } -> std::convertible_to<boost::json::value>;
};

// What Wire::read can return: a free JSON value, a record with
// `static Result<T> from_json(boost::json::value)`, or an optional of either, which reads the
// JSON text null as absent.
template <typename T>
concept Readable = std::same_as<T, boost::json::value> || requires(boost::json::value json) {
  { T::from_json(std::move(json)) } -> std::same_as<Result<T>>;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// What Wire::read can be asked for: a Readable or an optional of one.
template <typename T>
concept Expected = Readable<T> ||(IsOptional<T>::value&& Readable<typename T::value_type>);

// Shuts a Wire's connection down from another thread (both directions), so that a blocked
// read or write of the Wire's owner fails. Keeps its own descriptor on the socket.
class Cancellation {
 public:
  explicit Cancellation(tcp::Stream duplicate) : duplicate_(std::move(duplicate)) {}
  // Thread-safe; errors are ignored.
  void cancel() const { duplicate_.shutdown(); }
  // The descriptor itself, for an owner that keeps it elsewhere.
  tcp::Stream take() && { return std::move(duplicate_); }

 private:
  tcp::Stream duplicate_;
};

// The text of one message as read: owns its bytes, which are allocated without being filled
// first, since each byte is decrypted into place exactly once. Move-only; a moved-from text is
// empty.
class MessageText {
 public:
  MessageText() = default;
  MessageText(MessageText&& other) noexcept;
  MessageText& operator=(MessageText&& other) noexcept;
  MessageText(const MessageText&) = delete;
  MessageText& operator=(const MessageText&) = delete;

  // Valid while this text lives and is not moved from.
  std::string_view view() const { return {bytes_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  friend class Wire;
  // Room for `capacity` bytes in all, keeping what is held.
  void reserve(std::size_t capacity);
  // Lengthens the text by `count` bytes for the caller to write, and returns them. Moves the
  // bytes held only when they do not fit in what is reserved.
  std::span<std::uint8_t> extend(std::size_t count);

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One band wire in transport mode. Move-only; one thread at a time, except for the
// Cancellation handle. Dropping it closes the connection (there is no close message). After
// any send or read that failed on the way (anything but a message refused before its first
// frame, or a whole message that is not the record expected) the Wire is out of step: a frame
// may be half read, or the far end's message may still come after a read gave up on it. Drop
// it; until then every send and read answers that first failure's sentence again without
// touching the connection, so that no message is ever read in the place of another.
class Wire {
 public:
  // Takes over a connected stream and runs the handshake with `key` at position 0 and
  // `prologue`, as initiator (the end that dialled) or responder; both ends must hold the
  // same key and prologue. The whole handshake ends within kHandshakeLimit. Afterwards the
  // socket time-outs are kDefaultIoTimeout and send and read work until `deadline` after
  // the handshake: 15 s, or the longest time-out of the use when that is longer. On failure
  // the stream is closed and the sentence is that of the failing step; a wrong key, a wrong
  // prologue and damaged or oversized handshake data all give
  // "Bandcode klopt niet of verbinding beschadigd" at the end that detects them. An other end
  // that closes or stays silent before its frame gives "Netwerkverbinding onderbroken" (so
  // does the initiator that a responder refused: the responder only closes), and one that
  // stops within its frame "Netwerkframe onderbroken".
  static Result<Wire> connect_domain(
      tcp::Stream stream, Key key, Role role, std::string_view prologue,
      std::chrono::steady_clock::duration deadline = kDefaultDeadline);
  // connect_domain() with kPeerPrologue and the default deadline, which every byte moved
  // afterwards puts kPeerEarnedPerByte later: the peer link's wire.
  static Result<Wire> connect(tcp::Stream stream, Key key, Role role);

  Wire(Wire&&) noexcept;
  Wire& operator=(Wire&&) noexcept;
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Sets the socket's read, then write time-out; each bounds one blocking read or write and
  // never moves the deadline: send and read bound every read and write by what is left of
  // it too, inside a frame as well, and fail with "Synchronisatie duurde te lang" when it
  // passes however slowly the far end moves bytes. "Tunnel kon niet starten" when the socket
  // refuses (a zero duration among them); the Wire stays usable.
  Result<void> set_io_timeout(std::chrono::microseconds timeout);
  // A handle another thread may keep to shut the connection down. "Tunnel niet beschikbaar"
  // when the socket cannot be duplicated.
  Result<Cancellation> cancellation() const;
  // "Synchronisatie duurde te lang" once the monotonic clock is past the deadline; passes at
  // the deadline itself.
  Result<void> check() const;

  // Sends `value` as one message: compact JSON, in chunks of kChunkSize, each frame preceded
  // by the deadline check. Refuses a value with a non-finite number ("Netwerkgegevens
  // ongeldig") and a text over kMessageLimit ("Netwerkbericht te groot") before anything is
  // written.
  template <Sendable T>
  Result<void> send(const T& value);
  // Reads one message and returns it as the expected type T: "Netwerkbericht niet authentiek"
  // for a frame that does not decrypt, "Netwerkbericht te groot of ongeldig" for a chunk
  // without content, a flag other than 0 or 1 or a text growing past kMessageLimit, and
  // "Netwerkgegevens niet herkend" unless the text is exactly one JSON document of T.
  template <Expected T>
  Result<T> read();

  // The message layer under send() and read(): `json_text` must be one compact JSON
  // document of 1 to kMessageLimit bytes.
  Result<void> send_text(std::string_view json_text);
  // One message's collected text, not yet parsed.
  Result<MessageText> read_text();

  // Relays `plain` through `wire` in both directions until either side ends, a frame fails or
  // `timeout` has passed since the start; returns what moved each way. The deadline plays no
  // part. Refuses before anything is relayed, closing both, with "Tunnel niet beschikbaar"
  // when the time-outs cannot be set (a zero `timeout` among them) or a socket cannot be
  // duplicated. Both connections are closed when it returns. Blocks the calling thread, which
  // carries the Wire-to-plain direction; runs a pump and a watchdog thread meanwhile.
  static Result<Counts> pipe(Wire wire, tcp::Stream plain,
                             std::chrono::steady_clock::duration timeout);

 private:
  Wire(tcp::Stream stream, noise::Transport transport,
       std::chrono::steady_clock::time_point deadline);
  template <typename T>
  static Result<T> decode(std::string_view text);
  // send_text() and read_text() for messages of many frames, with the frames sealed or
  // opened on helper threads; the bytes on the wire are the same.
  Result<void> send_side_by_side(std::span<const std::uint8_t> text);
  // send_text() and read_text() on a Wire still in step.
  Result<void> send_frames(std::string_view json_text);
  Result<MessageText> read_frames();
  // Reads on after `start`, the text of the frames read so far.
  Result<MessageText> read_side_by_side(MessageText start);

  tcp::Stream stream_;
  noise::Transport transport_;
  // Moved after the handshake only by the bytes moved, earned_per_byte_ each (zero: never).
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::nanoseconds earned_per_byte_{0};
  // What set_io_timeout() last set: each wait of send and read is bounded by it and by what
  // is left until the deadline.
  std::chrono::microseconds io_timeout_ = kDefaultIoTimeout;
  // The sentence of the send or read that put the ends out of step; none while in step.
  std::optional<std::string> broken_;
};

namespace detail {
// Whether every number in `value` is finite, so that it can be written as JSON.
bool writable(const boost::json::value& value);
morvel_base::Error not_recognised();

template <Expected T>
Result<T> from_value(boost::json::value json) {
  if constexpr (std::same_as<T, boost::json::value>) {
    return json;
  } else if constexpr (Readable<T>) {
    auto record = T::from_json(std::move(json));
    if (!record) {
      return not_recognised();
    }
    return std::move(record).value();
  } else {
    if (json.is_null()) {
      return T(std::nullopt);
    }
    auto inner = from_value<typename T::value_type>(std::move(json));
    if (!inner) {
      return not_recognised();
    }
    return T(std::move(inner).value());
  }
}
}  // namespace detail

template <Sendable T>
Result<void> Wire::send(const T& value) {
  if constexpr (std::same_as<T, boost::json::value>) {
    if (!detail::writable(value)) {
      return morvel_base::Error("Netwerkgegevens ongeldig");
    }
    return send_text(morvel_base::json::canonical_text(value));
  } else {
    const boost::json::value json = value.to_json();
    if (!detail::writable(json)) {
      return morvel_base::Error("Netwerkgegevens ongeldig");
    }
    return send_text(morvel_base::json::record_text(json));
  }
}

template <typename T>
Result<T> Wire::decode(std::string_view text) {
  auto parsed = morvel_base::json::parse(text, kMessageLimit);
  if (!parsed) {
    return detail::not_recognised();
  }
  return detail::from_value<T>(std::move(parsed).value());
}

template <Expected T>
Result<T> Wire::read() {
  const MessageText text = TRY(read_text());
  return decode<T>(text.view());
}

}  // namespace morvel_network::wire
