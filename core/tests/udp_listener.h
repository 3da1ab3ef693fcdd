// A UDP socket on 127.0.0.1 for the tests of what the show core sends over UDP (the title
// link to the mixer app): it stands in for the receiving app and hands over each datagram.
// Owns its socket; closes it when it goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace morvel_show_core::testing_support {

class Listener {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Binds 127.0.0.1 at `port`, or (0) at a port the system picks.
  explicit Listener(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      problem_ = std::strerror(errno);
      return;
    }
    socklen_t size = sizeof(address);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Listener() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Empty when the socket is bound, else why not.
  const std::string& problem() const { return problem_; }
  // The bound port; 0 when the socket could not be bound.
  std::uint16_t port() const { return port_; }

  // The next datagram, or nullopt when none arrives within `timeout_ms`.
  std::optional<Bytes> receive(int timeout_ms = 5000) const {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, timeout_ms) != 1) {
      return std::nullopt;
    }
    Bytes bytes(2048);
    const ssize_t got = ::recv(fd_, bytes.data(), bytes.size(), 0);
    if (got < 0) {
      return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
  }

 private:
  const int fd_;
  std::string problem_;
  std::uint16_t port_ = 0;
};

}  // namespace morvel_show_core::testing_support
