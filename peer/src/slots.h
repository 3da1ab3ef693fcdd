// The connection slots of the peer link. A connection that dialled in gets a place in a small
// pool of its own while its handshake runs, a few per source address, and a session slot only
// once the handshake proved it knows the band key: strangers that connect and stay silent
// never take a place from the band's devices. Dials out have slots of their own, so that a
// device that is being flooded still reaches its band. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

namespace morvel_peer {

class Slots {
 public:
  using Ip = std::array<std::uint8_t, 4>;

  static constexpr int kHandshakes = 8;
  static constexpr int kHandshakesPerAddress = 2;
  static constexpr int kIncoming = 4;
  static constexpr int kOutgoing = 4;

  // A place in the handshake pool for a connection from `ip`; false when the pool or that
  // address's share of it is full.
  bool begin_handshake(const Ip& ip);
  // Gives the handshake place back; when the handshake `passed`, takes a session slot and
  // answers whether one was free.
  bool end_handshake(const Ip& ip, bool passed);
  void end_incoming();
  // A slot for one dial out; false when all are taken.
  bool begin_outgoing();
  void end_outgoing();

  int handshakes() const;
  int incoming() const;
  int outgoing() const;

 private:
  mutable std::mutex mutex_;
  std::map<Ip, int> per_address_;  // Handshakes under way by source address.
  int handshakes_ = 0;
  int incoming_ = 0;
  int outgoing_ = 0;
};

}  // namespace morvel_peer
