// What the loopback links to the sibling apps on this computer share: their ports, the one
// place that reads the ports' test overrides (a headless test run, MORVEL_SHOW_HEADLESS
// exactly "1", points a link at a port of its own or switches it off with 0), the socket on
// 127.0.0.1 they send from, the check of where an answer came from, and their OSC messages
// of strings. Owns nothing.
//
//   const std::uint16_t port = sibling_port(kMixerTitlePort, "MORVEL_LOCAL_TITLE_PORT");
//   udp_socket::Socket socket = TRY(bind_loopback());
//   const codec::Bytes message = TRY(local_osc("/morvel/recorder", payload_text, std::nullopt));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "output/src/codec.h"
#include "output/src/udp_socket.h"

namespace morvel_output {

inline constexpr std::uint16_t kMixerTitlePort = 17767;      // The band-mixer app's songs.
inline constexpr std::uint16_t kRecorderTitlePort = 17768;   // The recorder app's songs.
inline constexpr std::uint16_t kRecorderSamplePort = 17776;  // The recorder's sample port.

// `text` as a decimal unsigned 16-bit number with an optional leading "+"; none when it is
// empty, holds anything else or is out of range.
std::optional<std::uint16_t> read_port(std::string_view text);

// `fixed`, except in headless mode: then the value of the environment variable
// `override_variable` as read_port() reads it, and 0 (the link off) when it is unset or not
// such a number. Reads the environment; call it where a link is made, not per send.
std::uint16_t sibling_port(std::uint16_t fixed, const char* override_variable);

// 127.0.0.1 at `port`.
udp_socket::Endpoint loopback(std::uint16_t port);
// A UDP socket bound to 127.0.0.1 on a port the system picks; blocking. Failures are the
// system's text.
morvel_base::Result<udp_socket::Socket> bind_loopback();
// Whether a datagram from `from` is an answer of the app at `port`: a loopback address
// (127.0.0.0/8) and exactly that port.
bool from_app(const udp_socket::Endpoint& from, std::uint16_t port);

// The OSC message `address` with the string `text` and, when given, the string `extra` after
// it, as the output engine's encoder writes it (device "local"); its refusal otherwise.
morvel_base::Result<codec::Bytes> local_osc(std::string_view address, std::string text,
                                            std::optional<std::string> extra);

}  // namespace morvel_output
