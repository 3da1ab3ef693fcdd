#include "test_support/udp_listener.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace morvel_test_support {
namespace {

// Larger than any UDP datagram, so a test sees each one whole.
constexpr std::size_t kLargestDatagram = 70'000;

}  // namespace

UdpListener::UdpListener(std::uint16_t port)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    problem_ = std::strerror(errno);
    return;
  }
  socklen_t size = sizeof(address);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    problem_ = std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
}

UdpListener::~UdpListener() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::optional<UdpListener::Bytes> UdpListener::receive(int timeout_ms) const {
  std::optional<Datagram> datagram = receive_from(timeout_ms);
  if (!datagram.has_value()) {
    return std::nullopt;
  }
  return std::move(datagram->bytes);
}

std::optional<UdpListener::Datagram> UdpListener::receive_from(int timeout_ms) const {
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, timeout_ms) != 1) {
    return std::nullopt;
  }
  Datagram datagram;
  datagram.bytes.resize(kLargestDatagram);
  socklen_t size = sizeof(datagram.from);
  const ssize_t got = ::recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                                 reinterpret_cast<sockaddr*>(&datagram.from), &size);
  if (got < 0) {
    return std::nullopt;
  }
  datagram.bytes.resize(static_cast<std::size_t>(got));
  return datagram;
}

}  // namespace morvel_test_support
