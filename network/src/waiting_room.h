// Connections that have not yet shown the key or password of the listener that took them: a
// room with a fixed number of places in which a newcomer always finds one, the connection
// that has waited longest being shut down to make room. However many silent connections a
// stranger opens, the owner's own clients, which speak at once, are heard.
//
//   WaitingRoom room(16);
//   std::optional<WaitingRoom::Ticket> ticket = room.enter(stream);   // In the accept loop.
//   ... read the request head or the handshake ...
//   ticket->leave();                                                   // Proved, or refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "network/src/tcp.h"

namespace morvel_network {

// Thread-safe; tickets may outlive their room.
class WaitingRoom {
  struct Places;

 public:
  explicit WaitingRoom(std::size_t places);

  // One connection's place. Leaving (or dropping the ticket) frees it.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();
    void leave();

   private:
    friend class WaitingRoom;
    Ticket(std::shared_ptr<Places> places, std::uint64_t number);
    std::shared_ptr<Places> places_;  // Null once left or moved from.
    std::uint64_t number_ = 0;
  };

  // A place for `stream`, kept through a second descriptor on its socket; when the room is
  // full the longest waiting connection is shut down (both directions) and loses its place.
  // Nullopt when the socket cannot be duplicated.
  std::optional<Ticket> enter(const tcp::Stream& stream);
  // How many connections wait now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<Places> places_;
};

// Whether `stream` has something to read, or has ended, within `within`: a client of the
// owner's programs speaks as soon as it has connected.
bool speaks_within(const tcp::Stream& stream, std::chrono::milliseconds within);

}  // namespace morvel_network
