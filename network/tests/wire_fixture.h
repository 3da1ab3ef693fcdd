// Test helpers for the band wire: connected loopback stream pairs, both ends of a handshake at
// once, and a hand-played far end that frames and encrypts whatever a test asks, hostile
// input included. Tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "network/src/noise.h"
#include "network/src/tcp.h"
#include "network/src/wire.h"

namespace morvel_network::wire::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kTestPrologue = "MORVEL wire test v1";

Bytes key_of(std::uint8_t fill);
Key as_key(const Bytes& bytes);

// A connected pair of plain loopback streams: the dialled one and the accepted one.
struct StreamPair {
  tcp::Stream dialled;
  tcp::Stream accepted;
};
StreamPair stream_pair();

struct Ends {
  Result<Wire> initiator;
  Result<Wire> responder;
};
// Runs both ends of a handshake over a fresh stream pair, the responder on its own thread.
Ends handshake(const Bytes& initiator_key, const Bytes& responder_key,
               std::string_view initiator_prologue = kTestPrologue,
               std::string_view responder_prologue = kTestPrologue,
               std::chrono::steady_clock::duration deadline = kDefaultDeadline);
// Two Wires that completed their handshake with the same key; fails the test otherwise.
struct WirePair {
  Wire initiator;
  Wire responder;
};
WirePair wire_pair(std::chrono::steady_clock::duration deadline = kDefaultDeadline);

// The far end of a Wire, played by hand with the Noise layer and the frame functions.
class RawEnd {
 public:
  // The handshake as `role` over `stream`, with the test prologue.
  static RawEnd handshake(tcp::Stream stream, Role role, const Bytes& key);

  // Encrypts `plaintext` as the next transport message and writes it as one frame.
  void send_sealed(std::span<const std::uint8_t> plaintext);
  // The next transport message, encrypted but not written.
  Bytes seal(std::span<const std::uint8_t> plaintext);
  // Reads one frame and decrypts it; fails the test when either fails.
  Bytes open_next();
  // Writes raw bytes, no framing.
  void write_raw(std::span<const std::uint8_t> bytes);

  tcp::Stream& stream() { return stream_; }

 private:
  RawEnd(tcp::Stream stream, noise::Transport transport)
      : stream_(std::move(stream)), transport_(std::move(transport)) {}
  tcp::Stream stream_;
  noise::Transport transport_;
};

// A Wire and the RawEnd at its other side; the Wire is initiator or responder as asked.
struct WireAndRaw {
  Wire wire;
  RawEnd raw;
};
WireAndRaw wire_and_raw(Role wire_role,
                        std::chrono::steady_clock::duration deadline = kDefaultDeadline);

// The threads of this process right now (entries of /proc/self/task).
std::size_t thread_count();

// A plaintext of one message chunk: the flag, then the chunk.
Bytes chunk(std::uint8_t flag, std::string_view text);

}  // namespace morvel_network::wire::testing
