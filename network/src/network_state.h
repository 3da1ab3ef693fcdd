// The process-wide network snapshot that route proofs record and the gateway status compares.
// A platform layer could publish one; this system never writes it, so it keeps its empty
// value for the life of the process. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morvel_network {

struct NetworkState {
  std::uint64_t generation = 0;         // Raised by a platform layer at each change of network.
  std::uint64_t interfaces = 0;         // A fingerprint of the active interfaces.
  std::optional<std::string> lan_ipv4;  // Dotted text.
  bool metered = false;
  std::uint16_t mtu = 0;
  friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

// A copy of the snapshot (the empty one until something publishes).
NetworkState current();
// The snapshot's LAN IPv4 address: none in this system.
std::optional<std::string> lan_ipv4();

}  // namespace morvel_network
