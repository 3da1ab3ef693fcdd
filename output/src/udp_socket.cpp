/*
 * Wraps the POSIX datagram calls so that callers deal in Endpoint values and Results instead of
 * sockaddr structures and errno. A Socket comes into being only through bind(), or by moving from
 * another one, and its descriptor then passes along with each move. The helpers at the top convert
 * addresses between the two forms for the methods below. The optional setters change how later
 * send_to() and receive() calls behave.
 */
#include "output/src/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/src/files.h"

namespace morvel_output::udp_socket {
namespace {

using morvel_base::Error;
using morvel_base::Result;

Error os_error(int errnum) { return Error(morvel_base::files::os_error_text(errnum)); }

// The four address bytes are copied unchanged because dotted order is already network order; only
// the port needs swapping. Port 5004 (0x138C) is stored as the bytes 13 8C on any machine.
sockaddr_in to_sockaddr(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  std::memcpy(&address.sin_addr.s_addr, endpoint.address.data(), endpoint.address.size());
  return address;
}

Endpoint from_sockaddr(const sockaddr_in& address) {
  Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &address.sin_addr.s_addr, endpoint.address.size());
  endpoint.port = ntohs(address.sin_port);
  return endpoint;
}

const sockaddr* generic(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

}  // namespace

Result<Socket> Socket::bind(const Endpoint& local) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return os_error(errno);
  }
  Socket socket(fd);  // Owned from here on, so every way out closes it.
  const sockaddr_in address = to_sockaddr(local);
  if (::bind(fd, generic(address), sizeof(address)) != 0) {
    // The error text is built before `socket` is destroyed, so the close on the way out cannot
    // change the errno reported here.
    return os_error(errno);
  }
  return socket;
}

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check a self-move would close the descriptor and leave the socket at -1.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::optional<Endpoint>> Socket::local() const {
  // Large enough for any address family, so the family can be checked before the bytes are taken
  // as IPv4.
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return os_error(errno);
  }
  if (address.ss_family != AF_INET) {
    return std::optional<Endpoint>();
  }
  sockaddr_in ipv4{};
  std::memcpy(&ipv4, &address, sizeof(ipv4));
  return std::optional<Endpoint>(from_sockaddr(ipv4));
}

Result<void> Socket::connect(const Endpoint& peer) {
  const sockaddr_in address = to_sockaddr(peer);
  if (::connect(fd_, generic(address), sizeof(address)) != 0) {
    return os_error(errno);
  }
  return {};
}

Result<void> Socket::set_non_blocking() {
  // The present flags are read first, so that setting O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return os_error(errno);
  }
  return {};
}

Result<void> Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
  timeval limit{};
  // 1500 ms becomes 1 s and 500000 µs. A zero time-out means no limit to the system, so receive()
  // then waits indefinitely.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) {
    return os_error(errno);
  }
  return {};
}

Result<void> Socket::set_broadcast() {
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return os_error(errno);
  }
  return {};
}

Result<std::size_t> Socket::send_to(std::span<const std::uint8_t> datagram, const Endpoint& to) {
  const sockaddr_in address = to_sockaddr(to);
  ssize_t sent;
  do {
    sent = ::sendto(fd_, datagram.data(), datagram.size(), 0, generic(address), sizeof(address));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    return os_error(errno);
  }
  return static_cast<std::size_t>(sent);
}

Result<std::optional<Received>> Socket::receive(std::span<std::uint8_t> buffer) {
  sockaddr_storage from{};
  socklen_t size;
  ssize_t got;
  do {
    // recvfrom overwrites `size` with the sender address's length, so each retry after a signal
    // sets it again.
    size = sizeof(from);
    got =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::optional<Received>();
    }
    return os_error(errno);
  }
  Received received;
  received.size = static_cast<std::size_t>(got);
  if (from.ss_family == AF_INET) {
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, &from, sizeof(ipv4));
    received.from = from_sockaddr(ipv4);
  }
  return std::optional<Received>(received);
}

}  // namespace morvel_output::udp_socket
