// The places a server gives its connections, shared between their source addresses: one
// address holds at most its share, a newcomer beyond it taking the place of that address's
// own oldest connection that may leave (never another's) or being turned away; and when every
// place is taken, an address that holds many gives up its oldest for a newcomer from one that
// holds few. A connection within its grace, with bytes waiting unread or kept is never given
// up. The bridge's TLS connections, the local server's connections and the WebSockets that
// have not proved a key yet each live in one such room.
//
//   Room room({.places = 128, .per_source = 64, .grace = std::chrono::seconds(1)});
//   if (room.make_room()) { ... accept ... }            // An accept loop, before it accepts.
//   std::optional<Room::Place> place = room.enter(address, occupant);
//   place->heard();                                     // Its first byte came.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace morvel_browser_bridge::room {

using Clock = std::chrono::steady_clock;
using Source = boost::asio::ip::address;

// The connection that holds a place, as the room asks it and tells it to leave.
class Occupant {
 public:
  virtual ~Occupant() = default;
  // Bytes wait unread: a client at work, never given up for a newcomer. Any thread.
  virtual bool busy() const = 0;
  // Gives the place up for a newcomer: the connection ends on its own thread soon. Any
  // thread; must neither block nor take a lock the room's caller may hold. At most once.
  virtual void leave() = 0;
};

struct Limits {
  std::size_t places = 0;
  std::size_t per_source = 0;
  // A place younger than this is never given up: its first bytes may be on their way.
  Clock::duration grace{};
};

// Thread-safe; places may outlive their room.
class Room {
  struct Shared;

 public:
  explicit Room(Limits limits);

  // One connection's place; dropping it frees the place.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // The connection asked and told to leave; a place without one is never given up. The
    // room keeps it weakly.
    void occupy(std::weak_ptr<Occupant> occupant);
    // Its first byte came: given up only after the silent places.
    void heard();
    // Never given up from now on (it carries a WebSocket).
    void keep();

   private:
    friend class Room;
    Place(std::shared_ptr<Shared> shared, std::uint64_t number);
    void release();
    std::shared_ptr<Shared> shared_;  // Null once moved from.
    std::uint64_t number_ = 0;
  };

  // For an accept loop that does not know its newcomer yet: true when a place is free, or
  // when one was given up for it (by the address that holds the most, then the next); false
  // when every place is kept, young or at work.
  bool make_room();
  // A place for a newcomer from `source` (the newest), held by `occupant` (may be empty:
  // see Place::occupy). Beyond its share the address's own oldest place that may leave goes
  // first, its silent ones (no byte yet) whatever their age; when the room is full, an
  // address holding at least two places more than `source` gives up its oldest. Nullopt when
  // no place could be had: the newcomer is turned away.
  std::optional<Place> enter(const Source& source, std::weak_ptr<Occupant> occupant = {});

  // Places taken now, those given up and still ending included.
  std::size_t size() const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace morvel_browser_bridge::room
