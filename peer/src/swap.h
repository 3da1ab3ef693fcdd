// One record swapped in an extension step in which the responder writes first and the
// initiator reads first. Owns nothing.
#pragma once

#include <optional>
#include <utility>

#include "base/src/result.h"
#include "network/src/wire.h"

namespace morvel_peer {

// The peer's record. A peer that breaks off before its record arrived (or before this
// device's record left, as responder) ends the step quietly: none. A send that fails after
// the peer's record arrived is the step's failure.
template <typename T>
morvel_base::Result<std::optional<T>> swap_responder_first(morvel_network::wire::Wire& channel,
                                                           const T& own,
                                                           morvel_network::wire::Role role) {
  if (role == morvel_network::wire::Role::Initiator) {
    morvel_base::Result<T> theirs = channel.read<T>();
    if (!theirs.has_value()) {
      return std::optional<T>();
    }
    TRY(channel.send(own));
    return std::optional<T>(std::move(theirs).value());
  }
  if (!channel.send(own).has_value()) {
    return std::optional<T>();
  }
  morvel_base::Result<T> theirs = channel.read<T>();
  if (!theirs.has_value()) {
    return std::optional<T>();
  }
  return std::optional<T>(std::move(theirs).value());
}

}  // namespace morvel_peer
