#include "base/src/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvel_base::udp {
namespace {

// One datagram as it arrived, with the address it came from.
struct Received {
  std::vector<std::uint8_t> bytes;
  sockaddr_in from{};
};

// A UDP socket bound to 127.0.0.1 on a port the system picks, for the sender to aim at.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    socklen_t size = sizeof(address);
    if (bound_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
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

  bool ready() const { return bound_ && port_ != 0; }
  std::uint16_t port() const { return port_; }

  // The next datagram, or nullopt when none arrives within `timeout_ms`.
  std::optional<Received> receive(int timeout_ms = 5000) const {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, timeout_ms) != 1) {
      return std::nullopt;
    }
    Received received;
    received.bytes.resize(70'000);
    socklen_t size = sizeof(received.from);
    const ssize_t got = ::recvfrom(fd_, received.bytes.data(), received.bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&received.from), &size);
    if (got < 0) {
      return std::nullopt;
    }
    received.bytes.resize(static_cast<std::size_t>(got));
    return received;
  }

 private:
  const int fd_;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

TEST(LoopbackSender, DeliversTheExactBytesFromTheLoopbackAddress) {
  const Listener listener;
  ASSERT_TRUE(listener.ready());
  LoopbackSender sender(listener.port());
  const std::vector<std::uint8_t> datagram = {'/', 'x', 0, 0, 0xff, 0x00, 0x7f, 0x80};
  {
    Result<std::unique_ptr<DatagramSocket>> socket = sender.open();
    ASSERT_TRUE(socket.has_value()) << socket.error();
    const Result<void> sent = (*socket)->send(datagram);
    ASSERT_TRUE(sent.has_value()) << sent.error();
  }
  const std::optional<Received> received = listener.receive();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->bytes, datagram);
  EXPECT_EQ(ntohl(received->from.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(ntohs(received->from.sin_port), 0);
  EXPECT_NE(ntohs(received->from.sin_port), listener.port());
}

TEST(LoopbackSender, EachSocketSendsEveryDatagramWhole) {
  const Listener listener;
  ASSERT_TRUE(listener.ready());
  LoopbackSender sender(listener.port());
  Result<std::unique_ptr<DatagramSocket>> socket = sender.open();
  ASSERT_TRUE(socket.has_value()) << socket.error();
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> large(60'000, 0x5a);
  ASSERT_TRUE((*socket)->send(empty).has_value());
  ASSERT_TRUE((*socket)->send(large).has_value());
  const std::optional<Received> first = listener.receive();
  const std::optional<Received> second = listener.receive();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(first->bytes.empty());
  EXPECT_EQ(second->bytes, large);
}

TEST(LoopbackSender, SendFailuresAreTheSystemsText) {
  struct Case {
    std::string_view name;
    std::uint16_t port;
    std::size_t size;
    std::string_view ending;
  };
  const Listener listener;
  ASSERT_TRUE(listener.ready());
  const Case cases[] = {
      {"port 0 is no destination", 0, 8, " (os error 22)"},
      {"larger than a UDP datagram", listener.port(), 70'000, " (os error 90)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackSender sender(c.port);
    Result<std::unique_ptr<DatagramSocket>> socket = sender.open();
    ASSERT_TRUE(socket.has_value()) << socket.error();
    const Result<void> sent = (*socket)->send(std::vector<std::uint8_t>(c.size, 1));
    ASSERT_FALSE(sent.has_value());
    ASSERT_GT(sent.error().size(), c.ending.size());
    EXPECT_TRUE(sent.error().ends_with(c.ending)) << sent.error();
  }
  EXPECT_FALSE(listener.receive(50).has_value());
}

}  // namespace
}  // namespace morvel_base::udp
