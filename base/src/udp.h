// Single UDP datagrams on the loopback interface, and the interface through which code that
// owns no socket (the show core) hands a datagram over. A socket lives for the sends of its
// one owner and is closed when that owner drops it; nothing here keeps state between calls.
//
//   udp::LoopbackSender sender(17767);
//   const std::unique_ptr<udp::DatagramSocket> socket = TRY(sender.open());
//   TRY(socket->send(bytes));
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/src/result.h"

namespace morvel_base::udp {

// An open UDP socket with a fixed destination. The socket is closed when this is destroyed.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // Sends `datagram` as one whole datagram to the destination. Says nothing about whether
  // anyone received it. Failures are the system's text, "<description> (os error N)".
  virtual Result<void> send(std::span<const std::uint8_t> datagram) = 0;
};

// Opens sockets towards one destination, one socket per call.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // A fresh socket, ready to send. Failures are the system's text,
  // "<description> (os error N)".
  virtual Result<std::unique_ptr<DatagramSocket>> open() = 0;
};

// Real sockets, bound to 127.0.0.1 with a port the system picks, sending to 127.0.0.1
// `port`. Never leaves the loopback interface. Thread-safe: each open() is independent.
class LoopbackSender final : public DatagramSender {
 public:
  explicit LoopbackSender(std::uint16_t port) : port_(port) {}

  Result<std::unique_ptr<DatagramSocket>> open() override;
  std::uint16_t port() const { return port_; }

 private:
  const std::uint16_t port_;
};

}  // namespace morvel_base::udp
