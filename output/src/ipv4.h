// IPv4 addresses as the output engine stores and compares them: four octets, written and read
// in the dotted-decimal form ("192.168.1.20") of output routes, found sessions and journal
// packets. Plain values; no state.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvel_output::ipv4 {

struct Address {
  std::array<std::uint8_t, 4> octets{};

  // The address as a 32-bit number in network order: 10.0.0.9 is 0x0a000009. Addresses
  // compare as these numbers, which is the order of their octets.
  std::uint32_t number() const;
  static Address from_number(std::uint32_t number);

  friend auto operator<=>(const Address&, const Address&) = default;
};

// Reads exactly four decimal numbers 0 to 255 separated by dots. Refuses everything else:
// signs, white space, empty parts, more than three digits, a leading zero ("01") — which
// other readers take as octal — and the short or hexadecimal forms some resolvers accept.
std::optional<Address> parse(std::string_view text);

// The dotted-decimal form, without leading zeros.
std::string text(const Address& address);

}  // namespace morvel_output::ipv4
