// The discovery beacon: one UDP datagram of compact JSON {version, id, group, port} by which a
// band device announces its session port to the devices of its band. Pure values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace morvel_peer {

// The longest datagram taken in; a longer one is cut to this and then fails to read.
inline constexpr std::size_t kMaxBeacon = 1024;

struct Beacon {
  std::uint8_t version = 1;
  std::string id;
  std::string group;
  std::uint16_t port = 0;

  // Compact JSON, keys in the order above.
  std::string to_text() const;
  // Exactly the four keys, each of its type and range; none for anything else.
  static std::optional<Beacon> parse(std::string_view datagram);
  // Whether a device with `own_id` in `own_group` takes it: version 1, an id that is a UUID
  // and not its own, the same group byte for byte, a port from 1024.
  bool accepted_by(std::string_view own_id, std::string_view own_group) const;
};

}  // namespace morvel_peer
