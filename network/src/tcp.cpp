/*
 * Wraps blocking IPv4 and IPv6 client connections and an IPv4 listener around plain POSIX sockets.
 * Stream and Listener each own one descriptor, with -1 meaning none, and close it when destroyed
 * or assigned over. Outgoing connections start non-blocking so that the wait can be limited, and
 * are switched back to blocking before the caller gets them. On the listening side, accept and
 * poll_accept both end in try_accept, which fills in the peer details. System failures come back
 * as a Result carrying the system's text.
 */
#include "network/src/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "base/src/files.h"

namespace morvel_network::tcp {
namespace {

using morvel_base::Error;

// Takes the number as an argument because not every failure comes from errno: connect_to also
// reports SO_ERROR and its own ETIMEDOUT.
Error os_error(int errnum) { return Error(morvel_base::files::os_error_text(errnum)); }

Result<void> set_timeout(int fd, int option, std::chrono::microseconds timeout) {
  // Zero is refused because the socket options read a zero timeval as "wait for ever", the
  // opposite of a very short limit.
  if (timeout <= std::chrono::microseconds::zero()) {
    return os_error(EINVAL);
  }
  timeval value{};
  // Split into whole seconds and the remainder: 1,500,000 microseconds become 1 second and 500,000
  // microseconds.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
    return os_error(errno);
  }
  return {};
}

// Lets a destructor run on an error path without changing the errno a caller may still want to
// read.
void close_retaining_errno(int fd) {
  if (fd >= 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
}

// Answers 0 on failure, a number no bound TCP socket has.
std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

Result<Endpoint> endpoint_of(int fd, bool peer) {
  // Large enough for either address family, so an IPv6 connection is recognised and refused below
  // instead of being read as IPv4.
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  sockaddr* raw = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? ::getpeername(fd, raw, &size) : ::getsockname(fd, raw, &size)) != 0) {
    return os_error(errno);
  }
  if (storage.ss_family != AF_INET) {
    return Error("Geen IPv4-adres");
  }
  const auto* address = reinterpret_cast<const sockaddr_in*>(&storage);
  // In host order the first address byte is the highest: loopback is 0x7F000001, which the shifts
  // by 24, 16, 8 and 0 split into 127, 0, 0, 1.
  const std::uint32_t host = ntohl(address->sin_addr.s_addr);
  Endpoint endpoint;
  endpoint.address = {static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
                      static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
  endpoint.port = ntohs(address->sin_port);
  return endpoint;
}

}  // namespace

Stream::Stream(int fd) : fd_(fd) {}
Stream::Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
Stream& Stream::operator=(Stream&& other) noexcept {
  // Without this test a self-move would close the descriptor and keep its dead number.
  if (this != &other) {
    close_retaining_errno(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
Stream::~Stream() { close_retaining_errno(fd_); }

// A result of 0 means the other end has finished sending, or that out was empty. An expired read
// timeout arrives as an error, not as 0.
Result<std::size_t> Stream::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t got = ::recv(fd_, out.data(), out.size(), 0);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return os_error(errno);
    }
  }
}

Result<void> Stream::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t got = TRY(read_some(out.subspan(done)));
    // The remaining span is never empty inside the loop, so 0 can only mean the end of the
    // connection. Bytes read before an error stay in out, but their number is not reported.
    if (got == 0) {
      return Error("Verbinding gesloten");
    }
    done += got;
  }
  return {};
}

Result<void> Stream::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an EPIPE error; otherwise SIGPIPE would by default end the process. A write
    // timeout applies to each send, not to the whole call.
    const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_error(errno);
    }
    done += static_cast<std::size_t>(sent);
  }
  return {};
}

// The flag belongs to the open socket and not to the descriptor, so duplicates of this stream
// change along with it.
Result<void> Stream::set_blocking() {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return os_error(errno);
  }
  return {};
}

Result<void> Stream::set_read_timeout(std::chrono::microseconds timeout) {
  return set_timeout(fd_, SO_RCVTIMEO, timeout);
}

Result<void> Stream::set_write_timeout(std::chrono::microseconds timeout) {
  return set_timeout(fd_, SO_SNDTIMEO, timeout);
}

Result<Stream> Stream::duplicate() const {
  // The copy refers to the same connection, which stays open until the last descriptor is closed.
  // The close-on-exec flag is not inherited by a plain dup, so it is requested here.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return os_error(errno);
  }
  return Stream(copy);
}

// Ends both directions for every duplicate and wakes a thread blocked in a read. The descriptor
// stays open, so its number cannot be reused under that thread.
void Stream::shutdown() const { ::shutdown(fd_, SHUT_RDWR); }

// The hook works on its own duplicate and so stays usable after this stream is gone, but it also
// keeps the socket open until the last copy of the hook is dropped. If duplicating fails the
// result is an empty function, which must be tested before it is called.
std::function<void()> Stream::shutdown_hook() const {
  Result<Stream> second = duplicate();
  if (!second.has_value()) {
    return {};
  }
  // std::function needs something copyable and Stream can only be moved, so the copies share one.
  auto held = std::make_shared<const Stream>(std::move(second).value());
  return [held] { held->shutdown(); };
}

std::uint16_t Stream::local_port() const { return bound_port(fd_); }
Result<Endpoint> Stream::peer_endpoint() const { return endpoint_of(fd_, true); }
Result<Endpoint> Stream::local_endpoint() const { return endpoint_of(fd_, false); }

