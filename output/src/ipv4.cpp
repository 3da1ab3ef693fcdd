/*
 * Converts IPv4 addresses between four octets, one 32-bit number and dotted text, without any
 * state.
 */
#include "output/src/ipv4.h"

#include <cstddef>

namespace morvel_output::ipv4 {

std::uint32_t Address::number() const {
  // Each octet is widened to unsigned before its shift, as a first octet of 128 or more would
  // reach the sign bit of a plain int.
  return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
         (std::uint32_t{octets[2]} << 8) | std::uint32_t{octets[3]};
}

Address Address::from_number(std::uint32_t number) {
  return Address{{static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
                  static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)}};
}

std::optional<Address> parse(std::string_view text) {
  Address address;
  std::size_t pos = 0;
  for (std::size_t index = 0; index < address.octets.size(); ++index) {
    if (index > 0) {
      if (pos >= text.size() || text[pos] != '.') {
        return std::nullopt;
      }
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stops after three digits, so value stays at 999 or less; a fourth digit then stands where a
    // dot or the end is expected and is refused.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // A lone 0 passes, while 01 fails on its first digit.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
      return std::nullopt;
    }
    address.octets[index] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  return address;
}

std::string text(const Address& address) {
  std::string out;
  for (std::size_t index = 0; index < address.octets.size(); ++index) {
    if (index > 0) {
      out += '.';
    }
    out += std::to_string(address.octets[index]);
  }
  return out;
}

}  // namespace morvel_output::ipv4
