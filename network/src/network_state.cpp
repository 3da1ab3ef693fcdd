#include "network/src/network_state.h"

#include <mutex>
#include <shared_mutex>

namespace morvel_network {
namespace state {
namespace {

struct Snapshot {
  std::shared_mutex lock;
  NetworkState value;  // Guarded by lock; never written in this system.
};

// Created on first use and never destroyed: a thread that is let run out by itself as the
// program ends (base/src/threads.h, end_thread) may still read it after static destruction.
Snapshot& snapshot() {
  static Snapshot* const made = new Snapshot();
  return *made;
}

}  // namespace
}  // namespace state

NetworkState current() {
  state::Snapshot& snapshot = state::snapshot();
  const std::shared_lock reading(snapshot.lock);
  return snapshot.value;
}

std::optional<std::string> lan_ipv4() { return current().lan_ipv4; }

}  // namespace morvel_network
