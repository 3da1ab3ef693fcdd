/*
 * Settles which port a sibling app is reached on and builds the messages for it. sibling_port()
 * reads a headless override through read_port(), with 0 for no link. Answers are matched by sender
 * in from_app(), and local_osc() leaves the encoding to the shared codec.
 */
#include "output/src/sibling_link.h"

#include <cstdlib>
#include <utility>

#include "core/src/trigger_settings.h"

namespace morvel_output {

std::optional<std::uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  // Five digits can't overflow 32 bits: 99999 is the most, and the range check below refuses it.
  // Leading zeros count, so "00080" gives 80 but "000080" none.
  if (text.empty() || text.size() > 5) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t sibling_port(std::uint16_t fixed, const char* override_variable) {
  const char* headless = std::getenv("MORVEL_SHOW_HEADLESS");
  if (headless == nullptr || std::string_view(headless) != "1") {
    return fixed;
  }
  const char* value = std::getenv(override_variable);
  if (value == nullptr) {
    return 0;
  }
  // An unreadable override gives 0, not `fixed`, so a mistyped value can't send a headless run to
  // the usual port.
  return read_port(value).value_or(0);
}

udp_socket::Endpoint loopback(std::uint16_t port) { return {{127, 0, 0, 1}, port}; }

morvel_base::Result<udp_socket::Socket> bind_loopback() {
  return udp_socket::Socket::bind(loopback(0));
}

bool from_app(const udp_socket::Endpoint& from, std::uint16_t port) {
  return from.address[0] == 127 && from.port == port;
}

morvel_base::Result<codec::Bytes> local_osc(std::string_view address, std::string text,
                                            std::optional<std::string> extra) {
  morvel_show_core::trigger::Osc message;
  message.device = "local";
  message.address = std::string(address);
  message.value = morvel_show_core::trigger::OscValue{std::move(text)};
  if (extra.has_value()) {
    message.extra.push_back(morvel_show_core::trigger::OscValue{std::move(*extra)});
  }
  return codec::osc(message);
}

}  // namespace morvel_output