namespace {

Result<Stream> connect_to(const sockaddr* address, socklen_t size,
                          std::chrono::milliseconds timeout) {
  Stream stream(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (stream.fd() < 0) {
    return os_error(errno);
  }
  if (::connect(stream.fd(), address, size) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final.
    if (errno != EINPROGRESS) {
      return os_error(errno);
    }
    pollfd waiting{stream.fd(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      return os_error(errno);
    }
    if (ready == 0) {
      return os_error(ETIMEDOUT);
    }
    // A socket also becomes writable when the attempt failed, so poll alone proves nothing.
    // SO_ERROR holds the real outcome, with 0 for connected.
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(stream.fd(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
      return os_error(errno);
    }
    if (failure != 0) {
      return os_error(failure);
    }
  }
  // read_some and write_all treat EAGAIN as a failure, so a stream left non-blocking would break
  // on the first wait.
  TRY(stream.set_blocking());
  // Frames are written whole; waiting to fill a segment only delays the other end.
  const int on = 1;
  ::setsockopt(stream.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return stream;
}

struct AddressInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

}  // namespace

Result<Stream> connect(std::string_view ipv4, std::uint16_t port,
                       std::chrono::milliseconds timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton needs a terminated string, which a string_view does not promise. It accepts numeric
  // addresses only; names go through connect_host.
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &address.sin_addr) != 1) {
    return Error("Ongeldig netwerkadres");
  }
  return connect_to(reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout);
}

Result<Stream> connect_host(std::string_view host, std::uint16_t port,
                            std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(std::string(host).c_str(), service.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return Error("Netwerknaam onbekend");
  }
  const std::unique_ptr<addrinfo, AddressInfoFree> owned(found);
  Result<Stream> last = Error("Netwerknaam onbekend");
  // Addresses are tried in the resolver's order and the first connection wins. The timeout counts
  // for each one, so three silent addresses with 2 seconds each can take 6. If all fail, the last
  // error is returned.
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    last = connect_to(entry->ai_addr, entry->ai_addrlen, timeout);
    if (last.has_value()) {
      return last;
    }
  }
  return last;
}

Result<Listener> Listener::bind_loopback(std::uint16_t port) {
  return bind(Endpoint{{127, 0, 0, 1}, port});
}

Result<Listener> Listener::bind(std::string_view ipv4, std::uint16_t port) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &parsed) != 1) {
    return Error("Ongeldig netwerkadres");
  }
  const std::uint32_t host = ntohl(parsed.s_addr);
  return bind(
      Endpoint{{static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
                static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)},
               port});
}

Result<Listener> Listener::bind(const Endpoint& local) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return os_error(errno);
  }
  // Takes ownership straight away, so the error returns below close the socket.
  Listener listener(fd, 0);
  // Has to be set before bind. It lets a restarted listener take its port while old connections
  // still linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(local.port);
  address.sin_addr.s_addr =
      htonl((std::uint32_t{local.address[0]} << 24) | (std::uint32_t{local.address[1]} << 16) |
            (std::uint32_t{local.address[2]} << 8) | std::uint32_t{local.address[3]});
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return os_error(errno);
  }
  // Read back from the socket because port 0 lets the system choose one.
  listener.port_ = bound_port(fd);
  return listener;
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close_retaining_errno(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}
Listener::~Listener() { close_retaining_errno(fd_); }

Result<Accepted> Listener::accept() const {
  for (;;) {
    // On a blocking listener this call does the waiting itself. On a non-blocking one it may
    // return empty, and the poll below then waits before the next try.
    Result<std::optional<Accepted>> next = try_accept();
    if (!next.has_value()) {
      return Error(std::move(next).error());
    }
    if (next->has_value()) {
      return std::move(**next);
    }
    pollfd waiting{fd_, POLLIN, 0};
    ::poll(&waiting, 1, -1);  // A non-blocking listener still waits here, as asked.
  }
}

Result<void> Listener::set_nonblocking() const {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return os_error(errno);
  }
  return {};
}

Result<std::optional<Accepted>> Listener::try_accept() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  int fd = -1;
  do {
    // accept4 overwrites size with the length it used, so it is set again for each attempt.
    size = sizeof address;
    fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Nobody waiting is a normal outcome on a non-blocking listener, reported as an empty optional
    // and not as an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::optional<Accepted>();
    }
    return os_error(errno);
  }
  // The descriptor goes into a Stream first, so it is closed on whichever path drops the result.
  Accepted accepted{Stream(fd), {}, ntohs(address.sin_port), false};
  if (address.sin_family != AF_INET) {
    return std::optional<Accepted>(std::move(accepted));  // Not IPv4: never taken for loopback.
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  accepted.peer_address = text;
  // The whole 127 block counts as loopback, not just one address: 0x7F000001 shifted right by 24
  // is 127.
  accepted.peer_loopback = (ntohl(address.sin_addr.s_addr) >> 24) == 127;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::optional<Accepted>(std::move(accepted));
}

Result<std::optional<Accepted>> Listener::poll_accept() const {
  pollfd waiting{fd_, POLLIN, 0};
  int ready = 0;
  do {
    // A timeout of 0 only asks whether a connection is ready, so even a blocking listener answers
    // at once when none is.
    ready = ::poll(&waiting, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    return os_error(errno);
  }
  if (ready == 0) {
    return std::optional<Accepted>();
  }
  // One try: a connection gone between the wait and the accept leaves a non-blocking
  // listener with nothing to take, not a blocked thread.
  return try_accept();
}

// On Linux this wakes a thread waiting in accept, whose next accept4 fails and ends its loop with
// an error.
void Listener::shutdown() const { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace morvel_network::tcp
