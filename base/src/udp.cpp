/*
 * Sends datagrams to one port of the local machine. open() creates a socket, binds it to a
 * loopback address and hands it out behind the DatagramSocket interface; send() names the
 * destination each time, because the socket is not connected. Failed system calls come back as the
 * text of their errno.
 */
#include "base/src/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/src/files.h"

namespace morvel_base::udp {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Error os_error(int errnum) { return Error(files::os_error_text(errnum)); }

class LoopbackSocket final : public DatagramSocket {
 public:
  LoopbackSocket(int fd, std::uint16_t port) : fd_(fd), destination_(loopback(port)) {}
  ~LoopbackSocket() override { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  Result<void> send(std::span<const std::uint8_t> datagram) override {
    ssize_t sent;
    // A signal can interrupt the call before anything is sent, so it is repeated.
    do {
      sent = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                      reinterpret_cast<const sockaddr*>(&destination_), sizeof(destination_));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      return os_error(errno);
    }
    // A datagram goes whole or not at all; a short count would mean a cut message.
    if (static_cast<std::size_t>(sent) != datagram.size()) {
      return os_error(EMSGSIZE);
    }
    return {};
  }

 private:
  const int fd_;
  const sockaddr_in destination_;
};

}  // namespace

Result<std::unique_ptr<DatagramSocket>> LoopbackSender::open() {
  // Close-on-exec keeps the descriptor out of programs this process starts.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return os_error(errno);
  }
  // Owned from here on, so every way out closes it.
  auto socket = std::make_unique<LoopbackSocket>(fd, port_);
  const sockaddr_in local = loopback(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    // The error is built from errno before `socket` goes out of scope, since its close() may
    // change errno.
    return os_error(errno);
  }
  return std::unique_ptr<DatagramSocket>(std::move(socket));
}

}  // namespace morvel_base::udp
