#include "base/src/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/udp_listener.h"

namespace morvel_base::udp {
namespace {

using morvel_test_support::UdpListener;

TEST(LoopbackSender, DeliversTheExactBytesFromTheLoopbackAddress) {
  const UdpListener listener;
  ASSERT_EQ(listener.problem(), "");
  LoopbackSender sender(listener.port());
  const std::vector<std::uint8_t> datagram = {'/', 'x', 0, 0, 0xff, 0x00, 0x7f, 0x80};
  {
    Result<std::unique_ptr<DatagramSocket>> socket = sender.open();
    ASSERT_TRUE(socket.has_value()) << socket.error();
    const Result<void> sent = (*socket)->send(datagram);
    ASSERT_TRUE(sent.has_value()) << sent.error();
  }
  const std::optional<UdpListener::Datagram> received = listener.receive_from();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->bytes, datagram);
  EXPECT_EQ(ntohl(received->from.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(ntohs(received->from.sin_port), 0);
  EXPECT_NE(ntohs(received->from.sin_port), listener.port());
}

TEST(LoopbackSender, EachSocketSendsEveryDatagramWhole) {
  const UdpListener listener;
  ASSERT_EQ(listener.problem(), "");
  LoopbackSender sender(listener.port());
  Result<std::unique_ptr<DatagramSocket>> socket = sender.open();
  ASSERT_TRUE(socket.has_value()) << socket.error();
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> large(60'000, 0x5a);
  ASSERT_TRUE((*socket)->send(empty).has_value());
  ASSERT_TRUE((*socket)->send(large).has_value());
  const std::optional<UdpListener::Datagram> first = listener.receive_from();
  const std::optional<UdpListener::Datagram> second = listener.receive_from();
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
  const UdpListener listener;
  ASSERT_EQ(listener.problem(), "");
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
