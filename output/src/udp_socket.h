// IPv4 UDP sockets for the output engine's network sends: bound to any local address and
// port, optionally non-blocking, sending to and receiving from IPv4 endpoints. Each Socket
// owns one descriptor and closes it when it goes; nothing here keeps other state. Failures
// are the system's text, "<description> (os error N)", for the caller to pass on or replace.
//
//   udp_socket::Socket socket = TRY(udp_socket::Socket::bind({udp_socket::kAnyAddress, 0}));
//   TRY(socket.set_non_blocking());
//   const std::size_t sent = TRY(socket.send_to(bytes, {{192, 168, 1, 20}, 5004}));
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/src/result.h"

namespace morvel_output::udp_socket {

// An IPv4 address, its four numbers in dotted order.
using Ipv4 = std::array<std::uint8_t, 4>;
inline constexpr Ipv4 kAnyAddress{0, 0, 0, 0};

struct Endpoint {
  Ipv4 address{};
  std::uint16_t port = 0;
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// One datagram taken from a socket: who sent it and how many of its bytes were kept.
struct Received {
  Endpoint from;
  std::size_t size = 0;
};

// One UDP socket. Move-only; one thread at a time (thread-compatible).
class Socket {
 public:
  // A socket bound to `local` (port 0: the system picks one). Blocking until
  // set_non_blocking().
  static morvel_base::Result<Socket> bind(const Endpoint& local);

  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The address and port the socket is bound to; nullopt when the system reports a local
  // address that is not IPv4.
  morvel_base::Result<std::optional<Endpoint>> local() const;
  // Fixes the socket's peer without sending anything, so local() names the address through
  // which the system routes to `peer`.
  morvel_base::Result<void> connect(const Endpoint& peer);
  morvel_base::Result<void> set_non_blocking();
  // Makes a blocking receive() give up after `timeout` (then it answers nullopt).
  morvel_base::Result<void> set_receive_timeout(std::chrono::milliseconds timeout);
  // Allows sends to a broadcast address (SO_BROADCAST).
  morvel_base::Result<void> set_broadcast();

  // Sends `datagram` to `to` as one datagram; the number of bytes the system took.
  morvel_base::Result<std::size_t> send_to(std::span<const std::uint8_t> datagram,
                                           const Endpoint& to);
  // Takes the next waiting datagram into `buffer`, cutting what does not fit; nullopt when a
  // non-blocking socket has none waiting, or when a receive time-out passed. A blocking
  // socket waits for one.
  morvel_base::Result<std::optional<Received>> receive(std::span<std::uint8_t> buffer);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  void close();

  int fd_ = -1;  // -1 once moved from.
};

}  // namespace morvel_output::udp_socket
