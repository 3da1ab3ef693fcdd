/*
 * Binds an IPv4 UDP socket to loopback and hands over one datagram per call. The constructor does
 * all the setup and leaves either a port or a problem text, so callers check that text before they
 * wait. Both receive calls take from the same socket queue, so a datagram handed out by one is
 * gone for the other.
 */
#include "test_support/udp_listener.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
  // When socket() fails, the short circuit skips bind, so errno still holds the first reason.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    problem_ = std::strerror(errno);
    return;
  }
  // With port 0 only the system knows the port it picked, so the address is read back.
  socklen_t size = sizeof(address);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    problem_ = std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
  // The system's own receive time with each datagram (Datagram::arrived).
  const int on = 1;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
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
  // A timeout gives 0 and an error or a signal -1, and both end as nullopt. A negative timeout
  // waits without limit.
  if (::poll(&waiting, 1, timeout_ms) != 1) {
    return std::nullopt;
  }
  Datagram datagram;
  datagram.bytes.resize(kLargestDatagram);
  iovec data{datagram.bytes.data(), datagram.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_name = &datagram.from;
  message.msg_namelen = sizeof(datagram.from);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t got = ::recvmsg(fd_, &message, 0);
  // Fallback for when no system stamp comes along, as the result of setsockopt is ignored.
  datagram.arrived = std::chrono::system_clock::now();
  if (got < 0) {
    return std::nullopt;
  }
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
       part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      // Copied because CMSG_DATA need not be aligned for a timespec.
      std::memcpy(&stamp, CMSG_DATA(part), sizeof(stamp));
      datagram.arrived = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
    }
  }
  // Cuts the buffer to what arrived, say 70,000 bytes to 12. An empty datagram gives an empty
  // vector, not nullopt.
  datagram.bytes.resize(static_cast<std::size_t>(got));
  return datagram;
}

}  // namespace morvel_test_support
