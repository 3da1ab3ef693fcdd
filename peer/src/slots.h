// The connection slots of the peer link. A connection that dialled in is unproved until the
// dialler's first message opened under the session's keys: only a holder of the band key that
// ran this very handshake can send that, while the handshake's own first message can be
// replayed by anyone who recorded it. An unproved connection holds a place in a pool of its
// own, a few per source address, and takes a session slot only once it proved the band:
// strangers that stay silent, send garbage or replay a recorded handshake never take a place
// from the band's devices. When the pool is full, a newcomer from a source that holds few
// places takes the oldest place of a source that holds more, once that place had its grace:
// several strangers' addresses together cannot keep a band device out either. Dials out have
// slots of their own, so that a device that is being flooded still reaches its band.
// Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "network/src/tcp.h"

namespace morvel_peer {

class Slots {
 public:
  using Ip = std::array<std::uint8_t, 4>;
  using Ticket = std::uint64_t;

  static constexpr int kUnproved = 16;
  static constexpr int kUnprovedPerAddress = 4;
  // A band device proves itself within milliseconds of connecting; an unproved place is not
  // given up for a newcomer before this.
  static constexpr std::chrono::milliseconds kUnprovedGrace{250};
  static constexpr int kIncoming = 4;
  static constexpr int kOutgoing = 4;

  // A place in the unproved pool for a connection from `ip`, of which `duplicate` is a second
  // descriptor, kept to shut the connection down when its place is given up for a newcomer
  // (its session then ends at once and gives the place back). None when that address holds
  // its share, or when the pool is full and no source with at least two places more than `ip`
  // has one past its grace.
  std::optional<Ticket> begin_unproved(const Ip& ip, morvel_network::tcp::Stream duplicate);
  // Gives back the place of a connection that never proved the band.
  void end_unproved(Ticket ticket);
  // The connection proved the band: gives its unproved place back and takes a session slot;
  // false when none was free (the place is given back all the same).
  bool prove(Ticket ticket);
  void end_incoming();
  // A slot for one dial out; false when all are taken.
  bool begin_outgoing();
  void end_outgoing();

  // Unproved connections that hold a place (not those given up and still ending).
  int unproved() const;
  int incoming() const;
  int outgoing() const;

 private:
  using Clock = std::chrono::steady_clock;

  struct Place {
    Ip ip{};
    Clock::time_point since;
    morvel_network::tcp::Stream duplicate;
    bool given_up = false;
  };

  // The caller holds mutex_.
  std::map<Ip, int> held_by_source() const;
  bool give_up_for(const Ip& ip, Clock::time_point now);

  mutable std::mutex mutex_;
  std::map<Ticket, Place> places_;
  Ticket next_ = 0;
  int unproved_ = 0;  // Places held, not given up.
  int given_up_ = 0;  // Places given up whose sessions have not ended yet.
  int incoming_ = 0;
  int outgoing_ = 0;
};

// What one connection that dialled in holds: its unproved place from construction, then, once
// prove() found one free, its session slot; whichever it holds goes back when it ends.
class IncomingPlace {
 public:
  // Takes over the place that Slots::begin_unproved gave as `ticket`.
  IncomingPlace(Slots& slots, Slots::Ticket ticket) : slots_(slots), ticket_(ticket) {}
  ~IncomingPlace();
  IncomingPlace(const IncomingPlace&) = delete;
  IncomingPlace& operator=(const IncomingPlace&) = delete;

  // Slots::prove(); only the first call does anything, later ones answer false.
  bool prove();

 private:
  enum class Held { Unproved, Session, Nothing };

  Slots& slots_;
  const Slots::Ticket ticket_;
  Held held_ = Held::Unproved;
};

}  // namespace morvel_peer
