// Blocking IPv4 TCP streams and a listener, the plain sockets under the band wire and its
// users. Each Stream and Listener owns one descriptor and closes it when it goes; no threads.
//
//   tcp::Listener listener = TRY(tcp::Listener::bind_loopback(0));
//   tcp::Stream client = TRY(tcp::connect("127.0.0.1", listener.port(), 200ms));
//   tcp::Accepted accepted = TRY(listener.accept());
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/src/result.h"

namespace morvel_network::tcp {

using morvel_base::Result;

// An IPv4 address, its four numbers in dotted order, and a port.
struct Endpoint {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
};

// Failures carry the system's text, "<description> (os error N)", or a neutral sentence; the
// layer that knows what the user asked for picks its own.
class Stream {
 public:
  // Takes ownership of `fd`, a connected stream socket.
  explicit Stream(int fd);
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads what is there, at most out.size() bytes, waiting up to the read time-out; 0 means
  // the other end closed. A time-out fails.
  Result<std::size_t> read_some(std::span<std::uint8_t> out);
  // Fills all of `out`; the end of the stream before that fails.
  Result<void> read_exact(std::span<std::uint8_t> out);
  // Writes all of `bytes` (never raising SIGPIPE).
  Result<void> write_all(std::span<const std::uint8_t> bytes);

  // Clears O_NONBLOCK.
  Result<void> set_blocking();
  // The socket's receive and send time-outs (SO_RCVTIMEO, SO_SNDTIMEO). A zero duration is
  // refused, as it would mean "wait for ever".
  Result<void> set_read_timeout(std::chrono::microseconds timeout);
  Result<void> set_write_timeout(std::chrono::microseconds timeout);
  // A second descriptor on the same socket (closed on exec).
  Result<Stream> duplicate() const;
  // Shuts both directions down, so a blocked read or write on any descriptor of this socket
  // returns. Errors are ignored. Thread-safe.
  void shutdown() const;
  // What cuts the connection of a thread that serves this socket (a crew's cut,
  // base/src/crew.h): a second descriptor on it, shut down when the hook is called and closed
  // with the hook's last copy. Empty when no second descriptor can be had.
  std::function<void()> shutdown_hook() const;

  // The local port, or 0 when the system does not say.
  std::uint16_t local_port() const;
  // The far end's and this end's address; "Geen IPv4-adres" when the system reports another
  // family, else the system's text.
  Result<Endpoint> peer_endpoint() const;
  Result<Endpoint> local_endpoint() const;
  // The descriptor, for a call this class does not wrap; it stays owned here.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Connects to `ipv4` (dotted text) and `port`, giving up after `timeout`; the stream is
// blocking afterwards, with no time-outs set.
Result<Stream> connect(std::string_view ipv4, std::uint16_t port,
                       std::chrono::milliseconds timeout);
// Resolves `host` through the system resolver and connects to its addresses (IPv4 and IPv6)
// in the resolver's order, each given up after `timeout`; the first that connects is
// returned, blocking and without time-outs. Fails with the last address's failure, or a
// neutral sentence when the name does not resolve.
Result<Stream> connect_host(std::string_view host, std::uint16_t port,
                            std::chrono::milliseconds timeout);

struct Accepted {
  Stream stream;
  std::string peer_address;  // Dotted IPv4 text.
  std::uint16_t peer_port = 0;
  bool peer_loopback = false;  // The peer's address lies in 127.0.0.0/8.
};

// A listening IPv4 socket. Move-only.
class Listener {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and listens.
  static Result<Listener> bind_loopback(std::uint16_t port);
  // Binds `local` (port 0: any free port; address 0.0.0.0: every interface) and listens.
  static Result<Listener> bind(const Endpoint& local);
  // Binds `ipv4` (dotted text) and `port` and listens.
  static Result<Listener> bind(std::string_view ipv4, std::uint16_t port);
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the next connection (blocking), retrying on EINTR.
  Result<Accepted> accept() const;
  // Takes a connection that is already waiting, without blocking; nullopt when none waits.
  // The accepted stream is blocking.
  Result<std::optional<Accepted>> poll_accept() const;
  // Makes accept() and try_accept() return at once when no connection waits.
  Result<void> set_nonblocking() const;
  // The waiting connection, nullopt when none waits (on a non-blocking listener), or the
  // failure. The accepted stream is blocking whatever the listener is.
  Result<std::optional<Accepted>> try_accept() const;
  // Wakes a blocked accept(), which then fails; later accepts fail at once. Thread-safe.
  void shutdown() const;
  // The descriptor, for waiting on it with others in poll(); it stays owned here.
  int fd() const { return fd_; }

 private:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace morvel_network::tcp
