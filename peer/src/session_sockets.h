// The connections of the peer sessions in progress, kept so that stopping the link ends them
// at once: a session that carries the library over a slow wifi may go on for a minute, and
// the link's owner waits for its sessions when it goes. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "network/src/tcp.h"

namespace morvel_peer {

class SessionSockets {
 public:
  using Ticket = std::uint64_t;

  // Keeps `duplicate`, a second descriptor on a session's connection, until end(). When the
  // link stopped before, shuts the connection down at once.
  Ticket begin(morvel_network::tcp::Stream duplicate);
  void end(Ticket ticket);
  // Shuts every kept connection down (both directions), and every one begun from now on: each
  // session fails at its next read or write and ends.
  void shut_all();

 private:
  std::mutex mutex_;
  std::map<Ticket, morvel_network::tcp::Stream> open_;  // Guarded by mutex_.
  Ticket next_ = 0;                                     // Guarded by mutex_.
  bool shut_ = false;                                   // Guarded by mutex_.
};

}  // namespace morvel_peer
