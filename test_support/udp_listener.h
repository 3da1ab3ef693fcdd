// A UDP socket on 127.0.0.1 that stands in for an app receiving what the code under test
// sends (the title link to the mixer app, the loopback sender) and hands over each datagram.
// Owns its socket and closes it when it goes. Tests only.
//
//   const morvel_test_support::UdpListener mixer;
//   ASSERT_EQ(mixer.problem(), "");
//   send_to(mixer.port());
//   const std::optional<UdpListener::Bytes> datagram = mixer.receive();
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvel_test_support {

class UdpListener {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // One datagram as it arrived, with the address it came from and when the system received
  // it (its own time stamp, so a reader that runs late does not move it).
  struct Datagram {
    Bytes bytes;
    sockaddr_in from{};
    std::chrono::system_clock::time_point arrived;
  };

  // Binds 127.0.0.1 at `port`, or (0) at a port the system picks.
  explicit UdpListener(std::uint16_t port = 0);
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // Empty when the socket is bound, else the system's reason why not.
  const std::string& problem() const { return problem_; }
  // The bound port; 0 when the socket could not be bound.
  std::uint16_t port() const { return port_; }

  // The bytes of the next datagram, or nullopt when none arrives within `timeout_ms`.
  std::optional<Bytes> receive(int timeout_ms = 5000) const;
  // The same with the sender's address.
  std::optional<Datagram> receive_from(int timeout_ms = 5000) const;

 private:
  const int fd_;
  std::string problem_;
  std::uint16_t port_ = 0;
};

}  // namespace morvel_test_support
