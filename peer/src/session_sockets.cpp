/*
 * Keeps one duplicate stream per session under its ticket, so that a single call can shut them all
 * down; only end() removes entries.
 */
#include "peer/src/session_sockets.h"

#include <utility>

namespace morvel_peer {

SessionSockets::Ticket SessionSockets::begin(morvel_network::tcp::Stream duplicate) {
  const std::lock_guard lock(mutex_);
  if (shut_) {
    duplicate.shutdown();
  }
  const Ticket ticket = next_++;
  // Stored even after shut_all(), so that every ticket handed out has its entry.
  open_.emplace(ticket, std::move(duplicate));
  return ticket;
}

void SessionSockets::end(Ticket ticket) {
  const std::lock_guard lock(mutex_);
  open_.erase(ticket);
}

void SessionSockets::shut_all() {
  const std::lock_guard lock(mutex_);
  shut_ = true;
  for (const auto& [ticket, stream] : open_) {
    stream.shutdown();
  }
}

}  // namespace morvel_peer
